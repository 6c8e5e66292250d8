#include "util/escape.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/debug_form.h"
#include "util/unicode_escape.h"
#include "util/utf8.h"

namespace util {

namespace {

// What a byte at a character start asks for in a style.
enum Class : uint8_t {
  kPlain,   // copied
  kEscape,  // an ASCII byte written as an escape
  kLook,    // the lead byte of a character the style may escape
};

constexpr std::array<uint8_t, 256> classes(QuoteStyle style) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = kPlain;
    const bool line = style == QuoteStyle::Line;
    if (c < 0x20 || (c == '\\' && !line) || (c == '"' && style != QuoteStyle::Terminal && !line)) {
      k = kEscape;
    } else if (c == 0x7F) {
      k = style == QuoteStyle::Json ? kPlain : kEscape;
    } else if (c >= 0x80) {
      // Toml escapes only the C1 controls, which all start with 0xC2;
      // Terminal and Line also the bidirectional controls and the line
      // and paragraph separators, which start with 0xD8 (U+061C) or 0xE2.
      const bool controls = line || style == QuoteStyle::Terminal;
      if (style == QuoteStyle::Debug || (style != QuoteStyle::Json && c == 0xC2) ||
          (controls && (c == 0xD8 || c == 0xE2)))
        k = kLook;
    }
    t[static_cast<size_t>(c)] = k;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kDebugClasses = classes(QuoteStyle::Debug);
constexpr std::array<uint8_t, 256> kTomlClasses = classes(QuoteStyle::Toml);
constexpr std::array<uint8_t, 256> kJsonClasses = classes(QuoteStyle::Json);
constexpr std::array<uint8_t, 256> kTerminalClasses = classes(QuoteStyle::Terminal);
constexpr std::array<uint8_t, 256> kLineClasses = classes(QuoteStyle::Line);

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// \u{1b}: lowercase, no leading zeros.
void append_braced(std::string& out, char32_t cp) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kLowerHex[cp & 0xF];
    cp >>= 4;
  } while (cp);
  out += "\\u{";
  while (n) out.push_back(buf[--n]);
  out.push_back('}');
}

// \u001b / \u001B: four digits.
void append_four(std::string& out, char32_t cp, const char* hex) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
}

bool short_escape(std::string& out, unsigned char c, QuoteStyle style) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    default: break;
  }
  if (style == QuoteStyle::Debug || style == QuoteStyle::Terminal || style == QuoteStyle::Line) {
    if (c == 0) {
      out += "\\0";
      return true;
    }
    return false;
  }
  switch (c) {
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default: return false;
  }
}

void append_code(std::string& out, char32_t cp, QuoteStyle style) {
  switch (style) {
    case QuoteStyle::Debug:
    case QuoteStyle::Terminal:
    case QuoteStyle::Line: append_braced(out, cp); break;
    case QuoteStyle::Toml: append_four(out, cp, kUpperHex); break;
    case QuoteStyle::Json: append_four(out, cp, kLowerHex); break;
  }
}

// Whether all 16 bytes at `p` are printable ASCII other than '"' and '\\':
// bytes that every style copies as they are.
inline bool plain_block(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned c <= 0x1F is max(c, 0x1F) == 0x1F; c >= 0x7F (DEL and every
  // non-ASCII byte) is min(c, 0x7F) == 0x7F.
  const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i high = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x7F)), _mm_set1_epi8(0x7F));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  const __m128i bad = _mm_or_si128(_mm_or_si128(low, high), _mm_or_si128(quote, slash));
  return _mm_movemask_epi8(bad) == 0;
}

// `text` is valid UTF-8.
void append_valid(std::string& out, std::string_view text, QuoteStyle style) {
  const uint8_t* cls = style == QuoteStyle::Debug      ? kDebugClasses.data()
                       : style == QuoteStyle::Toml     ? kTomlClasses.data()
                       : style == QuoteStyle::Terminal ? kTerminalClasses.data()
                       : style == QuoteStyle::Line     ? kLineClasses.data()
                                                       : kJsonClasses.data();
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Paths are mostly plain ASCII: sixteen bytes a step where they are,
    // else the next sixteen byte by byte.
    if (n - i >= 16 && plain_block(text.data() + i)) {
      i += 16;
      continue;
    }
    const size_t stop = std::min(n, i + 16);
    while (i < stop) {
      const auto c = static_cast<unsigned char>(text[i]);
      const uint8_t k = cls[c];
      if (k == kPlain) {
        ++i;
        continue;
      }
      if (k == kLook) {
        char32_t cp;
        const size_t len = decode_at(text, i, cp);
        const bool escape = style == QuoteStyle::Debug ? shown_escaped(cp)
                            : style == QuoteStyle::Toml ? cp >= 0x80 && cp <= 0x9F
                                                        : (cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp) ||
                                                              is_line_separator(cp);
        if (!escape) {
          i += len;
          continue;
        }
        out.append(text.data() + run, i - run);
        append_code(out, cp, style);
        i += len;
        run = i;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (!short_escape(out, c, style)) append_code(out, c, style);
      ++i;
      run = i;
    }
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
  if (is_valid_utf8(text)) {
    append_valid(out, text, style);
  } else {
    append_valid(out, to_lossy_utf8(text), style);
  }
}

std::string quoted(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, style);
  return out;
}

std::string cut_echo(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  // Back to the start of the character the cut falls in (three bytes at
  // most); bytes that start no character are cut like any other.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max;
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

std::string escaped(std::string_view text, QuoteStyle style) {
  std::string out = quoted(text, style);
  return out.substr(1, out.size() - 2);
}

}  // namespace util
