#include "daemon/state.h"

#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"
#include "util/thread_name.h"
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
  // Counted once when the file was mapped: a status during a start from
  // index.bin must not walk every entry while the start's crawl runs.
  if (auto* s = std::get_if<SharedIndex>(&holder)) return (*s)->live();
  return 0;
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
  // What no thread follows any more outweighs every other word but the
  // first build's.
  if (now != protocol::State::Building && is_broken()) return protocol::State::Degraded;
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

bool EngineState::main_loop_running() const {
  std::lock_guard lock(main_loop_mu_);
  return main_loop_running_;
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

void EngineState::set_broken(const std::string& key, std::vector<protocol::Gap> gaps) {
  std::lock_guard lock(follow_mu);
  if (gaps.empty())
    broken.erase(key);
  else
    broken[key] = std::move(gaps);
}

bool EngineState::is_broken() const {
  std::lock_guard lock(follow_mu);
  return !broken.empty();
}

bool EngineState::owes_rescan() const {
  std::lock_guard lock(follow_mu);
  return broken.contains(std::string(kCrawlKey)) || broken.contains(std::string(kRescanKey));
}

std::vector<protocol::Gap> EngineState::follow_gaps(uint64_t* unfollowed) const {
  std::vector<protocol::Gap> out;
  uint64_t count = 0;
  // What is indexed and no longer kept current; an index a first crawl
  // could not take in whole lacks names instead.
  auto not_followed = [&](protocol::Gap g) {
    g.indexed = true;
    out.push_back(std::move(g));
    ++count;
  };
  std::lock_guard lock(follow_mu);
  for (const auto& [key, gaps] : broken)
    for (const protocol::Gap& g : gaps) {
      if (key == kCrawlKey)
        out.push_back(g);
      else
        not_followed(g);
    }
  // A volume indexed at start rides on the main stream and may have a
  // stream of its own later: each root is named once.
  std::set<std::string> down;
  for (const auto& [key, roots] : stream_down)
    for (const std::string& r : roots)
      if (down.insert(r).second) not_followed({util::to_lossy_utf8(r), std::string(kStreamDownReason), {}});
  for (const auto& [key, c] : coverage) {
    if (!c) continue;
    const size_t n = c->unwatched_count();
    if (n == 0) continue;
    const std::string reason = fmt::format(fmt::runtime(kUnwatchedReason), n);
    // A few are named; all are counted.
    const std::vector<std::string> shown = c->unwatched(kUnwatchedShown);
    for (const std::string& p : shown) not_followed({util::to_lossy_utf8(p), reason, {}});
    count += n - std::min(n, shown.size());
  }
  if (unfollowed) *unfollowed = count;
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

namespace {

// What a follower that ended as `end` left uncovered.
std::vector<protocol::Gap> left_behind(const Follower& f, const util::ThreadEnd& end) {
  const std::string reason = fmt::format(fmt::runtime(f.reason), end ? *end : std::string(kReturnedEarly));
  std::vector<protocol::Gap> gaps;
  for (const std::string& p : f.covers ? f.covers() : std::vector<std::string>{})
    gaps.push_back({util::to_lossy_utf8(p), reason});
  // Something must show in status even when nothing was named.
  if (gaps.empty()) gaps.push_back({f.key, reason});
  return gaps;
}

}  // namespace

bool start_follower(const std::shared_ptr<EngineState>& state, Follower follower) {
  state->set_broken(follower.key, {});
  auto body = std::make_shared<std::move_only_function<void()>>(std::move(follower.body));
  std::weak_ptr<EngineState> weak = state;
  auto info = std::make_shared<Follower>(std::move(follower));
  // The thread holds the state only through its body: a daemon that is
  // stopping is not kept alive by how a thread ended.
  auto ended = [weak, info](const util::ThreadEnd& end) {
    std::shared_ptr<EngineState> s = weak.lock();
    if (!s || s->shutdown.load()) return;
    if (info->wanted && !info->wanted()) return;
    util::log::error("{} 已终止,其跟踪的变化不再进入索引,引擎降级直至重启", info->thread_name);
    // Nothing retries a stream of a thread that is gone, and what it could
    // not watch no longer matters: the end is all status names.
    s->set_stream_down(info->key, {});
    s->set_coverage(info->key, nullptr);
    s->set_broken(info->key, left_behind(*info, end));
  };
  auto started = util::start_long_thread(info->thread_name, [body] { (*body)(); }, ended);
  if (started) return true;
  util::log::error("{}", started.error().to_string());
  ended(util::ThreadEnd(started.error().to_string()));
  return false;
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
