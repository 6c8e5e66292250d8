#include "daemon/change_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "daemon/crawl_gaps.h"
#include "daemon/folder_diff.h"
#include "daemon/folder_map.h"
#include "daemon/rescan.h"
#include "daemon/write_policy.h"
#include "daemon/volumes/volumes.h"
#include "engine/reconcile/reconcile.h"
#include "engine/scanner/scanner.h"
#include "engine/watcher/dir_batcher.h"
#include "engine/watcher/dir_diff.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/thread_name.h"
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
constexpr auto kRootCheckEvery = std::chrono::seconds(1);
constexpr size_t kReadBatchItems = 4096;
// A folder a diff adds (the new name of a rename, a tree moved in) goes in
// with its subtree in the same hold as the diff that adds it, up to this
// many listed items: a rename is then one change of the index, never an
// empty folder for a while. A hold that large keeps searches waiting for
// a few hundred milliseconds at worst; a larger subtree goes in hold by
// hold, with the state reading "reconciling" until it is all in.
constexpr size_t kOneHoldItems = 120'000;
// Events taken from the channel before a batch is looked at: both halves
// of a rename (and the folders its new name brings) then reach one batch.
constexpr size_t kTakeAtOnce = 4096;

// Reads folders from the disk with no lock held and applies them in short
// holds of the index write lock. Each folder is read once per walk; the
// subfolders a diff adds are read in turn, so a tree moved in is indexed
// whole and not only its top folder.
class TreeWalk {
 public:
  TreeWalk(EngineState& state, std::vector<std::string> excludes) : state_(state), excludes_(std::move(excludes)) {
    // A root inside another root (a volume folder in the home folder) has
    // entries of its own, as the crawl leaves it to its own root: a diff of
    // the folder that holds it must not add it a second time.
    for (const std::string& r : state_.roots_copy()) {
      std::string key = util::fs::canonical_or_self(r);
      std::string parent(util::paths::parent(key));
      if (!parent.empty() && parent != key)
        nested_[std::move(parent)].push_back(util::to_lossy_utf8(util::paths::file_name(key)));
    }
  }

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
        if (auto listed = read(std::move(f), reads)) items += *listed;
      }
      if (reads.empty()) continue;
      if (!read_added_subtrees(reads)) state_.set_behind(behind_key_, true);
      // Parents before their children: a folder added by its parent's read
      // is mapped by the time its own read is applied.
      std::stable_sort(reads.begin(), reads.end(), [](const FolderRead& a, const FolderRead& b) {
        return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
      });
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
        // Read, not applied: a parent's read in this walk may add it yet
        // (the map held an older folder of that name, or none), and the
        // folder must then be read again rather than passed over.
        if (t.unmapped) seen_.erase(r.path);
        for (auto& nf : t.new_folders) queue.push_back(std::move(nf));
        if (t.gone) {
          // Its parent's listing removes it (and its subtree); a parent read
          // earlier in this walk may have listed it before it went.
          std::string parent(util::paths::parent(r.path));
          if (!parent.empty() && parent != r.path && state_.dir_map.find(parent)) {
            seen_.erase(parent);
            queue.push_back(std::move(parent));
          }
        }
      }
    }
    state_.set_behind(behind_key_, false);
    return sum;
  }

 private:
  // Reads the folder into `reads` unless this walk has read it already;
  // the number of items listed.
  std::optional<size_t> read(std::string f, std::vector<FolderRead>& reads) {
    if (!seen_.insert(f).second) return std::nullopt;
    // A volume still being mounted gets its records from its own crawl; a
    // diff now would add them a second time.
    if (state_.is_mounting_at_or_above(f)) return std::nullopt;
    reads.push_back(read_folder(std::move(f), excludes_));
    auto& listing = reads.back().listing;
    if (!listing) return 0;
    if (auto it = nested_.find(reads.back().path); it != nested_.end())
      for (const std::string& name : it->second) listing->erase(name);
    return listing->size();
  }

  // The paths of the subfolders a read lists, as the map keys them.
  static std::vector<std::string> subfolders(const FolderRead& r) {
    std::vector<std::string> out;
    if (!r.listing) return out;
    std::string_view last;
    for (const auto& [name, is_dir] : *r.listing) {
      if (!is_dir) continue;
      auto [first, end] = r.raw_names.equal_range(name);
      if (first == end) {
        out.push_back(util::paths::join(r.path, name));
      } else if (name != last) {
        for (auto it = first; it != end; ++it) out.push_back(util::paths::join(r.path, it->second));
      }
      last = name;
    }
    return out;
  }

  // Adds to `reads` the subtrees of the folders they will add to the index
  // (listed, with no live folder mapped at their path), so that those go
  // in with the reads that add them. False when they were more than one
  // hold takes: the rest is read as the walk goes on.
  bool read_added_subtrees(std::vector<FolderRead>& reads) {
    std::deque<std::string> added;
    {
      std::shared_lock ilock(state_.index_mu);
      const engine::index::Index* idx = owned_of(state_.index);
      if (!idx) return true;
      std::lock_guard mlock(state_.dir_map_mu);
      auto live = [&](const std::string& path) {
        const uint32_t* e = state_.dir_map.find(path);
        return e && *e < idx->size() && !idx->entries()[*e].is_removed();
      };
      for (const FolderRead& r : reads) {
        if (!live(r.path)) continue;
        for (std::string& sub : subfolders(r))
          if (!live(sub)) added.push_back(std::move(sub));
      }
    }
    if (added.empty()) return true;
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < reads.size(); ++i) at.emplace(reads[i].path, i);
    size_t items = 0;
    while (!added.empty()) {
      if (items >= kOneHoldItems) return false;
      std::string p = std::move(added.front());
      added.pop_front();
      size_t i;
      if (auto it = at.find(p); it != at.end()) {
        i = it->second;
      } else {
        auto listed = read(p, reads);
        if (!listed) continue;
        items += *listed;
        i = reads.size() - 1;
        at.emplace(std::move(p), i);
      }
      // Below a folder just added, every folder is new.
      for (std::string& sub : subfolders(reads[i])) added.push_back(std::move(sub));
    }
    return true;
  }

  EngineState& state_;
  std::vector<std::string> excludes_;
  std::unordered_set<std::string> seen_;
  // Folder -> names of the roots directly inside it.
  std::unordered_map<std::string, std::vector<std::string>> nested_;
  bool ok_ = true;
  // Marks the index behind the disk while a subtree too large for one hold
  // goes in; one key per walk, as several loops may walk at once.
  const std::string behind_key_ = fmt::format("walk:{}", static_cast<const void*>(this));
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

// A small index under churn passes the tombstone share at almost every
// batch; copying it that often buys nothing. The share then waits this long
// after the last compaction, unless the tombstones are many.
constexpr auto kCompactEvery = std::chrono::seconds(10);
constexpr uint64_t kCompactManyRemoved = 100'000;

bool compaction_due(const EngineState& state, const engine::index::Index& idx) {
  const uint64_t total = uint64_t{idx.live()} + idx.removed();
  const bool share = total > 0 && static_cast<double>(idx.removed()) / static_cast<double>(total) > kCompactShare;
  if (idx.orphan_bytes() > kCompactOrphanBytes) return true;
  if (!share) return false;
  const int64_t last = state.last_compaction_ns.load(std::memory_order_relaxed);
  return last == 0 || idx.removed() >= kCompactManyRemoved ||
         Clock::now().time_since_epoch() - Clock::duration(last) >= kCompactEvery;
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
  ~Loop() { join_writer(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run() {
    // However the loop ends, a stop waiting for it goes on.
    struct Done {
      EngineState& st;
      bool main;
      ~Done() {
        if (main) st.main_loop_done();
      }
    } done{st_, main_};
    if (main_) st_.main_loop_started();
    follow();
    if (main_) check_roots();
    retry_unfinished();
    bool disconnected = false;
    while (!shutdown()) {
      auto ev = a_.rx.recv_timeout(wait_time());
      if (!ev) {
        if (ev.error() == util::RecvError::Disconnected) {
          if (a_.restart && !shutdown() && following()) {
            if (recover()) continue;
            break;
          }
          disconnected = true;
          break;
        }
        wake();
      } else {
        bool changed = take(*ev);
        for (size_t n = 1; n < kTakeAtOnce; ++n) {
          auto more = a_.rx.try_recv();
          if (!more) break;
          changed = take(*more) || changed;
        }
        if (changed) wake();
      }
      if (main_ && (root_event_ || (!vanished_.empty() && a_.now() >= next_root_check_))) check_roots();
      if (main_) rewatch();
      run_deferred_rescan();
      retry_unfinished();
    }
    exit(disconnected);
  }

 private:
  bool shutdown() const { return st_.shutdown.load(std::memory_order_relaxed); }
  bool following() const { return !a_.following || a_.following(); }
  // What status knows this loop's stream by.
  const std::string& key() const { return a_.volume_root; }

  // A stop wakes the loop out of its wait, and status learns what the
  // stream cannot follow.
  void follow() {
    if (waker_) st_.remove_shutdown_waker(waker_);
    waker_ = st_.add_shutdown_waker(a_.rx.interrupter());
    if (main_ && a_.stream) st_.set_coverage("", a_.stream->coverage());
    if (main_) {
      std::lock_guard lock(st_.rewatch_mu);
      st_.wake_main_loop = a_.rx.interrupter();
    }
  }

  // Mount points inside the roots came or went: the stream is started
  // anew, which watches what they show now, and their folders are diffed
  // once more for what changed before the new watches were in place. The
  // old stream's last events are taken first.
  void rewatch() {
    std::vector<std::string> points = st_.take_rewatch();
    if (points.empty()) return;
    for (const std::string& p : points) util::log::info("扫描根内挂载点变化,重新监视其下: {}", util::to_lossy_utf8(p));
    if (a_.restart && a_.stream) {
      auto started = a_.restart();
      if (started) {
        util::Receiver<FseEvent> old = std::move(a_.rx);
        // Stops the old stream, which hands its last events to `old`.
        a_.stream = std::move(started->first);
        a_.rx = std::move(started->second);
        follow();
        for (auto ev = old.try_recv(); ev; ev = old.try_recv()) take(*ev);
      } else {
        util::log::warn("重建事件流失败({})", started.error());
      }
    }
    for (const std::string& p : points) {
      apply_batch(st_, volumes::mapped_folders_under(st_, p), advance_ids());
      // Until here the new stream's walk and the diff held folders below the
      // mount point open, and an unmount of it was refused as busy.
      util::log::info("扫描根内挂载点变化,其下已重新监视并比对: {}", util::to_lossy_utf8(p));
    }
  }

  // The main stream is gone while the daemon runs (no new inotify instance
  // after an overflow, its thread ended): status says so, and the stream is
  // started again with growing waits. Once it is back, a rescan takes in
  // what happened meanwhile. False at a stop.
  bool recover() {
    if (main_)
      util::log::error("主事件流已中断,变化不再被跟踪;重试建流");
    else
      util::log::error("卷事件流已中断,变化不再被跟踪;重试建流: {}", util::to_lossy_utf8(key()));
    apply_batch(st_, outside_vanished(batcher_.drain_all()), advance_ids());
    st_.set_coverage(key(), nullptr);
    st_.set_stream_down(key(), main_ ? st_.roots_copy() : std::vector<std::string>{key()});
    a_.stream.reset();
    Clock::duration wait = a_.first_restart_wait;
    for (;;) {
      if (shutdown()) return false;
      if (!following()) {
        // Unmounted meanwhile: nothing is left to follow, nor to show.
        st_.set_stream_down(key(), {});
        return false;
      }
      auto started = a_.restart();
      if (started) {
        a_.stream = std::move(started->first);
        a_.rx = std::move(started->second);
        break;
      }
      util::log::warn("重建事件流失败({}),{} 毫秒后重试", started.error(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      if (st_.wait_shutdown_for(wait)) return false;
      wait = std::min<Clock::duration>(2 * wait, kMaxRestartWait);
    }
    st_.set_stream_down(key(), {});
    follow();
    util::log::warn("事件流已重建,全量重扫补齐中断期间的变化");
    flag_rescan();
    return true;
  }

  // Until the waiting batch or a put-off rescan is due; a short while when
  // changes wait to be written (the flush policy looks at their age); and
  // long when nothing waits at all: an event or a stop ends the wait.
  Clock::duration wait_time() const {
    Clock::duration wait = kIdleWait;
    const Clock::time_point now = a_.now();
    if (auto due = batcher_.due()) wait = std::min(wait, std::max<Clock::duration>(*due - now, {}));
    if (deferred_ && last_flag_rescan_) {
      wait = std::min<Clock::duration>(wait, kReceiveTimeout);
      wait = std::min(wait, std::max<Clock::duration>(*last_flag_rescan_ + kRescanCooldown - now, {}));
    }
    if (retry_at_) wait = std::min(wait, std::max<Clock::duration>(*retry_at_ - now, {}));
    if (st_.pending_changes.load(std::memory_order_relaxed) > 0) wait = std::min<Clock::duration>(wait, kPendingWait);
    if (!vanished_.empty()) wait = std::min(wait, std::max<Clock::duration>(next_root_check_ - now, {}));
    return wait;
  }

  // The scan roots this loop follows itself (volumes come and go with the
  // volume monitor), with the paths their events carry.
  std::vector<std::pair<std::string, std::string>> own_roots() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string& r : st_.roots_copy()) {
      if (volumes::volume_root_of(r)) continue;
      std::string key = util::fs::canonical_or_self(r);
      out.emplace_back(std::move(r), std::move(key));
    }
    return out;
  }

  static bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // A root that is gone has its entries removed (its parent is nobody's
  // folder to diff) and is shown as a bad root; while any is gone, the
  // roots are looked at once a second, and one that is back is crawled
  // and watched again.
  void check_roots() {
    root_event_ = false;
    next_root_check_ = a_.now() + kRootCheckEvery;
    std::vector<std::string> back, absent;
    own_keys_.clear();
    for (const auto& [root, key] : own_roots()) {
      own_keys_.push_back(key);
      const bool here = is_folder(root);
      if (!here && vanished_.insert(root).second) {
        if (!vanish(root, key)) absent.push_back(root);
      } else if (here && vanished_.contains(root)) {
        back.push_back(root);
      }
      if (here) seen_here_.insert(root);
    }
    // Missing with nothing of them indexed, and never seen by this loop:
    // configured and absent (at a start from the index file, say), which
    // is said once, as the crawl says it, not as a root that vanished.
    say_absent_roots(st_, absent);
    if (back.empty()) return;
    for (const auto& r : back) util::log::warn("扫描根已重新出现,重新索引并监视: {}", util::to_lossy_utf8(r));
    // From here until the crawl has put in the roots that are back and
    // replaced their bad-root gaps, "ready" with those gaps would be
    // untrue. Their folders still waiting are held back like those of any
    // root that is gone: a diff now would make their contents searchable
    // beside the stale gaps, before the crawl that is due anyway.
    st_.set_state(protocol::State::Degraded);
    apply_batch(st_, outside_vanished(batcher_.drain_all()), advance_ids());
    for (const auto& r : back) vanished_.erase(r);
    if (a_.restart) {
      // The stream dropped the root's watches when it went; a new one
      // watches it again.
      auto started = a_.restart();
      if (started) {
        a_.stream = std::move(started->first);
        a_.rx = std::move(started->second);
        follow();
      } else {
        util::log::warn("重建事件流失败({})", started.error());
      }
    }
    // The rescan also reports the roots' gaps afresh.
    degrade_and_rescan(st_, a_.paths);
  }

  // A root found gone keeps its bare root entry, and a diff of it would
  // take in what is there again without the crawl, the new watches and the
  // fresh gaps of a root that is back: its folders wait for the check of
  // the roots, which they make due at once.
  std::vector<std::string> outside_vanished(std::vector<std::string> folders) {
    if (vanished_.empty() || folders.empty()) return folders;
    const size_t before = folders.size();
    std::vector<std::string> gone;
    for (const std::string& r : vanished_) {
      gone.push_back(util::fs::canonical_or_self(r));
      if (gone.back() != r) gone.push_back(r);
    }
    std::erase_if(folders, [&](const std::string& f) {
      for (const std::string& g : gone)
        if (util::paths::starts_with(f, g)) return true;
      return false;
    });
    if (folders.size() < before) root_event_ = true;
    return folders;
  }

  // False when nothing of the root was indexed and this loop never saw it
  // there: it did not vanish, it was not there.
  bool vanish(const std::string& root, const std::string& key) {
    // The gap goes in before the entries go: a search or a status between
    // the two must never see the root emptied with no gap to say why.
    {
      protocol::Gap gap{util::to_lossy_utf8(root), std::string(kBadRootReason)};
      std::lock_guard lock(st_.gaps_mu);
      if (std::find(st_.gaps.begin(), st_.gaps.end(), gap) == st_.gaps.end()) st_.gaps.push_back(std::move(gap));
    }
    uint32_t removed = 0;
    {
      std::unique_lock ilock(st_.index_mu);
      if (engine::index::Index* idx = owned_of(st_.index)) {
        std::lock_guard mlock(st_.dir_map_mu);
        removed += volumes::remove_volume_entries(*idx, st_.dir_map, key);
        if (key != root) removed += volumes::remove_volume_entries(*idx, st_.dir_map, root);
        // The root itself stays, without contents, as every crawl leaves a
        // root that does not exist: the entry count must not depend on
        // whether the last crawl or this check saw it missing.
        const std::string roots[] = {root};
        if (auto st = engine::scanner::seed_roots(*idx, st_.dir_map, roots); !st)
          util::log::error("扫描根登记失败: {}", st.error().to_string());
        else if (removed > 0)
          --removed;
      }
    }
    st_.pending_changes.fetch_add(removed, std::memory_order_relaxed);
    if (removed == 0 && !seen_here_.contains(root)) return false;
    util::log::warn("扫描根已消失,清除其条目: {}", util::to_lossy_utf8(root));
    // Said as what it is now; a crawl while it stays away adds nothing.
    mark_said_absent(root);
    return true;
  }

  void mark_said_absent(const std::string& root) {
    std::lock_guard lock(st_.gaps_mu);
    st_.absent_roots_said.insert(root);
  }

  // Handles one event; true when the wake step follows.
  bool take(const FseEvent& ev) {
    if (ev.id <= st_.barrier_event_id.load(std::memory_order_relaxed)) {
      // A rescan since took in what the replay reported (its own lost
      // flag, say, started it): the replay is over all the same, and a
      // stop may vouch for the index again.
      if ((ev.flags & kFSEventStreamEventFlagHistoryDone) && a_.replaying && main_) replay_pending_ = false;
      if ((ev.flags & kFSEventStreamEventFlagHistoryDone) && catch_up_pending_) catch_up_pending_ = false;
      return false;
    }
    if (main_) fetch_max(st_.seen_event_id, ev.id);
    if (ev.flags & kFSEventStreamEventFlagHistoryDone) {
      if (catch_up_pending_)
        caught_up();
      else if (a_.replaying && main_)
        replay_end();
      return false;
    }
    if (ev.flags & kLostFlags) {
      lost_events();
      return false;
    }
    if (auto folder = parent_folder(ev)) batcher_.add(*folder);
    // A root reports its own removal or move: nothing above it is followed.
    if (main_ && (ev.flags & (kFSEventStreamEventFlagItemRemoved | kFSEventStreamEventFlagItemRenamed)))
      for (const std::string& key : own_keys_)
        if ((ev.raw.empty() ? ev.path : ev.raw) == key) root_event_ = true;
    ++event_count_;
    return true;
  }

  void lost_events() {
    // The rescan says "ready" when it is in, not the end of the start's
    // crawl's changes, some of which are lost.
    catch_up_pending_ = false;
    if (last_flag_rescan_) {
      const auto since = a_.now() - *last_flag_rescan_;
      if (std::chrono::duration_cast<std::chrono::seconds>(since) < kRescanCooldown) {
        // Put off, not forgotten: the events are lost all the same, so the
        // rescan runs once the cool-down has passed.
        util::log::warn("重扫冷却期内再收丢弃标记({:.0f}s 前刚重扫过),推迟到冷却期结束后重扫",
                        std::chrono::duration<double>(since).count());
        deferred_ = true;
        st_.set_behind(behind_reason(), true);
        return;
      }
    }
    util::log::warn("收到丢弃类标记,转全量重扫兜底");
    flag_rescan();
  }

  void flag_rescan() {
    deferred_ = false;
    // Folders batched so far are covered by the crawl, when it finishes;
    // when it cannot, they are diffed as they would have been.
    std::vector<std::string> covered = batcher_.drain_all();
    if (!degrade_and_rescan(st_, a_.paths))
      for (const std::string& f : covered) batcher_.add(f);
    st_.set_behind(behind_reason(), false);
    last_flag_rescan_ = a_.now();
  }

  // While a rescan is put off, the lost changes are missing from the
  // index: status must not call it ready meanwhile.
  std::string behind_reason() const { return "rescan:" + key(); }

  void run_deferred_rescan() {
    if (!deferred_ || !last_flag_rescan_ || shutdown()) return;
    if (a_.now() - *last_flag_rescan_ < kRescanCooldown) return;
    util::log::warn("冷却期结束,补做推迟的全量重扫");
    flag_rescan();
  }

  // A crawl that could not finish (the start's or a rescan's: memory ran
  // out, say) leaves the engine degraded until a rescan finishes. None may
  // be coming, so one is tried after the cool-down, and again at waits that
  // double up to kMaxRescanRetryWait for as long as none finishes.
  void retry_unfinished() {
    if (!main_ || shutdown()) return;
    if (!st_.owes_rescan()) {
      retry_at_.reset();
      retry_wait_ = kRescanCooldown;
      return;
    }
    if (!retry_at_) {
      retry_at_ = a_.now() + retry_wait_;
      return;
    }
    if (a_.now() < *retry_at_) return;
    util::log::warn("此前的全量爬取未能完成,重试全量重扫");
    flag_rescan();
    retry_wait_ = std::min<Clock::duration>(2 * retry_wait_, kMaxRescanRetryWait);
    retry_at_ = a_.now() + retry_wait_;
  }

  // While a lost-events rescan is put off, the applied id must stay below
  // the loss: a stop or a kill before the rescan would otherwise store an id
  // past events nobody handled, and the next start would never look for
  // them. Held back, the next start's replay covers them.
  bool advance_ids() const { return main_ && !deferred_; }

  void wake() {
    apply_batch(st_, outside_vanished(batcher_.drain_ready()), advance_ids());
    flush_policy();
  }

  void flush_policy() {
    const uint64_t pending = st_.pending_changes.load(std::memory_order_relaxed);
    if (pending == 0) return;
    // A write is under way: it clears what it copied, and the rest waits
    // for the next one.
    if (writing_.load()) return;
    if (pending >= kFlushPending) {
      write_behind();
      return;
    }
    Clock::duration age;
    {
      std::lock_guard lock(st_.last_flush_mu);
      age = a_.now() - st_.last_flush;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kFlushAge) write_behind();
  }

  // The policy's writes are made on a thread of their own, one at a time:
  // the loop goes on applying changes while the file is made, flushed and
  // renamed, and waits behind a write only for the copy of the index.
  void write_behind() {
    join_writer();
    writing_.store(true);
    try {
      writer_ = std::thread([this] {
        util::set_current_thread_name("index-write");
        try {
          flush(st_, a_.paths);
        } catch (const std::exception& e) {
          util::log::error("落盘线程失败: {}", e.what());
        } catch (...) {
          util::log::error("落盘线程失败: 未知异常");
        }
        writing_.store(false);
      });
    } catch (const std::exception&) {
      writing_.store(false);
      flush(st_, a_.paths);
    }
  }

  void join_writer() {
    if (writer_.joinable()) writer_.join();
  }

  // Everything the start's crawl's stream reported until the crawl ended
  // has come: once it is applied, the index is the disk's as of then.
  void caught_up() {
    catch_up_pending_ = false;
    apply_batch(st_, outside_vanished(batcher_.drain_all()), advance_ids());
    st_.set_state(protocol::State::Ready);
    write_behind();
  }

  void replay_end() {
    replay_pending_ = false;
    apply_batch(st_, outside_vanished(batcher_.drain_all()), advance_ids());
    if (a_.after_crawl) {
      st_.set_state(protocol::State::Ready);
      flush(st_, a_.paths);
      return;
    }
    const uint64_t now = now_secs();
    // Down since the file was last written, not since the last full crawl:
    // a daemon that ran for days and restarts at once was down a moment.
    uint64_t since = st_.persisted_at.load(std::memory_order_relaxed);
    if (since == 0) since = st_.built_at.load(std::memory_order_relaxed);
    const uint64_t downtime = now > since ? now - since : 0;
    if (event_count_ == 0 && now > 0 && downtime > kReplayDowntimeLimit) {
      util::log::warn("重放零事件且停机超阈值,转全量重扫");
      degrade_and_rescan(st_, a_.paths);
      event_count_ = 0;
      return;
    }
    st_.set_state(protocol::State::Ready);
    flush(st_, a_.paths);
  }

  // Whether the main stream follows everything the index holds: no folder
  // left without a watch, no root gone, no volume on a stream of its own,
  // no rescan or replay still owed, no mount point waiting to be watched
  // again. Only then can a stop vouch for every change before it.
  bool follows_everything() {
    if (!main_ || !a_.stream || deferred_ || replay_pending_ || !vanished_.empty()) return false;
    if (auto c = a_.stream->coverage(); c && c->unwatched_count() > 0) return false;
    {
      std::lock_guard lock(st_.volume_streams_mu);
      if (!st_.volume_streams.empty()) return false;
    }
    {
      std::lock_guard lock(st_.mounting_mu);
      if (!st_.mounting.empty()) return false;
    }
    {
      std::lock_guard lock(st_.behind_mu);
      if (!st_.behind.empty()) return false;
    }
    std::lock_guard lock(st_.rewatch_mu);
    return st_.rewatch.empty();
  }

  // At a stop: the stream is stopped first, which hands on everything the
  // kernel had queued, and the loop takes all of it in. Every change made
  // before a barrier drawn ahead of that is then in the index, so the
  // applied id becomes the barrier and the stop's final write names it.
  // The next start crawls the whole tree whatever the file says; the file
  // only answers its first searches, which so miss nothing changed before
  // the stop. Anything the stream may have missed keeps the applied id as
  // it was.
  void drain_for_stop() {
    if (!main_ || !a_.stream) return;
    bool whole = follows_everything();
    const uint64_t barrier = engine::fsevents::current_event_id();
    a_.stream->stop();
    for (auto ev = a_.rx.try_recv(); ev; ev = a_.rx.try_recv()) {
      if (ev->id <= st_.barrier_event_id.load(std::memory_order_relaxed)) continue;
      // The end of what the crawl's stream queued during the crawl: all of
      // it is taken here anyway.
      if ((ev->flags & kFSEventStreamEventFlagHistoryDone) && catch_up_pending_) {
        catch_up_pending_ = false;
        continue;
      }
      if (ev->flags & (kLostFlags | kFSEventStreamEventFlagHistoryDone)) {
        whole = false;
        continue;
      }
      take(*ev);
    }
    apply_batch(st_, outside_vanished(batcher_.drain_all()), advance_ids());
    if (whole) fetch_max(st_.applied_event_id, barrier);
  }

  void exit(bool disconnected) {
    join_writer();
    if (shutdown()) drain_for_stop();
    apply_batch(st_, outside_vanished(batcher_.drain_all()), advance_ids());
    if (shutdown()) {
      flush(st_, a_.paths);
    } else if (disconnected && main_) {
      util::log::warn("重放不可信(流断开或零事件长停机),转全量重扫");
      degrade_and_rescan(st_, a_.paths);
    }
    if (waker_) st_.remove_shutdown_waker(waker_);
    if (main_) {
      std::lock_guard lock(st_.rewatch_mu);
      st_.wake_main_loop = nullptr;
    }
    st_.set_behind(behind_reason(), false);
    if (main_ && a_.stream) st_.set_coverage("", nullptr);
    a_.stream.reset();
  }

  LoopArgs a_;
  uint64_t waker_ = 0;
  // Roots found gone, not yet back.
  std::set<std::string> vanished_;
  // Roots this loop has seen there.
  std::set<std::string> seen_here_;
  // The paths events give the roots this loop follows.
  std::vector<std::string> own_keys_;
  bool root_event_ = false;
  Clock::time_point next_root_check_{};
  EngineState& st_;
  const bool main_;
  engine::watcher::DirBatcher batcher_;
  uint64_t event_count_ = 0;
  // A replay whose end has not come yet.
  bool replay_pending_ = a_.replaying && main_;
  // The end of the start's crawl's changes has not come yet.
  bool catch_up_pending_ = a_.catching_up && main_;
  std::optional<Clock::time_point> last_flag_rescan_;
  bool deferred_ = false;
  // When an owed rescan is tried next, and the wait after that one.
  std::optional<Clock::time_point> retry_at_;
  Clock::duration retry_wait_ = kRescanCooldown;
  std::thread writer_;
  std::atomic<bool> writing_{false};
};

}  // namespace

void consume_events(LoopArgs args) {
  try {
    Loop(std::move(args)).run();
  } catch (const std::exception& e) {
    util::log::error("变更跟踪线程异常结束: {}", e.what());
  }
}

bool start_volume_loop(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths, const std::string& root,
                       uint64_t serial, util::Receiver<engine::fsevents::FseEvent> rx) {
  LoopArgs a;
  a.paths = paths;
  a.rx = std::move(rx);
  a.is_volume = true;
  a.volume_root = root;
  // The loop holds the state already; the functions it calls need no
  // reference of their own.
  EngineState* st = state.get();
  a.following = [st, root, serial] { return volumes::follows(*st, root, serial); };
  a.restart = [st, root, serial] { return volumes::restart_stream(*st, root, serial); };
  a.state = state;
  Follower f;
  f.thread_name = "volume-loop";
  f.key = root;
  f.reason = kLoopEndedReason;
  f.covers = [root] { return std::vector<std::string>{root}; };
  f.wanted = a.following;
  f.body = [a = std::move(a)]() mutable { Loop(std::move(a)).run(); };
  return start_follower(state, std::move(f));
}

bool start_main_loop(LoopArgs args, std::vector<std::string> roots) {
  std::shared_ptr<EngineState> state = args.state;
  Follower f;
  f.thread_name = "change-loop";
  f.key = "";
  f.reason = kLoopEndedReason;
  f.covers = [roots = std::move(roots)] { return roots; };
  f.body = [a = std::move(args)]() mutable { Loop(std::move(a)).run(); };
  // Running from here on, not only once its thread does: a start that
  // ends early meanwhile must know the roots are followed.
  state->main_loop_started();
  if (start_follower(state, std::move(f))) return true;
  state->main_loop_done();
  return false;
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
    const engine::index::Index* idx = owned_of(state.index);
    for (const auto& f : folders) {
      // A folder mapped to a removed entry is not known: a folder of that
      // name was there before and the one there now is not indexed yet.
      const uint32_t* e = state.dir_map.find(f);
      const bool live = e && idx && *e < idx->size() && !idx->entries()[*e].is_removed();
      (live ? known : unknown).push_back(f);
    }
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
    if (!idx || !compaction_due(state, *idx)) return;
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
      if (!compaction_due(state, *idx)) return;
      before = idx->size();
      idx->compact();
      // Entry numbers changed: no diff may run with the old map.
      rebuild_dir_map_locked(state, state.index);
    }
    after = idx->size();
  }
  state.last_compaction_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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

}  // namespace tovalo::daemon
