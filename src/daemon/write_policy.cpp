#include "daemon/write_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/gaps_file.h"
#include "util/log.h"
#include "util/memory.h"

namespace tovalo::daemon {

size_t sweep_stale_temps(const std::string& data_dir) {
  DIR* d = ::opendir(data_dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    const pid_t owner = client::temporary_writer(name);
    // Only this process writes here while it holds daemon.lock: a file of
    // any other pid is left over, even when that pid now names a live
    // process (pids are handed out again after a reboot).
    if (!owner || owner == ::getpid()) continue;
    struct stat st {};
    // Only plain files: whatever else carries the name is not a write of ours.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0) {
      ++removed;
    } else {
      util::log::warn("删除残留临时文件失败 {}: {}", name, util::last_os_error().to_string());
    }
  }
  ::closedir(d);
  if (removed) util::log::info("已删除 {} 个中断写入留下的临时文件", removed);
  return removed;
}

engine::persist::IndexMeta build_meta(EngineState& state) {
  engine::persist::IndexMeta meta;
  meta.excludes = state.reflected_excludes;
  meta.built_at = state.built_at.load(std::memory_order_relaxed);
  meta.event_id = state.applied_event_id.load(std::memory_order_relaxed);
  meta.roots = state.roots_copy();
  {
    // A volume whose mount has not finished is not covered by the file.
    std::lock_guard lock(state.mounting_mu);
    std::erase_if(meta.roots, [&](const std::string& r) { return state.mounting.contains(r); });
  }
  return meta;
}

namespace {

using Clock = std::chrono::steady_clock;

// A write that did not take: the changes stay pending, at least one, so
// the change loop comes back to it.
void keep_pending(EngineState& state) {
  uint64_t zero = 0;
  state.pending_changes.compare_exchange_strong(zero, 1, std::memory_order_relaxed);
}

// A write that failed: the next waits. Building the whole file again at
// every wake of the change loop costs a core while the disk stays full;
// the wait grows instead.
void back_off(EngineState& state, const std::string& why) {
  keep_pending(state);
  std::lock_guard flock(state.last_flush_mu);
  auto& b = state.persist_backoff;
  b = b == Clock::duration::zero() ? Clock::duration(kFirstPersistBackoff)
                                   : std::min<Clock::duration>(2 * b, kMaxPersistBackoff);
  state.persist_retry_at = Clock::now() + b;
  util::log::error("落盘失败: {}({} 秒后重试)", why, std::chrono::duration_cast<std::chrono::seconds>(b).count());
}

// Writes index.bin; returns whether it did.
bool write_index(EngineState& state, const client::DaemonPaths& paths, bool force) {
  if (!force) {
    std::lock_guard flock(state.last_flush_mu);
    if (state.persist_backoff != Clock::duration::zero() && Clock::now() < state.persist_retry_at) {
      keep_pending(state);
      return false;
    }
  }
  std::lock_guard plock(state.persist_lock);
  // The stop's own final write may have been made while this one waited
  // for the lock: the process ends right after the stop is answered, and a
  // write begun now would leave its temporary behind.
  if (state.shutdown.load()) return false;
  // The file is made from an image of the index taken under the read lock
  // (a copy of its entry table), its arenas read a piece at a time under
  // short holds of the lock; the making, the flush to the device and the
  // rename go on without it, so a change waits behind a write only for
  // the copy or one piece. The changes counted at the copy are the ones
  // the file holds: those applied meanwhile stay pending for the next.
  engine::persist::IndexImage image;
  engine::persist::IndexMeta meta;
  uint64_t written_changes = 0;
  uint64_t taken_at = 0;
  {
    std::shared_lock ilock(state.index_mu);
    auto* owned = std::get_if<OwnedIndex>(&state.index);
    if (!owned || !state.index_complete) return false;
    image = engine::persist::image_of(**owned);
    meta = build_meta(state);
    written_changes = state.pending_changes.load(std::memory_order_relaxed);
    taken_at = now_secs();
  }
  if (state.on_persist_copied) state.on_persist_copied();
  bool replaced = false;
  const engine::persist::ArenaReader arenas = [&](engine::persist::Arena which, uint64_t off, std::span<char> out) {
    std::shared_lock ilock(state.index_mu);
    auto* owned = std::get_if<OwnedIndex>(&state.index);
    replaced = !owned || !engine::persist::read_arena(**owned, image, which, off, out);
    return !replaced;
  };
  auto st = engine::persist::write_atomic(image, arenas, meta, paths.index_file());
  image = {};
  if (!st && replaced) {
    // A rescan or a compaction replaced the index meanwhile; it is written
    // again as it now is.
    keep_pending(state);
    util::log::info("索引在写出期间被替换,稍后按新索引重写");
    return false;
  }
  if (!st) {
    back_off(state, st.error().to_string());
    return false;
  }
  // Only this write clears what it counted (persist_lock), and the count
  // only grows meanwhile.
  state.pending_changes.fetch_sub(written_changes, std::memory_order_relaxed);
  state.persisted_at.store(taken_at, std::memory_order_relaxed);
  std::lock_guard flock(state.last_flush_mu);
  state.last_flush = Clock::now();
  state.persist_backoff = Clock::duration::zero();
  return true;
}

}  // namespace

void flush(EngineState& state, const client::DaemonPaths& paths, bool force) {
  // Flushes follow the big frees: a crawl's records, a replaced index, the
  // file's own image, a replay's folder lists.
  try {
    if (write_index(state, paths, force)) {
      persist_gaps(state, paths);
      util::memory::return_free_memory();
    }
  } catch (const std::exception& e) {
    // Memory too short for the file's image: a write that failed, like
    // one the disk refused, and no fault of the index in memory.
    back_off(state, e.what());
  }
}

}  // namespace tovalo::daemon
