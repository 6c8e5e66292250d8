#include "daemon/rescan.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/crawl_gaps.h"
#include "daemon/folder_map.h"
#include "daemon/volumes/volumes.h"
#include "daemon/write_policy.h"
#include "engine/fsevents/fsevents.h"
#include "engine/reconcile/reconcile.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/pool.h"

namespace tovalo::daemon {

namespace {

// Lifts what an unfinished rescan noted once the index held comes from a
// rescan started after it. Whichever of the two ends last lifts it.
void lift_unfinished(EngineState& state) {
  bool caught_up = false;
  {
    std::shared_lock lock(state.index_mu);
    caught_up = state.swapped_rescan > state.unfinished_rescan;
  }
  if (caught_up) state.set_broken(std::string(kRescanKey), {});
}

// The crawl and, unless a rescan started later has put its own index in
// place already, the swap. True when this rescan's index is held now.
// Fails, with the index held left as it was, when the crawl is not whole.
util::Result<bool> crawl_and_swap(EngineState& state, uint64_t ticket, std::vector<std::string>& roots) {
  const uint64_t id0 = engine::fsevents::current_event_id();
  roots = state.roots_copy();
  std::vector<std::string> entries;
  std::vector<std::string> excludes;
  {
    std::lock_guard lock(state.config_mu);
    entries = state.config.excluded;
    excludes = engine::reconcile::expand_excludes(entries);
  }
  auto scan = engine::reconcile::full_rescan(roots, excludes, util::pool::available_processors(), *state.disk);
  if (!scan) return util::fail(std::move(scan.error()));
  if (auto why = unfinished_crawl(scan->gaps)) return util::fail(std::move(*why));
  const uint64_t built = now_secs();
  std::vector<protocol::Gap> gaps = crawl_gaps(state, roots, scan->gaps);

  bool won = false;
  // Volumes mounted while the crawl ran: the index they went into is the
  // one being replaced.
  std::vector<std::string> added;
  // The new index's folder map is the crawl's own, as a first build's is,
  // when its paths are the map's keys. Otherwise it is made before the
  // swap, with no lock of the index held: names that are not UTF-8 may
  // need their parents listed, and searches must not wait on the disk for
  // that.
  auto fresh = std::make_unique<engine::index::Index>(std::move(scan->index));
  engine::scanner::DirMap fresh_map;
  if (scan->map && crawl_keys_are_map_keys(roots)) {
    fresh_map = std::move(*scan->map);
    fresh_map.bind(fresh.get());
  } else {
    fresh_map = build_dir_map(state, *fresh);
  }
  scan->map.reset();
  {
    std::unique_lock lock(state.index_mu);
    if (ticket > state.swapped_rescan) {
      state.built_at.store(built, std::memory_order_relaxed);
      state.index = std::move(fresh);
      state.index_complete = true;
      state.swapped_rescan = ticket;
      state.reflected_excludes = std::move(entries);
      {
        // Roots may have changed since the map was made (a volume came or
        // went): then it is made again here, as before.
        std::vector<std::string> now_roots = state.roots_copy();
        if (now_roots == roots) {
          std::lock_guard mlock(state.dir_map_mu);
          state.dir_map = std::move(fresh_map);
          state.dir_map.bind(owned_of(state.index));
        } else {
          rebuild_dir_map_locked(state, state.index);
        }
      }
      won = true;
      // The roots may have changed since the crawl copied them: a volume
      // unplugged meanwhile must not come back with the crawl's entries.
      const std::vector<std::string> now_roots = state.roots_copy();
      engine::index::Index* idx = owned_of(state.index);
      std::lock_guard mlock(state.dir_map_mu);
      for (const std::string& r : roots)
        if (std::find(now_roots.begin(), now_roots.end(), r) == now_roots.end())
          volumes::remove_volume_entries(*idx, state.dir_map, r);
      for (const std::string& r : now_roots)
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) added.push_back(r);
    }
  }
  // ...and one mounted meanwhile has lost its entries with the old index:
  // it is let go, so the volume monitor mounts it again at its next pass
  // (a mount still under way gives up by itself when it sees the swap).
  for (const std::string& r : added) {
    util::log::warn("重扫期间挂载的卷随旧索引被替换,下轮重新索引: {}", r);
    volumes::forget_mount(state, r);
  }
  if (won) {
    std::lock_guard lock(state.gaps_mu);
    state.gaps = std::move(gaps);
  }
  // A first crawl that could not be taken in whole is replaced by one that
  // was, and so is the index a rescan before this one could not replace.
  if (won) {
    state.set_broken(std::string(kCrawlKey), {});
    lift_unfinished(state);
  }
  // Only a whole crawl reflects the events before it.
  fetch_max(state.seen_event_id, id0);
  fetch_max(state.applied_event_id, id0);
  fetch_max(state.barrier_event_id, id0);
  return won;
}

}  // namespace

uint64_t draw_rescan_ticket(EngineState& state) {
  return state.rescan_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool note_unfinished(EngineState& state, uint64_t ticket, const std::vector<std::string>& roots,
                     const util::Error& why) noexcept {
  try {
    util::log::error("全量重扫未能完成,保留原索引: {}", why.to_string());
    {
      std::unique_lock lock(state.index_mu);
      // A rescan started later has put its whole index in place already.
      if (ticket <= state.swapped_rescan) return true;
      state.unfinished_rescan = std::max(state.unfinished_rescan, ticket);
    }
    const std::string reason = fmt::format(fmt::runtime(kRescanUnfinishedReason), why.to_string());
    std::vector<protocol::Gap> named;
    for (const std::string& r : roots.empty() ? state.roots_copy() : roots)
      named.push_back({util::to_lossy_utf8(r), reason});
    if (named.empty()) named.push_back({"", reason});
    state.set_broken(std::string(kRescanKey), std::move(named));
    // A later rescan may have swapped in, and looked for this note, while
    // it was being made.
    lift_unfinished(state);
    return true;
  } catch (...) {
    return false;
  }
}

util::Status degrade_and_rescan(EngineState& state, const client::DaemonPaths& paths, protocol::State after) {
  const uint64_t ticket = draw_rescan_ticket(state);
  state.set_state(protocol::State::Degraded);
  std::vector<std::string> roots;
  util::Result<bool> swapped = false;
  // Memory may run out anywhere in the crawl, the map or the swap: each
  // leaves the index held as it was.
  try {
    swapped = crawl_and_swap(state, ticket, roots);
  } catch (const std::exception& e) {
    swapped = util::fail("{}", e.what());
  } catch (...) {
    swapped = util::fail("未知错误");
  }
  if (!swapped) {
    util::Error why = std::move(swapped.error());
    // The word stays "degraded" either way: said with the reason, or,
    // with nothing to say it with, by the word itself.
    if (note_unfinished(state, ticket, roots, why)) state.set_state(after);
    return util::fail(std::move(why));
  }
  if (*swapped) flush(state, paths);
  state.set_state(after);
  return {};
}

}  // namespace tovalo::daemon
