#include "app/engine_launcher/engine_launcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/i18n/i18n.h"
#include "app/process/process.h"
#include "client/app_calls.h"
#include "util/debug_form.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"
#include "util/version.h"

namespace tovalo_app::engine_launcher {
namespace {

using i18n::Text;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kExeName = "tovalo";

bool probe(const client::DaemonPaths& paths, const client::CallOptions& call) {
  auto conn = client::connect(paths, call);
  return conn && conn->has_value();
}

util::Result<std::string> own_executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return util::fail(util::last_os_error());
  if (static_cast<size_t>(n) == buf.size()) return util::fail(util::Error::os(ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string shown_version(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", util::debug_str(*v)) : std::string("None");
}

std::optional<std::string> env_path() {
  const char* v = std::getenv("PATH");
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string LaunchError::display() const {
  switch (kind) {
    case Kind::NotFound: {
      std::string out(i18n::tr(Text::EngineNotFoundSearched));
      out += "\n";
      for (const auto& p : tried) {
        out += util::to_lossy_utf8(p);
        out += "\n";
      }
      out += i18n::tr(Text::PlaceEngineNextToApp);
      return out;
    }
    case Kind::LocateApp: return std::string(i18n::tr(Text::LocateAppFailed));
    case Kind::Start: return std::string(i18n::tr(Text::EngineStartFailed));
    case Kind::Timeout:
      return fmt::format("{}: {}", i18n::tr(Text::EngineStartedNotConnected),
                         i18n::fill(i18n::tr(Text::SeeLogForDetails), {{"log", util::to_lossy_utf8(log)}}));
    case Kind::OldEngine: {
      std::string v = version ? util::debug_str(*version) : std::string(i18n::tr(Text::NoVersion));
      return i18n::fill(i18n::tr(Text::OtherEngineStillRunning), {{"running", v}, {"version", util::kProductVersion}});
    }
  }
  return {};
}

std::string LaunchError::debug() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("NotFound {{ tried: {} }}", util::debug_list(tried));
    case Kind::LocateApp: return "LocateApp";
    case Kind::Start: return "Start";
    case Kind::Timeout: return fmt::format("Timeout {{ log: {} }}", util::debug_str(log));
    case Kind::OldEngine: return fmt::format("OldEngine {{ version: {} }}", shown_version(version));
  }
  return {};
}

std::vector<std::string> candidates(const std::string& app_exe, const std::optional<std::string>& path_env) {
  std::vector<std::string> out;
  std::string_view folder = util::paths::parent(app_exe);
  // A relative location would depend on the working folder: never used.
  if (!folder.empty() && folder.front() == '/') out.push_back(util::paths::join(folder, kExeName));
  for (auto& c : process::path_candidates(kExeName, path_env)) {
    bool seen = false;
    for (const auto& have : out) seen |= util::paths::same_path(have, c);
    if (!seen) out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> first_executable(const std::vector<std::string>& list) {
  return process::first_executable(list);
}

std::recursive_mutex& serial_lock() {
  static std::recursive_mutex mu;
  return mu;
}

std::expected<void, LaunchError> run(const client::DaemonPaths& paths, const Options& options) {
  std::lock_guard serial(serial_lock());
  const std::string_view want = util::kProductVersion;
  bool stop_old = false;
  std::optional<std::string> old_version;
  if (probe(paths, options.call)) {
    old_version = client::daemon_version(paths, options.call);
    if (old_version && *old_version == want) {
      util::log::info("引擎已在运行,版本匹配({}),跳过拉起", *old_version);
      return {};
    }
    util::log::warn("引擎版本偏差(运行 {},App {}),自动重启引擎", shown_version(old_version), want);
    stop_old = true;
  }

  std::string app_exe;
  if (options.app_exe) {
    app_exe = *options.app_exe;
  } else {
    auto exe = own_executable();
    if (!exe) {
      util::log::error("定位 App 可执行文件失败: {}", exe.error().to_string());
      return std::unexpected(LaunchError{LaunchError::Kind::LocateApp, {}, {}});
    }
    app_exe = std::move(*exe);
  }
  auto list = candidates(app_exe, options.path_env ? *options.path_env : env_path());
  auto chosen = first_executable(list);
  if (!chosen) {
    // Found before anything is stopped: an old daemon beats no daemon.
    util::log::error("未找到引擎可执行文件(tovalo),已搜索 {} 个路径", list.size());
    return std::unexpected(LaunchError{LaunchError::Kind::NotFound, std::move(list), {}});
  }

  if (stop_old) {
    // A stop that succeeds has seen the old daemon let go of its lock; after
    // one that failed (no answer in time, say) the daemon may still end,
    // and that is waited for within the same bound.
    const auto until = Clock::now() + options.stop_wait;
    client::CallOptions stop_call = options.stop_call;
    stop_call.lock_release_timeout = options.stop_wait;
    auto stopped = client::stop(paths, stop_call);
    if (!stopped) util::log::warn("重启引擎:停止旧引擎失败({}),仍尝试拉起", stopped.error().to_string());
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                               std::chrono::milliseconds(0));
    if (!stopped && !client::wait_for_lock_release(paths, left)) {
      // Its successor could only find the lock taken.
      util::log::warn("重启引擎:旧引擎 {} 毫秒内未释放 {},放弃替换", options.stop_wait.count(),
                      util::debug_str(paths.lock_file()));
      return std::unexpected(LaunchError{LaunchError::Kind::OldEngine, {}, {}, old_version});
    }
  }

  util::log::info("拉起引擎: {}", util::debug_str(*chosen));
  // A TVL_FOREGROUND inherited by the application would keep the daemon in
  // this child instead of the background.
  auto pid = process::spawn(*chosen, {"start"}, process::Stdio::Null, {"TVL_FOREGROUND"});
  if (!pid) {
    util::log::error("启动引擎失败({}): {}", util::debug_str(*chosen), pid.error().to_string());
    return std::unexpected(LaunchError{LaunchError::Kind::Start, {}, {}});
  }
  const auto deadline = Clock::now() + options.start_deadline;
  process::reap_in_background(
      *pid, [](const util::Error& e) { util::log::warn("等待引擎 CLI 退出失败: {}", e.to_string()); },
      [](const std::string& status) { util::log::warn("引擎 CLI 退出异常({}),见数据目录 daemon.log", status); });

  // Whoever answers now may still be the old daemon (it ignored the stop,
  // and ours could not bind), or another launcher's: only our version is
  // a daemon made ready. A silent one is asked again until the deadline.
  bool answered = false;
  std::optional<std::string> seen;
  for (;;) {
    if (probe(paths, options.call)) {
      answered = true;
      seen = client::daemon_version(paths, options.call);
      if (seen && *seen == want) {
        util::log::info("引擎已就绪");
        return {};
      }
      if (seen) {
        util::log::warn("引擎 socket 上应答的是另一版本({}),不是 App {}", shown_version(seen), want);
        return std::unexpected(LaunchError{LaunchError::Kind::OldEngine, {}, {}, seen});
      }
    }
    if (Clock::now() >= deadline) {
      if (answered) {
        util::log::warn("引擎 socket 可连但 {} 秒内未报告版本 {}",
                        std::chrono::duration_cast<std::chrono::seconds>(options.start_deadline).count(), want);
        return std::unexpected(LaunchError{LaunchError::Kind::OldEngine, {}, {}, std::nullopt});
      }
      util::log::warn("引擎进程已拉起({}),但 {} 秒内未能连接引擎 socket({});请查看 {} 了解启动失败原因",
                      util::debug_str(*chosen), std::chrono::duration_cast<std::chrono::seconds>(options.start_deadline).count(),
                      util::debug_str(paths.socket()), util::debug_str(paths.log_file()));
      return std::unexpected(LaunchError{LaunchError::Kind::Timeout, {}, paths.log_file()});
    }
    std::this_thread::sleep_for(options.probe_interval);
  }
}

namespace {
struct LastFailure {
  std::mutex mu;
  std::optional<LaunchError> error;
};
LastFailure& last() {
  static LastFailure l;
  return l;
}
}  // namespace

util::Status ensure_engine(const client::DaemonPaths& paths) {
  auto r = run(paths);
  {
    std::lock_guard lock(last().mu);
    last().error = r ? std::nullopt : std::optional(r.error());
  }
  if (!r) return util::fail(util::Error(r.error().display()));
  return {};
}

std::optional<LaunchError> last_failure() {
  std::lock_guard lock(last().mu);
  return last().error;
}

}  // namespace tovalo_app::engine_launcher
