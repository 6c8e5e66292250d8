#include "daemon/state.h"

#include <thread>

#include "util/log.h"

namespace tovalo::daemon {

const engine::index::IndexView* view_of(const IndexHolder& holder) {
  if (auto* s = std::get_if<SharedIndex>(&holder)) return s->get();
  if (auto* m = std::get_if<OwnedIndex>(&holder)) return m->get();
  return nullptr;
}

engine::index::Index* owned_of(IndexHolder& holder) {
  if (auto* m = std::get_if<OwnedIndex>(&holder)) return m->get();
  return nullptr;
}

uint32_t live_count(const IndexHolder& holder) {
  if (auto* m = std::get_if<OwnedIndex>(&holder)) return (*m)->live();
  const engine::index::IndexView* v = view_of(holder);
  if (!v) return 0;
  uint32_t n = 0;
  for (const auto& e : v->entries())
    if (!e.is_removed()) ++n;
  return n;
}

void EngineState::set_state(protocol::State now) {
  std::lock_guard lock(state_mu);
  state = now;
}

protocol::State EngineState::current_state() const {
  std::lock_guard lock(state_mu);
  return state;
}

std::string EngineState::state_word() const { return std::string(protocol::state_word(current_state())); }

std::vector<std::string> EngineState::roots_copy() const {
  std::lock_guard lock(roots_mu);
  return roots;
}

engine::config::Config EngineState::config_copy() const {
  std::lock_guard lock(config_mu);
  return config;
}

void fetch_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

void run_detached(std::function<void()> job) {
  try {
    std::thread(job).detach();
  } catch (...) {
    job();
  }
}

void init_logger(const std::string& log_file) {
  std::vector<util::log::SinkPtr> sinks{util::log::stderr_sink()};
  auto file = util::log::file_sink(log_file, util::log::kRotateBytes);
  if (file) sinks.push_back(std::move(*file));
  util::log::install(std::move(sinks));
  util::log::set_max_level(util::log::Level::Info);
  // Without the file the daemon still logs to standard error, and says why
  // there (a planted link is worth knowing about).
  if (!file) util::log::warn("日志文件不可用,仅输出到标准错误: {}", file.error().to_string());
}

}  // namespace tovalo::daemon
