#include "engine/fsevents/inotify_stream.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "engine/fsevents/flags.h"
#include "engine/fsevents/inotify_translate.h"
#include "util/debug_form.h"
#include "util/error.h"
#include "util/folder_reader.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace engine::fsevents::inotify {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "engine::fsevents";
constexpr uint64_t kLargestId = 0xFFFFFFFFFFFFFFFFull;
// Folder times are compared with this much slack below the since-time:
// coarse time stamps (2 s on FAT) and a change made just as the id was drawn
// must still count as changed.
constexpr uint64_t kReplaySlackNs = 2'000'000'000;
// How long a MOVED_FROM at the end of a read waits for its MOVED_TO. The
// kernel queues both within one rename, so this only covers a read that
// fell between them.
constexpr auto kPairingWindow = std::chrono::milliseconds(5);
constexpr size_t kReadBuffer = 64 * 1024;
// Folders a walk watches between two reads of the queue.
constexpr size_t kDrainEvery = 64;
// How often the run loop takes staged placements into the watch table.
constexpr auto kAbsorbEvery = std::chrono::milliseconds(10);

void log_at(util::log::Level level, const std::string& message) {
  if (util::log::enabled(level, kTarget)) util::log::write(level, kTarget, message);
}

std::atomic<uint64_t> g_last_id{0};
std::atomic<size_t> g_watch_limit{0};
std::atomic<int> g_refused_instances{0};
std::atomic<bool> g_overflow_next{false};

// How often folders left unwatched for want of watches are tried again:
// watches freed elsewhere (a large tree deleted, another program ending)
// give no notice.
constexpr auto kRetryUnwatchedEvery = std::chrono::seconds(5);

int make_instance() {
  for (int n = g_refused_instances.load(); n > 0;) {
    if (g_refused_instances.compare_exchange_weak(n, n - 1)) {
      errno = EMFILE;
      return -1;
    }
  }
  return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

uint64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t stat_ns(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

std::optional<std::string> canonical(const std::string& path, int* err) {
  auto real = util::fs::canonical(path);
  if (!real) {
    *err = real.error().os_code();
    return std::nullopt;
  }
  return std::move(*real);
}

}  // namespace

uint64_t next_event_id() {
  const uint64_t now = realtime_ns();
  uint64_t last = g_last_id.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = std::max(last + 1, now);
    if (g_last_id.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

void raise_event_ids(uint64_t id) {
  // Keep room so that no later id becomes the largest u64 ("since now").
  id = std::min(id, kLargestId - 2);
  uint64_t last = g_last_id.load(std::memory_order_relaxed);
  while (last < id && !g_last_id.compare_exchange_weak(last, id, std::memory_order_relaxed)) {
  }
}

void set_watch_limit_for_tests(size_t n) { g_watch_limit.store(n); }
void refuse_instances_for_tests(int n) { g_refused_instances.store(n); }
void overflow_next_read_for_tests() { g_overflow_next.store(true); }

size_t Coverage::unwatched_count() const {
  std::lock_guard lock(mu_);
  return unwatched_.size();
}

std::vector<std::string> Coverage::unwatched(size_t most) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& p : unwatched_) {
    if (out.size() >= most) break;
    out.push_back(p);
  }
  return out;
}

bool replay_too_many(size_t changed, size_t folders) {
  // A handful of folders is always diffed one by one, however small the tree.
  constexpr size_t kAlwaysDiff = 100;
  // A diff of a folder costs a few times what the crawl spends on one (it
  // is read alone, under the index lock, where the crawl reads on every
  // processor), but the rescan also rebuilds the folder map and writes the
  // index whole: folder by folder stays cheaper up to about a fifth of
  // them. A stop right after a large copy leaves that many within the
  // replay's slack.
  constexpr size_t kPercent = 20;
  return changed > kAlwaysDiff && changed * 100 > folders * kPercent;
}

// --- the stream ---------------------------------------------------------------

struct Placer::Gate {
  // Placers hold it shared for a placement; the run loop holds it alone
  // while it reads and translates records, or changes the descriptor.
  std::shared_mutex mu;
  // The table. Placers do not take it for a folder: a crawl places a watch
  // per folder from every worker at once, and one lock around the table
  // then costs more than the crawl itself. A placement is staged instead,
  // and the run loop moves what is staged into the table, all of it before
  // it reads a record.
  std::mutex table_mu;
  // A staged watch; its path is the next `len` bytes of the shard's paths.
  struct Staged {
    int wd;
    uint32_t len;
  };
  // One shard per placing thread (shared once there are more threads).
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Staged> rows;
    std::string paths;  // back to back: no allocation per folder
  };
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards;
  // Rows staged and not yet in the table.
  std::atomic<size_t> staged{0};
  // Signalled when a row is staged into an empty stage, so that the run
  // loop, which may be waiting for records with no deadline, takes it in.
  util::fs::Fd staged_wake;
  // Null once the stream has stopped.
  Stream::Impl* impl = nullptr;
  std::atomic<bool> root_watched{false};
  std::atomic<bool> limit_logged{false};

  void stage(int wd, const std::string& path) {
    static std::atomic<size_t> threads{0};
    thread_local const size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
    Shard& s = shards[mine];
    bool first;
    {
      std::lock_guard lock(s.mu);
      s.rows.push_back(Staged{wd, static_cast<uint32_t>(path.size())});
      s.paths += path;
      first = staged.fetch_add(1, std::memory_order_release) == 0;
    }
    if (first && staged_wake) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(staged_wake.get(), &one, sizeof one);
    }
  }

  // Under table_mu.
  void absorb(WatchTable& table) {
    if (staged.load(std::memory_order_acquire) == 0) return;
    for (Shard& s : shards) {
      std::vector<Staged> rows;
      std::string paths;
      {
        std::lock_guard lock(s.mu);
        rows.swap(s.rows);
        paths.swap(s.paths);
      }
      if (rows.empty()) continue;
      staged.fetch_sub(rows.size(), std::memory_order_relaxed);
      size_t at = 0;
      for (const Staged& r : rows) {
        table.add(r.wd, std::string_view(paths).substr(at, r.len), false);
        at += r.len;
      }
    }
  }

  void drop_staged() {
    for (Shard& s : shards) {
      std::lock_guard lock(s.mu);
      staged.fetch_sub(s.rows.size(), std::memory_order_relaxed);
      s.rows.clear();
      s.rows.shrink_to_fit();
      s.paths.clear();
      s.paths.shrink_to_fit();
    }
  }
};

class Stream::Impl final : public Host {
 public:
  Impl(Callback callback, void* info, std::vector<std::string> paths, uint64_t since, double latency,
       util::fs::Fd fd)
      : callback_(callback),
        info_(info),
        paths_(std::move(paths)),
        since_(since),
        fd_(std::move(fd)) {
    if (!(latency > 0)) latency = 0;  // also NaN
    latency = std::min(latency, 3600.0);
    latency_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency));
    buffer_.resize(kReadBuffer);
    gate_->impl = this;
  }

  ~Impl() override {
    std::unique_lock gate(gate_->mu);
    gate_->impl = nullptr;
    gate_->drop_staged();
  }

  Stream* owner = nullptr;
  RunLoop* loop = nullptr;

  int fd() const { return fd_.get(); }
  size_t watch_count() const {
    std::lock_guard table(gate_->table_mu);
    return table_.size() + gate_->staged.load(std::memory_order_relaxed);
  }

  std::shared_ptr<Placer> place_watches_outside() {
    outside_ = true;
    // Without it the run loop takes staged rows in whenever it wakes for
    // anything else, and at the latest when it stops.
    if (!gate_->staged_wake) gate_->staged_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return std::make_shared<Placer>(gate_);
  }

  int staged_wake_fd() const { return gate_->staged_wake.get(); }

  std::shared_ptr<const Coverage> coverage() const { return coverage_; }

  // A folder the kernel gave no watch for want of watches.
  void note_unwatched(const std::string& path) {
    std::lock_guard lock(coverage_->mu_);
    if (coverage_->unwatched_.insert(path).second) schedule_retry();
  }
  bool forget_unwatched(const std::string& path) {
    std::lock_guard lock(coverage_->mu_);
    return coverage_->unwatched_.erase(path) > 0;
  }

  // Whether the tests' limit, when one is set, refuses one more watch. On
  // the run loop's thread, or by a placer under table_mu.
  bool over_test_limit() const {
    const size_t limit = g_watch_limit.load(std::memory_order_relaxed);
    return limit && table_.size() + gate_->staged.load(std::memory_order_relaxed) >= limit;
  }

  // inotify_add_watch on the run loop's thread, under the tests' limit.
  int add_watch(const char* path, uint32_t mask) {
    if (over_test_limit()) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd_.get(), path, mask);
  }

  // A placer's watch, under the gate held shared.
  void place(int dir_fd, const std::string& path, bool root) {
    if (!fd_) return;
    const int wd = add_watch_on(dir_fd, path, root);
    if (wd < 0) {
      if (errno == ENOSPC) {
        if (!gate_->limit_logged.load(std::memory_order_relaxed)) {
          std::lock_guard table(gate_->table_mu);
          gate_->absorb(table_);
          log_limit(table_.size());
        }
        note_unwatched(path);
      }
      return;
    }
    if (!root) {
      gate_->stage(wd, path);
      return;
    }
    // A root is placed first and once: straight into the table, behind
    // whatever was staged before it, so that whether it was watched is
    // known as soon as the placement returns.
    std::lock_guard table(gate_->table_mu);
    gate_->absorb(table_);
    if (table_.add(wd, path, true)) gate_->root_watched.store(true, std::memory_order_relaxed);
  }

  bool start() {
    for (const std::string& p : paths_) {
      int err = 0;
      auto real = canonical(p, &err);
      if (!real) {
        log_at(util::log::Level::Warn,
               fmt::format("无法监视 {}: {}", util::debug_str(p), util::Error::os(err).to_string()));
        continue;
      }
      roots_.push_back(std::move(*real));
    }
    translator_.emplace(table_, *this, roots_.empty() ? std::string("/") : roots_.front());
    // The placer watches every folder before it is read, so nothing can
    // have slipped by that a replay would have to find.
    if (outside_) return true;
    const bool replay = since_ != 0 && since_ != kLargestId;
    const Walk mode = replay ? Walk::Replay : Walk::Quiet;
    size_t watched_roots = 0;
    for (const std::string& root : roots_) watched_roots += walk(root, true, mode) ? 1 : 0;
    if (!paths_.empty() && watched_roots == 0) return false;
    if (replay) {
      if (replay_too_many(changed_.size(), walked_)) {
        emit(roots_.front(), kFSEventStreamEventFlagMustScanSubDirs);
      } else {
        for (const std::string& folder : changed_) emit(folder_event_path(folder), kFSEventStreamEventFlagNone);
      }
      emit(std::string(), kFSEventStreamEventFlagHistoryDone);
      // The replay is whole: nothing would join it within the latency, and
      // the start is ready no sooner than its end is taken.
      deliver();
    }
    changed_.clear();
    changed_.shrink_to_fit();
    return true;
  }

  void stop() {
    {
      std::unique_lock gate(gate_->mu);
      std::lock_guard table(gate_->table_mu);
      gate_->absorb(table_);
      // Whatever the kernel queued before the stop still goes out.
      while (fd_ && read_once()) {
      }
      if (translator_) translator_->end_pairing();
      fd_.reset();
      table_.clear();
      gate_->impl = nullptr;
    }
    deliver();
  }

  // Milliseconds until the next deadline (pairing window, delivery), or -1.
  int timeout_ms() const {
    if (!backlog_.empty()) return 0;
    std::optional<Clock::time_point> next;
    // Staged placements are taken in soon, a few at a time, rather than all
    // at once when the first record arrives, which would hold placers back.
    if (gate_->staged.load(std::memory_order_relaxed) > 0) next = Clock::now() + kAbsorbEvery;
    if (auto retry = retry_at(); retry && (!next || *retry < *next)) next = retry;
    if (pair_deadline_ && (!next || *pair_deadline_ < *next)) next = pair_deadline_;
    if (!queue_.empty() && deliver_at_ && (!next || *deliver_at_ < *next)) next = deliver_at_;
    if (!next) return -1;
    const auto left = *next - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }

  void service(bool readable) {
    if (gate_->staged_wake) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(gate_->staged_wake.get(), &count, sizeof count);
    }
    {
      // The bulk of what is staged, while placers go on...
      std::lock_guard table(gate_->table_mu);
      gate_->absorb(table_);
    }
    if (readable || !backlog_.empty() || pair_deadline_) {
      std::unique_lock gate(gate_->mu);
      std::lock_guard table(gate_->table_mu);
      // ...and the rest with them held back: no record is read before the
      // watch it names is in the table.
      gate_->absorb(table_);
      if (readable || !backlog_.empty()) read_once();
      if (pair_deadline_ && Clock::now() >= *pair_deadline_) {
        translator_->end_pairing();
        pair_deadline_.reset();
      }
    }
    if (auto retry = retry_at(); retry && Clock::now() >= *retry) {
      // As a walk a record starts: no placer and no reader of the table
      // meanwhile.
      std::unique_lock gate(gate_->mu);
      std::lock_guard table(gate_->table_mu);
      gate_->absorb(table_);
      retry_unwatched();
    }
    if (!queue_.empty() && deliver_at_ && Clock::now() >= *deliver_at_) deliver();
  }

  // Host
  void emit(std::string path, uint32_t flags) override {
    if (queue_.empty()) deliver_at_ = Clock::now() + latency_;
    queue_.push_back(RawEvent{std::move(path), flags, next_event_id()});
  }

  void adopt(const std::string& path) override { walk(path, false, Walk::Report); }
  void adopt_created(const std::string& path) override { walk(path, false, Walk::ReportNew); }

  void unwatch(int wd) override {
    if (fd_) ::inotify_rm_watch(fd_.get(), wd);
  }

  void permissions_changed(const std::string& path) override {
    if (refused_.empty()) return;
    std::vector<std::string> todo;
    for (auto it = refused_.lower_bound(path); it != refused_.end() && it->starts_with(path); ++it)
      if (util::paths::starts_with(*it, path)) todo.push_back(*it);
    for (const std::string& folder : todo) {
      // A walk of a folder above it in this round may have placed it.
      if (table_.wd_of(folder)) {
        refused_.erase(folder);
        continue;
      }
      refused_.erase(folder);
      // Refused again: the walk notes it once more.
      walk(folder, false, Walk::Report);
    }
  }

  void resync() override {
    // A new instance rather than removing watch by watch: every removal
    // queues a record, and tens of thousands of them would overflow the
    // queue again.
    table_.clear();
    gate_->drop_staged();
    refused_.clear();
    {
      std::lock_guard lock(coverage_->mu_);
      coverage_->unwatched_.clear();
    }
    retry_at_ns_.store(0);
    gate_->limit_logged.store(false);
    // What is still waiting names watches of the instance being replaced.
    backlog_.clear();
    int nfd = make_instance();
    if (nfd < 0) {
      fd_.reset();
      log_at(util::log::Level::Error,
             fmt::format("inotify 队列溢出后重建监视失败: {}", util::last_os_error().to_string()));
      // A stream that watches nothing must not look alive: the run loop
      // ends, and with it the channel, so the consumer learns it is gone.
      if (loop) loop->stop();
      return;
    }
    fd_.reset(nfd);
    log_at(util::log::Level::Warn, "inotify 队列溢出,已丢失事件,重新监视全部目录");
    for (const std::string& root : roots_) walk(root, true, Walk::Quiet);
  }

 private:
  enum class Walk {
    Quiet,   // watches only
    Replay,  // watches, and notes the folders changed since `since_`
    Report,  // watches, and one folder event per folder
    // Report, but a folder already placed at its path is skipped with
    // its subtree: a chain made level by level (mkdir -p) is then walked
    // once, not once more for each level's own creation record.
    ReportNew,
    Retry,   // watches, and one folder event per folder that got its watch
  };

  // Tries the folders left unwatched again, in path order (a folder before
  // those below it). The first refusal ends the round: the rest wait for
  // the next one.
  void retry_unwatched() {
    retry_at_ns_.store(0);
    // A copy: the list stays whole for status meanwhile, and each folder
    // leaves it once it is watched.
    std::vector<std::string> todo;
    {
      std::lock_guard lock(coverage_->mu_);
      todo.assign(coverage_->unwatched_.begin(), coverage_->unwatched_.end());
    }
    if (todo.empty()) return;
    retry_refused_ = false;
    size_t placed = 0;
    for (const std::string& folder : todo) {
      if (retry_refused_) break;
      walk(folder, false, Walk::Retry);
      if (!retry_refused_) ++placed;
    }
    const size_t left = coverage_->unwatched_count();
    if (left > 0) {
      schedule_retry();
      return;
    }
    gate_->limit_logged.store(false);
    log_at(util::log::Level::Info, fmt::format("inotify 监视已补齐: 重新监视 {} 个目录", placed));
  }

  // Watches `top` and every folder below it, breadth first; symbolic links
  // are not followed (a root is already canonical). False when `top` itself
  // could not be watched.
  bool walk(const std::string& top, bool root, Walk mode) {
    std::deque<std::string> queue;
    queue.push_back(top);
    bool top_watched = false;
    bool first = true;
    const uint64_t changed_after = since_ > kReplaySlackNs ? since_ - kReplaySlackNs : 0;
    while (!queue.empty()) {
      std::string path = std::move(queue.front());
      queue.pop_front();
      const bool is_top = first;
      first = false;
      if (mode == Walk::ReportNew && table_.wd_of(path)) continue;
      uint32_t mask = watch_mask();
      if (!(root && is_top)) mask |= IN_DONT_FOLLOW;
      int wd = add_watch(path.c_str(), mask);
      if (wd < 0 && errno == ENAMETOOLONG) wd = add_watch_deep(path, mask);
      bool watched = true;
      if (wd < 0) {
        const int err = errno;
        if (err != ENOSPC) {
          if ((is_top && root) || (err == ENAMETOOLONG && !deep_logged_)) {
            deep_logged_ = deep_logged_ || err == ENAMETOOLONG;
            log_at(util::log::Level::Warn,
                   fmt::format("无法监视 {}: {}", util::debug_str(path), util::Error::os(err).to_string()));
          }
          if (err == EACCES || err == EPERM) {
            // Tried again when its permissions, or a folder's above it,
            // change.
            refused_.insert(path);
            // Hidden by its owner since the last run: the change loop's
            // diff of it then leaves it as a crawl would, without its
            // contents.
            if (mode == Walk::Replay) note_if_changed(path, changed_after);
          }
          continue;
        }
        log_limit(table_.size() + gate_->staged.load(std::memory_order_relaxed));
        note_unwatched(path);
        // A retry round stops here; what lies below waits for the next.
        if (mode == Walk::Retry) {
          retry_refused_ = true;
          return top_watched;
        }
        // Otherwise the walk goes on below it unwatched, so that every
        // folder not followed is known (and retried), a replay still checks
        // its times and a new subtree is still reported whole.
        watched = false;
      } else {
        // Reached a second way (a bind mount): walked already.
        if (!table_.add(wd, path, root && is_top) && !(moved_here(wd, path) && table_.add(wd, path, root && is_top)))
          continue;
        if (is_top) top_watched = true;
        if (mode == Walk::Retry) forget_unwatched(path);
        if (!refused_.empty()) refused_.erase(path);
      }
      // A long walk must not let the kernel's queue (16,384 records by
      // default) overflow meanwhile: that would mean a rescan, and another
      // walk during which the same could happen again.
      if (++walked_ % kDrainEvery == 0) read_into_backlog();
      if (mode == Walk::Report || mode == Walk::ReportNew || (mode == Walk::Retry && watched))
        emit(folder_event_path(path), kFSEventStreamEventFlagNone);
      // A retry places the watch of each folder it was asked for; those
      // below that still lack one are in the list themselves.
      if (mode == Walk::Retry) continue;
      list_into(path, mode == Walk::Replay ? changed_after : 0, mode == Walk::Replay, watched, queue);
    }
    return top_watched;
  }

  // The walk reached at `path` a folder the table has at another place.
  // Either it is reached a second way (a bind mount: the other place still
  // leads to it), or it moved here and the records that say so are still
  // queued behind the one that started the walk, which reads the disk as
  // it is by now (a folder renamed away and one made under its name, say):
  // its rows then move here, or every record in it would name the old
  // place. True when they moved.
  bool moved_here(int wd, const std::string& path) {
    const std::optional<std::string> known = table_.path_of(wd);
    if (!known || *known == path) return false;
    struct stat here {}, there {};
    if (::lstat(path.c_str(), &here) != 0) return false;
    if (::lstat(known->c_str(), &there) == 0 && there.st_dev == here.st_dev && there.st_ino == here.st_ino)
      return false;
    table_.move_under(*known, path);
    return true;
  }

  void log_limit(size_t watched) {
    if (gate_->limit_logged.exchange(true)) return;
    log_at(util::log::Level::Warn, fmt::format("inotify 监视数已达上限: 已监视 {} 个目录,其余目录的变化将不被跟踪"
                                               "(可调高 /proc/sys/fs/inotify/max_user_watches)",
                                               watched));
  }

  // A folder whose path is too long for the kernel to take at once (past
  // PATH_MAX): opened piece by piece and watched through its descriptor's
  // entry in /proc, so no depth goes unwatched. -1 with errno as for a path.
  int add_watch_deep(const std::string& path, uint32_t mask) {
    auto dir = util::fs::disk().open(util::fs::kNoFolder, path, util::fs::Follow::No);
    if (!dir) {
      errno = dir.error().os_code();
      return -1;
    }
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir->get());
    // The entry in /proc is a link to the folder opened: it must be followed.
    const int wd = add_watch(proc, mask & ~uint32_t{IN_DONT_FOLLOW});
    if (wd < 0 && errno == ENOENT) errno = ENAMETOOLONG;  // no /proc
    return wd;
  }

  // A replay's time check of a folder it cannot open.
  void note_if_changed(const std::string& path, uint64_t changed_after) {
    auto st = util::fs::disk().lstat(util::fs::kNoFolder, path);
    if (st && S_ISDIR(st->st_mode) && changed_since(*st, changed_after)) changed_.push_back(path);
  }

  // Whether a folder's times say it changed since the replay's since-time,
  // less the slack.
  static bool changed_since(const struct stat& st, uint64_t changed_after) {
    return std::max(stat_ns(st.st_mtim), stat_ns(st.st_ctim)) >= changed_after;
  }

  // Watches the open folder itself, through its descriptor's entry in
  // /proc: the watch is on what the caller is about to read even if the
  // path has been renamed since it was opened. Without /proc, by path.
  int add_watch_on(int dir_fd, const std::string& path, bool root) {
    if (g_watch_limit.load(std::memory_order_relaxed)) {
      std::lock_guard table(gate_->table_mu);
      if (over_test_limit()) {
        errno = ENOSPC;
        return -1;
      }
    }
    if (proc_fd_ok_.load(std::memory_order_relaxed)) {
      char proc[48];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir_fd);
      const int wd = ::inotify_add_watch(fd_.get(), proc, watch_mask());
      if (wd >= 0 || errno != ENOENT) return wd;
      proc_fd_ok_.store(false, std::memory_order_relaxed);
    }
    return ::inotify_add_watch(fd_.get(), path.c_str(), watch_mask() | (root ? 0u : uint32_t{IN_DONT_FOLLOW}));
  }

  // Reads the folder (after its watch exists, so nothing created meanwhile
  // is missed) and queues its subfolders.
  void list_into(const std::string& path, uint64_t changed_after, bool replay, bool watched,
                 std::deque<std::string>& queue) {
    util::fs::FolderReader& reader = util::fs::disk();
    auto dir = reader.open(util::fs::kNoFolder, path, util::fs::Follow::No);
    if (!dir) return;
    const int dfd = dir->get();
    if (!watched) {
      // No watch descriptor tells a folder reached a second way (a bind
      // mount) apart: its device and inode do.
      auto st = reader.lstat(dfd, {});
      if (!st || !unwatched_seen_.emplace(st->st_dev, st->st_ino).second) return;
    }
    if (replay) {
      auto st = reader.lstat(dfd, {});
      if (st && changed_since(*st, changed_after)) changed_.push_back(path);
    }
    // A failed read ends this folder's listing; what it listed is watched.
    (void)util::fs::list(reader, dfd, dents_, [&](const util::fs::FolderItem& it) {
      bool is_dir = it.type == DT_DIR;
      if (it.type == DT_UNKNOWN) {
        auto st = reader.lstat(dfd, it.name);
        is_dir = st && S_ISDIR(st->st_mode);
      }
      if (is_dir) queue.push_back(util::paths::join(path, it.name));
      return true;
    });
  }

  // One read of the descriptor into the backlog; false when it held
  // nothing more.
  bool read_into_backlog() {
    if (!fd_) return false;
    if (g_overflow_next.exchange(false)) {
      Record lost;
      lost.mask = IN_Q_OVERFLOW;
      backlog_.push_back(std::move(lost));
      return true;
    }
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN)
        log_at(util::log::Level::Error, fmt::format("读取 inotify 事件失败: {}", util::last_os_error().to_string()));
      return false;
    }
    for (Record& r : parse_records(std::string_view(buffer_.data(), static_cast<size_t>(n))))
      backlog_.push_back(std::move(r));
    return true;
  }

  // One read, then every record waiting, in kernel order. Walks started by
  // a record append what they drain to the end, behind it.
  bool read_once() {
    const bool got = read_into_backlog();
    process_backlog();
    return got;
  }

  void process_backlog() {
    if (processing_ || !translator_) return;
    processing_ = true;
    while (!backlog_.empty()) {
      Record r = std::move(backlog_.front());
      backlog_.pop_front();
      translator_->feed(r);
    }
    processing_ = false;
    if (translator_->pairing()) {
      if (!pair_deadline_) pair_deadline_ = Clock::now() + kPairingWindow;
    } else {
      pair_deadline_.reset();
    }
  }

  void deliver() {
    deliver_at_.reset();
    if (queue_.empty()) return;
    std::vector<RawEvent> batch;
    batch.swap(queue_);
    callback_(*owner, info_, batch);
  }

  Callback callback_;
  void* info_;
  std::vector<std::string> paths_;
  std::vector<std::string> roots_;  // canonical
  uint64_t since_;
  Clock::duration latency_{};
  util::fs::Fd fd_;
  WatchTable table_;
  std::optional<Translator> translator_;
  std::vector<RawEvent> queue_;
  std::optional<Clock::time_point> deliver_at_;
  std::optional<Clock::time_point> pair_deadline_;
  std::vector<std::string> changed_;
  size_t walked_ = 0;
  std::shared_ptr<Coverage> coverage_ = std::make_shared<Coverage>();
  // When the folders left unwatched are tried again (steady-clock
  // nanoseconds, 0: not due); none while all are watched, so an idle
  // stream does not wake. Placers set it too.
  std::atomic<int64_t> retry_at_ns_{0};
  void schedule_retry() {
    const int64_t at = (Clock::now() + kRetryUnwatchedEvery).time_since_epoch().count();
    int64_t none = 0;
    retry_at_ns_.compare_exchange_strong(none, at);
  }
  std::optional<Clock::time_point> retry_at() const {
    const int64_t at = retry_at_ns_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }
  bool retry_refused_ = false;
  // Folders a walk could not watch for want of permission; on the run
  // loop's thread only.
  std::set<std::string> refused_;
  // A folder too deep to be watched at all was logged once.
  bool deep_logged_ = false;
  std::set<std::pair<dev_t, ino_t>> unwatched_seen_;
  // Set before start when a placer watches the folders.
  bool outside_ = false;
  std::shared_ptr<Placer::Gate> gate_ = std::make_shared<Placer::Gate>();
  std::atomic<bool> proc_fd_ok_{true};
  bool processing_ = false;
  // Records read but not yet translated, oldest first.
  std::deque<Record> backlog_;
  std::string buffer_;
  // One listing buffer for every folder a walk reads.
  util::fs::ListBuffer dents_;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

std::shared_ptr<Placer> Stream::place_watches_outside() { return impl_->place_watches_outside(); }

void Placer::watch(int fd, const std::string& path, bool root) {
  std::shared_lock gate(gate_->mu);
  if (gate_->impl) gate_->impl->place(fd, path, root);
}

bool Placer::watched_a_root() const { return gate_->root_watched.load(std::memory_order_relaxed); }

Stream::~Stream() { invalidate(); }

std::unique_ptr<Stream> Stream::create(Callback callback, void* info, std::vector<std::string> paths,
                                       uint64_t since, double latency, uint32_t /*flags*/) {
  const int fd = make_instance();
  if (fd < 0) {
    log_at(util::log::Level::Warn, fmt::format("创建 inotify 实例失败: {}", util::last_os_error().to_string()));
    return nullptr;
  }
  if (since != 0 && since != kLargestId) raise_event_ids(since);
  return std::unique_ptr<Stream>(
      new Stream(std::make_unique<Impl>(callback, info, std::move(paths), since, latency, util::fs::Fd(fd))));
}

void Stream::schedule_with_run_loop(RunLoop& loop) {
  invalidate();
  impl_->loop = &loop;
  loop.stream_ = this;
}

bool Stream::start() { return impl_->start(); }

void Stream::stop() { impl_->stop(); }

void Stream::invalidate() {
  if (impl_->loop && impl_->loop->stream_ == this) impl_->loop->stream_ = nullptr;
  impl_->loop = nullptr;
}

size_t Stream::watch_count() const { return impl_->watch_count(); }

std::shared_ptr<const Coverage> Stream::coverage() const { return impl_->coverage(); }

// --- the run loop ---------------------------------------------------------------

std::shared_ptr<RunLoop> RunLoop::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    log_at(util::log::Level::Warn, fmt::format("创建 eventfd 失败: {}", util::last_os_error().to_string()));
    return nullptr;
  }
  std::shared_ptr<RunLoop> loop(new RunLoop);
  loop->wake_.reset(fd);
  return loop;
}

RunLoop::~RunLoop() {
  if (stream_) stream_->impl_->loop = nullptr;
}

void RunLoop::stop() {
  const uint64_t one = 1;
  // The counter stays readable until run() sees it, so a stop that comes
  // before run() still ends it.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void RunLoop::run() {
  for (;;) {
    // The wake-up, the stream's records, its staged placements (an unused
    // slot has a negative descriptor, which poll skips).
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    int timeout = -1;
    if (stream_) {
      fds[1].fd = stream_->impl_->fd();
      fds[2].fd = stream_->impl_->staged_wake_fd();
      timeout = stream_->impl_->timeout_ms();
    }
    const int r = ::poll(fds, 3, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      log_at(util::log::Level::Error, fmt::format("事件循环 poll 失败: {}", util::last_os_error().to_string()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
      return;
    }
    if (stream_) stream_->impl_->service(fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)));
  }
}

}  // namespace engine::fsevents::inotify
