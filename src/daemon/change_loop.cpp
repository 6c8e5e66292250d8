#include "daemon/change_loop.h"

#include <set>

#include "daemon/persistence.h"
#include "engine/reconcile/reconcile.h"
#include "util/paths.h"

namespace tovalo::daemon {

// Follows the roots' stream until the change loop takes this over: ends
// the replay, diffs the folders events name, rescans on lost events.
void follow_stream(std::shared_ptr<EngineState> state, client::DaemonPaths paths, [[maybe_unused]] engine::fsevents::FseStream stream,
                   util::Receiver<engine::fsevents::FseEvent> rx, bool replaying) {
  using namespace engine::fsevents;
  std::set<std::string> folders;
  bool rescan = false;
  bool history_done = false;
  uint64_t max_id = 0;
  auto apply = [&] {
    if (rescan) {
      rescan = false;
      folders.clear();
      degrade_and_rescan(*state, paths);
    }
    if (!folders.empty()) {
      std::vector<std::string> excludes;
      {
        std::lock_guard lock(state->config_mu);
        excludes = engine::reconcile::expand_excludes(state->config.excluded);
      }
      for (const auto& f : folders) {
        std::unique_lock ilock(state->index_mu);
        engine::index::Index* idx = owned_of(state->index);
        if (!idx) break;
        std::lock_guard mlock(state->dir_map_mu);
        apply_and_track(*state, *idx, state->dir_map, f, excludes);
      }
      folders.clear();
    }
    fetch_max(state->applied_event_id, max_id);
    if (history_done) {
      history_done = false;
      state->set_state(protocol::State::Ready);
    }
    bool old = false;
    {
      std::lock_guard lock(state->last_flush_mu);
      old = std::chrono::steady_clock::now() - state->last_flush > std::chrono::seconds(30);
    }
    uint64_t pending = state->pending_changes.load(std::memory_order_relaxed);
    if (pending >= 10'000 || (pending > 0 && old)) flush(*state, paths);
  };
  for (;;) {
    if (state->shutdown.load(std::memory_order_relaxed)) return;
    auto ev = rx.recv_timeout(std::chrono::milliseconds(150));
    if (!ev) {
      if (ev.error() == util::RecvError::Disconnected) return;
      apply();
      continue;
    }
    fetch_max(state->seen_event_id, ev->id);
    if (ev->flags & (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
                     kFSEventStreamEventFlagKernelDropped | kFSEventStreamEventFlagEventIdsWrapped)) {
      rescan = true;
    }
    if (ev->flags & kFSEventStreamEventFlagHistoryDone) {
      if (replaying) history_done = true;
      replaying = false;
      continue;
    }
    if (ev->id <= state->barrier_event_id.load(std::memory_order_relaxed)) continue;
    max_id = std::max(max_id, ev->id);
    // The parent is taken lexically: a path ending in "/." names a folder
    // that must itself be diffed.
    size_t slash = ev->path.rfind('/');
    if (slash != std::string::npos) folders.insert(util::paths::normalize(ev->path.substr(0, slash ? slash : 1)));
  }
}

}  // namespace tovalo::daemon
