#include "engine/watcher/dir_batcher.h"

#include <utility>


namespace engine::watcher {

DirBatcher::DirBatcher(Duration delay, Now now) : now_(std::move(now)), delay_(delay) {}

DirBatcher::DirBatcher(Duration delay) : DirBatcher(delay, [] { return Clock::now(); }) {}

void DirBatcher::add(std::string_view folder) {
  pending_.emplace(folder);
  if (!first_pending_) first_pending_ = now_();
}

std::vector<std::string> DirBatcher::drain_ready() {
  if (!first_pending_ || now_() - *first_pending_ < delay_) return {};
  return drain_all();
}

std::vector<std::string> DirBatcher::drain_all() {
  first_pending_.reset();
  std::vector<std::string> out;
  out.reserve(pending_.size());
  while (!pending_.empty()) out.push_back(std::move(pending_.extract(pending_.begin()).value()));
  return out;
}

}  // namespace engine::watcher
