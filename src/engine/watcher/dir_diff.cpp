#include "engine/watcher/dir_diff.h"

#include <cerrno>
#include <optional>

#include "util/fs.h"
#include "util/paths.h"

namespace engine::watcher {
namespace {

// The canonical form of the longest leading part of `path` that exists,
// followed by the rest as written.
std::optional<std::string> canonical_existing(std::string_view path) {
  std::string head = util::paths::normalize(path);
  std::vector<std::string> tail;
  for (;;) {
    auto real = util::fs::canonical(head);
    if (real) {
      std::string out = std::move(*real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = util::paths::join(out, *it);
      return out;
    }
    if (real.error().os_code() != ENOENT || head == "/" || head.empty()) return std::nullopt;
    tail.emplace_back(util::paths::file_name(head));
    head = std::string(util::paths::parent(head));
  }
}

}  // namespace

std::vector<std::string> with_canonical_excludes(std::span<const std::string> excludes) {
  std::vector<std::string> out(excludes.begin(), excludes.end());
  for (const std::string& e : excludes) {
    if (e.empty() || e[0] != '/') continue;
    auto real = canonical_existing(e);
    if (real && !util::paths::same_path(*real, e)) out.push_back(std::move(*real));
  }
  return out;
}

util::Status add_listing_item(index::Listing& listing, const scanner::DirItem& item,
                              std::span<const std::string> excludes, RawNames* raw_names,
                              util::fs::FolderReader& reader) {
  scanner::Classified c = scanner::classify_entry(item, excludes, reader);
  switch (c.kind) {
    case scanner::Classified::Kind::Error:
      // Gone between the listing and the look-up: absent, as it would have
      // been had the listing come a moment later.
      if (c.error == ENOENT) return {};
      return std::unexpected(util::Error::os(c.error));
    case scanner::Classified::Kind::Skip:
      return {};
    case scanner::Classified::Kind::File:
      listing.emplace(std::move(c.name), false);
      return {};
    case scanner::Classified::Kind::Folder:
      if (raw_names && (c.name != item.name || c.name.find("\xEF\xBF\xBD") != std::string::npos))
        raw_names->emplace(c.name, std::string(item.name));
      listing.emplace(std::move(c.name), true);
      return {};
  }
  return {};
}

util::Result<index::Listing> list_dir(std::string_view path, std::span<const std::string> excludes,
                                      RawNames* raw_names, util::fs::FolderReader& reader) {
  const std::vector<std::string> all = with_canonical_excludes(excludes);
  // The folder is named by the index, which has followed no link to it; a
  // link in its last component is followed like any path the user gave.
  auto fd = reader.open(util::fs::kNoFolder, path, util::fs::Follow::Yes);
  if (!fd) return std::unexpected(std::move(fd.error()));
  index::Listing listing;
  util::Status item_status;
  util::fs::ListBuffer buffer;
  auto listed = util::fs::list(reader, fd->get(), buffer, [&](const util::fs::FolderItem& it) {
    item_status = add_listing_item(listing, scanner::DirItem{fd->get(), path, it.name, it.type}, all, raw_names, reader);
    return item_status.has_value();
  });
  if (!item_status) return std::unexpected(std::move(item_status.error()));
  if (!listed) return std::unexpected(std::move(listed.error()));
  return listing;
}

util::Result<DiffCounts> apply_dir_diff(index::Index& idx, uint32_t folder, const index::Listing& listing) {
  return idx.diff_dir(folder, listing);
}

util::Result<DiffCounts> apply_dir_diff(index::Index& idx, uint32_t folder, std::string_view path,
                                        std::span<const std::string> excludes, util::fs::FolderReader& reader) {
  auto listing = list_dir(path, excludes, nullptr, reader);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return apply_dir_diff(idx, folder, *listing);
}

}  // namespace engine::watcher
