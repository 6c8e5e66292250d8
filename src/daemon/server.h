// The daemon process: data directory, log, the one-daemon lock, the
// listening socket, the cold-start thread and the accept loop with one
// thread per connection.
#pragma once
#include <chrono>
#include <memory>

#include "daemon/state.h"
#include "client/paths.h"
#include "util/error.h"
#include "util/fs.h"

namespace tovalo::daemon {

// A connection's whole request must arrive within this; an answer must be
// written within kWriteTimeout.
inline constexpr std::chrono::seconds kRequestDeadline{5};
inline constexpr std::chrono::seconds kWriteTimeout{10};
// Connection threads beyond this are refused at once.
inline constexpr unsigned kMaxConnections = 128;

// Runs the daemon; returns only on a start-up error (or if the accept loop
// ever ends). A stop request ends the process from its connection thread.
util::Status serve(const client::DaemonPaths& paths);

// One request frame in, one response frame out. `stopped` is set when the
// request was an accepted stop, whose answer has then been written.
util::Status handle_conn(int fd, EngineState& state, const client::DaemonPaths& paths, bool& stopped);

// The response body, cut to fit a frame: search hits and status gaps are
// halved until it fits.
std::string encode_fitting(protocol::Response resp);

}  // namespace tovalo::daemon
