#include "engine/index/index.h"

#include <algorithm>

#include "util/memory.h"
#include "util/utf8.h"

namespace engine::index {

using entry::kFolder;
using entry::kNoParent;
using entry::kRemoved;

std::string_view IndexView::match_name(uint32_t e) const {
  const Entry& en = entries()[e];
  return match_arena().substr(en.match_off, en.match_len);
}

std::string_view IndexView::display_name(uint32_t e) const {
  const Entry& en = entries()[e];
  return display_arena().substr(en.display_off, en.display_len);
}

std::string_view IndexView::dir_path(uint32_t e) const {
  Seg s = path_seg(e);
  return path_pool().substr(s.off, s.len);
}

std::string IndexView::full_path_dyn(uint32_t e) const {
  std::string raw = join_parent_chain(entries(), e, [&](uint32_t i) { return display_name(i); });
  if (util::is_valid_utf8(raw)) return raw;
  return util::to_lossy_utf8(raw);
}

util::Status Index::check_room(size_t name_len, size_t match_len, size_t path_len) const {
  if (entries_.size() + 1 > limits_.max_entries)
    return util::fail("索引条目数已达上限 ({})", entries_.size());
  auto over = [&](size_t have, size_t add) { return static_cast<uint64_t>(have) + add > limits_.max_arena; };
  if (over(display_arena_.size(), name_len) || over(match_arena_.size(), match_len))
    return util::fail("名称区超过 32 位偏移上限");
  if (over(path_pool_.size(), path_len)) return util::fail("文件夹路径区超过 32 位偏移上限");
  return {};
}

util::Result<uint32_t> Index::insert(std::string_view name, uint32_t parent, uint8_t flags) {
  return insert_with_match(name, entry::normalize_for_match(name), parent, flags);
}

util::Result<uint32_t> Index::insert_with_match(std::string_view name, std::string_view match, uint32_t parent,
                                                uint8_t flags) {
  const bool folder = flags & kFolder;
  size_t path_len = 0;
  if (folder) {
    // A folder's path is its parent's path plus its own match name; the
    // parent's is already in the pool when the parent is a live folder.
    path_len = match.size();
    if (parent != kNoParent && parent < entries_.size()) path_len += 1 + path_seg(parent).len;
  }
  if (auto room = check_room(name.size(), match.size(), path_len); !room) return std::unexpected(room.error());

  const auto id = static_cast<uint32_t>(entries_.size());
  Entry e;
  e.display_off = static_cast<uint32_t>(display_arena_.size());
  e.display_len = static_cast<uint32_t>(name.size());
  e.match_off = static_cast<uint32_t>(match_arena_.size());
  e.match_len = static_cast<uint32_t>(match.size());
  e.parent = parent;
  e.flags = flags;
  display_arena_.append(name);
  match_arena_.append(match);
  entries_.push_back(e);
  append_entry_tables(id);
  ++changes_;
  ++live_;
  if (folder) append_folder_path(id);
  return id;
}

void Index::append_entry_tables(uint32_t id) {
  if ((id & 63) == 0) {
    folder_bits_.push_back(0);
    folders_before_.push_back(folders_);
  }
  if (entries_[id].flags & kFolder) {
    folder_bits_[id >> 6] |= uint64_t{1} << (id & 63);
    ++folders_;
    folder_seg_.push_back(Seg{});
    folder_last_child_.push_back(kNoParent);
  }
  link_child(id);
}

uint32_t Index::last_child(uint32_t e) const {
  if (is_folder_slot(e)) return folder_last_child_[folder_no(e)];
  if (file_last_child_.empty()) return kNoParent;
  auto it = file_last_child_.find(e);
  return it == file_last_child_.end() ? kNoParent : it->second;
}

void Index::link_child(uint32_t id) {
  prev_sibling_.push_back(kNoParent);
  const uint32_t p = entries_[id].parent;
  if (p == kNoParent || p >= id) return;
  uint32_t& last = is_folder_slot(p) ? folder_last_child_[folder_no(p)]
                                     : file_last_child_.try_emplace(p, kNoParent).first->second;
  prev_sibling_[id] = last;
  last = id;
}

void Index::build_tables() {
  folder_bits_.clear();
  folders_before_.clear();
  folders_ = 0;
  folder_seg_.clear();
  folder_last_child_.clear();
  prev_sibling_.clear();
  file_last_child_.clear();
  size_t folders = 0;
  for (const Entry& e : entries_) folders += e.flags & kFolder;
  folder_bits_.reserve((entries_.size() + 63) / 64);
  folders_before_.reserve((entries_.size() + 63) / 64);
  folder_seg_.reserve(folders);
  folder_last_child_.reserve(folders);
  prev_sibling_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) append_entry_tables(static_cast<uint32_t>(i));
}

void Index::append_folder_path(uint32_t id) {
  const Entry& e = entries_[id];
  const uint32_t p = e.parent;
  const auto off = static_cast<uint32_t>(path_pool_.size());
  if (p == kNoParent) {
    path_pool_.append(match_arena_, e.match_off, e.match_len);
  } else if (p < id && (entries_[p].flags & (kFolder | kRemoved)) == kFolder && path_seg(p).len > 0) {
    Seg ps = path_seg(p);
    // Appending a part of the pool to itself: reserve first so the source
    // stays where it is.
    path_pool_.reserve(path_pool_.size() + ps.len + 1 + e.match_len);
    path_pool_.append(path_pool_.data() + ps.off, ps.len);
    path_pool_.push_back('/');
    path_pool_.append(match_arena_, e.match_off, e.match_len);
  } else {
    path_pool_.append(dir_path_bytes(id));
  }
  folder_seg_[folder_no(id)] = Seg{off, static_cast<uint32_t>(path_pool_.size() - off)};
}

std::vector<uint32_t> Index::children_of(uint32_t folder) const {
  std::vector<uint32_t> out;
  if (folder >= entries_.size()) return out;
  for (uint32_t c = last_child(folder); c != kNoParent; c = prev_sibling_[c])
    if (!(entries_[c].flags & kRemoved)) out.push_back(c);
  std::reverse(out.begin(), out.end());
  return out;
}

void Index::remove_many(std::span<const uint32_t> list) {
  if (list.empty()) return;
  // Each listed entry's subtree, walked through the child lists with a
  // stack of our own (no depth can exhaust the thread's). An entry already
  // removed is passed over with what lies below it, as its removal already
  // took its subtree.
  const size_t n = entries_.size();
  std::vector<uint32_t> stack;
  for (uint32_t id : list) {
    if (id >= n || (entries_[id].flags & kRemoved)) continue;
    stack.push_back(id);
    while (!stack.empty()) {
      const uint32_t cur = stack.back();
      stack.pop_back();
      Entry& e = entries_[cur];
      if (e.flags & kRemoved) continue;
      e.flags |= kRemoved;
      ++changes_;
      --live_;
      ++removed_;
      orphan_bytes_ += uint64_t{e.display_len} + e.match_len + path_seg(cur).len;
      for (uint32_t c = last_child(cur); c != kNoParent; c = prev_sibling_[c]) stack.push_back(c);
    }
  }
}

std::string Index::dir_path_bytes(uint32_t e) const {
  return join_parent_chain(entries(), e, [&](uint32_t i) { return match_name(i); });
}

util::Result<Index::DiffCounts> Index::diff_dir(uint32_t folder, const Listing& listing) {
  Listing work = listing;
  DiffCounts counts;
  std::vector<uint32_t> doomed;
  std::vector<std::pair<std::string, bool>> reinsert;
  for (uint32_t child : children_of(folder)) {
    std::string name = util::to_lossy_utf8(display_name(child));
    auto it = work.find(name);
    if (it == work.end()) {
      doomed.push_back(child);
      ++counts.removed;
      continue;
    }
    const bool is_dir = it->second;
    work.erase(it);
    if (is_dir == entries_[child].is_dir()) continue;
    doomed.push_back(child);
    reinsert.emplace_back(std::move(name), is_dir);
    ++counts.removed;
    ++counts.added;
  }
  remove_many(doomed);
  for (const auto& [name, is_dir] : reinsert) {
    if (auto r = insert(name, folder, is_dir ? kFolder : 0); !r) return std::unexpected(r.error());
  }
  for (const auto& [name, is_dir] : work) {
    if (auto r = insert(name, folder, is_dir ? kFolder : 0); !r) return std::unexpected(r.error());
    ++counts.added;
  }
  return counts;
}

void Index::compact() { *this = compacted(); }

Index Index::compacted() const {
  const size_t n = entries_.size();
  std::vector<uint32_t> remap(n, kNoParent);
  Index fresh(limits_);
  fresh.entries_.reserve(live_);
  fresh.display_arena_.reserve(display_arena_.size());
  fresh.match_arena_.reserve(match_arena_.size());
  for (size_t i = 0; i < n; ++i) {
    const Entry& old = entries_[i];
    if (old.flags & kRemoved) continue;
    // A live entry whose parent is gone or out of order cannot be placed in
    // a consistent table; it is dropped, and its subtree follows it because
    // the children then find no remapped parent either.
    uint32_t parent = kNoParent;
    if (old.parent != kNoParent) {
      if (old.parent >= i || remap[old.parent] == kNoParent) continue;
      parent = remap[old.parent];
    }
    std::string name = util::to_lossy_utf8(display_name(static_cast<uint32_t>(i)));
    std::string match = entry::normalize_for_match(name);
    Entry e;
    e.display_off = static_cast<uint32_t>(fresh.display_arena_.size());
    e.display_len = static_cast<uint32_t>(name.size());
    e.match_off = static_cast<uint32_t>(fresh.match_arena_.size());
    e.match_len = static_cast<uint32_t>(match.size());
    e.parent = parent;
    e.flags = old.flags & kFolder;
    fresh.display_arena_.append(name);
    fresh.match_arena_.append(match);
    remap[i] = static_cast<uint32_t>(fresh.entries_.size());
    fresh.entries_.push_back(e);
    ++fresh.live_;
  }
  fresh.build_tables();
  for (size_t i = 0; i < fresh.entries_.size(); ++i)
    if (fresh.entries_[i].flags & kFolder) fresh.append_folder_path(static_cast<uint32_t>(i));
  fresh.changes_ = changes_ + 1;
  return fresh;
}

Index Index::from_parts(Parts parts) {
  Index idx;
  idx.entries_ = std::move(parts.entries);
  idx.display_arena_ = std::move(parts.display_arena);
  idx.match_arena_ = std::move(parts.match_arena);
  idx.build_tables();
  for (size_t i = 0; i < idx.entries_.size(); ++i) {
    const Entry& e = idx.entries_[i];
    if (e.flags & kRemoved)
      ++idx.removed_;
    else
      ++idx.live_;
    if ((e.flags & (kFolder | kRemoved)) == kFolder) idx.append_folder_path(static_cast<uint32_t>(i));
  }
  return idx;
}

size_t Index::memory_bytes() const {
  size_t bytes = 0;
  for (const auto& part : memory_parts()) bytes += part.second;
  return bytes;
}

std::vector<std::pair<std::string, size_t>> Index::memory_parts() const {
  return {{"entry table", entries_.capacity() * sizeof(Entry)},
          {"folder slots", folder_bits_.capacity() * sizeof(uint64_t) + folders_before_.capacity() * sizeof(uint32_t)},
          {"folder-path pairs", folder_seg_.capacity() * sizeof(Seg)},
          {"display names", display_arena_.capacity()},
          {"match names", match_arena_.capacity()},
          {"folder paths", path_pool_.capacity()},
          {"child links", (folder_last_child_.capacity() + prev_sibling_.capacity()) * sizeof(uint32_t) +
                              file_last_child_.size() * 32}};
}

void Index::shrink_to_fit() {
  entries_.shrink_to_fit();
  folder_bits_.shrink_to_fit();
  folders_before_.shrink_to_fit();
  folder_seg_.shrink_to_fit();
  folder_last_child_.shrink_to_fit();
  prev_sibling_.shrink_to_fit();
  display_arena_.shrink_to_fit();
  match_arena_.shrink_to_fit();
  path_pool_.shrink_to_fit();
}

void Index::reserve(size_t entries, size_t name_bytes) {
  entries_.reserve(entries);
  folder_bits_.reserve((entries + 63) / 64);
  folders_before_.reserve((entries + 63) / 64);
  prev_sibling_.reserve(entries);
  display_arena_.reserve(name_bytes);
  match_arena_.reserve(name_bytes);
}

namespace {

// The part of a container's room that a batch of `total` elements will
// write.
template <typename C>
void touch_room(C& c, size_t total) {
  if (total > c.size() && c.capacity() >= total)
    util::memory::touch_pages(c.data() + c.size(), (total - c.size()) * sizeof(c.data()[0]));
}

}  // namespace

void Index::reserve_batch(size_t entries, size_t name_bytes, size_t folders, size_t path_bytes) {
  reserve(entries, name_bytes);
  folder_seg_.reserve(folders);
  folder_last_child_.reserve(folders);
  // The estimate is short when names grow under normalisation; room
  // reserved and never written costs no memory.
  path_pool_.reserve(path_bytes + path_bytes / 16);
  touch_room(entries_, entries);
  touch_room(prev_sibling_, entries);
  touch_room(display_arena_, name_bytes);
  touch_room(match_arena_, name_bytes);
  touch_room(folder_seg_, folders);
  touch_room(folder_last_child_, folders);
  touch_room(path_pool_, path_bytes);
}

}  // namespace engine::index
