// The composition as the input method's answers show it (see input_method.h).
#include "app/platform/input_method.h"

#include <algorithm>

namespace tovalo_app::platform::ime {

bool CompositionTracker::set(bool composing) {
  bool changed = composing_ != composing;
  composing_ = composing;
  return changed;
}

void CompositionTracker::taken(unsigned keycode, unsigned long time, Clock::time_point now) {
  pending_.push_back(Pending{keycode, time, now});
}

bool CompositionTracker::holds(unsigned keycode, unsigned long time) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Pending& p) { return p.keycode == keycode && p.time == time; });
}

bool CompositionTracker::reached(unsigned keycode, unsigned long time) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.keycode == keycode && p.time == time; });
  // A key the server never saw (no input context, a local input method)
  // tells nothing of a composition.
  if (it == pending_.end()) return false;
  // The server answers in order: the presses before this one it kept, and
  // this one it had no use for, so it is not composing now.
  pending_.erase(pending_.begin(), it + 1);
  return set(false);
}

bool CompositionTracker::committed() {
  pending_.clear();
  return set(false);
}

bool CompositionTracker::settle(Clock::time_point now) {
  bool kept = false;
  while (!pending_.empty() && now - pending_.front().at >= kGrace) {
    pending_.pop_front();
    kept = true;
  }
  return kept && set(true);
}

std::optional<Clock::time_point> CompositionTracker::deadline() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().at + kGrace;
}

bool CompositionTracker::reset() {
  pending_.clear();
  return set(false);
}

}  // namespace tovalo_app::platform::ime
