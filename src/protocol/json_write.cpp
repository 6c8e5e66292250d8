// The compact written form: "msg" first, fields in declared order, no white
// space, strings escaped only where JSON requires it.
#include <cstring>

#include <fmt/format.h>

#include "protocol/json.h"
#include "protocol/text_form.h"
#include "util/debug_form.h"
#include "util/escape.h"
#include "util/utf8.h"

namespace protocol {

namespace {

class Obj {
 public:
  Obj(std::string& out, std::string_view tag) : out_(out) {
    out_ += "{\"msg\":\"";
    out_ += tag;  // tags are fixed ASCII words
    out_.push_back('"');
  }
  explicit Obj(std::string& out) : out_(out), first_(true) { out_.push_back('{'); }
  ~Obj() { out_.push_back('}'); }

  std::string& key(std::string_view k) {
    // keys are fixed ASCII words: `,"key":` goes out in one append
    char buf[64];
    size_t n = 0;
    if (!first_) buf[n++] = ',';
    first_ = false;
    if (k.size() + 4 > sizeof buf) {
      out_.append(buf, n);
      out_.push_back('"');
      out_ += k;
      out_ += "\":";
      return out_;
    }
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = false;
};

// Responses carry names from the file system; a name that slipped through
// as invalid UTF-8 is written with U+FFFD, so the answer stays readable.
void put(std::string& out, const std::string& v) { util::append_quoted(out, v, util::QuoteStyle::Json); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, uint32_t v) {
  const fmt::format_int digits(v);
  out.append(digits.data(), digits.size());
}
void put(std::string& out, uint64_t v) {
  const fmt::format_int digits(v);
  out.append(digits.data(), digits.size());
}
void put(std::string& out, double v) { append_json_f64(out, v); }

template <typename T>
void put(std::string& out, const std::vector<T>& list);
template <typename T>
void put_field(Obj& o, const FieldSpec& spec, const T& value);
template <typename T>
void put_field(Obj& o, const FieldSpec& spec, const std::optional<T>& value);

// Nested records: an object of their fields, none left out.
template <typename T>
  requires requires { T::kName; }
void put(std::string& out, const T& record) {
  Obj o(out);
  fields([&](const FieldSpec& spec, const auto& member) { put_field(o, spec, member); }, record);
}

template <typename T>
void put(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    put(out, list[i]);
  }
  out.push_back(']');
}

template <typename T>
void put_field(Obj& o, const FieldSpec& spec, const T& value) {
  put(o.key(spec.key), value);
}

template <typename T>
void put_field(Obj& o, const FieldSpec& spec, const std::optional<T>& value) {
  if (value) {
    put(o.key(spec.key), *value);
  } else if (spec.null_when_absent) {
    o.key(spec.key) += "null";
  }
}

// A message: its tag under "msg", then its fields.
template <typename T>
void put_msg(std::string& out, const T& msg) {
  Obj o(out, T::kTag);
  fields([&](const FieldSpec& spec, const auto& member) { put_field(o, spec, member); }, msg);
}

util::Status check_text(std::string_view key, std::string_view text, bool is_name) {
  if (!util::is_valid_utf8(text)) {
    return util::fail(util::Error::invalid_input(
        fmt::format("`{}` 不是有效的 UTF-8 文本: {}", key, util::debug_str(text))));
  }
  if (is_name && text.find('\0') != std::string_view::npos) {
    return util::fail(util::Error::invalid_input(
        fmt::format("`{}` 含有 NUL 字节: {}", key, util::debug_str(text))));
  }
  return {};
}

}  // namespace

void write_json(std::string& out, const Request& req) {
  std::visit([&](const auto& r) { put_msg(out, r); }, req);
}

void write_json(std::string& out, const Response& resp) {
  std::visit([&](const auto& r) { put_msg(out, r); }, resp);
}

std::string to_json(const Request& req) {
  std::string out;
  out.reserve(128);
  write_json(out, req);
  return out;
}

namespace {

// Room for the whole body of a long answer at once, so that a search
// answer is not copied again and again while its buffer doubles.
size_t size_hint(const Response& resp) {
  size_t n = 128;
  if (auto* q = std::get_if<response::Query>(&resp)) {
    for (const auto& h : q->entries) n += h.name.size() + h.path.size() + 96;
  } else if (auto* st = std::get_if<response::Status>(&resp)) {
    for (const auto& g : st->gaps) n += g.path.size() + g.reason.size() + 24;
  }
  return n;
}

}  // namespace

std::string to_json(const Response& resp) {
  std::string out;
  out.reserve(size_hint(resp));
  write_json(out, resp);
  return out;
}

util::Status check_request(const Request& req) {
  util::Status result;
  auto check = [&](const FieldSpec& spec, std::string_view text) {
    if (result) result = check_text(spec.key, text, spec.text != Text::Any);
  };
  auto visit = [&](const FieldSpec& spec, const auto& member) {
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::string>) {
      check(spec, member);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (member) check(spec, *member);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      for (const auto& text : member) check(spec, text);
    }
  };
  std::visit([&](const auto& r) { fields(visit, r); }, req);
  return result;
}

}  // namespace protocol
