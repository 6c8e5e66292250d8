// The change-watching thread of one event stream: the folders that events
// name are batched and diffed against the disk, lost events lead to a full
// rescan, the replay after a start (of a stream that walks its roots) is
// ended, the index is persisted as changes accumulate and compacted when
// too many of its entries are tombstones.
//
// One loop follows the scan roots' stream (started by cold start); the
// volume monitor starts one more per volume it adds (start_volume_loop).
#pragma once
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/paths.h"
#include "daemon/state.h"
#include "engine/fsevents/fsevents.h"
#include "util/channel.h"

namespace tovalo::daemon {

inline constexpr auto kBatchDelay = std::chrono::milliseconds(100);
inline constexpr auto kReceiveTimeout = std::chrono::milliseconds(150);
inline constexpr uint64_t kFlushPending = 10'000;
inline constexpr auto kFlushAge = std::chrono::seconds(30);
inline constexpr auto kRescanCooldown = std::chrono::seconds(30);
// The longest wait between two tries of a rescan owed by a crawl that could
// not finish.
inline constexpr auto kMaxRescanRetryWait = std::chrono::minutes(10);
inline constexpr uint64_t kReplayDowntimeLimit = 172'800;  // seconds
inline constexpr double kCompactShare = 0.2;

// The monotonic clock a loop reads for its batcher, its rescan cool-down
// and the age of the last persist. The daemon's loops use the steady clock.
using MonoNow = std::function<std::chrono::steady_clock::time_point()>;

struct LoopArgs {
  std::shared_ptr<EngineState> state;
  client::DaemonPaths paths;
  // The main stream, owned by its loop and stopped when the loop ends; a
  // volume's stream stays with the volume monitor.
  std::optional<engine::fsevents::FseStream> stream;
  util::Receiver<engine::fsevents::FseEvent> rx;
  // The stream replays past events; their end makes the engine "ready".
  bool replaying = false;
  // The stream is a start's crawl's, which placed its watches: it ends what
  // the kernel queued during the crawl with one history-done event, and
  // once the loop has applied everything before it the engine is "ready"
  // and index.bin is written.
  bool catching_up = false;
  // The stream follows a start's crawl: a replay of it that finds nothing
  // is a quiet crawl, not a sign that the replay cannot be trusted.
  bool after_crawl = false;
  bool is_volume = false;
  MonoNow now = [] { return std::chrono::steady_clock::now(); };
  // Starts the main stream again after it was lost (its channel closed
  // while no stop was asked for): the stream, or why not. Empty: the loop
  // rescans once and ends, as a loop with no stream to restart must.
  std::function<std::expected<engine::fsevents::Started, std::string>()> restart;
  // The first wait between two tries of `restart`; it doubles up to a
  // minute.
  std::chrono::milliseconds first_restart_wait{1000};
  // A volume's loop: the volume's root, which keys what status shows of its
  // stream, and whether the volume still wants this loop (false once it is
  // unmounted: its stream then closed on purpose and is not started again).
  std::string volume_root;
  std::function<bool()> following;
};

// How long an idle loop waits for an event before it looks again: nothing
// is due, and a stop wakes it at once.
inline constexpr auto kIdleWait = std::chrono::seconds(10);
// The longest wait while changes wait to be written.
inline constexpr auto kPendingWait = std::chrono::seconds(1);
inline constexpr auto kMaxRestartWait = std::chrono::seconds(60);

// The loop itself. Returns at shutdown or when the channel disconnects.
void consume_events(LoopArgs args);

// The loop of the volume `root`'s stream on a thread of its own (not
// joined), number `serial` in the state's volume_loops: no event ids are
// tracked and the end of a replay is ignored. The volume monitor keeps the
// stream; stopping it at an unmount ends the loop. A stream lost while the
// volume is still mounted (or one that never started: `rx` disconnected)
// is shown down in status and started again with the main stream's
// growing waits. False when the thread could not be started (logged).
bool start_volume_loop(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths, const std::string& root,
                       uint64_t serial, util::Receiver<engine::fsevents::FseEvent> rx);

// The main stream's loop on a thread of its own ("change-loop", not
// joined). Should it end before a stop, status names `roots` as no longer
// followed and the engine reads "degraded" (start_follower). False when the
// thread could not be started.
bool start_main_loop(LoopArgs args, std::vector<std::string> roots);

// Diffs each folder (path bytes); `main` advances the applied event id.
// Compacts the index afterwards when more than a fifth of it is removed.
void apply_batch(EngineState& state, const std::vector<std::string>& folders, bool main);

// Diffs one folder against the disk; a folder not yet in the map is reached
// level by level from its nearest mapped ancestor. Folders the diffs add
// are read with their whole subtree. Returns the number of changes applied.
uint64_t diff_one(EngineState& state, const std::string& folder);

}  // namespace tovalo::daemon
