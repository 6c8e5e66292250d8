#include "daemon/folder_diff.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <map>

#include "daemon/crawl_gaps.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo::daemon {

FolderRead read_folder(std::string path, std::span<const std::string> excludes) {
  FolderRead r{std::move(path), util::Result<engine::index::Listing>{}, {}};
  r.listing = engine::watcher::list_dir(r.path, excludes, &r.raw_names);
  return r;
}

namespace {

// The gaps list is a leaf: it is taken last, under the index and map locks
// the diff holds, and nothing is taken under it. A change of the list
// counts as a pending change, so the next write saves it with the index.
// The gaps of bad roots are the root check's and the crawl's alone.
//
// A folder refused now is left as a crawl would leave it: kept without its
// contents, and one gap, its own. The gaps below it stood for contents the
// index no longer holds. The reason is the crawl's for the same refusal.
void note_refused(EngineState& state, const std::string& folder, std::string reason) {
  protocol::Gap gap{util::to_lossy_utf8(folder), std::move(reason)};
  {
    std::lock_guard lock(state.gaps_mu);
    const size_t before = state.gaps.size();
    std::erase_if(state.gaps, [&](const protocol::Gap& g) {
      return g.reason != kBadRootReason && g.path != gap.path && util::paths::starts_with(g.path, gap.path);
    });
    const bool known = std::find(state.gaps.begin(), state.gaps.end(), gap) != state.gaps.end();
    if (!known) state.gaps.push_back(std::move(gap));
    if (known && state.gaps.size() == before) return;
  }
  state.pending_changes.fetch_add(1, std::memory_order_relaxed);
}

// Whether the gap names a subfolder of `path` that its listing no longer
// holds and the disk neither: it has gone (or is no longer a folder).
bool gone_from(const protocol::Gap& g, std::string_view path, const engine::index::Listing& listing) {
  if (util::paths::parent(g.path) != path || g.path == path) return false;
  const std::string name(util::paths::file_name(g.path));
  for (auto [it, end] = listing.equal_range(name); it != end; ++it)
    if (it->second) return false;
  struct stat st {};
  return ::lstat(g.path.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR : !S_ISDIR(st.st_mode);
}

// A folder read whole: no refusal stands for it any more, whoever found
// one (a diff, or the crawl behind the index, at this start or before),
// and a subfolder that has gone takes its gap with it.
void note_readable(EngineState& state, const std::string& folder, const engine::index::Listing& listing) {
  size_t lifted = 0;
  {
    std::lock_guard lock(state.gaps_mu);
    if (state.gaps.empty()) return;
    const std::string path = util::to_lossy_utf8(folder);
    lifted = std::erase_if(state.gaps, [&](const protocol::Gap& g) {
      return g.reason != kBadRootReason && (g.path == path || gone_from(g, path, listing));
    });
  }
  if (lifted) state.pending_changes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Tracked apply_read(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                   const FolderRead& read) {
  Tracked out;
  const std::string& folder = read.path;
  const uint32_t* found = map.find(folder);
  // The entries of folders that had this path before (a rename back to an
  // earlier name finds one), kept by the map until a compaction, stand for
  // nothing.
  while (found && (*found >= index.size() || index.entries()[*found].is_removed())) {
    found = map.erase(folder) ? map.find(folder) : nullptr;
  }
  if (!found) {
    out.unmapped = true;
    return out;
  }
  const uint32_t id = *found;
  auto fail = [&](const util::Error& e) {
    state.io_errors.fetch_add(1, std::memory_order_relaxed);
    util::log::warn("目录 diff 失败 {}: {}", util::to_lossy_utf8(folder), e.to_string());
  };
  if (!read.listing) {
    // Gone, or no longer a folder, by the time it was listed: an ordinary
    // delete or rename, no fault of the disk. Its parent's listing decides
    // what is left of it.
    const int code = read.listing.error().os_code();
    if (code == ENOENT || code == ENOTDIR) {
      out.gone = true;
      return out;
    }
    if (engine::scanner::is_permission_error(code)) {
      // Hidden from us by its owner: the index keeps what a crawl would,
      // the folder without its contents, and status names it as the
      // crawl's own refusals. A later diff that can read it lifts both.
      util::log::warn("目录 diff 失败 {}: {}", util::to_lossy_utf8(folder), read.listing.error().to_string());
      auto r = engine::watcher::apply_dir_diff(index, id, engine::index::Listing{});
      if (r) {
        out.changes = r->removed;
        state.pending_changes.fetch_add(out.changes, std::memory_order_relaxed);
      }
      note_refused(state, folder, util::Error::os(code).to_string());
      return out;
    }
    fail(read.listing.error());
    return out;
  }
  // The subfolders already known, so that the ones the diff adds can be
  // told apart: their whole subtree still has to be read.
  std::vector<uint32_t> before;
  for (uint32_t c : index.children_of(id))
    if (index.entries()[c].is_dir()) before.push_back(c);
  auto r = engine::watcher::apply_dir_diff(index, id, *read.listing);
  if (!r) {
    fail(r.error());
    return out;
  }
  out.changes = uint64_t{r->added} + r->removed;
  state.pending_changes.fetch_add(out.changes, std::memory_order_relaxed);
  note_readable(state, folder, *read.listing);
  std::vector<uint32_t> children = index.children_of(id);
  // Subfolders whose display names the listing gave on-disk names for:
  // each such name goes to one of them. Those that read the same keep the
  // name the map already has for them; the others take the names left.
  std::map<std::string_view, std::vector<std::string_view>> left;
  for (const auto& [display, raw] : read.raw_names) left[display].push_back(raw);
  std::vector<std::string> keys(children.size());
  for (size_t k = 0; k < children.size(); ++k) {
    const uint32_t c = children[k];
    if (!index.entries()[c].is_dir()) continue;
    auto it = left.find(index.display_name(c));
    if (it == left.end() || it->second.size() < 2) continue;
    for (auto r = it->second.begin(); r != it->second.end(); ++r) {
      std::string key = util::paths::join(folder, *r);
      const uint32_t* mapped = map.find(key);
      if (mapped && *mapped == c) {
        keys[k] = std::move(key);
        it->second.erase(r);
        break;
      }
    }
  }
  for (size_t k = 0; k < children.size(); ++k) {
    const uint32_t c = children[k];
    if (!index.entries()[c].is_dir()) continue;
    std::string& key = keys[k];
    if (key.empty()) {
      std::string_view display = index.display_name(c);
      auto it = left.find(display);
      if (it != left.end() && !it->second.empty()) {
        key = util::paths::join(folder, it->second.front());
        it->second.erase(it->second.begin());
      } else {
        key = util::paths::join(folder, display);
      }
    }
    map.insert(key, c);
    if (!std::binary_search(before.begin(), before.end(), c)) out.new_folders.push_back(std::move(key));
  }
  return out;
}

uint64_t apply_and_track(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                         const std::string& folder, std::span<const std::string> excludes) {
  if (!map.find(folder)) return 0;
  return apply_read(state, index, map, read_folder(folder, excludes)).changes;
}

}  // namespace tovalo::daemon
