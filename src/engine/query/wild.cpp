#include "engine/query/wild.h"

#include <algorithm>
#include <cstring>

namespace engine::query {
namespace {

uint64_t key_of(const unsigned char* c, size_t len) {
  uint64_t k = 0;
  for (size_t i = 0; i < len; ++i) k |= static_cast<uint64_t>(c[i]) << (8 * i);
  return k | (static_cast<uint64_t>(len) << 32);
}

}  // namespace

size_t compare_part_at(std::string_view part, std::string_view s, size_t pos) {
  const size_t n = s.size();
  for (char b : part) {
    if (pos >= n) return std::string_view::npos;
    if (b == kAnyChar) {
      size_t k = char_len(static_cast<unsigned char>(s[pos]));
      if (k > n - pos) return std::string_view::npos;
      pos += k;
    } else {
      if (s[pos] != b) return std::string_view::npos;
      ++pos;
    }
  }
  return pos;
}

WildMatcher::WildMatcher(std::string_view part) : bytes_(part) {
  // Split into symbols. Each literal character must occupy exactly the
  // bytes its lead byte announces, so that the comparison stays on the
  // subject's character starts; a part that breaks this (only a hand-built
  // pattern can) compares directly.
  struct Sym {
    bool any;
    uint64_t key;
  };
  std::vector<Sym> syms;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const size_t n = bytes_.size();
  bool well_formed = true;
  for (size_t i = 0; i < n;) {
    if (p[i] == static_cast<unsigned char>(kAnyChar)) {
      syms.push_back({true, 0});
      ++i;
      continue;
    }
    size_t k = char_len(p[i]);
    if (k > n - i || std::memchr(p + i + 1, kAnyChar, k - 1) != nullptr) {
      well_formed = false;
      break;
    }
    syms.push_back({false, key_of(p + i, k)});
    i += k;
  }
  symbols_ = syms.size();
  words_ = (symbols_ + 63) / 64;
  automaton_ = well_formed && symbols_ > 0 && words_ <= kMaxWords;
  if (!automaton_) return;

  auto is_ascii = [](uint64_t key) { return (key >> 32) == 1 && (key & 0xFF) < 0x80; };
  uint32_t slots = 1;
  for (const Sym& s : syms)
    if (!s.any && is_ascii(s.key) && ascii_slot_[s.key & 0xFF] == 0) ascii_slot_[s.key & 0xFF] = static_cast<uint8_t>(slots++);
  for (const Sym& s : syms)
    if (!s.any && !is_ascii(s.key)) wide_keys_.push_back(s.key);
  std::sort(wide_keys_.begin(), wide_keys_.end());
  wide_keys_.erase(std::unique(wide_keys_.begin(), wide_keys_.end()), wide_keys_.end());
  wide_base_ = slots;
  slots += static_cast<uint32_t>(wide_keys_.size());

  masks_.assign(static_cast<size_t>(slots) * words_, 0);
  for (size_t j = 0; j < symbols_; ++j)
    if (syms[j].any) masks_[j / 64] |= 1ull << (j % 64);
  for (uint32_t sl = 1; sl < slots; ++sl)
    std::copy(masks_.begin(), masks_.begin() + static_cast<ptrdiff_t>(words_), masks_.begin() + static_cast<ptrdiff_t>(sl * words_));
  for (size_t j = 0; j < symbols_; ++j) {
    if (syms[j].any) continue;
    const uint64_t key = syms[j].key;
    size_t sl;
    if (is_ascii(key)) {
      sl = ascii_slot_[key & 0xFF];
    } else {
      sl = wide_base_ + static_cast<size_t>(std::lower_bound(wide_keys_.begin(), wide_keys_.end(), key) - wide_keys_.begin());
    }
    masks_[sl * words_ + j / 64] |= 1ull << (j % 64);
  }
}

const uint64_t* WildMatcher::mask_for(const unsigned char* c, size_t len) const {
  if (len == 1 && c[0] < 0x80) return &masks_[ascii_slot_[c[0]] * words_];
  if (wide_keys_.empty()) return masks_.data();
  const uint64_t key = key_of(c, len);
  auto it = std::lower_bound(wide_keys_.begin(), wide_keys_.end(), key);
  if (it == wide_keys_.end() || *it != key) return masks_.data();
  return &masks_[(wide_base_ + static_cast<size_t>(it - wide_keys_.begin())) * words_];
}

// Shift-and over the characters from `from`: bit j of the state says that
// the first j + 1 symbols match ending at the current character, for some
// start at or after `from`. A new start is admitted at every character.
template <bool kToEnd>
size_t WildMatcher::run(std::string_view s, size_t from) const {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const size_t hi_word = (symbols_ - 1) / 64;
  const uint64_t hi_bit = 1ull << ((symbols_ - 1) % 64);
  if (from > n || n - from < symbols_) return npos;  // every symbol takes a byte at least
  size_t pos = from;
  if (words_ == 1) {
    uint64_t r = 0;
    while (pos < n) {
      const size_t k = char_len(p[pos]);
      if (k > n - pos) return npos;  // a cut-off last character matches nothing
      r = ((r << 1) | 1) & *mask_for(p + pos, k);
      pos += k;
      if (!kToEnd && (r & hi_bit)) return pos;
    }
    return (kToEnd && (r & hi_bit)) ? pos : npos;
  }
  uint64_t r[kMaxWords] = {};
  bool last_hit = false;
  while (pos < n) {
    const size_t k = char_len(p[pos]);
    if (k > n - pos) return npos;
    const uint64_t* d = mask_for(p + pos, k);
    uint64_t carry = 1;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t next = (r[w] << 1) | carry;
      carry = r[w] >> 63;
      r[w] = next & d[w];
    }
    pos += k;
    last_hit = (r[hi_word] & hi_bit) != 0;
    if (!kToEnd && last_hit) return pos;
  }
  return (kToEnd && last_hit) ? pos : npos;
}

size_t WildMatcher::direct(std::string_view s, size_t from, bool to_end) const {
  const size_t n = s.size();
  for (size_t p = from; p <= n;) {
    if (n - p < bytes_.size()) break;
    size_t e = compare_part_at(bytes_, s, p);
    if (e != npos && (!to_end || e == n)) return e;
    if (p == n) break;
    p += char_len(static_cast<unsigned char>(s[p]));
  }
  return npos;
}

size_t WildMatcher::find_end(std::string_view s, size_t from) const {
  if (bytes_.empty()) return from <= s.size() ? from : npos;
  return automaton_ ? run<false>(s, from) : direct(s, from, false);
}

bool WildMatcher::matches_to_end(std::string_view s, size_t from) const {
  if (bytes_.empty()) return from <= s.size();
  return (automaton_ ? run<true>(s, from) : direct(s, from, true)) != npos;
}

}  // namespace engine::query
