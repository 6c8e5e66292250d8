#include "engine/index/index.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "util/memory.h"
#include "util/pool.h"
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

// --- Batch ---------------------------------------------------------------

void Index::Batch::reset() {
  base_ = static_cast<uint32_t>(idx_.entries_.size());
  display_ = idx_.display_arena_.size();
  match_ = idx_.match_arena_.size();
  path_ = idx_.path_pool_.size();
  items_.clear();
  folders_.clear();
  bits_.clear();
  before_.clear();
  runs_.clear();
}

std::optional<uint32_t> Index::Batch::add(std::string_view name, std::string_view match, uint32_t parent,
                                          bool folder) {
  // An empty batch starts from the index as it is now, whatever was
  // inserted into it since the last commit.
  if (items_.empty()) reset();
  const uint64_t id = uint64_t{base_} + items_.size();
  // The same refusals as check_room, against the sizes the index will have
  // when this entry's turn comes.
  if (id + 1 > idx_.limits_.max_entries) return std::nullopt;
  if (parent == kNoParent || parent >= id) return std::nullopt;
  uint64_t parent_path = 0;
  if (parent >= base_) {
    const Item& p = items_[parent - base_];
    if (p.folder == kNone) return std::nullopt;
    parent_path = folders_[p.folder].path_len;
  } else {
    if (!idx_.is_folder_slot(parent)) return std::nullopt;
    if (folder) {
      // Anything but a live folder with a path has its child's path put
      // together from the names up the chain: the one-by-one road.
      if ((idx_.entries_[parent].flags & (kFolder | kRemoved)) != kFolder) return std::nullopt;
      parent_path = idx_.folder_seg_[idx_.folder_no(parent)].len;
      if (parent_path == 0) return std::nullopt;
    }
  }
  const uint64_t path_len = folder ? match.size() + 1 + parent_path : 0;
  const uint64_t max = idx_.limits_.max_arena;
  if (display_ + name.size() > max || match_ + match.size() > max || path_ + path_len > max) return std::nullopt;

  Item it{name.data(),
          match.data(),
          static_cast<uint32_t>(name.size()),
          static_cast<uint32_t>(match.size()),
          static_cast<uint32_t>(display_),
          static_cast<uint32_t>(match_),
          parent,
          kNone};
  if ((id & 63) == 0) before_.push_back(idx_.folders_ + static_cast<uint32_t>(folders_.size()));
  const size_t word = (id >> 6) - (base_ >> 6);
  if (word == bits_.size()) bits_.push_back(0);
  if (folder) {
    it.folder = static_cast<uint32_t>(folders_.size());
    folders_.push_back(Folder{static_cast<uint32_t>(path_), static_cast<uint32_t>(path_len)});
    bits_[word] |= uint64_t{1} << (id & 63);
  }
  if (items_.empty() || items_.back().parent != parent) runs_.push_back(static_cast<uint32_t>(items_.size()));
  items_.push_back(it);
  display_ += name.size();
  match_ += match.size();
  path_ += path_len;
  return static_cast<uint32_t>(id);
}

uint32_t Index::Batch::folder_no_of(uint32_t e) const {
  if (e >= base_) return static_cast<uint32_t>(idx_.folders_ + items_[e - base_].folder);
  return idx_.folder_no(e);
}

// Items [begin, end) into the room commit() made. Reads only the batch and
// what was in the index before it, and writes only the items' own places,
// so any number of these run at once.
void Index::Batch::write(size_t begin, size_t end) {
  Index& x = idx_;
  char* display = x.display_arena_.data();
  char* matches = x.match_arena_.data();
  char* pool = x.path_pool_.data();
  auto copy = [](char* to, const char* from, size_t n) {
    if (n) std::memcpy(to, from, n);
  };
  for (size_t j = begin; j < end; ++j) {
    const Item& it = items_[j];
    const auto id = static_cast<uint32_t>(base_ + j);
    Entry e;
    e.display_off = it.display_off;
    e.display_len = it.name_len;
    e.match_off = it.match_off;
    e.match_len = it.match_len;
    e.parent = it.parent;
    e.flags = it.folder == kNone ? 0 : kFolder;
    x.entries_[id] = e;
    copy(display + it.display_off, it.name, it.name_len);
    copy(matches + it.match_off, it.match, it.match_len);
    // A run's first entry is linked after this pass, in order.
    x.prev_sibling_[id] = j > 0 && items_[j - 1].parent == it.parent ? id - 1 : kNoParent;
    if (it.folder == kNone) continue;
    const Folder& f = folders_[it.folder];
    const size_t fno = x.folders_ + it.folder;
    x.folder_seg_[fno] = Seg{f.path_off, f.path_len};
    x.folder_last_child_[fno] = kNoParent;
    // The path from its end: own match name, "/", the parent's, and so on
    // up to the first folder that was in the index already, whose path is
    // in the pool. Nothing written by the other passes is read.
    char* out = pool + f.path_off + f.path_len;
    for (const Item* cur = &it;;) {
      out -= cur->match_len;
      copy(out, cur->match, cur->match_len);
      *--out = '/';
      if (cur->parent < base_) {
        const Seg ps = x.folder_seg_[x.folder_no(cur->parent)];
        out -= ps.len;
        copy(out, pool + ps.off, ps.len);
        break;
      }
      cur = &items_[cur->parent - base_];
    }
  }
}

void Index::Batch::commit() {
  if (items_.empty()) return;
  Index& x = idx_;
  const size_t m = items_.size();
  const size_t f = folders_.size();
  const size_t old_words = x.folder_bits_.size();
  const size_t old_before = x.folders_before_.size();
  const size_t old_display = x.display_arena_.size();
  const size_t old_match = x.match_arena_.size();
  const size_t old_pool = x.path_pool_.size();
  // Every byte of the new room is written below before anything reads it.
  // The size is the one asked for, not the one the operation is handed:
  // after growing the string, this library hands it the new capacity.
  auto sized = [](size_t want) { return [want](char*, size_t) { return want; }; };
  try {
    x.entries_.resize(base_ + m);
    x.prev_sibling_.resize(base_ + m);
    x.folder_seg_.resize(x.folders_ + f);
    x.folder_last_child_.resize(x.folders_ + f);
    x.folders_before_.insert(x.folders_before_.end(), before_.begin(), before_.end());
    x.folder_bits_.resize((size_t{base_} + m + 63) / 64, 0);
    x.display_arena_.resize_and_overwrite(display_, sized(display_));
    x.match_arena_.resize_and_overwrite(match_, sized(match_));
    x.path_pool_.resize_and_overwrite(path_, sized(path_));
  } catch (...) {
    x.entries_.resize(base_);
    x.prev_sibling_.resize(base_);
    x.folder_seg_.resize(x.folders_);
    x.folder_last_child_.resize(x.folders_);
    x.folders_before_.resize(old_before);
    x.folder_bits_.resize(old_words);
    x.display_arena_.resize(old_display);
    x.match_arena_.resize(old_match);
    x.path_pool_.resize(old_pool);
    throw;
  }
  // The bits first: the writers look up folders already in the index by
  // them, and the new bits all lie above those.
  const size_t w0 = base_ >> 6;
  for (size_t i = 0; i < bits_.size(); ++i) x.folder_bits_[w0 + i] |= bits_[i];

  // Small batches are written before the pool would wake up.
  constexpr size_t kGrain = 4096;
  if (m < 2 * kGrain)
    write(0, m);
  else
    util::pool::parallel_for(m, kGrain, [this](size_t b, size_t e) { write(b, e); });

  // Each run of siblings hangs off its parent's list, in entry order.
  for (size_t r = 0; r < runs_.size(); ++r) {
    const size_t first = runs_[r];
    const size_t last = r + 1 < runs_.size() ? runs_[r + 1] - 1 : m - 1;
    uint32_t& tail = x.folder_last_child_[folder_no_of(items_[first].parent)];
    x.prev_sibling_[base_ + first] = tail;
    tail = static_cast<uint32_t>(base_ + last);
  }
  x.folders_ += static_cast<uint32_t>(f);
  x.live_ += static_cast<uint32_t>(m);
  x.changes_ += m;
  reset();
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
    // Of items that read the same, one of the child's own kind first.
    auto [first, last] = work.equal_range(name);
    auto it = first;
    while (it != last && it->second != entries_[child].is_dir()) ++it;
    if (it == last) it = first;
    if (it == last) {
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

uint64_t Index::next_lineage() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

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
