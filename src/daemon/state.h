// The record every daemon thread shares: the index and its holder, the
// state word, the roots and configuration, gaps, the folder map, event ids
// and counters.
//
// Lock order: config_lock, then persist_lock, then index_mu, then
// dir_map_mu, then gaps_mu, any of them left out: a folder diff takes
// gaps_mu under index_mu and dir_map_mu, a stop's write of index.gaps
// under persist_lock and index_mu. The other locks are leaves, taken
// alone or last, with nothing taken under them:
//   - under index_mu: roots_mu, behind_mu (a volume mount put off) and
//     mounting_mu (a write of index.bin, under persist_lock too, names
//     the roots it covers);
//   - under persist_lock: last_flush_mu (a write's timing);
//   - under config_lock (an exclusion change): config_mu, roots_mu.
// state_mu, follow_mu, volume_streams_mu and rewatch_mu are taken with no
// other mutex held.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/gaps_file.h"
#include "engine/config/config.h"
#include "engine/fsevents/fsevents.h"
#include "engine/index/index.h"
#include "engine/persist/persist.h"
#include "engine/query/limits.h"
#include "engine/scanner/scanner.h"
#include "protocol/messages.h"
#include "util/folder_reader.h"
#include "util/mounts.h"
#include "util/shared_mutex.h"
#include "protocol/state_word.h"

namespace tovalo::daemon {

struct Building {};
using SharedIndex = std::unique_ptr<engine::persist::SharedView>;
using OwnedIndex = std::unique_ptr<engine::index::Index>;

// Runs a job that outlives the request that started it.
using BackgroundRunner = std::function<void(std::function<void()> job)>;
// The daemon's runner: a detached thread of the job's own, or the calling
// thread when none can be started (the job still runs, only later answered).
void run_detached(std::function<void()> job);

// Building: no index yet. SharedIndex: the mapped "index.bin", read-only.
// OwnedIndex: the owned index, the only form that changes or is written.
using IndexHolder = std::variant<Building, SharedIndex, OwnedIndex>;

// The view to search, or null while building.
const engine::index::IndexView* view_of(const IndexHolder& holder);
engine::index::Index* owned_of(IndexHolder& holder);
// Entries whose removed bit is clear.
uint32_t live_count(const IndexHolder& holder);

inline constexpr std::string_view kUnwatchedReason =
    "inotify 监视数已达上限,该目录的变化不被跟踪(共 {} 个目录;可调高 /proc/sys/fs/inotify/max_user_watches)";
inline constexpr std::string_view kStreamDownReason = "文件系统事件流已中断,变化暂不被跟踪,正在重试";
inline constexpr std::string_view kStreamNotStartedReason =
    "文件系统事件流未能建立({}),此处的变化不被跟踪;重启引擎后重试";
inline constexpr std::string_view kStartEndedReason = "冷启动未能完成({}),此处的变化不被跟踪;重启引擎后重试";
// Folders listed one by one in a status answer; the reason and the
// answer's count of folders not followed give how many there are.
inline constexpr size_t kUnwatchedShown = 20;

// What one search's matching may spend (engine/query/limits.h).
inline constexpr uint64_t kQueryWorkBudget = engine::query::kQueryWorkBudget;
// Reading every match's size and time for a column order: generous, as
// that is the order's own job, and well inside a client's 30 s wait.
inline constexpr std::chrono::seconds kStatBudget{15};

inline constexpr std::chrono::seconds kFirstPersistBackoff{1};
inline constexpr std::chrono::seconds kMaxPersistBackoff{60};

struct EngineState {
  // --- index, guarded by index_mu
  mutable util::SharedMutex index_mu;
  IndexHolder index = Building{};
  // False while the first build is still applying its crawl: such an index
  // is searchable but must never be written as if it were whole.
  bool index_complete = false;
  // The start number of the rescan whose index is held (0: none), so that a
  // rescan that started earlier never replaces a later one's result.
  uint64_t swapped_rescan = 0;
  // The start number of the latest rescan that could not finish (0: none)
  // while the index held is older: until a rescan started after it swaps
  // its index in, the engine reads "degraded" (kRescanKey).
  uint64_t unfinished_rescan = 0;
  // The exclusion entries, as configured, that the held index's entries
  // reflect: what the crawl that made it excluded (or, after a load, what
  // the file says). "index.bin" stores these, not the configuration, so an
  // exclusion change whose rescan never finished is seen at the next start.
  std::vector<std::string> reflected_excludes;

  mutable std::mutex state_mu;
  protocol::State state = protocol::State::Building;
  // Told every state word set, in order. Empty in the daemon; tests use it
  // to see a state too brief to poll for.
  std::function<void(protocol::State)> on_state;
  void set_state(protocol::State now);
  // The state as status reports it: "ready" reads "reconciling" while the
  // index is known to be behind the disk (see set_behind).
  protocol::State current_state() const;
  // Marks, or clears, one reason the index is behind the disk while the
  // state word says ready: a rescan put off after lost events, a volume to
  // be mounted again at the monitor's next pass. Taken alone, or last
  // under index_mu (a mount put off for want of an owned index).
  void set_behind(const std::string& reason, bool on);
  // The current state's wire text.
  std::string state_word() const;

  mutable std::mutex behind_mu;
  std::set<std::string> behind;

  mutable std::mutex gaps_mu;
  std::vector<protocol::Gap> gaps;
  // Roots this process has said are missing, so that it says so once, not
  // at every crawl or look at the roots, until one is there again.
  // Guarded by gaps_mu.
  std::set<std::string> absent_roots_said;

  std::mutex last_flush_mu;
  std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
  // After a failed write of "index.bin" (a full disk, say) the next try
  // waits: the wait doubles with every failure, up to kMaxPersistBackoff,
  // and a success clears it. Guarded by last_flush_mu.
  std::chrono::steady_clock::duration persist_backoff{0};
  std::chrono::steady_clock::time_point persist_retry_at{};

  std::mutex persist_lock;
  // What "index.gaps" holds, as last written or read. Guarded by
  // persist_lock.
  std::optional<SavedGaps> saved_gaps;

  // The map reads most keys from the held owned index: it is taken after
  // index_mu (shared at least), and rebuilt whenever the index is replaced
  // or compacted.
  std::mutex dir_map_mu;
  engine::scanner::DirMap dir_map;

  mutable std::mutex roots_mu;
  std::vector<std::string> roots;

  mutable std::mutex config_mu;
  engine::config::Config config{{}, false, {}};

  // Volume root -> the event stream the volume monitor started for it.
  // A volume indexed at cold start rides on the main stream and has none.
  // Taken alone; a stream is stopped while it is held.
  std::mutex volume_streams_mu;
  std::map<std::string, engine::fsevents::FseStream> volume_streams;
  // Volume root -> the mount it was indexed from, so that a volume taken
  // away and mounted again between two passes of the monitor is told from
  // the one indexed. Guarded by volume_streams_mu.
  std::map<std::string, util::mounts::MountIdentity> volume_mounts;
  // Volume root -> the number of the change-watching thread that follows
  // it. A thread whose number is no longer there (the volume went, or was
  // mounted again with a thread of its own) gives up instead of starting
  // the volume's stream again. Guarded by volume_streams_mu.
  std::map<std::string, uint64_t> volume_loops;
  uint64_t last_volume_loop = 0;

  // Volume roots whose mount is still crawling or applying its records.
  // No other loop reads folders there meanwhile (the records would go in
  // twice), and "index.bin" does not name them as roots: a start after a
  // stop or a kill mid-mount crawls such a volume again instead of trusting
  // the part of it that made it into the file. Taken alone, or last under
  // persist_lock and index_mu by a write of "index.bin".
  mutable std::mutex mounting_mu;
  std::set<std::string> mounting;
  bool is_mounting_at_or_above(std::string_view path) const;

  // Serialises exclusion changes with their rescans. A semaphore rather
  // than a mutex because the rescan that finishes a change runs on a
  // thread of its own and releases it there.
  std::binary_semaphore config_lock{1};
  // Where the rescan that finishes an exclusion change runs. With
  // run_detached the answer goes out once the change is saved; a runner
  // that calls the job in line makes the answer wait for the rescan.
  BackgroundRunner background = run_detached;
  // What the daemon's crawls read folders through.
  util::fs::FolderReader* disk = &util::fs::disk();
  // Told each step a volume mount reaches: "stream" once its stream is up
  // (before the second check of the index), "crawled" once its records are
  // read (before any goes in) and "chunk" after each chunk of records went
  // in. Empty in the daemon; tests use it to act mid-mount.
  std::function<void(std::string_view step)> on_mount_step;
  // Told when a write of "index.bin" has copied the index, before it makes
  // the file. Empty in the daemon; tests use it to act mid-write.
  std::function<void()> on_persist_copied;
  // What one search's matching may spend, in work units
  // (engine::query::Budget), and how long a column order's reading of
  // every match's metadata may take: two bounds, since the first is the
  // search's own work and the second the file system's.
  uint64_t query_budget = kQueryWorkBudget;
  std::chrono::milliseconds stat_budget{kStatBudget};
  // What an index the first crawl builds may hold. Tests lower it to see a
  // crawl whose records do not all go in.
  engine::index::Limits index_limits{};

  std::atomic<uint64_t> built_at{0};
  // Unix seconds of the last successful write of "index.bin" (at a start,
  // the file's own time; 0 when unknown): what a replay's downtime is
  // measured from, since the file holds the index as of then.
  std::atomic<uint64_t> persisted_at{0};
  std::atomic<uint64_t> seen_event_id{0};
  std::atomic<uint64_t> applied_event_id{0};
  std::atomic<uint64_t> barrier_event_id{0};
  std::atomic<uint64_t> pending_changes{0};
  std::atomic<uint64_t> volume_generation{0};
  std::atomic<uint64_t> rescan_counter{0};
  // Steady-clock nanoseconds of the last compaction (0: none yet).
  std::atomic<int64_t> last_compaction_ns{0};
  std::atomic<uint32_t> io_errors{0};
  std::atomic<bool> shutdown{false};
  // Sets `shutdown` and wakes every thread waiting for time to pass (the
  // volume monitor, stream retries, idle change loops), so none of them
  // has to sleep in short steps to notice a stop.
  void request_shutdown();
  // Waits up to `d`; true as soon as a shutdown was requested.
  bool wait_shutdown_for(std::chrono::steady_clock::duration d);
  // A waker is called once by request_shutdown (and at once when it was
  // requested already). Returns its number for remove_shutdown_waker.
  uint64_t add_shutdown_waker(std::function<void()> wake);
  void remove_shutdown_waker(uint64_t id);

  // A stop's final write of "index.bin" waits, a bounded while, for the
  // main change loop to take in what its stream still holds, so that the
  // file holds every change made before the stop: the next start crawls
  // the whole tree all the same, and answers from the file only until its
  // crawl is in (see change_loop.cpp). Every way the loop ends counts as
  // done. Taken alone.
  void main_loop_started();
  void main_loop_done();
  // True once no main loop runs or the running one is done; false when
  // `d` passed first.
  bool wait_main_loop_done(std::chrono::steady_clock::duration d);
  // Whether the main change loop runs (between those two calls).
  bool main_loop_running() const;

  // What the event streams cannot follow, as status reports it: the
  // folders left without a watch for each stream (by the stream's key:
  // "" for the main stream, the volume root for a volume's) and the roots
  // whose stream is down. Taken alone.
  mutable std::mutex follow_mu;
  std::map<std::string, std::shared_ptr<const engine::fsevents::inotify::Coverage>> coverage;
  std::map<std::string, std::vector<std::string>> stream_down;
  // What nothing follows or covers any more, by the key of what ended: a
  // long-lived thread that died (its stream's key, or kMonitorKey), a
  // first crawl that could not be taken in whole (kCrawlKey) or a rescan
  // that could not finish (kRescanKey). Each names its paths with the
  // reason. While any is there the engine reads "degraded": only what
  // ended starting again, a rescan that finishes (or the daemon) clears it.
  std::map<std::string, std::vector<protocol::Gap>> broken;
  void set_coverage(const std::string& key, std::shared_ptr<const engine::fsevents::inotify::Coverage> c);
  // Names, or (with no gaps) clears, what `key` left uncovered.
  void set_broken(const std::string& key, std::vector<protocol::Gap> gaps);
  bool is_broken() const;
  // Whether a crawl that could not be taken in whole (the first build's,
  // a start's or a rescan's) left a note only a rescan that finishes lifts.
  bool owes_rescan() const;
  // The roots the stream `key` follows while it is down; none: it is up.
  void set_stream_down(const std::string& key, std::vector<std::string> roots);
  // The gaps these make, after the crawl's own in a status answer; with
  // `unfollowed`, how many folders are indexed and not followed, listed or
  // not (a stream out of watches names only kUnwatchedShown of them).
  std::vector<protocol::Gap> follow_gaps(uint64_t* unfollowed = nullptr) const;

  std::vector<std::string> roots_copy() const;

  // Mount points inside the scan roots that came or went since the main
  // change loop last looked (no event reports a mount): its stream is
  // started again so that it watches what they show now. Taken alone.
  std::mutex rewatch_mu;
  std::vector<std::string> rewatch;
  // The main loop's wake-up, while it runs.
  std::function<void()> wake_main_loop;
  void request_rewatch(const std::vector<std::string>& points);
  std::vector<std::string> take_rewatch();

 private:
  std::mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  mutable std::mutex main_loop_mu_;
  std::condition_variable main_loop_cv_;
  bool main_loop_running_ = false;
  std::map<uint64_t, std::function<void()>> shutdown_wakers_;
  uint64_t next_waker_ = 0;

 public:
  engine::config::Config config_copy() const;
};

// The keys of EngineState::broken other than a stream's.
inline constexpr std::string_view kMonitorKey = "volume-monitor";
inline constexpr std::string_view kCrawlKey = "first-crawl";
inline constexpr std::string_view kRescanKey = "rescan";
inline constexpr std::string_view kLoopEndedReason = "变更跟踪线程已终止({}),此处的变化不再被跟踪;重启引擎后恢复";
inline constexpr std::string_view kMonitorEndedReason =
    "卷监视线程已终止({}),外接卷的挂载与卸载不再被跟踪;重启引擎后恢复";
inline constexpr std::string_view kCrawlUnappliedReason = "首次建索引未能收录全部条目({}),索引不完整,不写入 index.bin";
inline constexpr std::string_view kRescanUnfinishedReason =
    "全量重扫未能完成({}),索引保持重扫前的内容,其后的变化与排除变更可能未反映;下次重扫完成后恢复";
// The end of a thread that returned while it should have gone on.
inline constexpr std::string_view kReturnedEarly = "线程提前退出";

// A long-lived daemon thread and what its death means.
struct Follower {
  // The thread's name, as top and gdb show it.
  std::string thread_name;
  // Its key in EngineState::broken.
  std::string key;
  // The reason status gives, with "{}" for how the thread ended.
  std::string_view reason;
  // What it follows, looked at when it ends.
  std::function<std::vector<std::string>()> covers;
  // Whether it should still be running; empty: until a stop. A thread
  // that ends when it is no longer wanted leaves nothing behind.
  std::function<bool()> wanted;
  std::move_only_function<void()> body;
};
// Starts the thread: named, what it throws caught and logged. Should it end
// before a stop while still wanted (a throw, or a return), the engine reads
// "degraded" and status names what it covered with the reason, until a
// thread of the same key starts again or the daemon restarts. Whatever a
// thread of the key left before is cleared as this one starts. False, with
// its end marked at once, when it could not be started.
bool start_follower(const std::shared_ptr<EngineState>& state, Follower follower);

void fetch_max(std::atomic<uint64_t>& a, uint64_t v);

// Whole seconds since the Unix epoch, 0 before it.
uint64_t now_secs();


// Installs the daemon's logger: every line to standard error and, when it
// can be opened, appended to "daemon.log".
void init_logger(const std::string& log_file);

}  // namespace tovalo::daemon
