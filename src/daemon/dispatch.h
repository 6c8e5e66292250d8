// One decoded request in, one response out; every request is answered. An
// exclusion change answers once it is saved and leaves its rescan to
// `state.background`, which holds `config_lock` until the rescan ends.
#pragma once
#include <chrono>
#include <string_view>

#include "daemon/state.h"
#include "engine/query/limits.h"
#include "client/paths.h"
#include "protocol/messages.h"

namespace tovalo::daemon {

protocol::Response dispatch(const protocol::Request& req, EngineState& state, const client::DaemonPaths& paths);

// What one search may cost (engine/query/limits.h, where the index file's
// answers take theirs from too). A query past the size of text, words or
// parts is refused before it runs; one whose matching spends its work
// budget, or whose column order reads metadata past its time bound, is
// stopped there (state.h). Either way the answer is the error "limit" with
// the reason, and no other client nor the change loop waits behind a
// hostile query past those bounds.
inline constexpr size_t kMaxQueryBytes = engine::query::kMaxQueryBytes;
inline constexpr size_t kMaxQueryWords = engine::query::kMaxQueryWords;
inline constexpr size_t kMaxQueryParts = engine::query::kMaxQueryParts;

protocol::Response run_query(const protocol::request::Query& q, EngineState& state);
protocol::response::Status status_response(EngineState& state, const client::DaemonPaths& paths);
// How long a stop waits for an exclusion change's rescan before its final
// write, well inside the client's 30 s wait for the answer.
inline constexpr auto kStopRescanWait = std::chrono::seconds(20);
// How long an exclusion change's answer waits for its rescan, so that a
// rescan that cannot finish is said in it; inside the client's 30 s wait.
inline constexpr auto kExcludeAnswerWait = std::chrono::seconds(20);
// How long a stop waits for the main change loop to apply what its stream
// still held.
inline constexpr auto kStopDrainWait = std::chrono::seconds(5);

// The final write and removal of the socket; sets `shutdown` first.
protocol::response::Stop stop_response(EngineState& state, const client::DaemonPaths& paths);
protocol::response::Exclude exclude_response(EngineState& state, const client::DaemonPaths& paths,
                                             const std::string& path, bool remove);
protocol::response::Exclude exclude_reset(EngineState& state, const client::DaemonPaths& paths);
protocol::response::VolumesPrefs volumes_set(EngineState& state, const client::DaemonPaths& paths,
                                             const protocol::request::VolumesSet& req);

// Whether `path` lies inside one of `roots`, both made canonical when they
// can be, compared component by component.
bool validate_exclude_in_roots(const std::string& path, const std::vector<std::string>& roots);

}  // namespace tovalo::daemon
