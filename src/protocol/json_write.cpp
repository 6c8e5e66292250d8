// The compact written form: "msg" first, fields in declared order, no white
// space, strings escaped only where JSON requires it.
#include <fmt/format.h>

#include "protocol/json.h"
#include "protocol/text_form.h"
#include "util/debug_form.h"
#include "util/utf8.h"

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// `text` must be valid UTF-8.
void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Responses carry names from the file system; a name that slipped through
// as invalid UTF-8 must not make the whole answer unreadable.
void append_str(std::string& out, std::string_view text) {
  if (util::is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, util::to_lossy_utf8(text));
  }
}

class Obj {
 public:
  Obj(std::string& out, std::string_view tag) : out_(out) {
    out_ += "{\"msg\":";
    append_escaped(out_, tag);
  }
  explicit Obj(std::string& out) : out_(out), first_(true) { out_.push_back('{'); }
  ~Obj() { out_.push_back('}'); }

  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += k;  // keys are fixed ASCII words
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = false;
};

void put(std::string& out, const std::string& v) { append_str(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, uint32_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, double v) { append_json_f64(out, v); }

void put(std::string& out, const std::optional<uint64_t>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}

void put(std::string& out, const HitEntry& h) {
  Obj o(out);
  put(o.key("name"), h.name);
  put(o.key("path"), h.path);
  put(o.key("size"), h.size);
  put(o.key("mtime"), h.mtime);
  put(o.key("is_dir"), h.is_dir);
}

void put(std::string& out, const Gap& g) {
  Obj o(out);
  put(o.key("path"), g.path);
  put(o.key("reason"), g.reason);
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

// ---- requests

void put_msg(std::string& out, const request::Query& r) {
  Obj o(out, "query");
  put(o.key("v"), r.v);
  put(o.key("query"), r.query);
  put(o.key("limit"), r.limit);
  if (r.sort) put(o.key("sort"), *r.sort);
  if (r.desc) put(o.key("desc"), *r.desc);
}

void put_msg(std::string& out, const request::Status& r) { put(Obj(out, "status").key("v"), r.v); }
void put_msg(std::string& out, const request::Stop& r) { put(Obj(out, "stop").key("v"), r.v); }

void put_msg(std::string& out, const request::ExcludeAdd& r) {
  Obj o(out, "exclude_add");
  put(o.key("v"), r.v);
  put(o.key("path"), r.path);
}

void put_msg(std::string& out, const request::ExcludeRemove& r) {
  Obj o(out, "exclude_remove");
  put(o.key("v"), r.v);
  put(o.key("path"), r.path);
}

void put_msg(std::string& out, const request::ExcludeList& r) {
  put(Obj(out, "exclude_list").key("v"), r.v);
}

void put_msg(std::string& out, const request::ExcludeReset& r) {
  put(Obj(out, "exclude_reset").key("v"), r.v);
}

void put_msg(std::string& out, const request::VolumesSet& r) {
  Obj o(out, "volumes_set");
  put(o.key("v"), r.v);
  put(o.key("auto"), r.auto_);
  put(o.key("excluded"), r.excluded);
}

void put_msg(std::string& out, const request::VolumesPrefs& r) {
  put(Obj(out, "volumes_prefs").key("v"), r.v);
}

// ---- responses

void put_msg(std::string& out, const response::Query& r) {
  Obj o(out, "query");
  put(o.key("entries"), r.entries);
  put(o.key("total"), r.total);
  put(o.key("elapsed_ms"), r.elapsed_ms);
  put(o.key("stat_ms"), r.stat_ms);
  put(o.key("sort_echo"), r.sort_echo);
}

void put_msg(std::string& out, const response::Status& r) {
  Obj o(out, "status");
  put(o.key("state"), r.state);
  put(o.key("entry_count"), r.entry_count);
  put(o.key("gaps"), r.gaps);
  put(o.key("io_error_count"), r.io_error_count);
  put(o.key("built_at"), r.built_at);
  put(o.key("index_file"), r.index_file);
  put(o.key("daemon_version"), r.daemon_version);
}

void put_msg(std::string& out, const response::Stop& r) {
  Obj o(out, "stop");
  put(o.key("ok"), r.ok);
  put(o.key("final_entry_count"), r.final_entry_count);
}

void put_msg(std::string& out, const response::Exclude& r) {
  Obj o(out, "exclude");
  put(o.key("ok"), r.ok);
  put(o.key("excluded"), r.excluded);
  if (r.message) put(o.key("message"), *r.message);
}

void put_msg(std::string& out, const response::VolumesPrefs& r) {
  Obj o(out, "volumes_prefs");
  put(o.key("auto"), r.auto_);
  put(o.key("excluded"), r.excluded);
  if (r.message) put(o.key("message"), *r.message);
}

void put_msg(std::string& out, const response::Error& r) {
  Obj o(out, "error");
  put(o.key("code"), r.code);
  put(o.key("message"), r.message);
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
  if (auto* q = std::get_if<request::Query>(&req)) {
    if (auto s = check_text("query", q->query, false); !s) return s;
    if (q->sort) return check_text("sort", *q->sort, false);
  } else if (auto* a = std::get_if<request::ExcludeAdd>(&req)) {
    return check_text("path", a->path, true);
  } else if (auto* r = std::get_if<request::ExcludeRemove>(&req)) {
    return check_text("path", r->path, true);
  } else if (auto* vs = std::get_if<request::VolumesSet>(&req)) {
    for (const auto& name : vs->excluded) {
      if (auto s = check_text("excluded", name, true); !s) return s;
    }
  }
  return {};
}

}  // namespace protocol
