// The messages that travel over "daemon.sock": one request from a client,
// one response from the daemon, each a JSON object tagged by its "msg" key.
//
// Requests and responses are std::variant values over plain records; every
// record owns its texts and lists. The order of the alternatives is the
// order in which the tag words are listed in error messages, and the order
// of the fields within a record is the order in which they are written.
//
//   protocol::Request r = protocol::request::Status{};
//   if (auto* q = std::get_if<protocol::response::Query>(&resp)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace protocol {

// The version every client sends as "v"; the daemon answers any other value
// with an "error" response of code "version".
inline constexpr uint32_t kProtocolVersion = 1;

// ---------------------------------------------------------------- requests

namespace request {

struct Query {
  uint32_t v = kProtocolVersion;
  std::string query;
  uint32_t limit = 0;
  // Not given (absent or null on the wire) is kept apart from a given value;
  // the daemon reads "not given" as relevance order and ascending.
  std::optional<std::string> sort;
  std::optional<bool> desc;
  bool operator==(const Query&) const = default;
};

struct Status {
  uint32_t v = kProtocolVersion;
  bool operator==(const Status&) const = default;
};

struct Stop {
  uint32_t v = kProtocolVersion;
  bool operator==(const Stop&) const = default;
};

struct ExcludeAdd {
  uint32_t v = kProtocolVersion;
  std::string path;
  bool operator==(const ExcludeAdd&) const = default;
};

struct ExcludeRemove {
  uint32_t v = kProtocolVersion;
  std::string path;
  bool operator==(const ExcludeRemove&) const = default;
};

struct ExcludeList {
  uint32_t v = kProtocolVersion;
  bool operator==(const ExcludeList&) const = default;
};

struct ExcludeReset {
  uint32_t v = kProtocolVersion;
  bool operator==(const ExcludeReset&) const = default;
};

struct VolumesSet {
  uint32_t v = kProtocolVersion;
  // The wire key is "auto", a C++ keyword.
  bool auto_ = false;
  std::vector<std::string> excluded;
  bool operator==(const VolumesSet&) const = default;
};

struct VolumesPrefs {
  uint32_t v = kProtocolVersion;
  bool operator==(const VolumesPrefs&) const = default;
};

}  // namespace request

using Request = std::variant<request::Query, request::Status, request::Stop, request::ExcludeAdd,
                             request::ExcludeRemove, request::ExcludeList, request::ExcludeReset,
                             request::VolumesSet, request::VolumesPrefs>;

// "query", "status", "stop", "exclude_add", "exclude_remove",
// "exclude_list", "exclude_reset", "volumes_set", "volumes_prefs".
std::string_view tag_of(const Request& req);

// --------------------------------------------------------------- responses

// One search hit. Size and time are unavailable when they could not be read.
struct HitEntry {
  std::string name;
  std::string path;
  std::optional<uint64_t> size;
  std::optional<uint64_t> mtime;  // seconds since the Unix epoch
  bool is_dir = false;
  bool operator==(const HitEntry&) const = default;
};

// A part of the file system the index does not cover, and why.
struct Gap {
  std::string path;
  std::string reason;
  bool operator==(const Gap&) const = default;
};

namespace response {

struct Query {
  std::vector<HitEntry> entries;
  uint32_t total = 0;  // all matches; may exceed entries.size()
  double elapsed_ms = 0.0;
  double stat_ms = 0.0;
  std::string sort_echo;
  bool operator==(const Query&) const = default;
};

struct Status {
  std::string state;
  uint32_t entry_count = 0;
  std::vector<Gap> gaps;
  uint32_t io_error_count = 0;
  uint64_t built_at = 0;
  std::string index_file;
  std::string daemon_version;
  bool operator==(const Status&) const = default;
};

struct Stop {
  bool ok = false;
  uint32_t final_entry_count = 0;
  bool operator==(const Stop&) const = default;
};

struct Exclude {
  bool ok = false;
  std::vector<std::string> excluded;
  std::optional<std::string> message;
  bool operator==(const Exclude&) const = default;
};

struct VolumesPrefs {
  // The wire key is "auto", a C++ keyword.
  bool auto_ = false;
  std::vector<std::string> excluded;
  std::optional<std::string> message;
  bool operator==(const VolumesPrefs&) const = default;
};

struct Error {
  std::string code;  // "version", "parse" or "warming"
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace response

using Response = std::variant<response::Query, response::Status, response::Stop,
                              response::Exclude, response::VolumesPrefs, response::Error>;

// "query", "status", "stop", "exclude", "volumes_prefs", "error".
std::string_view tag_of(const Response& resp);

// One-line rendering for messages such as "意外响应: {}":
//   Stop { ok: true, final_entry_count: 1204332 }
std::string debug_text(const Response& resp);
std::string debug_text(const HitEntry& hit);
std::string debug_text(const Gap& gap);

// ---------------------------------------------------------------- checks

namespace validate {

// The check the daemon applies to the folder of an "exclude_add" request:
// an absolute path is returned unchanged (no trimming, no normalisation, no
// check that it exists); anything else is refused with the plain text
// "必须是绝对路径".
std::expected<std::string, std::string> exclude_path(std::string_view path);

}  // namespace validate

}  // namespace protocol
