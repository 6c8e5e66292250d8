// The engine's file-system event stream for a list of watched paths. The
// module keeps the name of the platform it was first designed for; on Linux
// it is the inotify layer (docs/glossary.md).
//
// start_stream runs the platform stream on a thread of its own (its run
// loop), and hands back a handle and the receiving end of an unbounded
// channel on which every event arrives. Stopping or dropping the handle
// stops the run loop, joins the thread, releases the stream and closes the
// channel; the receiver still yields what was queued before, then reports
// the channel disconnected.
//
// On Linux the platform stream is our own layer over inotify
// (inotify_stream.h). Besides the item flags of flags.h it reports, with
// flags 0, events whose path is a folder joined with "." (see
// inotify::folder_event_path): that folder must be diffed as a whole. A
// consumer therefore takes an event's parent folder lexically, without
// normalising the path first.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/fsevents/flags.h"
#include "engine/fsevents/inotify_stream.h"
#include "util/channel.h"
#include "util/error.h"

namespace engine::fsevents {

struct FseEvent {
  std::string path;  // UTF-8 (invalid sequences replaced); empty when it does not convert
  uint64_t id = 0;
  uint32_t flags = 0;
  // The path's bytes as the platform reported them, for opening folders
  // whose names are not valid UTF-8 or whose paths are too long for `path`
  // (past PATH_MAX); `path` is for display.
  std::string raw;
  bool operator==(const FseEvent&) const = default;
};

// Why a stream could not be started. The caller shows it through its
// display form, to_string().
struct StreamStartError {
  std::string message;

  // "FSEventStream 启动失败:" followed by the message.
  std::string to_string() const;
  util::Error to_error() const { return util::Error(to_string()); }
};

// Lets the run loop cross from the run-loop thread to the starting thread.
struct SendPtr {
  std::shared_ptr<inotify::RunLoop> run_loop;
};

// The start handshake: the run loop (the stream runs) or a message text.
using Handshake = std::variant<SendPtr, std::string>;

// What the callback context holds; its address is the stream's `info`.
struct StreamContext {
  util::Sender<FseEvent> events;
  // Set when the run-loop thread ended by an exception.
  std::atomic<bool> thread_panicked{false};
};

class FseStream {
 public:
  FseStream() = default;
  FseStream(std::shared_ptr<inotify::RunLoop> run_loop, inotify::Stream* stream,
            std::unique_ptr<StreamContext> context, std::thread thread);
  FseStream(FseStream&& o) noexcept;
  FseStream& operator=(FseStream&& o) noexcept;
  FseStream(const FseStream&) = delete;
  FseStream& operator=(const FseStream&) = delete;
  ~FseStream() { stop(); }

  // Stops the run loop and joins its thread, then drops the channel's only
  // sender. Any number of calls; from any thread but the run-loop thread.
  void stop();
  bool running() const { return thread_.has_value(); }
  // What the stream cannot follow; null for a default-made handle.
  std::shared_ptr<const inotify::Coverage> coverage() const { return coverage_; }
  void set_coverage(std::shared_ptr<const inotify::Coverage> c) { coverage_ = std::move(c); }

 private:
  std::shared_ptr<inotify::RunLoop> run_loop_;
  // Owned and touched by the run-loop thread alone once it runs; kept for
  // identification only.
  inotify::Stream* stream_ = nullptr;
  std::unique_ptr<StreamContext> context_;
  std::optional<std::thread> thread_;
  std::shared_ptr<const inotify::Coverage> coverage_;
};

using Started = std::pair<FseStream, util::Receiver<FseEvent>>;

// `paths`: the folders to watch, as text. `since`: an event id to replay
// from; kFSEventStreamEventIdSinceNow (or 0) replays nothing, any other id
// replays the changes since then and ends the replay with one history-done
// event. `flags`: stream-creation flags. `latency`: seconds the stream
// collects events before delivering them.
std::expected<Started, StreamStartError> start_stream(std::span<const std::string> paths, uint64_t since,
                                                      uint32_t flags, double latency);

// A stream whose watches a crawl places as it reads each folder (see
// inotify::Placer), instead of a walk of the stream's own: the first build
// reads the whole tree anyway. It walks nothing and replays nothing; once
// the crawl is over, every folder it read is watched, each since before it
// was read. Fails as start_stream does.
struct CrawlStarted {
  Started started;
  std::shared_ptr<inotify::Placer> placer;
};
std::expected<CrawlStarted, StreamStartError> start_stream_for_crawl(std::span<const std::string> paths,
                                                                     uint32_t flags, double latency);

// A fresh id from the counter events draw from: every event reported after
// this call has a larger id.
uint64_t current_event_id();

// The stream's callback: converts each event's path and sends the event on
// the channel in `info` (a StreamContext); an event nobody receives any
// more is dropped.
void on_events(const inotify::Stream& stream, void* info, std::span<const inotify::RawEvent> events);

}  // namespace engine::fsevents

template <>
struct fmt::formatter<engine::fsevents::StreamStartError> : fmt::formatter<std::string_view> {
  auto format(const engine::fsevents::StreamStartError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
