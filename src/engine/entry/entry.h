// One indexed file or folder: a fixed 24-byte record, laid out exactly like a
// row of the entry table in "index.bin" so the mapped file can be read in
// place as a table of these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine::entry {

inline constexpr uint32_t kNoParent = 0xFFFFFFFF;

inline constexpr uint8_t kFolder = 1;
inline constexpr uint8_t kRemoved = 2;

struct Entry {
  uint32_t display_off = 0;
  uint32_t display_len = 0;
  uint32_t match_off = 0;
  uint32_t match_len = 0;
  uint32_t parent = kNoParent;
  uint8_t flags = 0;
  // Always zero, so that one index always writes the same bytes.
  uint8_t pad[3] = {0, 0, 0};

  bool is_dir() const { return flags & kFolder; }
  bool is_removed() const { return flags & kRemoved; }
};

static_assert(sizeof(Entry) == 24 && alignof(Entry) == 4);

// NFC, then full default lower-casing (U+0130 becomes "i" + U+0307, a
// word-final capital sigma becomes the final small sigma). The input must be
// valid UTF-8 (names become text with lossy conversion before this).
std::string normalize_for_match(std::string_view name);

// NFC with case kept; case-sensitive queries compare against this.
std::string normalize_for_match_case_sensitive(std::string_view name);

}  // namespace engine::entry
