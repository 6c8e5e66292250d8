#include "protocol/messages.h"

#include <fmt/format.h>

#include "protocol/text_form.h"
#include "util/escape.h"

namespace protocol {

namespace {

void show(std::string& out, const std::string& v);
void show(std::string& out, bool v);
void show(std::string& out, uint32_t v);
void show(std::string& out, uint64_t v);
void show(std::string& out, double v);
template <typename T>
  requires requires { T::kName; }
void show(std::string& out, const T& v);
template <typename T>
void show(std::string& out, const std::optional<T>& v);
template <typename T>
void show(std::string& out, const std::vector<T>& v);

class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  ~Record() { out_ += first_ ? "}" : " }"; }

  template <typename T>
  Record& field(std::string_view name, const T& value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    show(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void show(std::string& out, const std::string& v) { util::append_quoted(out, v, util::QuoteStyle::Debug); }
void show(std::string& out, bool v) { out += v ? "true" : "false"; }
void show(std::string& out, uint32_t v) { out += fmt::format("{}", v); }
void show(std::string& out, uint64_t v) { out += fmt::format("{}", v); }
void show(std::string& out, double v) { detail::append_debug_f64(out, v); }

template <typename T>
void show(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  show(out, *v);
  out += ")";
}

template <typename T>
void show(std::string& out, const std::vector<T>& v) {
  out += "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    show(out, v[i]);
  }
  out += "]";
}

// "Name { a: 1, b: \"x\" }", the fields in their listed order.
template <typename T>
  requires requires { T::kName; }
void show(std::string& out, const T& v) {
  Record r(out, T::kName);
  fields([&](const FieldSpec& spec, const auto& member) { r.field(spec.key, member); }, v);
}

}  // namespace

std::optional<ErrorCode> error_code_of(std::string_view word) {
  for (size_t i = 0; i < std::size(kErrorWords); ++i)
    if (kErrorWords[i] == word) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

std::string_view tag_of(const Request& req) {
  return std::visit([](const auto& r) { return r.kTag; }, req);
}

std::string_view tag_of(const Response& resp) {
  return std::visit([](const auto& r) { return r.kTag; }, resp);
}

std::string debug_text(const Response& resp) {
  std::string out;
  std::visit([&](const auto& v) { show(out, v); }, resp);
  return out;
}

std::string debug_text(const HitEntry& hit) {
  std::string out;
  show(out, hit);
  return out;
}

std::string debug_text(const Gap& gap) {
  std::string out;
  show(out, gap);
  return out;
}

namespace validate {

std::expected<std::string, std::string> exclude_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return std::unexpected(std::string("必须是绝对路径"));
}

}  // namespace validate

}  // namespace protocol
