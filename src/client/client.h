// The client side of "daemon.sock": one connection per call, one request,
// one response. Search and status fall back to "index.bin" only when no
// connection can be made at all; a daemon that accepts and then fails or
// stays silent is an error of the call, so a hung daemon is never papered
// over with stale answers.
//
//   auto paths = client::DaemonPaths::from_env();
//   auto hits = client::query(*paths, "report pdf", 1000, std::nullopt, false);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/offline.h"
#include "client/outcomes.h"
#include "client/paths.h"
#include "protocol/messages.h"
#include "util/error.h"
#include "util/fs.h"

namespace client {

// Time limits of one call, and what runs while it waits. The defaults are
// the product's; tests shorten them.
struct CallOptions {
  // A daemon whose listen queue is full (it has stopped accepting) must not
  // hang the client: past this, the connect counts as failed.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{5000};
  // A stopped daemon lets go of "daemon.lock" only when its process has
  // ended, some milliseconds after its answer; `stop` waits for that, so
  // that a start right after it finds the lock free, and fails past this.
  std::chrono::milliseconds lock_release_timeout{10000};
  // Runs once the request is out, while the daemon works on the answer
  // (and, for a search without a daemon, before "index.bin" is read): a
  // command readies there what reading a large answer needs.
  std::function<void()> while_waiting;
};

// Searches ask for at most this many hits, from the daemon and from
// "index.bin" alike.
inline constexpr uint32_t kMaxLimit = 1000;

// A connected stream to the daemon, closed when dropped.
class UnixStream {
 public:
  UnixStream(util::fs::Fd fd, CallOptions options) : fd_(std::move(fd)), options_(options) {}
  int fd() const { return fd_.get(); }
  const CallOptions& options() const { return options_; }

 private:
  util::fs::Fd fd_;
  CallOptions options_;
};

// Connects to the data directory's "daemon.sock" and sets the read and
// write time-outs. Nothing when no daemon can be reached (no socket file,
// refused, the connect timed out, a time-out could not be set); an error
// only when the socket path is longer than a Unix socket address allows,
// since no daemon could ever listen there and the path must not be cut.
util::Result<std::optional<UnixStream>> connect(const DaemonPaths& paths, const CallOptions& options = {});

// One exchange: writes the request frame whole, reads one response frame.
// Errors carry the underlying failure's text (a time-out, an early end of
// stream, "响应超限(<n> 字节)", the JSON reader's message). A daemon that
// closes the connection before a byte of an answer (as one older than this
// client does with a request it does not know) fails with
// "引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求)" around the end of
// stream.
util::Result<protocol::Response> call(UnixStream& stream, const protocol::Request& request);

// Caps `limit` at kMaxLimit. Without a daemon, answers from "index.bin" in
// relevance order (the sort word and `desc` play no part there).
std::expected<QueryOutcome, QueryError> query(const DaemonPaths& paths, std::string_view text, uint32_t limit,
                                              std::optional<std::string> sort, bool desc,
                                              const CallOptions& options = {});

// Nothing when no daemon answers and "index.bin" cannot be used.
util::Result<std::optional<StatusReport>> status(const DaemonPaths& paths, const CallOptions& options = {});

// The daemon's final entry count, once it has let go of "daemon.lock"
// (within `options.lock_release_timeout`, else an error naming the lock).
util::Result<uint32_t> stop(const DaemonPaths& paths, const CallOptions& options = {});

// Whether a daemon holds "daemon.lock". A missing file is nobody's lock;
// the file is only opened, never created, so asking leaves nothing behind.
bool lock_held(const DaemonPaths& paths);

// Polls every few milliseconds until no daemon holds "daemon.lock"; false
// when one still does after `limit`.
bool wait_for_lock_release(const DaemonPaths& paths, std::chrono::milliseconds limit);

// `action` is "add", "remove", "list" or "reset" (exactly, lower case); the
// arguments are checked before any connection is made.
util::Result<ExcludeOutcome> exclude(const DaemonPaths& paths, std::string_view action,
                                     std::optional<std::string> path, const CallOptions& options = {});

}  // namespace client
