// The watch table as a tree of rows (declared in inotify_translate.h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "engine/fsevents/inotify_translate.h"

namespace engine::fsevents::inotify {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// An open-addressing set of row numbers (linear probing, deletion by
// shifting back), four bytes a slot. What a row's key is lives in the row:
// callers pass its hash and a test of equality.
class RowSet {
 public:
  template <class Eq>
  uint32_t find(size_t h, Eq&& eq) const {
    if (slots_.empty()) return kNone;
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const uint32_t id = slots_[i];
      if (id == kNone) return kNone;
      if (eq(id)) return id;
    }
  }

  // `id` must not be in the set. `hash_of` gives a stored row's hash.
  template <class HashOf>
  void insert(size_t h, uint32_t id, HashOf&& hash_of) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow(hash_of);
    place(h, id);
    ++count_;
  }

  template <class HashOf>
  void erase(size_t h, uint32_t id, HashOf&& hash_of) {
    if (slots_.empty()) return;
    size_t i = h & mask();
    while (slots_[i] != id) {
      if (slots_[i] == kNone) return;
      i = (i + 1) & mask();
    }
    // Shift back every later row of the run that may sit in the hole.
    for (size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      const uint32_t moved = slots_[j];
      if (moved == kNone) break;
      const size_t home = hash_of(moved) & mask();
      // `moved` may fill the hole at i unless its home lies in (i, j].
      const bool home_between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (home_between) continue;
      slots_[i] = moved;
      i = j;
    }
    slots_[i] = kNone;
    --count_;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }
  size_t size() const { return count_; }
  size_t memory_bytes() const { return slots_.capacity() * sizeof(uint32_t); }

 private:
  size_t mask() const { return slots_.size() - 1; }
  void place(size_t h, uint32_t id) {
    size_t i = h & mask();
    while (slots_[i] != kNone) i = (i + 1) & mask();
    slots_[i] = id;
  }
  template <class HashOf>
  void grow(HashOf& hash_of) {
    std::vector<uint32_t> old(std::max<size_t>(16, slots_.size() * 2), kNone);
    old.swap(slots_);
    for (uint32_t id : old)
      if (id != kNone) place(hash_of(id), id);
  }

  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

size_t hash_wd(WatchKey key) {
  const uint64_t k = static_cast<uint64_t>(key);
  return static_cast<size_t>((k ^ (k >> 29)) * 0x9E3779B97F4A7C15ull >> 16);
}

size_t hash_child(uint32_t parent, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (static_cast<size_t>(parent) * 0x9E3779B97F4A7C15ull);
}

// Whether `key` lies strictly below `path`: below "/" lies every other path
// that starts with it, below any other path what starts with it and a slash.
bool below(std::string_view key, std::string_view path) {
  if (key.size() <= path.size() || key.substr(0, path.size()) != path) return false;
  return path == "/" || key[path.size()] == '/';
}

// A path is its parent row's path and its own name joined by one slash
// (none after "/"), so only a path that splits that way has a parent.
struct Split {
  std::string_view dir, name;
};
std::optional<Split> split(std::string_view path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string_view::npos || cut + 1 == path.size()) return std::nullopt;
  if (cut == 0) return Split{path.substr(0, 1), path.substr(1)};
  const std::string_view dir = path.substr(0, cut);
  if (dir == "/") return std::nullopt;  // "//name"
  return Split{dir, path.substr(cut + 1)};
}

}  // namespace

struct WatchTable::Tree {
  struct Row {
    uint32_t parent = kNone;       // kNone: a loose row, whose name is its whole path
    uint32_t first_child = kNone;  // children form a ring through next/prev
    uint32_t next = kNone;
    uint32_t prev = kNone;
    WatchKey wd = kNoWatch;  // none: a row kept as a place, or a free row
    uint32_t name_at = 0;
    uint32_t name_len = 0;  // with the flags below
  };
  static constexpr uint32_t kRoot = 1u << 31;
  static constexpr uint32_t kFree = 1u << 30;
  static constexpr uint32_t kLenMask = kFree - 1;

  std::vector<Row> rows;
  std::vector<uint32_t> free_rows;
  std::string names;  // every row's name, back to back
  size_t garbage = 0;  // bytes of names no row uses any more
  RowSet by_wd;
  RowSet by_child;  // rows with a parent, by (parent, name)
  // Loose rows by path: few (the roots, as a rule), and ordered so that
  // those below a path are found together.
  std::map<std::string, uint32_t, std::less<>> loose;

  std::string_view name(uint32_t r) const {
    return std::string_view(names).substr(rows[r].name_at, rows[r].name_len & kLenMask);
  }
  bool root(uint32_t r) const { return rows[r].name_len & kRoot; }
  void set_root(uint32_t r, bool on) {
    if (on)
      rows[r].name_len |= kRoot;
    else
      rows[r].name_len &= ~kRoot;
  }
  void set_name(uint32_t r, std::string_view n) {
    // `n` may lie in `names` itself, which the append may move.
    const std::string copy(n);
    garbage += rows[r].name_len & kLenMask;
    rows[r].name_at = static_cast<uint32_t>(names.size());
    rows[r].name_len = (rows[r].name_len & ~kLenMask) | static_cast<uint32_t>(copy.size());
    names += copy;
  }

  size_t wd_hash_of(uint32_t r) const { return hash_wd(rows[r].wd); }
  size_t child_hash_of(uint32_t r) const { return hash_child(rows[r].parent, name(r)); }
  uint32_t find_wd(WatchKey wd) const {
    return by_wd.find(hash_wd(wd), [&](uint32_t r) { return rows[r].wd == wd; });
  }
  uint32_t child(uint32_t parent, std::string_view n) const {
    return by_child.find(hash_child(parent, n),
                         [&](uint32_t r) { return rows[r].parent == parent && name(r) == n; });
  }
  void index_wd(uint32_t r) {
    by_wd.insert(hash_wd(rows[r].wd), r, [&](uint32_t x) { return wd_hash_of(x); });
  }
  void unindex_wd(uint32_t r) {
    by_wd.erase(hash_wd(rows[r].wd), r, [&](uint32_t x) { return wd_hash_of(x); });
  }

  uint32_t new_row() {
    uint32_t r;
    if (!free_rows.empty()) {
      r = free_rows.back();
      free_rows.pop_back();
      rows[r] = Row{};
    } else {
      r = static_cast<uint32_t>(rows.size());
      rows.emplace_back();
    }
    return r;
  }

  // The row at `path`, or kNone. A row below a parent is met only through a
  // path whose every component is one name after one slash.
  uint32_t resolve(std::string_view path) const {
    if (path.empty()) return kNone;
    size_t end = path.size();
    uint32_t r = kNone;
    for (;;) {
      const std::string_view prefix = path.substr(0, end);
      if (auto it = loose.find(prefix); it != loose.end()) {
        r = it->second;
        break;
      }
      if (prefix == "/") return kNone;
      const size_t cut = prefix.rfind('/');
      if (cut == std::string_view::npos) return kNone;
      end = cut == 0 ? 1 : cut;
    }
    if (end == path.size()) return r;
    size_t at = end == 1 ? 1 : end + 1;
    for (;;) {
      const size_t slash = path.find('/', at);
      const std::string_view n = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
      if (n.empty()) return kNone;
      r = child(r, n);
      if (r == kNone || slash == std::string_view::npos) return r;
      at = slash + 1;
    }
  }

  std::string path_of(uint32_t r) const {
    std::vector<uint32_t> chain;
    for (uint32_t x = r; x != kNone; x = rows[x].parent) chain.push_back(x);
    std::string out(name(chain.back()));
    for (size_t i = chain.size() - 1; i-- > 0;) {
      if (out != "/") out.push_back('/');
      out += name(chain[i]);
    }
    return out;
  }

  void link(uint32_t parent, uint32_t r) {
    rows[r].parent = parent;
    Row& p = rows[parent];
    if (p.first_child == kNone) {
      p.first_child = r;
      rows[r].next = rows[r].prev = r;
    } else {
      const uint32_t first = p.first_child;
      const uint32_t last = rows[first].prev;
      rows[r].next = first;
      rows[r].prev = last;
      rows[last].next = r;
      rows[first].prev = r;
    }
    by_child.insert(child_hash_of(r), r, [&](uint32_t x) { return child_hash_of(x); });
  }

  // Takes `r` out of its parent's children, or out of the loose rows; it
  // keeps its name and its own children.
  void unlink(uint32_t r) {
    const uint32_t parent = rows[r].parent;
    if (parent == kNone) {
      if (auto it = loose.find(name(r)); it != loose.end() && it->second == r) loose.erase(it);
      return;
    }
    by_child.erase(child_hash_of(r), r, [&](uint32_t x) { return child_hash_of(x); });
    Row& p = rows[parent];
    if (rows[r].next == r) {
      p.first_child = kNone;
    } else {
      rows[rows[r].prev].next = rows[r].next;
      rows[rows[r].next].prev = rows[r].prev;
      if (p.first_child == r) p.first_child = rows[r].next;
    }
    rows[r].parent = rows[r].next = rows[r].prev = kNone;
  }

  // Puts a row that is in no place at `path`: below the row of its parent
  // folder when there is one, else loose. Loose rows right below `path`
  // then become its children.
  void put(uint32_t r, std::string_view path) {
    const std::optional<Split> parts = split(path);
    const uint32_t parent = parts ? resolve(parts->dir) : kNone;
    if (parent != kNone) {
      set_name(r, parts->name);
      link(parent, r);
    } else {
      set_name(r, path);
      loose.emplace(std::string(path), r);
    }
    adopt_loose_below(r, path);
  }

  void adopt_loose_below(uint32_t r, std::string_view path) {
    if (loose.empty()) return;
    std::vector<uint32_t> found;
    for (auto it = loose.lower_bound(path); it != loose.end() && it->first.starts_with(path); ++it) {
      const std::optional<Split> parts = split(it->first);
      if (parts && parts->dir == path && it->second != r) found.push_back(it->second);
    }
    for (uint32_t c : found) {
      const std::string full(name(c));
      loose.erase(full);
      set_name(c, split(full)->name);
      link(r, c);
    }
  }

  void free_row(uint32_t r) {
    if (rows[r].wd >= 0) unindex_wd(r);
    garbage += rows[r].name_len & kLenMask;
    rows[r] = Row{};
    rows[r].name_len = kFree;
    free_rows.push_back(r);
  }

  // A row without a watch is kept only while rows below it need its place.
  void prune(uint32_t r) {
    while (r != kNone && !(rows[r].name_len & kFree) && rows[r].wd < 0 && rows[r].first_child == kNone) {
      const uint32_t parent = rows[r].parent;
      unlink(r);
      free_row(r);
      r = parent;
    }
  }

  // Every row of the subtree at `r`, each before those below it.
  void subtree(uint32_t r, std::vector<uint32_t>& out) const {
    out.push_back(r);
    std::vector<std::pair<uint32_t, uint32_t>> stack;  // (first child, child being visited)
    auto descend = [&](uint32_t x) {
      if (rows[x].first_child != kNone) stack.emplace_back(rows[x].first_child, rows[x].first_child);
    };
    descend(r);
    while (!stack.empty()) {
      auto& [first, at] = stack.back();
      const uint32_t x = at;
      at = rows[x].next;
      if (at == first) stack.pop_back();
      out.push_back(x);
      descend(x);
    }
  }

  // Loose rows strictly below `path`, by path.
  std::vector<uint32_t> loose_below(std::string_view path) const {
    std::vector<uint32_t> out;
    for (auto it = loose.lower_bound(path); it != loose.end() && it->first.starts_with(path); ++it)
      if (below(it->first, path)) out.push_back(it->second);
    return out;
  }

  void compact_names() {
    if (garbage < 64 * 1024 || garbage * 2 < names.size()) return;
    std::string fresh;
    fresh.reserve(names.size() - garbage);
    for (Row& row : rows) {
      if (row.name_len & kFree) continue;
      const uint32_t len = row.name_len & kLenMask;
      const uint32_t at = static_cast<uint32_t>(fresh.size());
      fresh.append(names, row.name_at, len);
      row.name_at = at;
    }
    names.swap(fresh);
    garbage = 0;
  }
};

WatchTable::WatchTable() : t_(std::make_unique<Tree>()) {}
WatchTable::~WatchTable() = default;

bool WatchTable::add(WatchKey wd, std::string_view path, bool root) {
  Tree& t = *t_;
  if (const uint32_t known = t.find_wd(wd); known != kNone) {
    if (t.resolve(path) != known) return false;
    if (root) t.set_root(known, true);
    return true;
  }
  uint32_t r = t.resolve(path);
  if (r != kNone) {
    // The folder that was here has gone and its removal is still queued;
    // the rows below keep their place.
    if (t.rows[r].wd >= 0) t.unindex_wd(r);
  } else {
    r = t.new_row();
    t.put(r, path);
  }
  t.rows[r].wd = wd;
  t.set_root(r, root);
  t.index_wd(r);
  return true;
}

std::optional<std::string> WatchTable::path_of(WatchKey wd) const {
  const uint32_t r = t_->find_wd(wd);
  if (r == kNone) return std::nullopt;
  return t_->path_of(r);
}

bool WatchTable::is_root(WatchKey wd) const {
  const uint32_t r = t_->find_wd(wd);
  return r != kNone && t_->root(r);
}

std::optional<WatchKey> WatchTable::wd_of(std::string_view path) const {
  const uint32_t r = t_->resolve(path);
  if (r == kNone || t_->rows[r].wd < 0) return std::nullopt;
  return t_->rows[r].wd;
}

void WatchTable::erase(WatchKey wd) {
  Tree& t = *t_;
  const uint32_t r = t.find_wd(wd);
  if (r == kNone) return;
  t.unindex_wd(r);
  t.rows[r].wd = kNoWatch;
  t.set_root(r, false);
  t.prune(r);
  t.compact_names();
}

std::vector<WatchKey> WatchTable::take_under(std::string_view path) {
  Tree& t = *t_;
  std::vector<uint32_t> rows;
  uint32_t parent = kNone;
  if (const uint32_t self = t.resolve(path); self != kNone) {
    parent = t.rows[self].parent;
    t.unlink(self);
    t.subtree(self, rows);
  }
  for (uint32_t l : t.loose_below(path)) {
    t.unlink(l);
    t.subtree(l, rows);
  }
  std::vector<WatchKey> out;
  for (uint32_t r : rows) {
    if (t.rows[r].wd >= 0) out.push_back(t.rows[r].wd);
    // Children are unlinked with their parent's ring gone: only the
    // (parent, name) index needs them out.
    if (t.rows[r].parent != kNone)
      t.by_child.erase(t.child_hash_of(r), r, [&](uint32_t x) { return t.child_hash_of(x); });
    t.free_row(r);
  }
  t.prune(parent);
  t.compact_names();
  return out;
}

void WatchTable::move_under(std::string_view from, std::string_view to, std::vector<WatchKey>* replaced) {
  if (from == to || from == "/") return;
  Tree& t = *t_;
  // Out of the tree first, so that clearing the destination cannot reach
  // them, whichever of the two paths lies below the other.
  const uint32_t self = t.resolve(from);
  uint32_t old_parent = kNone;
  if (self != kNone) {
    old_parent = t.rows[self].parent;
    t.unlink(self);
  }
  std::vector<std::pair<std::string, uint32_t>> loose;
  for (uint32_t l : t.loose_below(from)) {
    loose.emplace_back(std::string(t.name(l).substr(from.size())), l);
    t.unlink(l);
  }
  std::vector<WatchKey> gone = take_under(to);
  if (replaced) replaced->insert(replaced->end(), gone.begin(), gone.end());
  if (self != kNone) t.put(self, to);
  for (auto& [rest, l] : loose) t.put(l, std::string(to) + rest);
  // Last: the old parent, left without the row, may be where `to` went.
  t.prune(old_parent);
  t.compact_names();
}

bool WatchTable::holds(std::string_view path) const {
  return t_->resolve(path) != kNone || !t_->loose_below(path).empty();
}

bool WatchTable::has_row(std::string_view path) const { return t_->resolve(path) != kNone; }

size_t WatchTable::size() const { return t_->by_wd.size(); }

void WatchTable::clear() { t_ = std::make_unique<Tree>(); }

size_t WatchTable::memory_bytes() const {
  const Tree& t = *t_;
  size_t loose = 0;
  for (const auto& [k, v] : t.loose) loose += sizeof(k) + sizeof(v) + 4 * sizeof(void*) + k.capacity();
  return sizeof(Tree) + t.rows.capacity() * sizeof(Tree::Row) + t.free_rows.capacity() * sizeof(uint32_t) +
         t.names.capacity() + t.by_wd.memory_bytes() + t.by_child.memory_bytes() + loose;
}

}  // namespace engine::fsevents::inotify
