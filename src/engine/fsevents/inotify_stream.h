// The platform stream under engine::fsevents on Linux: a small layer of our
// own over inotify that behaves the way the wrapper expects an event stream
// to behave. A stream is created for a list of paths, scheduled on one
// thread's run loop, started, and from then on calls back on that thread
// with batches of events: ids that only grow, item flags, replay of what
// changed since a past id, new subtrees watched and reported, renames and
// lost records handled. The translation of raw records lives apart
// (inotify_translate.h) so it can be driven by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "util/fs.h"

namespace engine::fsevents::inotify {

struct RawEvent {
  std::string path;  // raw bytes: the canonical root followed by on-disk names
  uint32_t flags = 0;
  uint64_t id = 0;
};

// The process-wide event-id counter: each id is the larger of the last one
// plus 1 and the real-time clock in nanoseconds, so ids grow across
// restarts, are never 0 nor the largest u64, and an id drawn after another
// is always larger.
uint64_t next_event_id();
// Makes every later id larger than `id`, so a past id a stream replays from
// stays below everything it reports even if the clock was set back.
void raise_event_ids(uint64_t id);

// Whether a replay that found `changed` of `folders` folders changed should
// send one must-scan-subdirs event instead of one event per folder: diffing
// folder by folder costs more than a rescan once they are about a fifth.
bool replay_too_many(size_t changed, size_t folders);

class Stream;

// What a stream cannot follow, readable from any thread while it runs and
// after: the folders whose watch the kernel refused for want of watches
// (ENOSPC). The stream places them again when it can; a status report
// shows them meanwhile.
class Coverage {
 public:
  size_t unwatched_count() const;
  // Up to `most` of them, in path order.
  std::vector<std::string> unwatched(size_t most) const;

 private:
  friend class Stream;
  mutable std::mutex mu_;
  std::set<std::string> unwatched_;
};

// Knobs for tests, process-wide, so that they need not change the kernel's
// own limits: at most `n` watches per stream (0: the kernel's limit).
void set_watch_limit_for_tests(size_t n);
// How many inotify instances a stream whose watches a crawl places asks
// for (0: as many as a crawl has workers, up to kMaxInstances); for
// benchmarks that compare counts, and tests of several instances on a
// machine with few processors.
void set_crawl_instances_for_tests(size_t n);
// The next `n` inotify instances a stream asks for are refused (EMFILE).
void refuse_instances_for_tests(int n);
// The next read of any stream's queue finds it overflowed.
void overflow_next_read_for_tests();
// While held, no stream reads its queues (placements are still taken in),
// as a run loop kept from them by a busy crawl would not: a test then
// chooses which records come after which placements.
void hold_reads_for_tests(bool held);

// Places a stream's watches from outside its run loop, for a crawl that
// reads every folder anyway: it watches each folder right before reading
// it, and the stream needs no walk of its own. Any number of threads may
// call it at once, also while the run loop translates events; once the
// stream has stopped it does nothing.
//
// The kernel places one instance's watches one at a time, so such a stream
// has several instances, and a folder's watch is always on the one its
// inode number picks: a folder met again (moved on during the crawl) gets
// back the watch it has. A placement is the folder's place as the crawl saw
// it, newer than any record the run loop has not read yet: a folder met at
// a new place is moved there with what lies below it, and a record older
// than the placement does not undo it.
class Placer {
 public:
  struct Gate;
  explicit Placer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  // Watches the folder open as `fd`, known at `path` (a canonical root
  // followed by on-disk names); `root` when it is a root itself.
  void watch(int fd, const std::string& path, bool root);
  // Whether a root has been watched.
  bool watched_a_root() const;
  // The crawl has placed its last watch: once every record the kernel
  // queued until now is translated and sent on, the stream sends one
  // history-done event, so that its consumer knows the changes made during
  // the crawl are all before it.
  void crawl_done();

 private:
  std::shared_ptr<Gate> gate_;
};

// One thread's event loop: it waits on the streams scheduled on it (one is
// all the wrapper uses) and on a wake-up descriptor that `stop` signals.
class RunLoop {
 public:
  // Null when the wake-up descriptor cannot be made (the reason is logged).
  static std::shared_ptr<RunLoop> create();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Serves the scheduled stream until `stop`; returns at once when `stop`
  // came first.
  void run();
  // From any thread.
  void stop();

 private:
  friend class Stream;
  RunLoop() = default;
  util::fs::Fd wake_;
  Stream* stream_ = nullptr;
};

class Stream {
 public:
  // Called on the run loop's thread with events in id order.
  using Callback = void (*)(const Stream& stream, void* info, std::span<const RawEvent> events);

  // Null when the kernel refuses an inotify instance (the reason is
  // logged). `since`: 0 and the largest u64 replay nothing; any other id
  // replays what changed since. `latency` is how long, in seconds, events
  // are collected after the first one before the callback gets them all.
  // `flags` are the stream-creation flags; file events are always on.
  static std::unique_ptr<Stream> create(Callback callback, void* info, std::vector<std::string> paths,
                                        uint64_t since, double latency, uint32_t flags);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Before start: the caller places the watches itself through the
  // returned placer, and start then walks and replays nothing.
  std::shared_ptr<Placer> place_watches_outside();

  void schedule_with_run_loop(RunLoop& loop);
  // Watches every folder under the paths (a watch is placed before its
  // folder is read) and, when replaying, queues the replay events and one
  // history-done event. Returns before any callback. False when paths were
  // given and none of them could be watched.
  bool start();
  // Reads what the kernel still holds, hands every queued event to the
  // callback, and stops watching.
  void stop();
  void invalidate();

  size_t watch_count() const;
  // Shared with the stream; outlives it.
  std::shared_ptr<const Coverage> coverage() const;

  class Impl;

 private:
  friend class RunLoop;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::fsevents::inotify
