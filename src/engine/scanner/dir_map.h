// Folder path -> entry number of that folder, for every folder the daemon
// or a crawl needs to find by its path.
//
// Keys are compared as paths, component by component ("/a//b/" and "/a/b"
// are one key). A map bound to an index keeps most keys as nothing but the
// entry number: a folder's key is its parent's key, "/" and its display
// name, and the index already holds the names and parents. Only what cannot
// be read back that way is kept as text: the key of each root entry, and
// keys that are not their parent's key joined with the display name (an
// on-disk name that is not valid UTF-8 and everything below it, a folder
// whose parent is not mapped, a second key of a root). An unbound map keeps
// every key as text.
//
// The index a map is bound to must stay where it is and keep its entries
// while the map is used: it only ever appends, and after a compaction or a
// replacement the map is built again. When the index's contents move to
// another object (a swap), bind the map to that object. Reading a bound map
// reads the index, so it needs whatever lock guards the index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/index.h"

namespace engine::scanner {

class DirMap {
 public:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // The key form of a path (normalised), without a copy when it already
  // is one.
  struct Key {
    std::string_view view;
    std::string owned;
    explicit Key(std::string_view path);
  };

  DirMap() = default;
  explicit DirMap(const index::Index* index) : index_(index) {}

  // The index's contents now live in `index` (the map's keys stay as they
  // are). Only for the same contents moved or swapped.
  void bind(const index::Index* index) { index_ = index; }

  // Replaces an earlier mapping of the same path.
  void insert(std::string_view path, uint32_t entry);
  // The same as insert() of each pair in turn, with the work on the keys'
  // text spread over the processors.
  void insert_many(std::span<const std::pair<std::string_view, uint32_t>> items);
  // Valid until the map next changes.
  const uint32_t* find(std::string_view path) const;
  bool erase(std::string_view path);
  // Every (path, entry) whose path equals `prefix` or lies below it.
  std::vector<std::pair<std::string, uint32_t>> under(std::string_view prefix) const;
  size_t erase_under(std::string_view prefix);
  size_t size() const { return used_ + text_.size(); }
  void clear();
  void reserve(size_t n);

  // Calls `f(key, entry)` for every mapping, in no particular order. The
  // key is valid only during the call.
  template <typename F>
  void for_each(F&& f) const;
  // The same for the mappings whose key is kept as text, without reading
  // the index: these are the only keys whose last component can be
  // anything but a display name that is valid UTF-8.
  template <typename F>
  void for_each_text(F&& f) const;

  // Heap bytes the map holds.
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    uint32_t entry = kEmpty;
    uint32_t hash = 0;  // low bits of the key's hash
  };

  bool is_root(uint32_t entry) const;
  // Whether a table slot for `entry` stands for `key` (normalised): a
  // root's key is its text; any other folder's is its parent's key joined
  // with its display name. `checked` also asks for names that are valid
  // UTF-8, as a new slot needs.
  bool keyed_as(uint32_t entry, std::string_view key, bool checked = false) const;
  // The key a table slot for `entry` stands for.
  void key_of(uint32_t entry, std::string& out) const;
  size_t find_slot(std::string_view key, uint32_t hash) const;  // slots_.size() when absent
  bool has_slot(uint32_t entry, uint32_t hash) const;
  void put_slot(uint32_t entry, uint32_t hash);
  void erase_slot(size_t at);
  // Drops whatever maps `key` (whose hash is `hash`), before it is mapped
  // to `entry`; false when it already maps to `entry` and nothing is to be
  // done.
  bool clear_for(std::string_view key, uint32_t hash, uint32_t entry);
  void grow_to(size_t capacity);

  const index::Index* index_ = nullptr;
  std::vector<Slot> slots_;  // open addressing, linear probing; size a power of two
  size_t used_ = 0;
  // Root entry -> its key, fixed once set: every table key below the root
  // is read from here down.
  std::unordered_map<uint32_t, std::string> root_keys_;
  // Keys kept as text (all of them in an unbound map).
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> text_;
};

template <typename F>
void DirMap::for_each(F&& f) const {
  std::string key;
  for (const Slot& s : slots_) {
    if (s.entry == kEmpty) continue;
    key_of(s.entry, key);
    f(std::string_view(key), s.entry);
  }
  for (const auto& [k, v] : text_) f(std::string_view(k), v);
}

template <typename F>
void DirMap::for_each_text(F&& f) const {
  for (const auto& [entry, key] : root_keys_)
    if (has_slot(entry, static_cast<uint32_t>(Hash{}(key)))) f(std::string_view(key), entry);
  for (const auto& [k, v] : text_) f(std::string_view(k), v);
}

}  // namespace engine::scanner
