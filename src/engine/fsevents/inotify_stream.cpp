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
constexpr size_t kReadBuffer = 64 * 1024;
// Folders a walk watches between two reads of the queue.
constexpr size_t kDrainEvery = 64;

void log_at(util::log::Level level, const std::string& message) {
  if (util::log::enabled(level, kTarget)) util::log::write(level, kTarget, message);
}

std::atomic<uint64_t> g_last_id{0};
std::atomic<size_t> g_watch_limit{0};
std::atomic<int> g_refused_instances{0};
std::atomic<bool> g_overflow_next{false};
std::atomic<bool> g_hold_reads{false};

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
void hold_reads_for_tests(bool held) { g_hold_reads.store(held); }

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

namespace {

// Which of `n` instances watches the folder with this inode: always the
// same one, so that a folder placed twice (met again at a new place, or by
// a walk and a crawl) gets back the watch it has.
size_t instance_for(dev_t dev, ino_t ino, size_t n) {
  if (n <= 1) return 0;
  uint64_t x = static_cast<uint64_t>(ino) ^ (static_cast<uint64_t>(dev) << 40);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<size_t>(x % n);
}

// Placements a run-loop pass takes in; held back, during a crawl, at most
// this long, so that placers are not stopped for every record.
constexpr auto kPace = std::chrono::milliseconds(2);
// Buffers read from one instance in one pass (at the end of a crawl, or at
// a stop, everything it holds).
constexpr int kReadsPerPass = 8;

}  // namespace

struct Placer::Gate {
  // A staged watch; its path is the next `len` bytes of its slot's paths.
  struct Staged {
    uint64_t seq;  // order of placement, over every slot
    int wd;
    uint32_t instance;
    uint32_t len;
    dev_t dev;
    ino_t ino;
    bool root;
  };
  // One placing thread's share of the gate. Its lock is held by that
  // thread for one placement, and by the run loop, every slot's at once,
  // while it reads and translates records or changes the descriptors: no
  // record is read before the placement of the watch it names is staged,
  // and no watch is removed while a placer may be getting it back. A lock
  // per thread rather than per instance: threads that met on one lock for
  // every folder waited on each other for longer than the kernel took.
  struct alignas(64) Slot {
    std::mutex mu;
    std::atomic<bool> claimed{false};
    // Placements are staged rather than put in the table: the table is the
    // run loop's alone, and a lock around it for every folder of a crawl
    // would cost more than the crawl.
    std::vector<Staged> rows;
    std::string paths;  // back to back: no allocation per folder
  };
  // More placing threads than slots share them, two or so to a lock. The
  // run loop holds every slot's lock at once: a thread sanitizer follows
  // at most 64 locks held by one thread.
  static constexpr size_t kSlots = 32;
  std::array<Slot, kSlots> slot;
  // One per gate ever made, so that a thread's claim is not taken for one
  // on a gate since made at the same address.
  const uint64_t id = next_id();
  // The instances; changed, as their count, with every slot's lock held.
  std::array<util::fs::Fd, kMaxInstances> fd;
  std::atomic<size_t> count{1};
  std::atomic<uint64_t> seq{0};
  std::atomic<size_t> staged{0};
  // Signalled when a row is staged into an empty stage, and when the crawl
  // is over, so that the run loop, which may be waiting for records with no
  // deadline, takes them in.
  util::fs::Fd staged_wake;
  // Set, with every slot's lock held, once the stream has stopped.
  bool stopped = false;
  Stream::Impl* impl = nullptr;
  std::atomic<bool> root_watched{false};
  std::atomic<bool> limit_logged{false};
  std::atomic<bool> crawl_over{false};
  // What the tests' limit counts: the table's size as the run loop last
  // said it, and the rows staged since.
  std::mutex limit_mu;
  size_t table_size = 0;

  static uint64_t next_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // The calling thread's slot: claimed once per gate; with every slot
  // claimed (more placing threads than slots), shared by thread.
  Slot& mine() {
    struct Claim {
      uint64_t gate = 0;
      size_t slot = 0;
    };
    thread_local Claim claim;
    if (claim.gate == id) return slot[claim.slot];
    const size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
    size_t pick = start;
    for (size_t k = 0; k < kSlots; ++k) {
      const size_t i = (start + k) % kSlots;
      bool free = false;
      if (slot[i].claimed.compare_exchange_strong(free, true)) {
        pick = i;
        break;
      }
    }
    claim = Claim{id, pick};
    return slot[pick];
  }

  void wake() {
    if (!staged_wake) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(staged_wake.get(), &one, sizeof one);
  }

  // Under the slot's lock.
  void stage(Slot& s, size_t i, int wd, const std::string& path, const struct stat& st, bool root) {
    s.rows.push_back(Staged{seq.fetch_add(1, std::memory_order_relaxed), wd, static_cast<uint32_t>(i),
                            static_cast<uint32_t>(path.size()), st.st_dev, st.st_ino, root});
    s.paths += path;
    if (staged.fetch_add(1, std::memory_order_release) == 0) wake();
  }

  void drop_staged() {
    for (Slot& s : slot) {
      s.rows.clear();
      s.rows.shrink_to_fit();
      s.paths.clear();
      s.paths.shrink_to_fit();
    }
    staged.store(0);
  }
};

namespace {

// Every slot's lock, in order.
class AllLocked {
 public:
  explicit AllLocked(Placer::Gate& g) : g_(g) {
    for (auto& s : g_.slot) s.mu.lock();
  }
  ~AllLocked() {
    for (auto it = g_.slot.rbegin(); it != g_.slot.rend(); ++it) it->mu.unlock();
  }
  AllLocked(const AllLocked&) = delete;
  AllLocked& operator=(const AllLocked&) = delete;

 private:
  Placer::Gate& g_;
};

std::atomic<size_t> g_crawl_instances{0};

// Placed watches taken from the stage, in the order they were placed.
struct Cut {
  struct Row {
    Placer::Gate::Staged s;
    std::string_view path;
  };
  std::array<std::string, Placer::Gate::kSlots> paths;
  std::vector<Row> rows;
};

}  // namespace

void set_crawl_instances_for_tests(size_t n) { g_crawl_instances.store(std::min(n, kMaxInstances)); }

class Stream::Impl final : public Host {
 public:
  Impl(Callback callback, void* info, std::vector<std::string> paths, uint64_t since, double latency,
       util::fs::Fd fd)
      : callback_(callback), info_(info), paths_(std::move(paths)), since_(since) {
    if (!(latency > 0)) latency = 0;  // also NaN
    latency = std::min(latency, 3600.0);
    latency_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency));
    buffer_.resize(kReadBuffer);
    gate_->fd[0] = std::move(fd);
    gate_->impl = this;
  }

  ~Impl() override {
    AllLocked lock(*gate_);
    gate_->stopped = true;
    gate_->impl = nullptr;
    gate_->drop_staged();
  }

  Stream* owner = nullptr;
  RunLoop* loop = nullptr;

  size_t instances() const { return gate_->count.load(std::memory_order_acquire); }
  int fd(size_t i) const { return gate_->fd[i].get(); }
  size_t watch_count() const {
    return table_count_.load(std::memory_order_relaxed) + gate_->staged.load(std::memory_order_relaxed);
  }

  std::shared_ptr<Placer> place_watches_outside() {
    outside_ = true;
    if (!gate_->staged_wake) gate_->staged_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // More instances, one lock each: a crawl's workers then place watches
    // side by side. Fewer than asked for (the user's instances ran out)
    // only place them more slowly.
    size_t want = g_crawl_instances.load();
    if (want == 0) want = std::min<size_t>(kMaxInstances, std::max(1u, std::thread::hardware_concurrency()));
    size_t n = 1;
    for (; n < want; ++n) {
      const int fd = make_instance();
      if (fd < 0) {
        log_at(util::log::Level::Info, fmt::format("inotify 实例不足,爬取以 {} 个实例放置监视: {}", n,
                                                   util::last_os_error().to_string()));
        break;
      }
      gate_->fd[n].reset(fd);
    }
    gate_->count.store(n, std::memory_order_release);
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

  // Whether the tests' limit, when one is set, refuses one more watch: on
  // the run loop's thread (`mine`), which has the table, or by a placer.
  bool over_test_limit(bool mine) {
    const size_t limit = g_watch_limit.load(std::memory_order_relaxed);
    if (!limit) return false;
    const size_t staged = gate_->staged.load(std::memory_order_relaxed);
    if (mine) return table_.size() + staged >= limit;
    std::lock_guard lock(gate_->limit_mu);
    return gate_->table_size + staged >= limit;
  }

  // Watches the folder open as `dir_fd` on instance `i`, through its
  // descriptor's entry in /proc: the watch is on what the caller is about
  // to read even if the path has been renamed since it was opened. Without
  // /proc, by path. -1 with errno as inotify_add_watch.
  int add_watch_on(size_t i, int dir_fd, const std::string& path, bool follow, bool mine) {
    if (over_test_limit(mine)) {
      errno = ENOSPC;
      return -1;
    }
    const int ifd = gate_->fd[i].get();
    if (ifd < 0) {
      errno = EBADF;
      return -1;
    }
    if (proc_fd_ok_.load(std::memory_order_relaxed)) {
      char proc[48];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir_fd);
      const int wd = ::inotify_add_watch(ifd, proc, watch_mask());
      if (wd >= 0 || errno != ENOENT) return wd;
      proc_fd_ok_.store(false, std::memory_order_relaxed);
    }
    return ::inotify_add_watch(ifd, path.c_str(), watch_mask() | (follow ? 0u : uint32_t{IN_DONT_FOLLOW}));
  }

  // A placer's watch on instance `i`, under its slot's lock.
  void place(Placer::Gate::Slot& slot, size_t i, int dir_fd, const std::string& path, bool root,
             const struct stat& st) {
    const int wd = add_watch_on(i, dir_fd, path, root, false);
    if (wd < 0) {
      if (errno == ENOSPC) {
        if (!gate_->limit_logged.load(std::memory_order_relaxed)) log_limit(watch_count());
        note_unwatched(path);
      }
      return;
    }
    if (root) gate_->root_watched.store(true, std::memory_order_relaxed);
    gate_->stage(slot, i, wd, path, st, root);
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
    translator_->set_instances(instances());
    // The placer watches every folder before it is read, so nothing can
    // have slipped by that a replay would have to find.
    if (outside_) return true;
    AllLocked lock(*gate_);
    const bool replay = since_ != 0 && since_ != kLargestId;
    const Walk mode = replay ? Walk::Replay : Walk::Quiet;
    size_t watched_roots = 0;
    for (const std::string& root : roots_) watched_roots += walk(root, true, mode) ? 1 : 0;
    publish_size();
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
      AllLocked lock(*gate_);
      if (translator_) {
        absorb_locked();
        // Whatever the kernel queued before the stop still goes out.
        while (read_all(true)) translator_->run(Clock::now());
        translator_->end_pairing();
      }
      gate_->stopped = true;
      gate_->impl = nullptr;
      for (auto& f : gate_->fd) f.reset();
      gate_->count.store(1, std::memory_order_release);
      gate_->drop_staged();
      table_.clear();
      publish_size();
    }
    deliver();
  }

  // A crawl still places watches: the run loop then takes in what they
  // stage and what the kernel queued every kPace, not at every record.
  bool placing() const { return outside_ && !gate_->crawl_over.load(std::memory_order_acquire); }
  // Milliseconds the run loop waits before it looks at the stream again
  // (0: none).
  int pace_ms() const {
    if (!placing() && !g_hold_reads.load(std::memory_order_relaxed)) return 0;
    const auto left = next_pass_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  // Milliseconds until the next deadline (pairing window, delivery), or -1.
  int timeout_ms() const {
    std::optional<Clock::time_point> next;
    auto sooner = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (translator_) {
      if (translator_->wants_reread()) sooner(Clock::now());
      if (auto d = translator_->deadline()) sooner(*d);
    }
    if (outside_ && gate_->crawl_over.load() && !marker_sent_) sooner(marks_ ? Clock::now() + kPace : Clock::now());
    if (!stale_.empty()) sooner(Clock::now());
    if (auto retry = retry_at()) sooner(*retry);
    if (!queue_.empty() && deliver_at_) sooner(*deliver_at_);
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
    if (!translator_) return;
    const Clock::time_point now = Clock::now();
    const bool was_placing = placing();
    // The bulk of what is staged, while placers go on...
    absorb_unlocked();
    if (g_hold_reads.load(std::memory_order_relaxed)) {
      next_pass_ = now + kPace;
      return;
    }
    const bool crawl_over = outside_ && gate_->crawl_over.load(std::memory_order_acquire) && !marker_sent_;
    const auto deadline = translator_->deadline();
    const auto retry = retry_at();
    const bool retry_due = retry && now >= *retry;
    if (readable || translator_->wants_reread() || (deadline && now >= *deadline) || crawl_over || !stale_.empty() ||
        retry_due) {
      AllLocked lock(*gate_);
      // ...and the rest with them held back: no record is read before the
      // watch it names is in the table.
      absorb_locked();
      settle_stale();
      read_all(crawl_over && !marks_);
      translator_->run(Clock::now());
      for (int k = 0; k < 2 && translator_->wants_reread(); ++k) {
        read_all(false);
        translator_->run(Clock::now());
      }
      if (retry_due) {
        // As a walk a record starts: no placer meanwhile.
        retry_unwatched();
      }
      if (crawl_over) {
        // Everything the kernel had queued when the crawl ended is read
        // now; once it is all translated, the consumer hears so.
        if (!marks_) marks_ = translator_->marks();
        if (translator_->translated_up_to(*marks_)) {
          marks_.reset();
          marker_sent_ = true;
          emit(std::string(), kFSEventStreamEventFlagHistoryDone);
          deliver();
        }
      }
    }
    publish_size();
    if (was_placing) next_pass_ = Clock::now() + kPace;
    if (!queue_.empty() && deliver_at_ && Clock::now() >= *deliver_at_) deliver();
  }

  // Host
  void emit(std::string path, uint32_t flags) override {
    if (queue_.empty()) deliver_at_ = Clock::now() + latency_;
    queue_.push_back(RawEvent{std::move(path), flags, next_event_id()});
  }

  void adopt(const std::string& path) override { walk(path, false, Walk::Report); }
  void adopt_created(const std::string& path) override { walk(path, false, Walk::ReportNew); }

  bool is_folder_at(const std::string& path, uint64_t dev, uint64_t ino) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == dev &&
           static_cast<uint64_t>(st.st_ino) == ino;
  }

  void unwatch(WatchKey wd) override {
    const uint32_t i = key_instance(wd);
    if (i < kMaxInstances && gate_->fd[i]) ::inotify_rm_watch(gate_->fd[i].get(), key_wd(wd));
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
    // New instances rather than removing watch by watch: every removal
    // queues a record, and tens of thousands of them would overflow the
    // queue again. One is enough for a walk, which places watches one at
    // a time.
    table_.clear();
    gate_->drop_staged();
    stale_.clear();
    refused_.clear();
    {
      std::lock_guard lock(coverage_->mu_);
      coverage_->unwatched_.clear();
    }
    retry_at_ns_.store(0);
    gate_->limit_logged.store(false);
    for (auto& f : gate_->fd) f.reset();
    gate_->count.store(1, std::memory_order_release);
    translator_->set_instances(1);
    int nfd = make_instance();
    if (nfd < 0) {
      log_at(util::log::Level::Error,
             fmt::format("inotify 队列溢出后重建监视失败: {}", util::last_os_error().to_string()));
      // A stream that watches nothing must not look alive: the run loop
      // ends, and with it the channel, so the consumer learns it is gone.
      if (loop) loop->stop();
      return;
    }
    gate_->fd[0].reset(nfd);
    log_at(util::log::Level::Warn, "inotify 队列溢出,已丢失事件,重新监视全部目录");
    for (const std::string& root : roots_) walk(root, true, Walk::Quiet);
  }

  void crawl_done() {
    gate_->crawl_over.store(true, std::memory_order_release);
    gate_->wake();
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

  void publish_size() {
    table_count_.store(table_.size(), std::memory_order_relaxed);
    if (g_watch_limit.load(std::memory_order_relaxed)) {
      std::lock_guard lock(gate_->limit_mu);
      gate_->table_size = table_.size();
    }
  }

  // Takes everything staged, as one cut: every placement in it was made
  // before every placement after it. Under every instance's lock.
  void take_staged(Cut& cut) {
    size_t rows = 0;
    for (size_t k = 0; k < Placer::Gate::kSlots; ++k) {
      auto& sl = gate_->slot[k];
      if (sl.rows.empty()) continue;
      rows += sl.rows.size();
      cut.paths[k].swap(sl.paths);
      size_t at = 0;
      for (const auto& r : sl.rows) {
        cut.rows.push_back(Cut::Row{r, std::string_view(cut.paths[k]).substr(at, r.len)});
        at += r.len;
      }
      sl.rows.clear();
      sl.paths.clear();
    }
    gate_->staged.fetch_sub(rows, std::memory_order_relaxed);
  }

  void absorb_unlocked() {
    if (gate_->staged.load(std::memory_order_acquire) == 0) return;
    Cut cut;
    {
      AllLocked lock(*gate_);
      take_staged(cut);
    }
    apply(cut);
  }

  void absorb_locked() {
    if (gate_->staged.load(std::memory_order_acquire) == 0) return;
    Cut cut;
    take_staged(cut);
    apply(cut);
  }

  // Puts placements in the table in the order they were made.
  void apply(Cut& cut) {
    std::sort(cut.rows.begin(), cut.rows.end(), [](const Cut::Row& a, const Cut::Row& b) { return a.s.seq < b.s.seq; });
    Placement p;
    for (const Cut::Row& row : cut.rows) {
      p.key = watch_key(row.s.instance, row.s.wd);
      p.path.assign(row.path);
      p.dev = row.s.dev;
      p.ino = row.s.ino;
      p.root = row.s.root;
      translator_->place(p, stale_);
    }
  }

  // The watches placements left without a row: removed, unless a later
  // placement or walk has put them somewhere. Under every instance's lock,
  // after everything staged is in, so that no placement getting one back
  // is under way.
  void settle_stale() {
    for (WatchKey k : stale_)
      if (!table_.path_of(k)) unwatch(k);
    stale_.clear();
  }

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
  // are not followed (a root is already canonical). Each folder is opened
  // first and watched through its descriptor, then read: what is watched is
  // what is read, before it is read. False when `top` itself could not be
  // watched.
  bool walk(const std::string& top, bool root, Walk mode) {
    std::deque<std::string> queue;
    queue.push_back(top);
    bool top_watched = false;
    bool first = true;
    const uint64_t changed_after = since_ > kReplaySlackNs ? since_ - kReplaySlackNs : 0;
    util::fs::FolderReader& reader = util::fs::disk();
    while (!queue.empty()) {
      std::string path = std::move(queue.front());
      queue.pop_front();
      const bool is_top = first;
      first = false;
      if (mode == Walk::ReportNew && table_.wd_of(path)) continue;
      const bool follow = root && is_top;
      auto dir = reader.open(util::fs::kNoFolder, path, follow ? util::fs::Follow::Yes : util::fs::Follow::No);
      struct stat st {};
      int wd = -1;
      size_t inst = 0;
      if (dir) {
        if (::fstat(dir->get(), &st) != 0) continue;
        inst = instance_for(st.st_dev, st.st_ino, instances());
        wd = add_watch_on(inst, dir->get(), path, follow, true);
      } else {
        errno = dir.error().os_code();
      }
      bool watched = true;
      if (wd < 0) {
        const int err = errno;
        if (err != ENOSPC || !dir) {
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
        log_limit(watch_count());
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
        const WatchKey key = watch_key(static_cast<uint32_t>(inst), wd);
        // Reached a second way (a bind mount): walked already.
        if (!table_.add(key, path, follow) && !(moved_here(key, path, st) && table_.add(key, path, follow)))
          continue;
        if (is_top) top_watched = true;
        if (mode == Walk::Retry) forget_unwatched(path);
        if (!refused_.empty()) refused_.erase(path);
      }
      // A long walk must not let the kernel's queue (16,384 records by
      // default) overflow meanwhile: that would mean a rescan, and another
      // walk during which the same could happen again.
      if (++walked_ % kDrainEvery == 0) read_all(false);
      if (mode == Walk::Report || mode == Walk::ReportNew || (mode == Walk::Retry && watched))
        emit(folder_event_path(path), kFSEventStreamEventFlagNone);
      // A retry places the watch of each folder it was asked for; those
      // below that still lack one are in the list themselves.
      if (mode == Walk::Retry) continue;
      list_into(dir->get(), st, path, mode == Walk::Replay ? changed_after : 0, mode == Walk::Replay, watched, queue);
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
  bool moved_here(WatchKey wd, const std::string& path, const struct stat& here) {
    const std::optional<std::string> known = table_.path_of(wd);
    if (!known || *known == path) return false;
    if (is_folder_at(*known, here.st_dev, here.st_ino)) return false;
    table_.move_under(*known, path);
    return true;
  }

  void log_limit(size_t watched) {
    if (gate_->limit_logged.exchange(true)) return;
    log_at(util::log::Level::Warn, fmt::format("inotify 监视数已达上限: 已监视 {} 个目录,其余目录的变化将不被跟踪"
                                               "(可调高 /proc/sys/fs/inotify/max_user_watches)",
                                               watched));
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

  // Reads the open folder (after its watch exists, so nothing created
  // meanwhile is missed) and queues its subfolders.
  void list_into(int dfd, const struct stat& st, const std::string& path, uint64_t changed_after, bool replay,
                 bool watched, std::deque<std::string>& queue) {
    util::fs::FolderReader& reader = util::fs::disk();
    // No watch descriptor tells a folder reached a second way (a bind
    // mount) apart: its device and inode do.
    if (!watched && !unwatched_seen_.emplace(st.st_dev, st.st_ino).second) return;
    if (replay && changed_since(st, changed_after)) changed_.push_back(path);
    // A failed read ends this folder's listing; what it listed is watched.
    (void)util::fs::list(reader, dfd, dents_, [&](const util::fs::FolderItem& it) {
      bool is_dir = it.type == DT_DIR;
      if (it.type == DT_UNKNOWN) {
        auto cst = reader.lstat(dfd, it.name);
        is_dir = cst && S_ISDIR(cst->st_mode);
      }
      if (is_dir) queue.push_back(util::paths::join(path, it.name));
      return true;
    });
  }

  // One read of instance `i` into the translator's queue; false when it
  // held nothing more.
  bool read_once(size_t i, Clock::time_point now) {
    const int ifd = gate_->fd[i].get();
    if (ifd < 0) return false;
    if (g_overflow_next.exchange(false)) {
      Record lost;
      lost.mask = IN_Q_OVERFLOW;
      lost.instance = static_cast<uint32_t>(i);
      translator_->queue(lost, now);
      return true;
    }
    ssize_t n;
    do {
      n = ::read(ifd, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN)
        log_at(util::log::Level::Error, fmt::format("读取 inotify 事件失败: {}", util::last_os_error().to_string()));
      return false;
    }
    for (Record& r : parse_records(std::string_view(buffer_.data(), static_cast<size_t>(n)))) {
      r.instance = static_cast<uint32_t>(i);
      translator_->queue(r, now);
    }
    return true;
  }

  // Reads every instance once, each until it is empty (`whole`) or a few
  // buffers' worth; the records wait in the translator's queues. True when
  // anything was read.
  bool read_all(bool whole) {
    if (!translator_) return false;
    const Clock::time_point now = Clock::now();
    bool got = false;
    const size_t n = instances();
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; whole || k < kReadsPerPass; ++k) {
        if (!read_once(i, now)) break;
        got = true;
      }
    translator_->end_pass();
    return got;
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
  WatchTable table_;
  std::atomic<size_t> table_count_{0};
  std::optional<Translator> translator_;
  std::vector<RawEvent> queue_;
  std::optional<Clock::time_point> deliver_at_;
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
  // Watches placements left without a row (settle_stale).
  std::vector<WatchKey> stale_;
  // Set before start when a placer watches the folders.
  bool outside_ = false;
  // The crawl is over: the last record queued in each instance when the
  // run loop first read them all since, and whether the history-done event
  // that follows them has gone out.
  std::optional<std::vector<uint64_t>> marks_;
  bool marker_sent_ = false;
  Clock::time_point next_pass_{};
  std::shared_ptr<Placer::Gate> gate_ = std::make_shared<Placer::Gate>();
  std::atomic<bool> proc_fd_ok_{true};
  std::string buffer_;
  // One listing buffer for every folder a walk reads.
  util::fs::ListBuffer dents_;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

std::shared_ptr<Placer> Stream::place_watches_outside() { return impl_->place_watches_outside(); }

void Placer::watch(int fd, const std::string& path, bool root) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  Gate& g = *gate_;
  Gate::Slot& slot = g.mine();
  std::lock_guard lock(slot.mu);
  if (g.stopped || !g.impl) return;
  const size_t i = instance_for(st.st_dev, st.st_ino, g.count.load(std::memory_order_relaxed));
  g.impl->place(slot, i, fd, path, root, st);
}

bool Placer::watched_a_root() const { return gate_->root_watched.load(std::memory_order_relaxed); }

void Placer::crawl_done() {
  Gate& g = *gate_;
  g.crawl_over.store(true, std::memory_order_release);
  g.wake();
}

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
    // The wake-up, its staged placements, the stream's instances (an
    // unused slot has a negative descriptor, which poll skips). While a
    // crawl places watches they are looked at every so often, not at each
    // record.
    std::array<pollfd, 2 + kMaxInstances> fds;
    for (pollfd& p : fds) p = {-1, POLLIN, 0};
    fds[0].fd = wake_.get();
    int timeout = -1;
    if (stream_) {
      Stream::Impl& s = *stream_->impl_;
      if (const int pace = s.pace_ms(); pace > 0) {
        // Only a stop ends the pause early.
        pollfd w{wake_.get(), POLLIN, 0};
        if (::poll(&w, 1, pace) > 0 && (w.revents & POLLIN)) {
          uint64_t count;
          [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
          return;
        }
        continue;
      }
      fds[1].fd = s.staged_wake_fd();
      for (size_t i = 0; i < s.instances(); ++i) fds[2 + i].fd = s.fd(i);
      timeout = s.timeout_ms();
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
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
    if (stream_) {
      bool readable = false;
      for (size_t i = 2; i < fds.size(); ++i)
        readable = readable || (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)));
      stream_->impl_->service(readable);
    }
  }
}

}  // namespace engine::fsevents::inotify
