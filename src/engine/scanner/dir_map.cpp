#include "engine/scanner/dir_map.h"

#include <algorithm>
#include <bit>

#include "util/paths.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace engine::scanner {
namespace {

using entry::kNoParent;

// Whether the normalised `key` equals the normalised `prefix` or lies below it.
bool key_under(std::string_view key, std::string_view prefix) {
  if (prefix.empty()) return false;
  if (prefix == "/") return !key.empty() && key[0] == '/';
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         (key.size() == prefix.size() || key[prefix.size()] == '/');
}

uint32_t hash32(std::string_view key) { return static_cast<uint32_t>(DirMap::Hash{}(key)); }

// Table slots kept at most 3/4 full.
size_t capacity_for(size_t n) { return n == 0 ? 0 : std::bit_ceil(std::max<size_t>(16, n + n / 3 + 1)); }

}  // namespace

DirMap::Key::Key(std::string_view path) {
  if (util::paths::is_normal(path)) {
    view = path;
  } else {
    owned = util::paths::normalize(path);
    view = owned;
  }
}

bool DirMap::is_root(uint32_t e) const {
  const auto ents = index_->entries();
  if (e >= ents.size()) return false;
  const uint32_t p = ents[e].parent;
  return p == kNoParent || p >= e;
}

bool DirMap::keyed_as(uint32_t e, std::string_view key, bool checked) const {
  const auto ents = index_->entries();
  for (uint32_t cur = e;;) {
    if (cur >= ents.size()) return false;
    const uint32_t p = ents[cur].parent;
    if (p == kNoParent || p >= cur) {
      auto it = root_keys_.find(cur);
      return it != root_keys_.end() && it->second == key;
    }
    const std::string_view name = index_->display_name(cur);
    if (name.empty() || !key.ends_with(name)) return false;
    if (checked && !util::is_valid_utf8(name)) return false;
    key.remove_suffix(name.size());
    // The parent's key, then "/"; a parent keyed "/" is followed directly.
    if (key.empty() || key.back() != '/') return false;
    if (key.size() > 1) key.remove_suffix(1);
    cur = p;
  }
}

void DirMap::key_of(uint32_t e, std::string& out) const {
  out.clear();
  const auto ents = index_->entries();
  // The names from the entry up, then the root's key and the names in turn.
  std::vector<std::string_view> names;
  uint32_t cur = e;
  while (cur < ents.size()) {
    const uint32_t p = ents[cur].parent;
    if (p == kNoParent || p >= cur) break;
    names.push_back(index_->display_name(cur));
    cur = p;
  }
  if (auto it = root_keys_.find(cur); it != root_keys_.end()) out = it->second;
  for (size_t i = names.size(); i-- > 0;) {
    if (out != "/") out.push_back('/');
    out.append(names[i]);
  }
}

size_t DirMap::find_slot(std::string_view key, uint32_t hash) const {
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == kEmpty) return slots_.size();
    if (s.hash == hash && keyed_as(s.entry, key)) return i;
  }
}

bool DirMap::has_slot(uint32_t entry, uint32_t hash) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == kEmpty) return false;
    if (s.hash == hash && s.entry == entry) return true;
  }
}

void DirMap::grow_to(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.entry == kEmpty) continue;
    size_t i = s.hash & mask;
    while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void DirMap::put_slot(uint32_t entry, uint32_t hash) {
  if (capacity_for(used_ + 1) > slots_.size()) grow_to(capacity_for(used_ + 1));
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{entry, hash};
  ++used_;
}

void DirMap::erase_slot(size_t at) {
  // Backward shift: every later slot of the run that may sit at `at` moves
  // there, so that no lookup meets a hole before its key.
  const size_t mask = slots_.size() - 1;
  size_t hole = at;
  for (size_t i = (at + 1) & mask; slots_[i].entry != kEmpty; i = (i + 1) & mask) {
    const size_t home = slots_[i].hash & mask;
    // Moves when its home is not within (hole, i], cyclically.
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (!stays) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{};
  --used_;
}

bool DirMap::clear_for(std::string_view key, uint32_t hash, uint32_t entry) {
  if (size_t at = find_slot(key, hash); at != slots_.size()) {
    if (slots_[at].entry == entry) return false;
    erase_slot(at);
  } else if (!text_.empty()) {
    // Hashing the text of every key a crawl inserts would cost more than
    // the table's own lookup; the map by text is nearly always empty.
    if (auto it = text_.find(key); it != text_.end()) text_.erase(it);
  }
  return true;
}

void DirMap::insert(std::string_view path, uint32_t entry) {
  Key k(path);
  if (!index_) {
    auto [it, added] = text_.try_emplace(k.owned.empty() ? std::string(k.view) : std::move(k.owned), entry);
    if (!added) it->second = entry;
    return;
  }
  const uint32_t h = hash32(k.view);
  if (!clear_for(k.view, h, entry)) return;
  if (keyed_as(entry, k.view, true)) {
    put_slot(entry, h);
  } else if (is_root(entry) && !root_keys_.contains(entry)) {
    root_keys_.emplace(entry, k.owned.empty() ? std::string(k.view) : std::move(k.owned));
    put_slot(entry, h);
  } else {
    text_.emplace(k.owned.empty() ? std::string(k.view) : std::move(k.owned), entry);
  }
}

void DirMap::insert_many(std::span<const std::pair<std::string_view, uint32_t>> items) {
  constexpr size_t kGrain = 2048;
  if (!index_ || items.size() < 2 * kGrain) {
    for (const auto& [path, entry] : items) insert(path, entry);
    return;
  }
  // What insert() works out from the key's text, for every pair at once: a
  // key already in its normal form that the entry's names spell out (every
  // key a crawl makes but the odd one) takes a table slot; the rest go
  // through insert() in their turn. Nothing these passes read changes
  // meanwhile: root keys, once set, stay as they are.
  constexpr uint32_t kSlow = 0;
  struct Prepared {
    uint32_t hash;
    uint32_t fast;
  };
  std::vector<Prepared> prep(items.size());
  util::pool::parallel_for(items.size(), kGrain, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const auto& [path, entry] = items[i];
      const bool fast = util::paths::is_normal(path) && keyed_as(entry, path, true);
      prep[i] = Prepared{fast ? hash32(path) : 0, fast ? 1u : kSlow};
    }
  });
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [path, entry] = items[i];
    if (prep[i].fast == kSlow) {
      insert(path, entry);
      continue;
    }
    if (clear_for(path, prep[i].hash, entry)) put_slot(entry, prep[i].hash);
  }
}

const uint32_t* DirMap::find(std::string_view path) const {
  Key k(path);
  if (index_) {
    const size_t at = find_slot(k.view, hash32(k.view));
    if (at != slots_.size()) return &slots_[at].entry;
  }
  auto it = text_.find(k.view);
  return it == text_.end() ? nullptr : &it->second;
}

bool DirMap::erase(std::string_view path) {
  Key k(path);
  if (index_) {
    const size_t at = find_slot(k.view, hash32(k.view));
    if (at != slots_.size()) {
      erase_slot(at);
      return true;
    }
  }
  auto it = text_.find(k.view);
  if (it == text_.end()) return false;
  text_.erase(it);
  return true;
}

std::vector<std::pair<std::string, uint32_t>> DirMap::under(std::string_view prefix) const {
  Key p(prefix);
  std::vector<std::pair<std::string, uint32_t>> out;
  for_each([&](std::string_view k, uint32_t v) {
    if (key_under(k, p.view)) out.emplace_back(k, v);
  });
  return out;
}

size_t DirMap::erase_under(std::string_view prefix) {
  Key p(prefix);
  size_t erased = std::erase_if(text_, [&](const auto& kv) { return key_under(kv.first, p.view); });
  if (used_ == 0) return erased;
  // The table is rebuilt from the slots that stay.
  std::vector<Slot> keep;
  keep.reserve(used_);
  std::string key;
  for (const Slot& s : slots_) {
    if (s.entry == kEmpty) continue;
    key_of(s.entry, key);
    if (key_under(key, p.view))
      ++erased;
    else
      keep.push_back(s);
  }
  slots_.assign(slots_.size(), Slot{});
  used_ = 0;
  for (const Slot& s : keep) put_slot(s.entry, s.hash);
  return erased;
}

void DirMap::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  used_ = 0;
  root_keys_.clear();
  text_.clear();
}

void DirMap::reserve(size_t n) {
  if (!index_) {
    text_.reserve(n);
    return;
  }
  if (capacity_for(n) > slots_.size()) grow_to(capacity_for(n));
}

size_t DirMap::memory_bytes() const {
  // A node of the standard hash map: next pointer, value, cached hash, in a
  // malloc chunk; a long string key has a chunk of its own.
  auto chunk = [](size_t n) { return (n + 8 + 15) & ~size_t{15}; };
  auto text = [&](const std::string& s) { return s.size() > 15 ? chunk(s.size() + 1) : 0; };
  size_t bytes = slots_.capacity() * sizeof(Slot);
  bytes += root_keys_.bucket_count() * sizeof(void*);
  for (const auto& [e, k] : root_keys_) bytes += chunk(sizeof(void*) + 8 + sizeof(std::string)) + text(k);
  bytes += text_.bucket_count() * sizeof(void*);
  for (const auto& [k, e] : text_) bytes += chunk(sizeof(void*) + sizeof(std::string) + 8 + sizeof(size_t)) + text(k);
  return bytes;
}

}  // namespace engine::scanner
