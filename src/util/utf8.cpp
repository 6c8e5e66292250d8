#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const size_t n = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  size_t end = begin;  // one past the last character that is not white space
  for (size_t i = begin; i < text.size();) {
    char32_t c;
    i += decode_at(text, i, c);
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = ascii_prefix(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = detail::sequence_at(p + i, bytes.size() - i, &bad);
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
    size_t n = detail::sequence_at(p + i, bytes.size() - i, &bad);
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
