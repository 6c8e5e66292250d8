// Collects the folders whose contents changed, so that each is diffed once
// per batch however many events it had. A batch waits `delay` from its
// first folder, not from its latest: a steady stream of changes cannot
// hold it back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace engine::watcher {

class DirBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  // Returns the current time of a monotonic clock; tests pass a fake one.
  using Now = std::function<TimePoint()>;

  DirBatcher(Duration delay, Now now);
  // The daemon's batcher: the steady clock.
  explicit DirBatcher(Duration delay);

  // The folder's path bytes are kept as given, valid UTF-8 or not: the
  // caller opens the folder by them.
  void add(std::string_view folder);
  // Every pending folder once `delay` has passed since the batch's first
  // one was added; otherwise nothing, and nothing changes.
  std::vector<std::string> drain_ready();
  // Every pending folder, whatever the time.
  std::vector<std::string> drain_all();

  // When the waiting batch is due; nothing while no batch waits.
  std::optional<TimePoint> due() const {
    if (!first_pending_) return std::nullopt;
    return *first_pending_ + delay_;
  }

  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }

 private:
  std::unordered_set<std::string> pending_;
  std::optional<TimePoint> first_pending_;
  Now now_;
  Duration delay_;
};

}  // namespace engine::watcher
