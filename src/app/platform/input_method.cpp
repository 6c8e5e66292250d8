// The composition as the input method's answers show it (see input_method.h).
#include "app/platform/input_method.h"

#include <algorithm>

namespace tovalo_app::platform::ime {

bool CompositionTracker::set(bool composing) {
  bool changed = composing_ != composing;
  composing_ = composing;
  if (!composing) composed_.clear();
  return changed;
}

void CompositionTracker::remember(const Sent& k) {
  answered_here_.push_back(k);
  if (answered_here_.size() > kRemembered) answered_here_.pop_front();
}

void CompositionTracker::sent(const Sent& k) {
  sent_.push_back(k);
  history_.push_back(k);
  if (history_.size() > kRemembered) history_.pop_front();
}

bool CompositionTracker::was_sent(bool press, unsigned keycode, unsigned long time) const {
  return std::any_of(history_.begin(), history_.end(),
                     [&](const Sent& s) { return s.press == press && s.keycode == keycode && s.time == time; });
}

CompositionTracker::Answer CompositionTracker::given_back(bool press, bool modifier, unsigned keycode,
                                                          unsigned long time) {
  auto same = [&](const Sent& s) { return s.press == press && s.keycode == keycode && s.time == time; };
  Answer a;
  if (auto it = std::find_if(sent_.begin(), sent_.end(), same); it != sent_.end()) {
    // The server answers in order: what it was sent before this it has
    // done with, and the presses among them it kept, for a composition or,
    // with Ctrl, Alt or Super held, for itself.
    std::vector<Sent> kept;
    for (auto k = sent_.begin(); k != it; ++k) {
      if (!k->press || k->modifier) continue;
      if (k->command) a.taken.push_back(*k);
      else kept.push_back(*k);
    }
    a.hand_on = !it->handed_on;
    sent_.erase(sent_.begin(), it + 1);
    // A press it had no use for: it is not composing. A later answer after
    // a press it kept: that press began or went on with a composition.
    if (press && !modifier) {
      a.changed = set(false);
    } else if (!kept.empty()) {
      a.changed = set(true);
      composed_.insert(composed_.end(), kept.begin(), kept.end());
    }
    return a;
  }
  if (auto it = std::find_if(answered_here_.begin(), answered_here_.end(), same); it != answered_here_.end()) {
    // The window had it already, without waiting for this answer.
    answered_here_.erase(it);
    a.hand_on = false;
    return a;
  }
  // Past the server: whatever it composed, it holds nothing now.
  if (press && !modifier) a.changed = set(false);
  return a;
}

bool CompositionTracker::committed() {
  sent_.clear();
  return set(false);
}

std::vector<CompositionTracker::Sent> CompositionTracker::stall(bool* changed) {
  std::vector<Sent> out;
  for (Sent s : composed_) {
    s.composed = true;
    if (!s.handed_on) out.push_back(s);
  }
  for (const Sent& s : sent_) {
    if (!s.handed_on) out.push_back(s);
    remember(s);
  }
  sent_.clear();
  *changed = set(false);
  return out;
}

bool CompositionTracker::reset() {
  for (const Sent& s : sent_) remember(s);
  sent_.clear();
  return set(false);
}

std::optional<uint64_t> CompositionTracker::oldest() const {
  if (!composed_.empty()) return composed_.front().id;
  if (sent_.empty()) return std::nullopt;
  return sent_.front().id;
}

}  // namespace tovalo_app::platform::ime
