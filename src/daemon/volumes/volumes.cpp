#include "daemon/volumes/volumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <chrono>
#include <thread>

#include "daemon/change_loop.h"
#include "daemon/write_policy.h"
#include "engine/fsevents/fsevents.h"
#include "engine/reconcile/reconcile.h"
#include "engine/scanner/scanner.h"
#include "util/pool.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/mounts.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo::daemon::volumes {
namespace {

constexpr auto kPassInterval = std::chrono::seconds(3);
constexpr double kStreamLatency = 0.1;

std::expected<engine::fsevents::Started, engine::fsevents::StreamStartError> start_volume_stream(
    const std::string& root) {
  // Its bytes, as the crawl reads it: text with U+FFFD in place of a byte
  // that is not UTF-8 names no folder.
  const std::string paths[] = {root};
  return engine::fsevents::start_stream(paths, engine::fsevents::kFSEventStreamEventIdSinceNow,
                                        engine::fsevents::kFSEventStreamCreateFlagFileEvents, kStreamLatency);
}
constexpr size_t kApplyChunk = 50'000;

void at_step(const EngineState& state, std::string_view step) {
  if (state.on_mount_step) state.on_mount_step(step);
}

// "The volume has gone": it is no longer a mount point. The folder it was
// mounted on usually stays behind, so being readable proves nothing.
bool volume_gone(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return true;
  auto mounts = util::mounts::read_mountinfo();
  return mounts && !util::mounts::mount_at(*mounts, root);
}

void remove_root(EngineState& state, const std::string& root) {
  std::lock_guard lock(state.roots_mu);
  std::erase(state.roots, root);
}

// Takes a mount back that cannot be finished, without the unmount's log
// lines: stream stopped, entries and scan root removed. The next pass finds
// the volume missing and mounts it afresh.
void undo_mount(EngineState& state, const std::string& root) {
  state.set_coverage(root, nullptr);
  {
    std::lock_guard lock(state.volume_streams_mu);
    state.volume_streams.erase(root);
    state.volume_mounts.erase(root);
    state.volume_loops.erase(root);
  }
  state.set_stream_down(root, {});
  state.set_broken(root, {});
  {
    std::unique_lock ilock(state.index_mu);
    if (engine::index::Index* idx = owned_of(state.index)) {
      std::lock_guard mlock(state.dir_map_mu);
      remove_volume_entries(*idx, state.dir_map, root);
    }
  }
  remove_root(state, root);
}

// The reason the index is behind while a volume waits for the next pass.
std::string behind_reason(const std::string& root) { return "mount:" + root; }

// A mount given up for now, which the next pass makes again: until then
// the volume's names are missing, and status says the index catches up.
void retry_next_pass(EngineState& state, const std::string& root) {
  undo_mount(state, root);
  state.set_behind(behind_reason(root), true);
}

}  // namespace

void forget_mount(EngineState& state, const std::string& root) { retry_next_pass(state, root); }

std::optional<std::string> volume_root_of(std::string_view path) {
  return util::mounts::volume_root_of(path, util::mounts::volume_folders());
}

bool is_local_volume(std::string_view path) {
  auto mounts = util::mounts::read_mountinfo();
  return mounts && util::mounts::is_local_volume(path, *mounts);
}

std::vector<std::string> discover_local_volumes() { return util::mounts::list_local_volumes(); }

std::vector<std::string> desired_roots(const engine::config::Config& config) {
  if (!config.auto_index_volumes) return {};
  std::vector<std::string> out = discover_local_volumes();
  std::sort(out.begin(), out.end());
  std::erase_if(out, [&](const std::string& p) {
    std::string_view name = util::paths::file_name(p);
    return std::find(config.volumes_excluded.begin(), config.volumes_excluded.end(), name) !=
           config.volumes_excluded.end();
  });
  return out;
}

std::set<std::string> mounts_inside_roots(EngineState& state) {
  std::set<std::string> out;
  auto mounts = util::mounts::read_mountinfo();
  if (!mounts) return out;
  std::vector<std::string> roots = state.roots_copy();
  for (std::string& r : roots) r = util::fs::canonical_or_self(r);
  const std::vector<std::string> folders = util::mounts::volume_folders();
  for (const util::mounts::Mount& m : *mounts) {
    const std::string& at = m.mount_point;
    // Volumes have a monitor of their own.
    if (util::mounts::volume_root_of(at, folders)) continue;
    for (const std::string& r : roots) {
      if (!util::paths::same_path(at, r) && util::paths::starts_with(at, r)) {
        out.insert(at);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> mapped_folders_under(EngineState& state, const std::string& at) {
  std::vector<std::string> folders;
  {
    std::shared_lock ilock(state.index_mu);
    std::lock_guard lock(state.dir_map_mu);
    if (!state.dir_map.find(at)) return folders;
    for (auto& [key, entry] : state.dir_map.under(at)) folders.push_back(std::move(key));
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return folders;
}

void follow_inner_mounts(EngineState& state, std::set<std::string>& known) {
  std::set<std::string> now = mounts_inside_roots(state);
  if (now == known) return;
  std::vector<std::string> changed;
  std::set_symmetric_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(changed));
  known = std::move(now);
  for (const std::string& at : changed) {
    std::vector<std::string> folders = mapped_folders_under(state, at);
    if (folders.empty()) continue;
    util::log::info("扫描根内挂载点变化,重扫其下: {}", util::to_lossy_utf8(at));
    apply_batch(state, folders, false);
  }
  // The watches below a mount point are on what it covered (or on the
  // mount that went): only a stream started anew watches what is there.
  state.request_rewatch(changed);
}

void monitor_loop(std::shared_ptr<EngineState> state, client::DaemonPaths paths,
                  std::set<std::string> inner_mounts) {
  // Mounts made inside the scan roots after the crawl: no event reports
  // them (the folder's watch stays on what the mount now covers), so each
  // pass compares the mount table with the last one.
  std::set<std::string> known = std::move(inner_mounts);
  for (;;) {
    // A stop ends the wait at once.
    if (state->wait_shutdown_for(kPassInterval)) return;
    try {
      reconcile(state, paths);
      follow_inner_mounts(*state, known);
    } catch (const std::exception& e) {
      util::log::error("卷监视本轮失败: {}", e.what());
    }
  }
}

bool start_monitor(const std::shared_ptr<EngineState>& state, const client::DaemonPaths& paths,
                   std::set<std::string> inner_mounts) {
  Follower f;
  f.thread_name = "volume-monitor";
  f.key = std::string(kMonitorKey);
  f.reason = kMonitorEndedReason;
  f.covers = [] { return util::mounts::volume_folders(); };
  f.body = [state, paths, inner_mounts = std::move(inner_mounts)]() mutable {
    monitor_loop(std::move(state), std::move(paths), std::move(inner_mounts));
  };
  return start_follower(state, std::move(f));
}

void note_mounts(EngineState& state, std::span<const std::string> roots) {
  auto table = util::mounts::read_mountinfo();
  if (!table) return;
  std::lock_guard lock(state.volume_streams_mu);
  for (const std::string& r : roots)
    if (auto id = util::mounts::identity_at(*table, r)) state.volume_mounts[r] = std::move(*id);
}

bool remounted(EngineState& state, const std::string& root) {
  auto table = util::mounts::read_mountinfo();
  if (!table) return false;
  auto now = util::mounts::identity_at(*table, root);
  if (!now) return false;
  std::lock_guard lock(state.volume_streams_mu);
  auto [it, fresh] = state.volume_mounts.try_emplace(root, *now);
  return !fresh && it->second != *now;
}

bool follows(EngineState& state, const std::string& root, uint64_t serial) {
  std::lock_guard lock(state.volume_streams_mu);
  auto it = state.volume_loops.find(root);
  return it != state.volume_loops.end() && it->second == serial;
}

std::expected<engine::fsevents::Started, std::string> restart_stream(EngineState& state, const std::string& root,
                                                                     uint64_t serial) {
  auto started = start_volume_stream(root);
  if (!started) return std::unexpected(started.error().to_string());
  std::shared_ptr<const engine::fsevents::inotify::Coverage> coverage = started->first.coverage();
  {
    std::lock_guard lock(state.volume_streams_mu);
    auto it = state.volume_loops.find(root);
    if (it == state.volume_loops.end() || it->second != serial) {
      started->first.stop();
      return std::unexpected(std::string("卷已卸载"));
    }
    // The monitor keeps the stream, as it keeps the first one: an unmount
    // stops it there.
    state.volume_streams[root] = std::move(started->first);
  }
  state.set_coverage(root, std::move(coverage));
  return engine::fsevents::Started(engine::fsevents::FseStream{}, std::move(started->second));
}

void reconcile(const std::shared_ptr<EngineState>& state, const client::DaemonPaths& paths) {
  const engine::config::Config cfg = state->config_copy();
  const std::vector<std::string> desired = desired_roots(cfg);
  const std::set<std::string> wanted(desired.begin(), desired.end());
  const std::vector<std::string> folders = util::mounts::volume_folders();
  std::set<std::string> indexed;
  std::vector<std::string> indexed_again;
  {
    std::lock_guard lock(state->roots_mu);
    for (const auto& r : state->roots)
      if (util::mounts::volume_root_of(r, folders)) indexed.insert(r);
  }
  for (const auto& r : indexed) {
    if (!wanted.contains(r)) {
      unmount_volume(*state, paths, r);
    } else if (remounted(*state, r)) {
      // Another file system at the same place: the entries are the old
      // one's, and the stream watches folders that are no longer there.
      util::log::warn("卷已被重新挂载(挂载标识改变),重新索引: {}", r);
      unmount_volume(*state, paths, r);
      const std::vector<std::string> roots = state->roots_copy();
      if (std::find(roots.begin(), roots.end(), r) == roots.end()) indexed_again.push_back(r);
    }
  }
  for (const auto& r : indexed_again) indexed.erase(r);
  // A volume waiting to be mounted again that is no longer wanted leaves
  // nothing behind.
  std::vector<std::string> given_up;
  {
    std::lock_guard lock(state->behind_mu);
    for (const std::string& reason : state->behind)
      if (reason.starts_with("mount:") && !wanted.contains(reason.substr(6))) given_up.push_back(reason);
  }
  for (const std::string& reason : given_up) state->set_behind(reason, false);
  for (const auto& v : wanted)
    if (!indexed.contains(v)) mount_volume(state, paths, v);
}

void mount_volume(const std::shared_ptr<EngineState>& state_ptr, const client::DaemonPaths& paths,
                  const std::string& root) {
  EngineState& state = *state_ptr;
  util::log::info("卷挂载,开始索引: {}", root);
  // Marked before it becomes a root, so that no write of "index.bin" names
  // it as covered until its records are all in. A stop mid-mount leaves the
  // mark in place for the final write.
  struct Mounting {
    EngineState& state;
    const std::string& root;
    bool keep = false;
    Mounting(EngineState& s, const std::string& r) : state(s), root(r) {
      std::lock_guard lock(state.mounting_mu);
      state.mounting.insert(root);
    }
    void done() {
      std::lock_guard lock(state.mounting_mu);
      state.mounting.erase(root);
    }
    ~Mounting() {
      if (!keep) done();
    }
  } mounting(state, root);
  {
    std::lock_guard lock(state.roots_mu);
    state.roots.push_back(root);
  }
  // Before the crawl: a mount made again while it runs is seen as another.
  {
    const std::string noted[] = {root};
    note_mounts(state, noted);
  }
  {
    std::unique_lock ilock(state.index_mu);
    engine::index::Index* idx = owned_of(state.index);
    if (!idx) {
      util::log::warn("卷索引推迟(主索引非可变态,如冷启动/整理中),下轮重试");
      remove_root(state, root);
      state.set_behind(behind_reason(root), true);
      return;
    }
    std::lock_guard mlock(state.dir_map_mu);
    const std::string roots[] = {root};
    if (auto st = engine::scanner::seed_roots(*idx, state.dir_map, roots); !st)
      util::log::error("卷根登记失败: {}", st.error().to_string());
  }

  std::optional<util::Receiver<engine::fsevents::FseEvent>> rx;
  uint64_t serial = 0;
  {
    auto started = start_volume_stream(root);
    if (!started) {
      // Out of watches or of inotify instances, for now: the volume's
      // thread starts it once it can, and status shows it meanwhile.
      util::log::warn("卷流建立失败({}),变化暂不被跟踪,稍后重试: {}", started.error().to_string(), root);
      state.set_stream_down(root, {root});
      // A closed channel: the thread finds the stream down at once.
      rx = util::channel<engine::fsevents::FseEvent>().second;
    } else {
      state.set_coverage(root, started->first.coverage());
      rx = std::move(started->second);
    }
    std::lock_guard lock(state.volume_streams_mu);
    if (started) state.volume_streams[root] = std::move(started->first);
    serial = ++state.last_volume_loop;
    state.volume_loops[root] = serial;
  }

  at_step(state, "stream");
  const uint64_t generation = state.volume_generation.load(std::memory_order_relaxed);
  // The index the crawl is applied to: records must never land in an index
  // that a rescan put in its place meanwhile, whose folder map they do not
  // match.
  const engine::index::Index* target = nullptr;
  uint64_t target_rescan = 0;
  {
    std::unique_lock ilock(state.index_mu);
    engine::index::Index* idx = owned_of(state.index);
    if (!idx) {
      util::log::warn("卷扫描推迟(主索引非可变态),下轮重试: {}", root);
      ilock.unlock();
      retry_next_pass(state, root);
      return;
    }
    std::lock_guard mlock(state.dir_map_mu);
    // Also a root entry of an earlier, undone mount that the map lost.
    remove_volume_entries(*idx, state.dir_map, root);
    const std::string roots[] = {root};
    if (auto st = engine::scanner::seed_roots(*idx, state.dir_map, roots); !st)
      util::log::error("卷根登记失败: {}", st.error().to_string());
    target = idx;
    target_rescan = state.swapped_rescan;
  }

  std::vector<std::string> excludes;
  {
    std::lock_guard lock(state.config_mu);
    excludes = engine::reconcile::expand_excludes(state.config.excluded);
  }
  const std::string crawl_roots[] = {root};
  engine::scanner::Collected crawl = engine::scanner::collect_records(crawl_roots, excludes, util::pool::available_processors(), *state.disk);
  at_step(state, "crawled");

  uint64_t applied = 0;
  const auto& recs = crawl.records;
  // Checked before every chunk and once after the last: a volume pulled out
  // while its last records went in must not leave them behind.
  for (size_t at = 0;; at += kApplyChunk) {
    if (state.shutdown.load(std::memory_order_relaxed)) {
      mounting.keep = true;
      return;
    }
    if (volume_gone(root)) {
      util::log::warn("卷扫描中消失,中止: {}", root);
      unmount_volume(state, paths, root);
      return;
    }
    if (state.volume_generation.load(std::memory_order_relaxed) != generation) {
      util::log::info("卷扫描世代漂移,放弃本轮残余批次: {}", root);
      // Another unmount raced this crawl; what is applied so far is only
      // part of the volume, so it goes, and the next pass starts over.
      bool still_root = false;
      {
        std::lock_guard lock(state.roots_mu);
        still_root = std::find(state.roots.begin(), state.roots.end(), root) != state.roots.end();
      }
      if (still_root) retry_next_pass(state, root);
      return;
    }
    if (at >= recs.size()) break;
    const size_t n = std::min(kApplyChunk, recs.size() - at);
    {
      std::unique_lock ilock(state.index_mu);
      engine::index::Index* idx = owned_of(state.index);
      if (idx != target || state.swapped_rescan != target_rescan) {
        ilock.unlock();
        util::log::warn("卷扫描推迟(主索引非可变态),下轮重试: {}", root);
        retry_next_pass(state, root);
        return;
      }
      std::lock_guard mlock(state.dir_map_mu);
      if (auto st = engine::scanner::apply_records(*idx, state.dir_map, std::span(recs).subspan(at, n)); !st)
        util::log::error("应用卷扫描结果失败: {}", st.error().to_string());
    }
    applied += n;
    state.pending_changes.fetch_add(n, std::memory_order_relaxed);
    at_step(state, "chunk");
  }

  mounting.done();
  state.set_behind(behind_reason(root), false);
  // The volume's change-watching thread starts only once the crawl's
  // records are all in: a diff of a volume folder while its records are
  // still being applied would add entries that later chunks add again.
  // Events wait on the stream's channel meanwhile, so none is lost.
  if (!start_volume_loop(state_ptr, paths, root, serial, std::move(*rx))) {
    // Nobody would ever drain the stream: the volume stays indexed,
    // unwatched, and status names it so (start_volume_loop marked it).
    {
      std::lock_guard lock(state.volume_streams_mu);
      state.volume_streams.erase(root);
      state.volume_loops.erase(root);
    }
    state.set_coverage(root, nullptr);
  }
  state.io_errors.fetch_add(crawl.gaps.io_errors, std::memory_order_relaxed);
  flush(state, paths);
  util::log::info("卷索引完成: {} 条目 {} 条(io_errors {})", root, applied, crawl.gaps.io_errors);
}

void unmount_volume(EngineState& state, const client::DaemonPaths& paths, const std::string& root) {
  util::log::info("卷卸载,清除索引: {}", root);
  state.volume_generation.fetch_add(1, std::memory_order_relaxed);
  state.set_coverage(root, nullptr);
  {
    std::lock_guard lock(state.volume_streams_mu);
    if (auto it = state.volume_streams.find(root); it != state.volume_streams.end()) {
      it->second.stop();
      state.volume_streams.erase(it);
    }
    state.volume_mounts.erase(root);
    state.volume_loops.erase(root);
  }
  state.set_stream_down(root, {});
  // A change loop of the volume that died leaves nothing to follow now.
  state.set_broken(root, {});
  state.set_behind(behind_reason(root), false);
  uint32_t removed = 0;
  {
    std::unique_lock ilock(state.index_mu);
    engine::index::Index* idx = owned_of(state.index);
    if (!idx) {
      util::log::warn("卷清除推迟(主索引非可变态),下轮重试");
      return;
    }
    std::lock_guard mlock(state.dir_map_mu);
    removed = remove_volume_entries(*idx, state.dir_map, root);
  }
  remove_root(state, root);
  flush(state, paths);
  util::log::info("卷清除完成: {} 条目 {} 条", root, removed);
}

uint32_t remove_volume_entries(engine::index::Index& index, engine::scanner::DirMap& map, std::string_view root) {
  const uint32_t before = index.live();
  engine::scanner::remove_prefix(index, map, root);
  // Root entries are named by their full path; one the folder map does not
  // know is found by that name.
  const std::string text = util::to_lossy_utf8(root);
  std::vector<uint32_t> ids;
  auto entries = index.entries();
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.parent == engine::entry::kNoParent && !e.is_removed() &&
        util::paths::starts_with(index.display_name(i), text))
      ids.push_back(i);
  }
  if (!ids.empty()) index.remove_many(ids);
  const uint32_t after = index.live();
  return before > after ? before - after : 0;
}

}  // namespace tovalo::daemon::volumes
