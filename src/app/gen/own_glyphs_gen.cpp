// Lists the characters beyond ASCII that the application's own sources put
// in string literals (the catalogues, the inline Chinese and English pairs,
// the tray's prefixes, the keycap and status symbols), so the first font
// atlas can hold every one of them. Run by the build:
//
//   own_glyphs_gen out.inc source...
//
// Writes a comma-separated list of code points, ascending. Comments,
// character literals and the arguments of the log calls (log_to,
// log::write: records, never drawn) are skipped; characters beyond U+FFFF
// are left out (the atlas's code points are 16 bits).
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace {

// The code point starting at s[i] and its length; a stray byte counts as
// one byte and no character.
std::pair<unsigned, size_t> decode(const std::string& s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return {0, 1};
  unsigned cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// Past the balanced parentheses that open at or after `i`, strings and
// character literals inside included.
size_t skip_call(const std::string& src, size_t i) {
  while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
  if (i >= src.size() || src[i] != '(') return i;
  int depth = 0;
  while (i < src.size()) {
    char c = src[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < src.size() && src[j] != c && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

void scan(const std::string& src, std::set<unsigned>& out) {
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (ident(c) && (i == 0 || !ident(src[i - 1]))) {
      size_t j = i;
      while (j < src.size() && ident(src[j])) ++j;
      std::string_view word(src.data() + i, j - i);
      i = word.ends_with("log_to") || word.ends_with("log::write") ? skip_call(src, j) : j;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) return;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) return;
      i += 2;
    } else if (c == '\'') {
      // A character literal, or a digit separator (1'000): either way the
      // quote is skipped with what it closes on this line.
      size_t j = i + 1;
      while (j < src.size() && src[j] != '\'' && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < src.size() && src[j] != '"' && src[j] != '\n') {
        if (src[j] == '\\') {
          j += 2;
          continue;
        }
        auto [cp, n] = decode(src, j);
        if (cp >= 0x80 && cp <= 0xFFFF) out.insert(cp);
        j += n;
      }
      i = j + 1;
    } else {
      ++i;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_glyphs_gen out.inc source...\n");
    return 2;
  }
  std::set<unsigned> cps;
  for (int a = 2; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "own_glyphs_gen: cannot read %s\n", argv[a]);
      return 1;
    }
    scan(std::string(std::istreambuf_iterator<char>(in), {}), cps);
  }
  std::ofstream out(argv[1], std::ios::trunc);
  for (unsigned cp : cps) out << "0x" << std::hex << cp << ",\n";
  return out ? 0 : 1;
}
