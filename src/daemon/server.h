// The daemon process: data directory, log, the one-daemon lock, the
// listening socket, the cold-start thread and the accept loop, which hands
// each request to a thread of its own.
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
// Requests being answered at once. At the cap, the answer that has been
// writing longest is cut off (its client is not reading it) to make room;
// when none is writing, a request beyond is closed unanswered.
inline constexpr unsigned kMaxConnections = 128;
// A thread that has answered a request waits this long for the next one;
// the last few wait for good.
inline constexpr std::chrono::seconds kAnswererIdle{60};
inline constexpr unsigned kAnswerersKept = 4;
// Connections still sending their request. They cost a descriptor and the
// bytes they sent, no thread: one reader waits on all of them, so slow or
// idle ones never keep a working client out. At the cap (or when the
// process runs out of descriptors) the oldest of them is closed.
inline constexpr unsigned kMaxReading = 4096;

// Runs the daemon; returns only on a start-up error (or if the accept loop
// ever ends). A stop request ends the process from its connection thread.
util::Status serve(const client::DaemonPaths& paths);

// Raises the soft limit on open descriptors to the hard limit, so that
// many waiting clients do not starve the daemon of descriptors.
void raise_descriptor_limit();

// One request frame in, one response frame out. `stopped` is set when the
// request was an accepted stop, whose answer has then been written.
util::Status handle_conn(int fd, EngineState& state, const client::DaemonPaths& paths, bool& stopped);

// The response body, cut to fit a frame: search hits and status gaps are
// halved until it fits.
std::string encode_fitting(protocol::Response resp);

}  // namespace tovalo::daemon
