// The quick reader. It accepts a subset of what the strict reader accepts
// and must build the very same value from it; every doubt (an escape it
// does not decode, a number near a limit, a key it would have to unescape,
// a field of the wrong type, a repeated or missing field, the tag not
// first) is an answer of nothing, never a guess.
#include "protocol/json_quick.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/field_table.h"

namespace protocol::detail {
namespace {

// Containers nested deeper than this are left to the strict reader, which
// knows where its own limit lies and how to word it.
constexpr int kQuickDepth = 64;

enum : uint8_t { kPlain = 0, kStop = 1, kHigh = 2 };

// What a byte inside a string is: itself (printable ASCII but the quote
// and the backslash), a stop (the quote, the backslash, a control
// character), or the lead of a multi-byte sequence.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> c{};
  for (int i = 0; i < 256; ++i) {
    if (i < 0x20 || i == '"' || i == '\\') c[static_cast<size_t>(i)] = kStop;
    else if (i >= 0x80) c[static_cast<size_t>(i)] = kHigh;
    else c[static_cast<size_t>(i)] = kPlain;
  }
  return c;
}
constexpr auto kClass = make_classes();

struct Number {
  enum class Kind : uint8_t { Uint, Neg, Float } kind = Kind::Uint;
  uint64_t u = 0;
  int64_t neg = 0;
  double f = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  // Skips white space; false at the end of the body.
  bool more() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_;
  }
  bool eat(char c) {
    if (!more() || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool next_is(char c) { return more() && *p_ == c; }
  bool at_end() { return !more(); }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool null() { return word("null"); }
  bool boolean(bool& out) {
    if (!more()) return false;
    if (*p_ == 't') return (out = true, word("true"));
    if (*p_ == 'f') return (out = false, word("false"));
    return false;
  }

  // A key of printable ASCII without escapes, and the colon after it.
  bool key(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return eat(':');
      }
      if (kClass[c] != kPlain) return false;
      ++p_;
    }
    return false;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    if (!scan_plain()) return false;
    if (p_ < end_ && *p_ == '"') {
      out.assign(start, p_);
      ++p_;
      return true;
    }
    out.assign(start, p_);
    for (;;) {
      if (p_ >= end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const char* run = p_;
      if (!scan_plain()) return false;
      out.append(run, p_);
    }
  }

  bool number(Number& n) {
    if (!more()) return false;
    const char* start = p_;
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    if (p_ >= end_) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const auto int_len = static_cast<size_t>(p_ - digits);
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == frac) return false;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == exp) return false;
      is_float = true;
    }
    if (is_float) {
      double v = 0;
      const auto r = std::from_chars(start, p_, v);
      // Both readers round correctly; near the ends of the range, where
      // libraries report differently, the strict reader decides.
      if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v) || (v != 0 && std::fabs(v) < DBL_MIN)) return false;
      n.kind = Number::Kind::Float;
      n.f = v;
      return true;
    }
    // Past u64 the strict reader reads a float, and past eighteen digits a
    // negative number may leave i64: both are its business.
    if (int_len > (minus ? 18u : 20u)) return false;
    uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*d - '0'), &v))
        return false;
    }
    if (minus && v != 0) {
      n.kind = Number::Kind::Neg;
      n.neg = -static_cast<int64_t>(v);
    } else {
      // "-0" is the integer 0.
      n.kind = Number::Kind::Uint;
      n.u = v;
    }
    return true;
  }

  // Any value, read for its validity and dropped; `depth` is the level a
  // container here would have.
  bool skip(int depth) {
    if (!more()) return false;
    switch (*p_) {
      case '"': return string(scratch_);
      case 't':
      case 'f': {
        bool b = false;
        return boolean(b);
      }
      case 'n': return null();
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        if (depth > kQuickDepth) return false;
        ++p_;
        if (eat(close)) return true;
        for (;;) {
          if (object && !(string(scratch_) && eat(':'))) return false;
          if (!skip(depth + 1)) return false;
          if (eat(',')) continue;
          return eat(close);
        }
      }
      default: {
        Number n;
        return number(n);
      }
    }
  }

 private:
  bool word(std::string_view w) {
    if (!more() || static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  // Moves over bytes that stand for themselves: printable ASCII but the
  // quote and the backslash, and well-formed UTF-8. Stops before a quote,
  // a backslash or the end; false at a control character or a byte that
  // is not well-formed UTF-8.
  bool scan_plain() {
    while (p_ < end_) {
      // Eight plain bytes at a time while there are.
      while (end_ - p_ >= 8 && !special_in_8(p_)) p_ += 8;
      if (p_ >= end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      const uint8_t k = kClass[c];
      if (k == kPlain) {
        ++p_;
      } else if (k == kHigh) {
        if (!utf8()) return false;
      } else {
        return c == '"' || c == '\\';
      }
    }
    return true;
  }

  // Whether any of the eight bytes at `at` is not plain: below 0x20, the
  // quote, the backslash, or 0x80 and above.
  static bool special_in_8(const char* at) {
    constexpr uint64_t k01 = 0x0101010101010101ull;
    constexpr uint64_t k80 = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, at, 8);
    auto zero_byte = [](uint64_t v) { return (v - k01) & ~v & k80; };
    const uint64_t below_space = (w - k01 * 0x20) & ~w & k80;
    return ((w & k80) | below_space | zero_byte(w ^ (k01 * '"')) | zero_byte(w ^ (k01 * '\\'))) != 0;
  }

  // One well-formed multi-byte sequence: no overlong forms, no surrogates,
  // nothing above U+10FFFF.
  bool utf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const auto left = static_cast<size_t>(end_ - p_);
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < left && u[i] >= lo && u[i] <= hi; };
    const unsigned c = u[0];
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
    else if (c == 0xE0) n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c == 0xF0) n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (n == 0) return false;
    p_ += n;
    return true;
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        if (end_ - p_ < 4) return false;
        uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(p_[i]);
          if (h < 0) return false;
          cp = cp << 4 | static_cast<uint32_t>(h);
        }
        p_ += 4;
        // Surrogate pairs and NUL are rare enough to leave to the strict
        // reader.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        append_utf8(out, cp);
        return true;
      }
      default: return false;
    }
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

// ------------------------------------------------------------ values

template <Nested T>
bool read_record(Reader& r, T& out, int depth);

bool read_value(Reader& r, uint32_t& out, const FieldSpec&, int) {
  Number n;
  if (!r.number(n) || n.kind != Number::Kind::Uint || n.u > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(n.u);
  return true;
}

bool read_value(Reader& r, uint64_t& out, const FieldSpec&, int) {
  Number n;
  if (!r.number(n) || n.kind != Number::Kind::Uint) return false;
  out = n.u;
  return true;
}

bool read_value(Reader& r, std::optional<uint64_t>& out, const FieldSpec& spec, int depth) {
  if (r.next_is('n')) {
    out.reset();
    return r.null();
  }
  uint64_t v = 0;
  if (!read_value(r, v, spec, depth)) return false;
  out = v;
  return true;
}

bool read_value(Reader& r, double& out, const FieldSpec&, int) {
  Number n;
  if (!r.number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Uint: out = static_cast<double>(n.u); break;
    case Number::Kind::Neg: out = static_cast<double>(n.neg); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool read_value(Reader& r, bool& out, const FieldSpec&, int) { return r.boolean(out); }

bool read_value(Reader& r, std::optional<bool>& out, const FieldSpec&, int) {
  if (r.next_is('n')) {
    out.reset();
    return r.null();
  }
  bool v = false;
  if (!r.boolean(v)) return false;
  out = v;
  return true;
}

bool read_value(Reader& r, std::string& out, const FieldSpec& spec, int) {
  if (!r.string(out)) return false;
  return spec.text == Text::Any || out.find('\0') == std::string::npos;
}

bool read_value(Reader& r, std::optional<std::string>& out, const FieldSpec&, int) {
  if (r.next_is('n')) {
    out.reset();
    return r.null();
  }
  std::string v;
  if (!r.string(v)) return false;
  out = std::move(v);
  return true;
}

template <typename T, typename ReadOne>
bool read_list(Reader& r, std::vector<T>& out, int depth, ReadOne&& read_one, size_t min_bytes = 0) {
  if (depth > kQuickDepth || !r.eat('[')) return false;
  out.clear();
  // A list of records is reserved for as many as the rest of the body
  // could hold: growing it instead would copy a thousand hits ten times,
  // and room that is never written costs no memory.
  if (min_bytes != 0) out.reserve(r.left() / min_bytes + 1);
  if (r.eat(']')) return true;
  for (;;) {
    T& v = out.emplace_back();
    if (!read_one(v)) return false;
    if (r.eat(',')) continue;
    return r.eat(']');
  }
}

bool read_value(Reader& r, std::vector<std::string>& out, const FieldSpec& spec, int depth) {
  return read_list(r, out, depth, [&](std::string& v) { return read_value(r, v, spec, depth + 1); });
}

// The fewest bytes a record of T takes in a body: its required keys, each
// with quotes, colon, a one-byte value and a comma, within braces.
template <Nested T>
size_t min_record_bytes() {
  static const size_t bytes = [] {
    size_t n = 2;
    for (const FieldSpec& spec : specs_of<T>()) {
      if (spec.required) n += spec.key.size() + 5;
    }
    return n;
  }();
  return bytes;
}

template <Nested T>
bool read_value(Reader& r, std::vector<T>& out, const FieldSpec&, int depth) {
  return read_list(r, out, depth, [&](T& v) { return read_record(r, v, depth + 1); }, min_record_bytes<T>());
}

// The members of an object up to its closing brace, its opening brace
// (and at the top its tag) already read; `after_member` when a member has
// been read, so that a comma must come first.
template <typename T>
bool read_members(Reader& r, T& out, int depth, bool after_member) {
  const auto& specs = specs_of<T>();
  static_assert(kMaxFields <= 32);
  uint32_t seen = 0;
  size_t next = 0;
  bool have = after_member;
  if (!have && r.eat('}')) {
    // No member at all: only records whose fields are all optional.
  } else {
    for (;;) {
      if (have) {
        if (r.eat('}')) break;
        if (!r.eat(',')) return false;
      }
      have = true;
      std::string_view key;
      if (!r.key(key)) return false;
      if (depth == 1 && key == "msg") return false;
      // Our writer puts the fields in listed order: try the next one first.
      const size_t n = next < specs.size() && specs[next].key == key ? next : find_field<T>(key);
      next = n + 1;
      if (n == specs.size()) {
        if (!r.skip(depth + 1)) return false;
        continue;
      }
      if (seen >> n & 1u) return false;
      seen |= 1u << n;
      bool ok = false;
      size_t k = 0;
      fields(
          [&](const FieldSpec& spec, auto& member) {
            if (k++ == n) ok = read_value(r, member, spec, depth + 1);
          },
          out);
      if (!ok) return false;
    }
  }
  for (size_t n = 0; n < specs.size(); ++n) {
    if (specs[n].required && !(seen >> n & 1u)) return false;
  }
  return true;
}

template <Nested T>
bool read_record(Reader& r, T& out, int depth) {
  if (depth > kQuickDepth || !r.eat('{')) return false;
  return read_members(r, out, depth, false);
}

template <typename V>
std::optional<V> quick_decode(std::string_view body) {
  Reader r(body);
  std::string_view key;
  std::string tag;
  if (!r.eat('{') || !r.key(key) || key != "msg" || !r.string(tag)) return std::nullopt;
  std::optional<V> result;
  bool matched = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<size_t N>() {
      using T = std::variant_alternative_t<N, V>;
      if (matched || T::kTag != tag) return;
      matched = true;
      T rec{};
      if (read_members(r, rec, 1, true)) result.emplace(std::in_place_index<N>, std::move(rec));
    };
    (one.template operator()<I>(), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  if (!result || !r.at_end()) return std::nullopt;
  return result;
}

}  // namespace

std::optional<Request> quick_decode_request(std::string_view body) { return quick_decode<Request>(body); }
std::optional<Response> quick_decode_response(std::string_view body) { return quick_decode<Response>(body); }

}  // namespace protocol::detail
