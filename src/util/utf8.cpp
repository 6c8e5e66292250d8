#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p (1..4), or 0 with `*bad` set to the
// length of the maximal subpart to replace (at least 1). Follows the table of
// well-formed byte sequences in the Unicode standard (no overlongs, no
// surrogates, nothing above U+10FFFF).
size_t sequence_at(const unsigned char* p, size_t left, size_t* bad) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= left) break;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  const char* d = s.data();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(d[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = ascii_prefix(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = sequence_at(p + i, bytes.size() - i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  size_t start = ascii_prefix(bytes);
  if (start == bytes.size()) {
    out.append(bytes);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = start;
  size_t run = 0;  // start of the current valid run
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = sequence_at(p + i, bytes.size() - i, &bad);
    if (n) {
      i += n;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace util
