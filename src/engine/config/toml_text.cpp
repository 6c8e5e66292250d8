#include "engine/config/toml_text.h"

#include <algorithm>
#include <vector>

namespace engine::config {
namespace {

constexpr const char* kBareChar = "字符串与注释之外出现了不允许的字符";
constexpr const char* kAfterBackslash = "多行字符串中反斜杠之后出现了不允许的字符";
constexpr const char* kNotToml = "不是有效的 TOML";
constexpr const char* kReaderStops = "不是有效的 TOML,且此处的写法会使读取器中止";

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Where the reader stops scanning a value it has not yet recognised.
bool ends_value(char c) {
  return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' || c == '#';
}

// What the reader refuses unescaped in strings and comments (TAB aside).
bool is_forbidden_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

bool is_escape_letter(char c) {
  switch (c) {
    case 'b': case 't': case 'n': case 'f': case 'r': case '"': case '\\': case 'u': case 'U': return true;
    default: return false;
  }
}

// Follows the text token by token. Each step either moves on or stops with
// the verdict in `stop_`.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(text) {}

  TomlTextCheck run() {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // the reader skips a byte order mark
    while (i_ < t_.size()) {
      if (!token()) return stop_;
    }
    return {};
  }

 private:
  // What the grammar allows next, at the current nesting.
  enum class Want { LineStart, Key, FirstKey, AfterKey, Value, AfterValue, AfterHeader };
  enum class Open { Array, InlineTable, Header, ArrayHeader };

  char at(size_t k) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
  bool inside(Open o) const { return !open_.empty() && open_.back() == o; }

  void locate(TomlTextCheck& c) const {
    c.line = 1;
    c.column = 1;
    for (size_t k = 0; k < i_ && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++c.line;
        c.column = 1;
      } else if ((static_cast<unsigned char>(t_[k]) & 0xC0) != 0x80) {
        ++c.column;
      }
    }
  }

  bool refuse(const char* reason) {
    stop_ = {};
    stop_.verdict = TomlTextCheck::Verdict::Refused;
    stop_.reason = reason;
    locate(stop_);
    return false;
  }

  // The text is not TOML from here on. The reader stops at this point at the
  // latest, so what follows matters only if it holds non-ASCII bytes.
  bool broken() {
    stop_ = {};
    size_t end = std::min(i_ + 1, t_.size());
    while (end < t_.size() && (static_cast<unsigned char>(t_[end]) & 0xC0) == 0x80) ++end;
    bool ascii_after = true;
    for (size_t k = i_; k < t_.size() && ascii_after; ++k) ascii_after = is_ascii(t_[k]);
    if (ascii_after) return false;
    stop_.verdict = TomlTextCheck::Verdict::Broken;
    stop_.prefix = end;
    locate(stop_);
    return false;
  }

  bool token() {
    const char c = t_[i_];
    if (!is_ascii(c)) return refuse(kBareChar);
    // Places where the reader asserts what comes next instead of checking
    // it (a build with assertions stops there): a table header's first key
    // must start with a key character or a quote, and an array's value
    // cannot start with '}'.
    if ((inside(Open::Header) || inside(Open::ArrayHeader)) && want_ == Want::Key && c != ' ' && c != '\t' &&
        c != ']' && c != '"' && c != '\'' && !is_bare_key_char(c))
      return refuse(kReaderStops);
    if (inside(Open::Array) && want_ == Want::Value && c == '}') return refuse(kReaderStops);
    switch (c) {
      case ' ':
      case '\t': ++i_; return true;
      case '\r':
        if (at(1) != '\n') return broken();
        ++i_;
        return newline();
      case '\n': return newline();
      case '#': return comment();
      case '"':
      case '\'': return string();
      case '[': return open_bracket();
      case ']': return close_bracket();
      case '{':
        if (want_ != Want::Value) return broken();
        open_.push_back(Open::InlineTable);
        want_ = Want::FirstKey;
        ++i_;
        return true;
      case '}':
        if (!inside(Open::InlineTable) || (want_ != Want::AfterValue && want_ != Want::FirstKey)) return broken();
        open_.pop_back();
        want_ = Want::AfterValue;
        ++i_;
        return true;
      case ',':
        if (want_ != Want::AfterValue) return broken();
        if (inside(Open::Array)) {
          want_ = Want::Value;
        } else if (inside(Open::InlineTable)) {
          want_ = Want::Key;
        } else {
          return broken();
        }
        ++i_;
        return true;
      case '=':
        if (want_ != Want::AfterKey || !(open_.empty() || inside(Open::InlineTable))) return broken();
        want_ = Want::Value;
        ++i_;
        return true;
      case '.':
        if (want_ == Want::AfterKey) {
          want_ = Want::Key;
          ++i_;
          return true;
        }
        break;  // a value like ".5", or wrong
      default:
        if (is_forbidden_control(c)) return broken();
        break;
    }
    switch (want_) {
      case Want::LineStart:
      case Want::Key:
      case Want::FirstKey:
        if (!is_bare_key_char(c)) return broken();
        while (i_ < t_.size() && is_bare_key_char(t_[i_])) ++i_;
        want_ = Want::AfterKey;
        return true;
      case Want::Value:
      case Want::AfterValue: {
        // Scanned to its end by the reader, quotes and all, before it is judged.
        const size_t start = i_;
        if (!scan_bare()) return false;
        if (may_be_date(start, i_) && at(0) == ' ' && at(1) >= '0' && at(1) <= '9') {
          // A date, one space and a digit: the reader goes on as through a
          // date-time, takes the character after the digit whatever it is
          // (a '#', a newline, a quote) and scans from there to the next
          // place where a value may end.
          i_ += 2;
          if (i_ < t_.size()) {
            if (!is_ascii(t_[i_])) return refuse(kBareChar);
            ++i_;
          }
          if (!scan_bare()) return false;
        }
        want_ = Want::AfterValue;
        return true;
      }
      case Want::AfterKey:
      case Want::AfterHeader: return broken();
    }
    return broken();
  }

  // Moves over bare text to where the reader would see a value end; false
  // (refused) at a non-ASCII character, which the reader would test there.
  bool scan_bare() {
    while (i_ < t_.size() && !ends_value(t_[i_])) {
      if (!is_ascii(t_[i_])) return refuse(kBareChar);
      ++i_;
    }
    return true;
  }

  // Whether the reader may take [from, to) for a date it could extend with
  // a time after a space: ten characters (not counting '_', which it skips)
  // that start with a digit and have '-' fifth and eighth. The reader asks
  // somewhat more of them; anything it takes, this takes too.
  bool may_be_date(size_t from, size_t to) const {
    char kept[10];
    size_t n = 0;
    for (size_t k = from; k < to; ++k) {
      if (t_[k] == '_') continue;
      if (n == 10) return false;
      kept[n++] = t_[k];
    }
    return n == 10 && kept[0] >= '0' && kept[0] <= '9' && kept[4] == '-' && kept[7] == '-';
  }

  bool newline() {  // at '\n'
    if (open_.empty()) {
      if (want_ != Want::LineStart && want_ != Want::AfterValue && want_ != Want::AfterHeader) return broken();
      want_ = Want::LineStart;
    } else if (!inside(Open::Array) || (want_ != Want::Value && want_ != Want::AfterValue)) {
      return broken();
    }
    ++i_;
    return true;
  }

  bool comment() {
    const bool allowed =
        (open_.empty() && (want_ == Want::LineStart || want_ == Want::AfterValue || want_ == Want::AfterHeader)) ||
        (inside(Open::Array) && (want_ == Want::Value || want_ == Want::AfterValue));
    if (!allowed) return broken();
    for (++i_; i_ < t_.size(); ++i_) {
      const char c = t_[i_];
      if (c == '\n' || (c == '\r' && at(1) == '\n')) return true;
      if (is_forbidden_control(c)) return broken();
    }
    return true;
  }

  bool open_bracket() {
    if (want_ == Want::LineStart) {
      const bool array = at(1) == '[';
      open_.push_back(array ? Open::ArrayHeader : Open::Header);
      i_ += array ? 2 : 1;
      want_ = Want::Key;
      return true;
    }
    if (want_ != Want::Value) return broken();
    open_.push_back(Open::Array);
    ++i_;
    return true;
  }

  bool close_bracket() {
    if (open_.empty()) return broken();
    switch (open_.back()) {
      case Open::Array:
        if (want_ != Want::Value && want_ != Want::AfterValue) return broken();
        want_ = Want::AfterValue;
        ++i_;
        break;
      case Open::Header:
        if (want_ != Want::AfterKey) return broken();
        want_ = Want::AfterHeader;
        ++i_;
        break;
      case Open::ArrayHeader:
        if (want_ != Want::AfterKey || at(1) != ']') return broken();
        want_ = Want::AfterHeader;
        i_ += 2;
        break;
      case Open::InlineTable: return broken();
    }
    open_.pop_back();
    return true;
  }

  bool string() {
    const bool key = want_ == Want::LineStart || want_ == Want::Key || want_ == Want::FirstKey;
    if (!key && want_ != Want::Value) return broken();
    const char q = t_[i_];
    const bool multi = at(1) == q && at(2) == q;
    if (multi && key) {
      i_ += 2;  // the reader reads it all, then refuses a multi-line key
      return broken();
    }
    if (!multi && at(1) == q) {
      i_ += 2;
    } else {
      i_ += multi ? 3 : 1;
      const bool closed = multi ? multi_line(q) : (q == '"' ? basic() : literal());
      if (!closed) return false;
    }
    want_ = key ? Want::AfterKey : Want::AfterValue;
    return true;
  }

  bool basic() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!is_escape_letter(at(0))) return broken();
      } else if (is_forbidden_control(c)) {
        return broken();
      }
      ++i_;
    }
    return broken();
  }

  bool literal() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      ++i_;
      if (c == '\'') return true;
      if (is_forbidden_control(c)) {
        --i_;
        return broken();
      }
    }
    return broken();
  }

  // After the opening quotes of a multi-line string, basic (") or literal (').
  bool multi_line(char q) {
    bool skipping = false;  // white space after a line-ending backslash
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == q) {
        size_t run = 0;  // the reader takes up to five quotes as one closing
        while (run < 5 && at(run) == q) ++run;
        i_ += run;
        if (run >= 3) return true;
        skipping = false;
        continue;
      }
      if (c == '\n') {
        ++i_;
        continue;
      }
      if (c == '\r') {
        if (at(1) != '\n') return broken();
        i_ += 2;
        continue;
      }
      if (q == '"' && c == '\\') {
        // The reader tests the escaped character for white space, and after
        // a line-ending backslash every character up to the next one that
        // is not white space.
        const char e = at(1);
        if (i_ + 1 < t_.size() && !is_ascii(e)) {
          ++i_;
          return refuse(kAfterBackslash);
        }
        if (e == ' ' || e == '\t' || e == '\n' || e == '\r') {
          ++i_;
          while (at(0) == ' ' || at(0) == '\t') ++i_;
          if (i_ < t_.size() && !is_ascii(at(0))) return refuse(kAfterBackslash);
          if (at(0) == '\n') {
            i_ += 1;
          } else if (at(0) == '\r' && at(1) == '\n') {
            i_ += 2;
          } else {
            return broken();
          }
          skipping = true;
          continue;
        }
        ++i_;
        if (!is_escape_letter(e)) return broken();
        ++i_;
        skipping = false;
        continue;
      }
      if (is_forbidden_control(c)) return broken();
      if (skipping) {
        if (c == ' ' || c == '\t') {
          ++i_;
          continue;
        }
        if (!is_ascii(c)) return refuse(kAfterBackslash);
        skipping = false;
      }
      ++i_;
    }
    return broken();
  }

  std::string_view t_;
  size_t i_ = 0;
  Want want_ = Want::LineStart;
  std::vector<Open> open_;
  TomlTextCheck stop_;
};

}  // namespace

TomlTextCheck check_toml_text(std::string_view text) { return Lexer(text).run(); }

std::expected<toml::table, toml::parse_error> parse_toml(std::string_view text) {
  const TomlTextCheck check = check_toml_text(text);
  const toml::source_position at{static_cast<toml::source_index>(check.line),
                                 static_cast<toml::source_index>(check.column)};
  if (check.verdict == TomlTextCheck::Verdict::Refused) return std::unexpected(toml::parse_error(check.reason, at));
  const bool broken = check.verdict == TomlTextCheck::Verdict::Broken;
  try {
    toml::table table = toml::parse(broken ? text.substr(0, check.prefix) : text);
    if (broken) return std::unexpected(toml::parse_error(kNotToml, at));
    return table;
  } catch (const toml::parse_error& e) {
    return std::unexpected(e);
  }
}

}  // namespace engine::config
