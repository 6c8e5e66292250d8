#include "daemon/change_loop.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <unordered_set>

#include "daemon/persistence.h"
#include "engine/reconcile/reconcile.h"
#include "engine/scanner/scanner.h"
#include "engine/watcher/dir_batcher.h"
#include "engine/watcher/dir_diff.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo::daemon {
namespace {

using namespace engine::fsevents;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLostFlags = kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
                                kFSEventStreamEventFlagKernelDropped | kFSEventStreamEventFlagEventIdsWrapped;

// Arena bytes of removed entries above which compaction is due whatever
// the share of tombstones: long names churned in a large index.
constexpr uint64_t kCompactOrphanBytes = 32ull << 20;

// Folders read per hold of the index write lock while a new subtree is
// read, and the listed items after which a batch is applied early: one
// hold stays short however large the subtree.
constexpr size_t kReadBatchFolders = 256;
constexpr size_t kReadBatchItems = 4096;

// Reads folders from the disk with no lock held and applies them in short
// holds of the index write lock. Each folder is read once per walk; the
// subfolders a diff adds are read in turn, so a tree moved in is indexed
// whole and not only its top folder.
class TreeWalk {
 public:
  TreeWalk(EngineState& state, std::vector<std::string> excludes) : state_(state), excludes_(std::move(excludes)) {}

  // False once the index is not an owned one (nothing can be applied).
  bool ok() const { return ok_; }
  bool done(const std::string& folder) const { return seen_.contains(folder); }
  const std::vector<std::string>& excludes() const { return excludes_; }

  uint64_t diff(const std::string& start) { return diff(std::vector<std::string>{start}); }

  // The starts are read in order, then what the diffs add.
  uint64_t diff(std::vector<std::string> starts) {
    uint64_t sum = 0;
    std::deque<std::string> queue(std::make_move_iterator(starts.begin()), std::make_move_iterator(starts.end()));
    while (ok_ && !queue.empty()) {
      std::vector<FolderRead> reads;
      size_t items = 0;
      while (!queue.empty() && reads.size() < kReadBatchFolders && items < kReadBatchItems) {
        std::string f = std::move(queue.front());
        queue.pop_front();
        if (!seen_.insert(f).second) continue;
        reads.push_back(read_folder(std::move(f), excludes_));
        if (reads.back().listing) items += reads.back().listing->size();
      }
      if (reads.empty()) continue;
      std::unique_lock ilock(state_.index_mu);
      engine::index::Index* idx = owned_of(state_.index);
      if (!idx) {
        ok_ = false;
        break;
      }
      std::lock_guard mlock(state_.dir_map_mu);
      for (const FolderRead& r : reads) {
        Tracked t = apply_read(state_, *idx, state_.dir_map, r);
        sum += t.changes;
        for (auto& nf : t.new_folders) queue.push_back(std::move(nf));
      }
    }
    return sum;
  }

 private:
  EngineState& state_;
  std::vector<std::string> excludes_;
  std::unordered_set<std::string> seen_;
  bool ok_ = true;
};

// diff_one within a walk that may have read other folders already.
uint64_t diff_in_walk(EngineState& state, TreeWalk& walk, const std::string& path);

// The configured exclusions as the folder reads test them.
std::vector<std::string> batch_excludes(EngineState& state) {
  std::vector<std::string> excludes;
  {
    std::lock_guard lock(state.config_mu);
    excludes = engine::reconcile::expand_excludes(state.config.excluded);
  }
  return engine::watcher::with_canonical_excludes(excludes);
}

bool compaction_due(const engine::index::Index& idx) {
  const uint64_t total = uint64_t{idx.live()} + idx.removed();
  const bool share = total > 0 && static_cast<double>(idx.removed()) / static_cast<double>(total) > kCompactShare;
  return share || idx.orphan_bytes() > kCompactOrphanBytes;
}

bool mapped(EngineState& state, const std::string& folder) {
  // The map reads its keys from the index.
  std::shared_lock ilock(state.index_mu);
  std::lock_guard lock(state.dir_map_mu);
  return state.dir_map.find(folder) != nullptr;
}

// The folder that holds the event's path, taken lexically ("x/." names x
// itself); nothing for "/" or an empty path.
std::optional<std::string> parent_folder(const FseEvent& ev) {
  const std::string& p = ev.raw.empty() ? ev.path : ev.raw;
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string parent = util::paths::normalize(p.substr(0, slash ? slash : 1));
  if (parent.empty()) return std::nullopt;
  return parent;
}

class Loop {
 public:
  explicit Loop(LoopArgs args)
      : a_(std::move(args)), st_(*a_.state), main_(!a_.is_volume), batcher_(kBatchDelay, a_.now) {}

  void run() {
    bool disconnected = false;
    while (!shutdown()) {
      auto ev = a_.rx.recv_timeout(wait_time());
      if (!ev) {
        if (ev.error() == util::RecvError::Disconnected) {
          disconnected = true;
          break;
        }
        wake();
      } else if (take(*ev)) {
        wake();
      }
      run_deferred_rescan();
    }
    exit(disconnected);
  }

 private:
  bool shutdown() const { return st_.shutdown.load(std::memory_order_relaxed); }

  // At most the receive time-out, and no longer than until the waiting
  // batch or a put-off rescan is due.
  Clock::duration wait_time() const {
    Clock::duration wait = kReceiveTimeout;
    const Clock::time_point now = a_.now();
    if (auto due = batcher_.due()) wait = std::min(wait, std::max<Clock::duration>(*due - now, {}));
    if (deferred_ && last_flag_rescan_)
      wait = std::min(wait, std::max<Clock::duration>(*last_flag_rescan_ + kRescanCooldown - now, {}));
    return wait;
  }

  // Handles one event; true when the wake step follows.
  bool take(const FseEvent& ev) {
    if (ev.id <= st_.barrier_event_id.load(std::memory_order_relaxed)) return false;
    if (main_) fetch_max(st_.seen_event_id, ev.id);
    if (ev.flags & kFSEventStreamEventFlagHistoryDone) {
      if (a_.replaying && main_) replay_end();
      return false;
    }
    if (ev.flags & kLostFlags) {
      lost_events();
      return false;
    }
    if (auto folder = parent_folder(ev)) batcher_.add(*folder);
    ++event_count_;
    return true;
  }

  void lost_events() {
    if (last_flag_rescan_) {
      const auto since = a_.now() - *last_flag_rescan_;
      if (std::chrono::duration_cast<std::chrono::seconds>(since) < kRescanCooldown) {
        // Put off, not forgotten: the events are lost all the same, so the
        // rescan runs once the cool-down has passed.
        util::log::warn("重扫冷却期内再收丢弃标记({:.0f}s 前刚重扫过),推迟到冷却期结束后重扫",
                        std::chrono::duration<double>(since).count());
        deferred_ = true;
        return;
      }
    }
    util::log::warn("收到丢弃类标记,转全量重扫兜底");
    flag_rescan();
  }

  void flag_rescan() {
    deferred_ = false;
    // Folders batched so far are covered by the crawl.
    (void)batcher_.drain_all();
    degrade_and_rescan(st_, a_.paths);
    last_flag_rescan_ = a_.now();
  }

  void run_deferred_rescan() {
    if (!deferred_ || !last_flag_rescan_ || shutdown()) return;
    if (a_.now() - *last_flag_rescan_ < kRescanCooldown) return;
    util::log::warn("冷却期结束,补做推迟的全量重扫");
    flag_rescan();
  }

  void wake() {
    apply_batch(st_, batcher_.drain_ready(), main_);
    flush_policy();
  }

  void flush_policy() {
    const uint64_t pending = st_.pending_changes.load(std::memory_order_relaxed);
    if (pending == 0) return;
    if (pending >= kFlushPending) {
      flush(st_, a_.paths);
      return;
    }
    Clock::duration age;
    {
      std::lock_guard lock(st_.last_flush_mu);
      age = a_.now() - st_.last_flush;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kFlushAge) flush(st_, a_.paths);
  }

  void replay_end() {
    apply_batch(st_, batcher_.drain_all(), main_);
    const uint64_t now = now_secs();
    const uint64_t built = st_.built_at.load(std::memory_order_relaxed);
    const uint64_t downtime = now > built ? now - built : 0;
    if (event_count_ == 0 && now > 0 && downtime > kReplayDowntimeLimit) {
      util::log::warn("重放零事件且停机超阈值,转全量重扫");
      degrade_and_rescan(st_, a_.paths);
      event_count_ = 0;
      return;
    }
    if (a_.loaded && sampling_finds_gap(st_)) {
      degrade_and_rescan(st_, a_.paths);
      return;
    }
    st_.set_state(protocol::State::Ready);
    flush(st_, a_.paths);
  }

  void exit(bool disconnected) {
    apply_batch(st_, batcher_.drain_all(), main_);
    if (shutdown()) {
      flush(st_, a_.paths);
    } else if (disconnected && main_) {
      util::log::warn("重放不可信(流断开或零事件长停机),转全量重扫");
      degrade_and_rescan(st_, a_.paths);
    }
    a_.stream.reset();
  }

  LoopArgs a_;
  EngineState& st_;
  const bool main_;
  engine::watcher::DirBatcher batcher_;
  uint64_t event_count_ = 0;
  std::optional<Clock::time_point> last_flag_rescan_;
  bool deferred_ = false;
};

}  // namespace

void consume_events(LoopArgs args) {
  try {
    Loop(std::move(args)).run();
  } catch (const std::exception& e) {
    util::log::error("变更跟踪线程异常结束: {}", e.what());
  }
}

void consume_events(std::shared_ptr<EngineState> state, client::DaemonPaths paths,
                    std::optional<engine::fsevents::FseStream> stream,
                    util::Receiver<engine::fsevents::FseEvent> rx, bool replaying, bool loaded, bool is_volume) {
  LoopArgs a;
  a.state = std::move(state);
  a.paths = std::move(paths);
  a.stream = std::move(stream);
  a.rx = std::move(rx);
  a.replaying = replaying;
  a.loaded = loaded;
  a.is_volume = is_volume;
  consume_events(std::move(a));
}

bool start_volume_loop(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths,
                       util::Receiver<engine::fsevents::FseEvent> rx) {
  try {
    std::thread([state = std::move(state), paths, rx = std::move(rx)]() mutable {
      consume_events(std::move(state), std::move(paths), std::nullopt, std::move(rx), false, false, true);
    }).detach();
    return true;
  } catch (const std::exception& e) {
    util::log::error("卷变更跟踪线程创建失败: {}", e.what());
    return false;
  }
}

void apply_batch(EngineState& state, const std::vector<std::string>& folders, bool main) {
  if (folders.empty()) return;
  // Every event up to this id has been received, and its folder is in this
  // batch or an earlier one.
  const uint64_t snapshot = main ? state.seen_event_id.load(std::memory_order_relaxed) : 0;
  // Folders the map knows are read together and applied in a few short
  // holds of the write lock, rather than one hold each: a writer that waits
  // holds up the searches that come after it, so a burst of thousands of
  // folders must not take the lock thousands of times. The others walk
  // down from their nearest known ancestor, one by one.
  //
  // The paths are taken as the event stream gives them: they are built
  // from the canonical roots and names read on the disk, which is how the
  // map's keys are made. Resolving each one again (realpath) costs a
  // system call per component, so a deep new chain would cost the square
  // of its depth in every batch.
  //
  // One walk serves the whole batch: each folder is read at most once, so
  // the levels of a new chain, each named by an event of its own, are read
  // by the walk that first reaches them and skipped after.
  std::vector<std::string> known, unknown;
  {
    std::shared_lock ilock(state.index_mu);
    std::lock_guard lock(state.dir_map_mu);
    for (const auto& f : folders) (state.dir_map.find(f) ? known : unknown).push_back(f);
  }
  TreeWalk walk(state, batch_excludes(state));
  if (!known.empty()) walk.diff(std::move(known));
  // Parents before their children: a new folder's walk then reads what is
  // below it, and the events of the levels below find them read.
  std::vector<std::pair<size_t, const std::string*>> by_depth;
  by_depth.reserve(unknown.size());
  for (const auto& f : unknown) by_depth.emplace_back(std::count(f.begin(), f.end(), '/'), &f);
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [depth, f] : by_depth) {
    if (!walk.ok()) break;
    if (!walk.done(*f)) diff_in_walk(state, walk, *f);
  }
  if (main) fetch_max(state.applied_event_id, snapshot);

  // The compacted copy and its folder map are made under the read lock, so
  // searches go on meanwhile; the write lock is held only to put them in
  // place, unless a writer changed the index in between.
  size_t before = 0, after = 0;
  std::optional<engine::index::Index> fresh;
  engine::scanner::DirMap fresh_map;
  const engine::index::Index* seen = nullptr;
  uint64_t seen_changes = 0;
  {
    std::shared_lock lock(state.index_mu);
    const engine::index::Index* idx = owned_of(state.index);
    if (!idx || !compaction_due(*idx)) return;
    seen = idx;
    seen_changes = idx->changes();
    before = idx->size();
    fresh.emplace(idx->compacted());
    fresh_map = build_dir_map(state, *fresh);
  }
  {
    std::unique_lock lock(state.index_mu);
    engine::index::Index* idx = owned_of(state.index);
    if (!idx) return;
    if (idx == seen && idx->changes() == seen_changes) {
      // Swapped, so the old table is freed after the lock is released.
      std::swap(*idx, *fresh);
      std::lock_guard mlock(state.dir_map_mu);
      state.dir_map = std::move(fresh_map);
      state.dir_map.bind(idx);
    } else {
      if (!compaction_due(*idx)) return;
      before = idx->size();
      idx->compact();
      // Entry numbers changed: no diff may run with the old map.
      rebuild_dir_map_locked(state, state.index);
    }
    after = idx->size();
  }
  util::log::info("索引整理:条目 {} → {},回收墓碑与 arena 孤儿字节", before, after);
}

uint64_t diff_one(EngineState& state, const std::string& folder) {
  TreeWalk walk(state, batch_excludes(state));
  return diff_in_walk(state, walk, util::fs::canonical_or_self(folder));
}

namespace {

uint64_t diff_in_walk(EngineState& state, TreeWalk& walk, const std::string& path) {
  const std::vector<std::string>& excludes = walk.excludes();

  // The deepest folder the map knows, and the levels below it down to the
  // path (the ancestor's child first).
  std::string deepest;
  std::vector<std::string> levels;
  {
    std::shared_lock ilock(state.index_mu);
    std::lock_guard lock(state.dir_map_mu);
    if (state.dir_map.find(path)) {
      deepest = path;
    } else {
      std::string cur = path;
      for (;;) {
        levels.push_back(cur);
        std::string parent(util::paths::parent(cur));
        if (parent.empty() || parent == cur) return 0;
        if (state.dir_map.find(parent)) {
          deepest = std::move(parent);
          break;
        }
        if (cur == "/") return 0;
        cur = std::move(parent);
      }
      std::reverse(levels.begin(), levels.end());
    }
  }

  if (levels.empty()) return walk.diff(deepest);
  uint64_t sum = 0;
  for (const std::string& level : levels) {
    if (engine::scanner::is_excluded(level, excludes)) return sum;
    sum += walk.diff(deepest);
    if (!walk.ok() || !mapped(state, level)) return sum;
    deepest = level;
  }
  // Every level appeared; the path itself was read already when the walk
  // found it new.
  if (!walk.done(path)) sum += walk.diff(path);
  return sum;
}

}  // namespace

bool sample_untrusted(uint64_t changed, uint64_t sampled) {
  return sampled > 0 && changed * 100 / sampled > kReplaySampleLimitPercent;
}

bool sampling_finds_gap(EngineState& state) {
  std::vector<std::string> sample;
  {
    std::shared_lock ilock(state.index_mu);
    std::lock_guard lock(state.dir_map_mu);
    const size_t n = state.dir_map.size();
    if (n == 0) return false;
    const size_t step = n <= kReplaySample ? 1 : n / kReplaySample;
    const size_t take = std::min(n, kReplaySample);
    sample.reserve(take);
    size_t i = 0;
    state.dir_map.for_each([&](std::string_view key, uint32_t) {
      if (i % step == 0 && sample.size() < take) sample.emplace_back(key);
      ++i;
    });
  }
  uint64_t changed = 0;
  for (const auto& f : sample)
    if (diff_one(state, f) != 0) ++changed;
  if (!sample_untrusted(changed, sample.size())) return false;
  util::log::warn("抽样对拍 {}/{} 个目录与磁盘不符,判重放不可信,转全量重扫", changed, sample.size());
  return true;
}

}  // namespace tovalo::daemon
