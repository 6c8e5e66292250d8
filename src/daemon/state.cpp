#include "daemon/state.h"

#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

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
  {
    std::lock_guard lock(state_mu);
    state = now;
  }
  if (on_state) on_state(now);
}

protocol::State EngineState::current_state() const {
  protocol::State now;
  {
    std::lock_guard lock(state_mu);
    now = state;
  }
  if (now != protocol::State::Ready) return now;
  std::lock_guard lock(behind_mu);
  return behind.empty() ? now : protocol::State::Reconciling;
}

void EngineState::set_behind(const std::string& reason, bool on) {
  std::lock_guard lock(behind_mu);
  if (on)
    behind.insert(reason);
  else
    behind.erase(reason);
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

void EngineState::request_shutdown() {
  std::map<uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(shutdown_mu_);
    shutdown.store(true);
    wakers.swap(shutdown_wakers_);
  }
  shutdown_cv_.notify_all();
  for (auto& [id, wake] : wakers) wake();
}

void EngineState::main_loop_started() {
  std::lock_guard lock(main_loop_mu_);
  main_loop_running_ = true;
}

void EngineState::main_loop_done() {
  {
    std::lock_guard lock(main_loop_mu_);
    main_loop_running_ = false;
  }
  main_loop_cv_.notify_all();
}

bool EngineState::wait_main_loop_done(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(main_loop_mu_);
  return main_loop_cv_.wait_for(lock, d, [&] { return !main_loop_running_; });
}

bool EngineState::wait_shutdown_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(shutdown_mu_);
  return shutdown_cv_.wait_for(lock, d, [&] { return shutdown.load(); });
}

uint64_t EngineState::add_shutdown_waker(std::function<void()> wake) {
  {
    std::lock_guard lock(shutdown_mu_);
    if (!shutdown.load()) {
      shutdown_wakers_.emplace(++next_waker_, std::move(wake));
      return next_waker_;
    }
  }
  wake();
  return 0;
}

void EngineState::remove_shutdown_waker(uint64_t id) {
  std::lock_guard lock(shutdown_mu_);
  shutdown_wakers_.erase(id);
}

void EngineState::set_coverage(const std::string& key,
                               std::shared_ptr<const engine::fsevents::inotify::Coverage> c) {
  std::lock_guard lock(follow_mu);
  if (c)
    coverage[key] = std::move(c);
  else
    coverage.erase(key);
}

void EngineState::set_stream_down(const std::string& key, std::vector<std::string> roots) {
  std::lock_guard lock(follow_mu);
  if (roots.empty())
    stream_down.erase(key);
  else
    stream_down[key] = std::move(roots);
}

std::vector<protocol::Gap> EngineState::follow_gaps() const {
  std::vector<protocol::Gap> out;
  std::lock_guard lock(follow_mu);
  // A volume indexed at start rides on the main stream and may have a
  // stream of its own later: each root is named once.
  std::set<std::string> down;
  for (const auto& [key, roots] : stream_down)
    for (const std::string& r : roots)
      if (down.insert(r).second) out.push_back({util::to_lossy_utf8(r), std::string(kStreamDownReason)});
  for (const auto& [key, c] : coverage) {
    if (!c) continue;
    const size_t n = c->unwatched_count();
    if (n == 0) continue;
    const std::string reason = fmt::format(fmt::runtime(kUnwatchedReason), n);
    for (const std::string& p : c->unwatched(kUnwatchedShown)) out.push_back({util::to_lossy_utf8(p), reason});
  }
  return out;
}

void EngineState::request_rewatch(const std::vector<std::string>& points) {
  std::function<void()> wake;
  {
    std::lock_guard lock(rewatch_mu);
    rewatch.insert(rewatch.end(), points.begin(), points.end());
    wake = wake_main_loop;
  }
  if (wake) wake();
}

std::vector<std::string> EngineState::take_rewatch() {
  std::lock_guard lock(rewatch_mu);
  return std::exchange(rewatch, {});
}

bool EngineState::is_mounting_at_or_above(std::string_view path) const {
  std::lock_guard lock(mounting_mu);
  for (const std::string& v : mounting)
    if (util::paths::starts_with(path, v)) return true;
  return false;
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
