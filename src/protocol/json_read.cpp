// The strict readers of request and response bodies.
//
// nlohmann's SAX parser does the lexing and the syntax; this file does what
// it cannot: the "msg" tag anywhere in the object, key order and duplicates,
// integer versus float, the depth limit, and the position of a failure.
//
// Reading goes in two steps, so that failures come in the order callers
// rely on. The SAX pass reads the whole top-level object, settles the tag
// and keeps the values of the keys that could be fields (unknown keys are
// skipped, not stored); syntax errors, the depth limit and tag failures stop
// it where they occur and carry a position. Only when the object is complete
// are the kept entries matched against the variant's fields, in document
// order; those failures carry no position. Trailing characters are checked
// last.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "protocol/field_table.h"
#include "protocol/json.h"
#include "protocol/json_quick.h"
#include "protocol/text_form.h"
#include "util/debug_form.h"
#include "util/escape.h"

namespace protocol {

namespace {

using Json = nlohmann::json;
using detail::find_field;
using detail::specs_of;
using detail::Nested;

// ------------------------------------------------------------ kept values

// The kept values, as a flat tape of events in document order, so that key
// order and duplicates survive and nothing is allocated per value. A
// container's event records where its contents end; texts live in one
// arena.
struct Ev {
  enum class Kind : uint8_t { Null, Bool, Neg, Uint, Float, Str, Seq, Map, Key };
  Kind kind = Kind::Null;
  bool b = false;
  uint32_t end = 0;  // Seq/Map: index one past the last event inside
  union {
    int64_t neg;  // only negative values; -0 reads as Uint 0
    uint64_t u;
    double f;
    struct {
      uint32_t off;
      uint32_t len;
    } s;
  };
  Ev() : u(0) {}
};

struct Tape {
  std::vector<Ev> evs;
  std::string arena;

  std::string_view text(const Ev& e) const { return std::string_view(arena).substr(e.s.off, e.s.len); }
  // The index after the value that starts at `i`.
  uint32_t next(uint32_t i) const {
    const Ev& e = evs[i];
    return e.kind == Ev::Kind::Seq || e.kind == Ev::Kind::Map ? e.end : i + 1;
  }
};

// A top-level key of the message and where its value starts on the tape.
struct Entry {
  std::string key;
  uint32_t at;
};
using Entries = std::vector<Entry>;

// How a value found where another was wanted is named in messages.
std::string describe(const Ev& e, std::string_view text) {
  std::string out;
  switch (e.kind) {
    case Ev::Kind::Null: return "null";
    case Ev::Kind::Bool: return fmt::format("boolean `{}`", e.b);
    case Ev::Kind::Neg: return fmt::format("integer `{}`", e.neg);
    case Ev::Kind::Uint: return fmt::format("integer `{}`", e.u);
    case Ev::Kind::Float:
      out = "floating point `";
      detail::append_display_f64(out, e.f);
      out += "`";
      return out;
    case Ev::Kind::Str:
    case Ev::Kind::Key:
      out = "string ";
      // Messages are logged: a peer's megabyte of text is echoed cut.
      util::append_quoted(out, util::cut_echo(text), util::QuoteStyle::Debug);
      return out;
    case Ev::Kind::Seq: return "sequence";
    case Ev::Kind::Map: return "map";
  }
  return "value";
}

std::string describe(const Tape& t, const Ev& e) {
  const bool is_text = e.kind == Ev::Kind::Str || e.kind == Ev::Kind::Key;
  return describe(e, is_text ? t.text(e) : std::string_view());
}

// A failure inside a variant's fields: a plain message, no position.
using FieldResult = std::optional<std::string>;

std::string invalid_type(const Tape& t, uint32_t i, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe(t, t.evs[i]), wanted);
}

// ----------------------------------------------------------- field readers

FieldResult read_u32(const Tape& t, uint32_t i, uint32_t& out) {
  const Ev& e = t.evs[i];
  if (e.kind == Ev::Kind::Uint) {
    if (e.u > 0xFFFFFFFFull) return fmt::format("invalid value: integer `{}`, expected u32", e.u);
    out = static_cast<uint32_t>(e.u);
    return {};
  }
  if (e.kind == Ev::Kind::Neg) return fmt::format("invalid value: integer `{}`, expected u32", e.neg);
  return invalid_type(t, i, "u32");
}

FieldResult read_u64(const Tape& t, uint32_t i, uint64_t& out) {
  const Ev& e = t.evs[i];
  if (e.kind == Ev::Kind::Uint) {
    out = e.u;
    return {};
  }
  if (e.kind == Ev::Kind::Neg) return fmt::format("invalid value: integer `{}`, expected u64", e.neg);
  return invalid_type(t, i, "u64");
}

FieldResult read_opt_u64(const Tape& t, uint32_t i, std::optional<uint64_t>& out) {
  if (t.evs[i].kind == Ev::Kind::Null) {
    out.reset();
    return {};
  }
  uint64_t v = 0;
  if (auto e = read_u64(t, i, v)) return e;
  out = v;
  return {};
}

FieldResult read_f64(const Tape& t, uint32_t i, double& out) {
  const Ev& e = t.evs[i];
  switch (e.kind) {
    case Ev::Kind::Uint: out = static_cast<double>(e.u); return {};
    case Ev::Kind::Neg: out = static_cast<double>(e.neg); return {};
    case Ev::Kind::Float: out = e.f; return {};
    default: return invalid_type(t, i, "f64");
  }
}

FieldResult read_bool(const Tape& t, uint32_t i, bool& out) {
  if (t.evs[i].kind != Ev::Kind::Bool) return invalid_type(t, i, "a boolean");
  out = t.evs[i].b;
  return {};
}

FieldResult read_opt_bool(const Tape& t, uint32_t i, std::optional<bool>& out) {
  if (t.evs[i].kind == Ev::Kind::Null) {
    out.reset();
    return {};
  }
  bool v = false;
  if (auto e = read_bool(t, i, v)) return e;
  out = v;
  return {};
}

FieldResult read_str(const Tape& t, uint32_t i, std::string& out) {
  if (t.evs[i].kind != Ev::Kind::Str) return invalid_type(t, i, "a string");
  out.assign(t.text(t.evs[i]));
  return {};
}

FieldResult read_opt_str(const Tape& t, uint32_t i, std::optional<std::string>& out) {
  if (t.evs[i].kind == Ev::Kind::Null) {
    out.reset();
    return {};
  }
  std::string v;
  if (auto e = read_str(t, i, v)) return e;
  out = std::move(v);
  return {};
}

std::string_view text_wanted(Text text) { return text == Text::Path ? "a path" : "a volume name"; }

// Paths and volume names end up in C calls, which would stop at a NUL and
// act on a different file than the one named.
FieldResult no_nul(const std::string& s, Text text) {
  if (text == Text::Any || s.find('\0') == std::string::npos) return {};
  std::string shown;
  util::append_quoted(shown, util::cut_echo(s), util::QuoteStyle::Debug);
  return fmt::format("invalid value: string {}, expected {} without NUL bytes", shown, text_wanted(text));
}

template <typename T, typename ReadOne>
FieldResult read_list(const Tape& t, uint32_t i, std::vector<T>& out, ReadOne&& read_one) {
  if (t.evs[i].kind != Ev::Kind::Seq) return invalid_type(t, i, "a sequence");
  out.clear();
  const uint32_t end = t.evs[i].end;
  size_t count = 0;
  for (uint32_t j = i + 1; j < end; j = t.next(j)) ++count;
  out.reserve(count);
  for (uint32_t j = i + 1; j < end; j = t.next(j)) {
    T v{};
    if (auto e = read_one(t, j, v)) return e;
    out.push_back(std::move(v));
  }
  return {};
}

// ------------------------------------------------------------ records

template <Nested T>
FieldResult read_struct(const Tape& t, uint32_t i, T& out);

// One field's value, read by the member's type; `spec` says what a text
// may hold.
FieldResult read_value(const Tape& t, uint32_t i, uint32_t& out, const FieldSpec&) { return read_u32(t, i, out); }
FieldResult read_value(const Tape& t, uint32_t i, uint64_t& out, const FieldSpec&) { return read_u64(t, i, out); }
FieldResult read_value(const Tape& t, uint32_t i, std::optional<uint64_t>& out, const FieldSpec&) {
  return read_opt_u64(t, i, out);
}
FieldResult read_value(const Tape& t, uint32_t i, double& out, const FieldSpec&) { return read_f64(t, i, out); }
FieldResult read_value(const Tape& t, uint32_t i, bool& out, const FieldSpec&) { return read_bool(t, i, out); }
FieldResult read_value(const Tape& t, uint32_t i, std::optional<bool>& out, const FieldSpec&) {
  return read_opt_bool(t, i, out);
}
FieldResult read_value(const Tape& t, uint32_t i, std::string& out, const FieldSpec& spec) {
  if (auto e = read_str(t, i, out)) return e;
  return no_nul(out, spec.text);
}
FieldResult read_value(const Tape& t, uint32_t i, std::optional<std::string>& out, const FieldSpec&) {
  return read_opt_str(t, i, out);
}
FieldResult read_value(const Tape& t, uint32_t i, std::vector<std::string>& out, const FieldSpec& spec) {
  return read_list(t, i, out, [&](const Tape& tt, uint32_t j, std::string& v) -> FieldResult {
    if (auto e = read_str(tt, j, v)) return e;
    return no_nul(v, spec.text);
  });
}
template <Nested T>
FieldResult read_value(const Tape& t, uint32_t i, std::vector<T>& out, const FieldSpec&) {
  return read_list(t, i, out, [](const Tape& tt, uint32_t j, T& v) { return read_struct(tt, j, v); });
}

// Matches (key, value) pairs against the record's fields in document
// order: the first repeated field key or wrong value fails; then the first
// missing required field in listed order. Keys that are not fields are
// ignored.
template <typename T, typename Pairs>
FieldResult read_record(const Tape& t, Pairs&& for_each_pair, T& out) {
  const auto& specs = specs_of<T>();
  std::bitset<detail::kMaxFields> seen;
  FieldResult err;
  for_each_pair([&](std::string_view key, uint32_t at) {
    const size_t n = find_field<T>(key);
    if (n == specs.size()) return true;
    if (seen[n]) {
      err = fmt::format("duplicate field `{}`", key);
      return false;
    }
    seen[n] = true;
    size_t k = 0;
    fields(
        [&](const FieldSpec& spec, auto& member) {
          if (k++ == n) err = read_value(t, at, member, spec);
        },
        out);
    return !err;
  });
  if (err) return err;
  for (size_t n = 0; n < specs.size(); ++n) {
    if (specs[n].required && !seen[n]) return fmt::format("missing field `{}`", specs[n].key);
  }
  return {};
}

// A record read from a kept object on the tape.
template <Nested T>
FieldResult read_struct(const Tape& t, uint32_t i, T& out) {
  if (t.evs[i].kind != Ev::Kind::Map) return invalid_type(t, i, fmt::format("struct {}", T::kName));
  const uint32_t end = t.evs[i].end;
  auto pairs = [&](auto&& visit) {
    for (uint32_t j = i + 1; j < end; j = t.next(j + 1)) {
      if (!visit(t.text(t.evs[j]), j + 1)) return;
    }
  };
  return read_record(t, pairs, out);
}

// ------------------------------------------------------------ messages

template <typename T>
bool is_field_of(std::string_view key) {
  return find_field<T>(key) != specs_of<T>().size();
}

// What the SAX pass needs to know about one message family, taken from the
// variant: the tags in declared order, and which keys are whose fields.
struct Family {
  std::string_view name;          // "Request": "internally tagged enum Request"
  std::vector<std::string_view> tags;        // in declared order
  std::vector<std::string_view> field_keys;  // union over all variants
  std::vector<bool (*)(std::string_view)> is_field;  // per tag
};

template <typename V>
Family family_of(std::string_view name) {
  Family f;
  f.name = name;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto add = [&]<typename T>() {
      f.tags.push_back(T::kTag);
      f.is_field.push_back(&is_field_of<T>);
      for (const FieldSpec& spec : specs_of<T>()) {
        if (std::find(f.field_keys.begin(), f.field_keys.end(), spec.key) == f.field_keys.end())
          f.field_keys.push_back(spec.key);
      }
    };
    (add.template operator()<std::variant_alternative_t<I, V>>(), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return f;
}

// ------------------------------------------------------------- SAX pass

// Where the SAX pass stopped and why.
struct Failure {
  std::string message;
  bool positioned = false;
  size_t offset = 0;
};

// The input iterator handed to nlohmann: records how far the lexer has
// read, which is where a callback's value ends (numbers aside, see below).
struct TrackingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** mark = nullptr;

  reference operator*() const {
    *mark = p + 1;
    return *p;
  }
  TrackingIter& operator++() {
    ++p;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter t = *this;
    ++p;
    return t;
  }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
};

// What the parser expects next; used to word syntax errors.
enum class Expect { TopValue, KeyOrEnd, Colon, CommaOrObjEnd, ValueOrArrEnd, CommaOrArrEnd, Done };

class Sax {
 public:
  Sax(const Family& family, std::string_view body, Tape& tape)
      : family_(family), body_(body), mark_(body.data()), tape_(tape) {
    tape_.evs.clear();
    tape_.arena.clear();
    // Texts never outgrow the body, and an event takes at least two bytes
    // of it (a search answer averages over ten): reserving once avoids
    // copying a large tape over and over while it grows.
    tape_.arena.reserve(body.size());
    tape_.evs.reserve(body.size() / 12);
  }

  const char** mark() { return &mark_; }

  // Results of a successful pass.
  size_t tag() const { return tag_; }
  const Entries& entries() const { return entries_; }
  const Tape& tape() const { return tape_; }
  // Set when the top-level object has been read; the caller then matches
  // fields and returns false from end_object via `on_complete`.
  std::function<FieldResult()> on_complete;

  const std::optional<Failure>& failure() const { return failure_; }

  // The lexer takes a NUL byte for the end of the input, so what follows
  // the value is checked here rather than trusted to it.
  std::optional<Failure> check_rest() const {
    const size_t i = skip_ws(last_end_);
    if (i >= body_.size()) return {};
    return Failure{"trailing characters", true, i + 1};
  }

  // ---- nlohmann SAX interface
  bool null() { return scalar(Ev{}); }
  bool boolean(bool v) {
    Ev e;
    e.kind = Ev::Kind::Bool;
    e.b = v;
    return scalar(e);
  }
  bool number_integer(Json::number_integer_t v) {
    Ev e;
    if (v < 0) {
      e.kind = Ev::Kind::Neg;
      e.neg = v;
    } else {
      e.kind = Ev::Kind::Uint;
      e.u = static_cast<uint64_t>(v);
    }
    return number(e);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Ev e;
    e.kind = Ev::Kind::Uint;
    e.u = v;
    return number(e);
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    Ev e;
    e.kind = Ev::Kind::Float;
    e.f = v;
    return number(e);
  }
  bool string(Json::string_t& v) {
    if (at_top_value() && pending_ == Pending::Msg) return tag_value(v);
    Ev e;
    e.kind = Ev::Kind::Str;
    return value(e, consumed(), v);
  }
  bool binary(Json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    last_end_ = consumed();
    expect_ = Expect::Colon;
    if (frames_.size() == 1) {
      if (k == "msg") {
        if (tag_seen_) return fail_at("duplicate field `msg`", consumed());
        pending_ = Pending::Msg;
      } else if (keep_key(k)) {
        entries_.push_back(Entry{std::move(k), static_cast<uint32_t>(tape_.evs.size())});
        pending_ = Pending::Keep;
      } else {
        pending_ = Pending::Skip;
      }
      return true;
    }
    if (frames_.back().keep) {
      Ev e;
      e.kind = Ev::Kind::Key;
      emit(e, k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (failure_) return false;
    if (expect_ == Expect::Done) {
      // Point at the first stray byte, not at the end of the token it starts.
      failure_ = check_rest();
      if (failure_) return false;
    }
    failure_ = Failure{syntax_message(position, ex.what()), true, std::min(position, body_.size())};
    return false;
  }

 private:
  enum class Pending { None, Msg, Keep, Skip };

  struct Frame {
    bool object;
    bool keep;    // contents go on the tape
    uint32_t at;  // the container's own event, when kept
  };

  size_t consumed() const { return static_cast<size_t>(mark_ - body_.data()); }

  bool at_top_value() const { return frames_.size() == 1 && expect_ == Expect::Colon; }

  bool keep_key(std::string_view k) const {
    if (tag_seen_) return family_.is_field[tag_](k);
    return std::find(family_.field_keys.begin(), family_.field_keys.end(), k) != family_.field_keys.end();
  }

  bool fail_at(std::string message, size_t offset) {
    failure_ = Failure{std::move(message), true, offset};
    return false;
  }

  std::string wanted_top() const { return fmt::format("internally tagged enum {}", family_.name); }

  // Whether the next value goes on the tape.
  bool take_keep() {
    if (frames_.size() == 1) {
      const bool keep = pending_ == Pending::Keep;
      pending_ = Pending::None;
      return keep;
    }
    return frames_.back().keep;
  }

  void emit(Ev e, std::string_view text = {}) {
    if (e.kind == Ev::Kind::Str || e.kind == Ev::Kind::Key) {
      e.s.off = static_cast<uint32_t>(tape_.arena.size());
      e.s.len = static_cast<uint32_t>(text.size());
      tape_.arena.append(text);
    }
    tape_.evs.push_back(e);
  }

  void after_value() {
    if (frames_.empty()) {
      expect_ = Expect::Done;
    } else {
      expect_ = frames_.back().object ? Expect::CommaOrObjEnd : Expect::CommaOrArrEnd;
    }
  }

  // The lexer reads one byte past a number to see where it ends (and gives
  // it back); a number always ends in a digit.
  bool number(const Ev& e) {
    size_t end = consumed();
    if (end > 0 && !(body_[end - 1] >= '0' && body_[end - 1] <= '9')) --end;
    return value(e, end);
  }

  bool scalar(const Ev& e) { return value(e, consumed()); }

  bool value(const Ev& e, size_t end, std::string_view text = {}) {
    last_end_ = end;
    if (frames_.empty()) {
      return fail_at(fmt::format("invalid type: {}, expected {}", describe(e, text), wanted_top()), end);
    }
    if (at_top_value() && pending_ == Pending::Msg) {
      return fail_at(fmt::format("invalid type: {}, expected variant identifier", describe(e, text)), end);
    }
    if (take_keep()) emit(e, text);
    after_value();
    return true;
  }

  bool tag_value(const std::string& word) {
    last_end_ = consumed();
    pending_ = Pending::None;
    auto it = std::find(family_.tags.begin(), family_.tags.end(), word);
    if (it == family_.tags.end()) {
      std::string expected = "one of ";
      for (size_t i = 0; i < family_.tags.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", family_.tags[i]);
      }
      return fail_at(fmt::format("unknown variant `{}`, expected {}", util::cut_echo(word), expected), consumed());
    }
    tag_seen_ = true;
    tag_ = static_cast<size_t>(it - family_.tags.begin());
    after_value();
    return true;
  }

  bool open(bool object) {
    const size_t here = consumed();
    last_end_ = here;
    if (frames_.size() + 1 > static_cast<size_t>(kMaxDepth)) return fail_at("recursion limit exceeded", here);
    if (frames_.empty()) {
      if (!object) return fail_at(fmt::format("invalid type: sequence, expected {}", wanted_top()), here);
      frames_.push_back(Frame{true, false, 0});
      expect_ = Expect::KeyOrEnd;
      return true;
    }
    if (at_top_value() && pending_ == Pending::Msg) {
      return fail_at(fmt::format("invalid type: {}, expected variant identifier", object ? "map" : "sequence"),
                     here);
    }
    const bool keep = take_keep();
    const auto at = static_cast<uint32_t>(tape_.evs.size());
    if (keep) {
      Ev e;
      e.kind = object ? Ev::Kind::Map : Ev::Kind::Seq;
      emit(e);
    }
    frames_.push_back(Frame{object, keep, at});
    expect_ = object ? Expect::KeyOrEnd : Expect::ValueOrArrEnd;
    return true;
  }

  bool close() {
    last_end_ = consumed();
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.keep) tape_.evs[f.at].end = static_cast<uint32_t>(tape_.evs.size());
    if (frames_.empty()) {
      if (!tag_seen_) return fail_at("missing field `msg`", consumed());
      if (on_complete) {
        if (auto e = on_complete()) {
          failure_ = Failure{std::move(*e), false, 0};
          return false;
        }
      }
    }
    after_value();
    return true;
  }

  size_t skip_ws(size_t i) const {
    while (i < body_.size() && (body_[i] == ' ' || body_[i] == '\t' || body_[i] == '\n' || body_[i] == '\r')) ++i;
    return i;
  }

  // Words a syntax error the way the rest of our messages read, from what
  // the parser expected and the byte where the bad token starts.
  std::string syntax_message(size_t position, std::string_view what) const {
    const bool eof = position > body_.size();
    auto string_error = [&]() -> std::string {
      if (what.find("missing closing quote") != std::string_view::npos) return "EOF while parsing a string";
      if (what.find("control character") != std::string_view::npos)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      if (what.find("backslash") != std::string_view::npos || what.find("hex digits") != std::string_view::npos)
        return "invalid escape";
      if (what.find("surrogate") != std::string_view::npos) return "lone surrogate in hex escape";
      if (what.find("UTF-8") != std::string_view::npos) return "invalid unicode code point";
      return "invalid string";
    };
    auto value_error = [&](size_t i) -> std::string {
      if (i >= body_.size()) return "EOF while parsing a value";
      const char c = body_[i];
      if (c == '"') return string_error();
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (what.find("number overflow") != std::string_view::npos) return "number out of range";
        return eof ? "EOF while parsing a value" : "invalid number";
      }
      if (c == 't' || c == 'f' || c == 'n') return eof ? "EOF while parsing a value" : "expected ident";
      return "expected value";
    };
    size_t i = skip_ws(last_end_);
    const bool at_end = i >= body_.size();
    switch (expect_) {
      case Expect::Done:
        return "trailing characters";
      case Expect::TopValue:
        return value_error(i);
      case Expect::KeyOrEnd:
        if (at_end) return "EOF while parsing an object";
        return body_[i] == '"' ? string_error() : "key must be a string";
      case Expect::Colon:
        if (at_end) return "EOF while parsing an object";
        if (body_[i] != ':') return "expected `:`";
        return value_error(skip_ws(i + 1));
      case Expect::CommaOrObjEnd: {
        if (at_end) return "EOF while parsing an object";
        if (body_[i] != ',') return "expected `,` or `}`";
        size_t j = skip_ws(i + 1);
        if (j >= body_.size()) return "EOF while parsing a value";
        if (body_[j] == '}') return "trailing comma";
        return body_[j] == '"' ? string_error() : "key must be a string";
      }
      case Expect::ValueOrArrEnd:
        if (at_end) return "EOF while parsing a list";
        return value_error(i);
      case Expect::CommaOrArrEnd: {
        if (at_end) return "EOF while parsing a list";
        if (body_[i] != ',') return "expected `,` or `]`";
        size_t j = skip_ws(i + 1);
        if (j < body_.size() && body_[j] == ']') return "trailing comma";
        return value_error(j);
      }
    }
    return "syntax error";
  }

  const Family& family_;
  std::string_view body_;
  const char* mark_;
  size_t last_end_ = 0;
  Expect expect_ = Expect::TopValue;
  std::vector<Frame> frames_;
  Pending pending_ = Pending::None;
  bool tag_seen_ = false;
  size_t tag_ = 0;
  Entries entries_;
  Tape& tape_;
  std::optional<Failure> failure_;
};

std::string with_position(std::string_view body, const Failure& f) {
  if (!f.positioned) return f.message;
  const size_t off = std::min(f.offset, body.size());
  const std::string_view before = body.substr(0, off);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t nl = before.rfind('\n');
  const size_t column = nl == std::string_view::npos ? off : off - nl - 1;
  return fmt::format("{} at line {} column {}", f.message, line, column);
}

// Runs the SAX pass; `complete` matches the kept entries once the object
// has been read whole.
// Each thread keeps its tape between reads: a large answer would otherwise
// map fresh pages for it every time, which costs more than the reading. A
// tape that grew past what a frame can need is given back.
class ScratchTape {
 public:
  ScratchTape() : tape_(slot()) {}
  ~ScratchTape() {
    constexpr size_t kKeep = 4u << 20;
    if (tape_.arena.capacity() > kKeep) std::string().swap(tape_.arena);
    if (tape_.evs.capacity() * sizeof(Ev) > kKeep) std::vector<Ev>().swap(tape_.evs);
  }
  Tape& get() { return tape_; }

 private:
  static Tape& slot() {
    thread_local Tape tape;
    return tape;
  }
  Tape& tape_;
};

template <typename Out>
util::Result<Out> run(const Family& family, std::string_view body,
                      FieldResult (*complete)(size_t tag, const Tape&, const Entries&, Out&)) {
  ScratchTape scratch;
  Sax sax(family, body, scratch.get());
  Out out;
  sax.on_complete = [&]() { return complete(sax.tag(), sax.tape(), sax.entries(), out); };
  // Tape offsets are 32-bit; frames are far smaller anyway.
  if (body.size() >= 0xFFFFFFFFull) return util::fail(util::Error::invalid_input("JSON 文本过长"));
  // A byte-order mark is not white space: refuse it rather than let the
  // lexer skip it.
  if (!body.empty() && static_cast<unsigned char>(body[0]) == 0xEF) {
    return util::fail(util::Error::invalid_input(with_position(body, Failure{"expected value", true, 1})));
  }
  bool ok = false;
  try {
    TrackingIter first{body.data(), sax.mark()};
    TrackingIter last{body.data() + body.size(), sax.mark()};
    ok = Json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return util::fail(util::Error::invalid_input(fmt::format("JSON 读取失败: {}", util::cut_echo(e.what()))));
  }
  if (!ok || sax.failure()) {
    Failure f = sax.failure() ? *sax.failure() : Failure{"syntax error", false, 0};
    return util::fail(util::Error::invalid_input(with_position(body, f)));
  }
  if (auto rest = sax.check_rest()) return util::fail(util::Error::invalid_input(with_position(body, *rest)));
  return out;
}

// Reads the record of the variant's alternative `tag` from the top-level
// entries.
template <typename V>
FieldResult fill(size_t tag, const Tape& t, const Entries& entries, V& out) {
  auto pairs = [&](auto&& visit) {
    for (const Entry& e : entries) {
      if (!visit(std::string_view(e.key), e.at)) return;
    }
  };
  FieldResult err;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<size_t N>() {
      if (tag != N) return;
      std::variant_alternative_t<N, V> v;
      err = read_record(t, pairs, v);
      if (!err) out = std::move(v);
    };
    (one.template operator()<I>(), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return err;
}

}  // namespace

namespace detail {

util::Result<Request> strict_decode_request(std::string_view body) {
  static const Family family = family_of<Request>("Request");
  return run<Request>(family, body, fill<Request>);
}

util::Result<Response> strict_decode_response(std::string_view body) {
  static const Family family = family_of<Response>("Response");
  return run<Response>(family, body, fill<Response>);
}

}  // namespace detail

// Bodies our own writer wrote take the quick path; everything else, and
// every failure, the strict one.
util::Result<Request> decode_request(std::string_view body) {
  if (auto quick = detail::quick_decode_request(body)) return std::move(*quick);
  return detail::strict_decode_request(body);
}

util::Result<Response> decode_response(std::string_view body) {
  if (auto quick = detail::quick_decode_response(body)) return std::move(*quick);
  return detail::strict_decode_response(body);
}

}  // namespace protocol
