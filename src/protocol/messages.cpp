#include "protocol/messages.h"

#include <fmt/format.h>

#include "protocol/text_form.h"

namespace protocol {

namespace {

constexpr std::string_view kRequestTags[] = {
    "query",        "status",        "stop",        "exclude_add",   "exclude_remove",
    "exclude_list", "exclude_reset", "volumes_set", "volumes_prefs",
};
static_assert(std::size(kRequestTags) == std::variant_size_v<Request>);

constexpr std::string_view kResponseTags[] = {
    "query", "status", "stop", "exclude", "volumes_prefs", "error",
};
static_assert(std::size(kResponseTags) == std::variant_size_v<Response>);

void show(std::string& out, const std::string& v);
void show(std::string& out, bool v);
void show(std::string& out, uint32_t v);
void show(std::string& out, uint64_t v);
void show(std::string& out, double v);
void show(std::string& out, const HitEntry& v);
void show(std::string& out, const Gap& v);
template <typename T>
void show(std::string& out, const std::optional<T>& v);
template <typename T>
void show(std::string& out, const std::vector<T>& v);

// Builds "Name { a: 1, b: \"x\" }".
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

void show(std::string& out, const std::string& v) { detail::append_debug_str(out, v); }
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

void show(std::string& out, const HitEntry& v) {
  Record r(out, "HitEntry");
  r.field("name", v.name);
  r.field("path", v.path);
  r.field("size", v.size);
  r.field("mtime", v.mtime);
  r.field("is_dir", v.is_dir);
}

void show(std::string& out, const Gap& v) {
  Record r(out, "Gap");
  r.field("path", v.path);
  r.field("reason", v.reason);
}

void show(std::string& out, const response::Query& v) {
  Record r(out, "Query");
  r.field("entries", v.entries);
  r.field("total", v.total);
  r.field("elapsed_ms", v.elapsed_ms);
  r.field("stat_ms", v.stat_ms);
  r.field("sort_echo", v.sort_echo);
}

void show(std::string& out, const response::Status& v) {
  Record r(out, "Status");
  r.field("state", v.state);
  r.field("entry_count", v.entry_count);
  r.field("gaps", v.gaps);
  r.field("io_error_count", v.io_error_count);
  r.field("built_at", v.built_at);
  r.field("index_file", v.index_file);
  r.field("daemon_version", v.daemon_version);
}

void show(std::string& out, const response::Stop& v) {
  Record r(out, "Stop");
  r.field("ok", v.ok);
  r.field("final_entry_count", v.final_entry_count);
}

void show(std::string& out, const response::Exclude& v) {
  Record r(out, "Exclude");
  r.field("ok", v.ok);
  r.field("excluded", v.excluded);
  r.field("message", v.message);
}

void show(std::string& out, const response::VolumesPrefs& v) {
  Record r(out, "VolumesPrefs");
  r.field("auto", v.auto_);
  r.field("excluded", v.excluded);
  r.field("message", v.message);
}

void show(std::string& out, const response::Error& v) {
  Record r(out, "Error");
  r.field("code", v.code);
  r.field("message", v.message);
}

}  // namespace

std::string_view tag_of(const Request& req) { return kRequestTags[req.index()]; }
std::string_view tag_of(const Response& resp) { return kResponseTags[resp.index()]; }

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
