// The messages that travel over "daemon.sock": one request from a client,
// one response from the daemon, each a JSON object tagged by its "msg" key.
//
// Requests and responses are std::variant values over plain records; every
// record owns its texts and lists. The order of the alternatives is the
// order in which the tag words are listed in error messages.
//
// Each record's fields are listed once, by its `fields(visit, record)`:
// the JSON reader, the JSON writer, the request check and the debug text
// all walk that list, in its order, which is the order they are written.
// `visit(spec, member)` is called once per field; `record` may be const.
//
//   protocol::Request r = protocol::request::Status{};
//   if (auto* q = std::get_if<protocol::response::Query>(&resp)) ...
#pragma once

#include <concepts>
#include <cstddef>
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

// What a text field may hold beyond valid UTF-8. Paths and volume names
// end up in C calls, which would stop at a NUL and act on another file.
enum class Text : uint8_t { Any, Path, VolumeName };

// How one field travels.
struct FieldSpec {
  std::string_view key;
  // Reading fails without it; otherwise a missing field keeps its default.
  bool required = true;
  // An absent optional is written as null; otherwise it is left out.
  bool null_when_absent = false;
  Text text = Text::Any;
};

// `R` is the record `T`, const or not.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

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
  static constexpr std::string_view kTag = "query";
  bool operator==(const Query&) const = default;
};

template <typename F, RecordOf<Query> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"v"}, r.v);
  visit(FieldSpec{"query"}, r.query);
  visit(FieldSpec{"limit"}, r.limit);
  visit(FieldSpec{.key = "sort", .required = false}, r.sort);
  visit(FieldSpec{.key = "desc", .required = false}, r.desc);
}

struct Status {
  uint32_t v = kProtocolVersion;
  static constexpr std::string_view kTag = "status";
  bool operator==(const Status&) const = default;
};

struct Stop {
  uint32_t v = kProtocolVersion;
  static constexpr std::string_view kTag = "stop";
  bool operator==(const Stop&) const = default;
};

struct ExcludeAdd {
  uint32_t v = kProtocolVersion;
  std::string path;
  static constexpr std::string_view kTag = "exclude_add";
  bool operator==(const ExcludeAdd&) const = default;
};

template <typename F, RecordOf<ExcludeAdd> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"v"}, r.v);
  visit(FieldSpec{.key = "path", .text = Text::Path}, r.path);
}

struct ExcludeRemove {
  uint32_t v = kProtocolVersion;
  std::string path;
  static constexpr std::string_view kTag = "exclude_remove";
  bool operator==(const ExcludeRemove&) const = default;
};

template <typename F, RecordOf<ExcludeRemove> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"v"}, r.v);
  visit(FieldSpec{.key = "path", .text = Text::Path}, r.path);
}

struct ExcludeList {
  uint32_t v = kProtocolVersion;
  static constexpr std::string_view kTag = "exclude_list";
  bool operator==(const ExcludeList&) const = default;
};

struct ExcludeReset {
  uint32_t v = kProtocolVersion;
  static constexpr std::string_view kTag = "exclude_reset";
  bool operator==(const ExcludeReset&) const = default;
};

struct VolumesSet {
  uint32_t v = kProtocolVersion;
  // The wire key is "auto", a C++ keyword.
  bool auto_ = false;
  std::vector<std::string> excluded;
  static constexpr std::string_view kTag = "volumes_set";
  bool operator==(const VolumesSet&) const = default;
};

template <typename F, RecordOf<VolumesSet> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"v"}, r.v);
  visit(FieldSpec{"auto"}, r.auto_);
  visit(FieldSpec{.key = "excluded", .text = Text::VolumeName}, r.excluded);
}

struct VolumesPrefs {
  uint32_t v = kProtocolVersion;
  static constexpr std::string_view kTag = "volumes_prefs";
  bool operator==(const VolumesPrefs&) const = default;
};

// The requests that carry nothing but the version.
template <typename R>
concept VersionOnly = RecordOf<R, Status> || RecordOf<R, Stop> || RecordOf<R, ExcludeList> ||
                      RecordOf<R, ExcludeReset> || RecordOf<R, VolumesPrefs>;

template <typename F, VersionOnly R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"v"}, r.v);
}

}  // namespace request

using Request = std::variant<request::Query, request::Status, request::Stop, request::ExcludeAdd,
                             request::ExcludeRemove, request::ExcludeList, request::ExcludeReset,
                             request::VolumesSet, request::VolumesPrefs>;

// "query", "status", "stop", "exclude_add", "exclude_remove",
// "exclude_list", "exclude_reset", "volumes_set", "volumes_prefs".
std::string_view tag_of(const Request& req);

namespace detail {

// Whether no two alternatives of the variant carry the same tag. A reader
// takes the first alternative whose tag matches, so a second one with that
// tag would never be read, and its messages would be read as the first.
template <typename V>
struct UniqueTags;
template <typename... T>
struct UniqueTags<std::variant<T...>> {
  static constexpr bool value = [] {
    constexpr std::string_view tags[] = {T::kTag...};
    for (size_t i = 0; i < sizeof...(T); ++i)
      for (size_t j = i + 1; j < sizeof...(T); ++j)
        if (tags[i] == tags[j]) return false;
    return true;
  }();
};

}  // namespace detail

static_assert(detail::UniqueTags<Request>::value, "two requests share a kTag");

// --------------------------------------------------------------- responses

// The codes an "error" response carries, each with its word on the wire.
// The list is the only place a code is named: the enumeration and the words
// both follow from it.
#define TVL_PROTOCOL_ERROR_CODES(X)                                                   \
  X(Version, "version") /* the request's "v" is not this daemon's version */         \
  X(Parse, "parse")     /* the query holds no word to search for */                  \
  X(Warming, "warming") /* the first index is still being built; ask again later */ \
  X(Limit, "limit")     /* the search would cost past a bound; the message says which */

enum class ErrorCode : uint8_t {
#define TVL_X(name, word) name,
  TVL_PROTOCOL_ERROR_CODES(TVL_X)
#undef TVL_X
};

inline constexpr std::string_view kErrorWords[] = {
#define TVL_X(name, word) word,
    TVL_PROTOCOL_ERROR_CODES(TVL_X)
#undef TVL_X
};

// "version", "parse", "warming", "limit".
constexpr std::string_view error_word(ErrorCode code) { return kErrorWords[static_cast<size_t>(code)]; }
// Nothing for a word outside the list (a newer daemon's, say).
std::optional<ErrorCode> error_code_of(std::string_view word);

// One search hit. Size and time are unavailable when they could not be read.
struct HitEntry {
  std::string name;
  std::string path;
  std::optional<uint64_t> size;
  std::optional<uint64_t> mtime;  // seconds since the Unix epoch
  bool is_dir = false;
  static constexpr std::string_view kName = "HitEntry";
  bool operator==(const HitEntry&) const = default;
};

template <typename F, RecordOf<HitEntry> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"name"}, r.name);
  visit(FieldSpec{"path"}, r.path);
  visit(FieldSpec{.key = "size", .required = false, .null_when_absent = true}, r.size);
  visit(FieldSpec{.key = "mtime", .required = false, .null_when_absent = true}, r.mtime);
  visit(FieldSpec{.key = "is_dir", .required = false}, r.is_dir);
}

// A part of the file system the index does not cover, and why.
struct Gap {
  std::string path;
  std::string reason;
  // True where the names are indexed and only their changes go unseen (no
  // watch for the folder, its stream down); absent where the index lacks
  // the contents (a refused folder, a missing root).
  std::optional<bool> indexed;
  static constexpr std::string_view kName = "Gap";
  bool operator==(const Gap&) const = default;
};

template <typename F, RecordOf<Gap> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"path"}, r.path);
  visit(FieldSpec{"reason"}, r.reason);
  visit(FieldSpec{.key = "indexed", .required = false}, r.indexed);
}

namespace response {

struct Query {
  std::vector<HitEntry> entries;
  uint32_t total = 0;  // all matches; may exceed entries.size()
  double elapsed_ms = 0.0;
  double stat_ms = 0.0;
  std::string sort_echo;
  static constexpr std::string_view kTag = "query";
  static constexpr std::string_view kName = "Query";
  bool operator==(const Query&) const = default;
};

template <typename F, RecordOf<Query> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"entries"}, r.entries);
  visit(FieldSpec{"total"}, r.total);
  visit(FieldSpec{"elapsed_ms"}, r.elapsed_ms);
  visit(FieldSpec{.key = "stat_ms", .required = false}, r.stat_ms);
  visit(FieldSpec{.key = "sort_echo", .required = false}, r.sort_echo);
}

struct Status {
  std::string state;
  uint32_t entry_count = 0;
  std::vector<Gap> gaps;
  uint32_t io_error_count = 0;
  uint64_t built_at = 0;
  std::string index_file;
  std::string daemon_version;
  // How many folders are indexed and not followed, those listed as gaps
  // and those beyond them (a status lists a few of many); absent: none.
  std::optional<uint64_t> unfollowed_count;
  static constexpr std::string_view kTag = "status";
  static constexpr std::string_view kName = "Status";
  bool operator==(const Status&) const = default;
};

template <typename F, RecordOf<Status> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"state"}, r.state);
  visit(FieldSpec{"entry_count"}, r.entry_count);
  visit(FieldSpec{"gaps"}, r.gaps);
  visit(FieldSpec{"io_error_count"}, r.io_error_count);
  visit(FieldSpec{"built_at"}, r.built_at);
  visit(FieldSpec{"index_file"}, r.index_file);
  visit(FieldSpec{.key = "daemon_version", .required = false}, r.daemon_version);
  visit(FieldSpec{.key = "unfollowed_count", .required = false}, r.unfollowed_count);
}

struct Stop {
  bool ok = false;
  uint32_t final_entry_count = 0;
  static constexpr std::string_view kTag = "stop";
  static constexpr std::string_view kName = "Stop";
  bool operator==(const Stop&) const = default;
};

template <typename F, RecordOf<Stop> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"ok"}, r.ok);
  visit(FieldSpec{"final_entry_count"}, r.final_entry_count);
}

struct Exclude {
  bool ok = false;
  std::vector<std::string> excluded;
  std::optional<std::string> message;
  static constexpr std::string_view kTag = "exclude";
  static constexpr std::string_view kName = "Exclude";
  bool operator==(const Exclude&) const = default;
};

template <typename F, RecordOf<Exclude> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"ok"}, r.ok);
  visit(FieldSpec{"excluded"}, r.excluded);
  visit(FieldSpec{.key = "message", .required = false}, r.message);
}

struct VolumesPrefs {
  // The wire key is "auto", a C++ keyword.
  bool auto_ = false;
  std::vector<std::string> excluded;
  std::optional<std::string> message;
  static constexpr std::string_view kTag = "volumes_prefs";
  static constexpr std::string_view kName = "VolumesPrefs";
  bool operator==(const VolumesPrefs&) const = default;
};

template <typename F, RecordOf<VolumesPrefs> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"auto"}, r.auto_);
  visit(FieldSpec{"excluded"}, r.excluded);
  visit(FieldSpec{.key = "message", .required = false}, r.message);
}

struct Error {
  std::string code;  // error_word of an ErrorCode, kept as sent
  std::string message;
  static Error of(ErrorCode code, std::string message) { return {std::string(error_word(code)), std::move(message)}; }
  static constexpr std::string_view kTag = "error";
  static constexpr std::string_view kName = "Error";
  bool operator==(const Error&) const = default;
};

template <typename F, RecordOf<Error> R>
constexpr void fields(F&& visit, R& r) {
  visit(FieldSpec{"code"}, r.code);
  visit(FieldSpec{"message"}, r.message);
}

}  // namespace response

using Response = std::variant<response::Query, response::Status, response::Stop,
                              response::Exclude, response::VolumesPrefs, response::Error>;

// "query", "status", "stop", "exclude", "volumes_prefs", "error".
std::string_view tag_of(const Response& resp);

static_assert(detail::UniqueTags<Response>::value, "two responses share a kTag");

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
