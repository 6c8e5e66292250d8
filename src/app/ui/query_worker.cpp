// The palette's and the result window's background work: query threads and
// the opener.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/process/process.h"
#include "util/debug_form.h"
#include "app/ui/palette.h"
#include "client/client.h"
#include "engine/query/sorted.h"


namespace tovalo_app::ui::palette {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::palette";
using util::log::Level;

// Relevance is the daemon's order when no sort word is sent.
std::optional<std::string> sort_word_of(engine::query::SortKey k) {
  if (k == engine::query::SortKey::Relevance) return std::nullopt;
  return std::string(engine::query::sort_word(k));
}

// Starts `name`, found in the absolute entries of PATH, with `args` and
// no shell; its output goes nowhere, so a child's complaints never reach our
// log. The pid, or the error text.
std::expected<pid_t, std::string> spawn(std::string_view name, const std::vector<std::string>& args) {
  auto exe = process::find_in_path(name);
  if (!exe) return std::unexpected(fmt::format("找不到 {}", name));
  auto pid = process::spawn(*exe, args, process::Stdio::Null);
  if (!pid) return std::unexpected(pid.error().to_string());
  return *pid;
}

// Waits for the child; its exit status, or -1 when the wait failed.
int wait_child(pid_t pid, const std::string& what) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    log_to(Level::Warn, kTarget, "等待 {} 退出失败:{}", what, util::last_os_error().to_string());
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string file_uri(std::string_view path) {
  std::string out = "file://";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whether the file manager's D-Bus name has an owner now; asked only when
// there is no fall-back to report a reveal that cannot work. gdbus exits
// non-zero when the name has none or the bus is out of reach.
bool file_manager_running() {
  auto pid = spawn("gdbus", {"call", "--session", "--timeout", "1", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner",
                             "org.freedesktop.FileManager1"});
  return pid && wait_child(*pid, "gdbus") == 0;
}

}  // namespace

std::optional<EngineStatus> engine_status(const std::string& data_dir) {
  client::DaemonPaths paths{data_dir};
  auto r = client::status(paths);
  if (!r) {
    log_to(Level::Warn, kTarget, "引擎状态查询失败:{}", r.error().outermost());
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  const client::StatusReport& s = **r;
  return EngineStatus{s.state, s.entry_count, s.gaps, s.built_at};
}

void spawn_query_worker(std::string data_dir, host::ContextPtr ctx, host::ViewportId viewport,
                        util::Sender<QueryResult> tx, session::Dispatch request, uint32_t limit) {
  std::thread([data_dir = std::move(data_dir), ctx, viewport, tx = std::move(tx), request = std::move(request), limit] {
    try {
      client::DaemonPaths paths{data_dir};
      auto sort = sort_word_of(request.sort_key);
      auto out = client::query(paths, request.text, limit, sort, request.descending);
      Payload payload;
      if (out) {
        payload = OkPayload{std::move(out->entries), out->total, out->offline_built_at.has_value(), out->elapsed_ms,
                            out->stat_ms, out->sort_echo, sort};
      } else {
        auto probe = client::connect(paths);
        bool down = !probe || !*probe;
        log_to(Level::Warn, kTarget, "查询失败(engine_down={}, code={}):{}", down, out.error().code.value_or("-"),
               out.error().message);
        payload = ErrPayload{out.error().code, down};
      }
      auto status = engine_status(data_dir);
      tx.send(QueryResult{std::move(payload), std::move(status), request.generation});
      ctx->request_repaint(viewport);
    } catch (const std::exception& e) {
      log_to(Level::Error, kTarget, "查询线程异常: {}", e.what());
    }
  }).detach();
}

OpenResult open_path(const std::string& path, bool reveal) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {OpenResult::Kind::Missing, {}};
  log_to(Level::Info, kTarget, "{}:{}", reveal ? "访达显示(⌘↵)" : "默认应用打开", util::debug_str(path));
  if (!reveal) {
    auto pid = spawn("xdg-open", {path});
    if (!pid) return {OpenResult::Kind::Failed, pid.error()};
    std::thread([pid = *pid, path] {
      int rc = wait_child(pid, "open");
      if (rc > 0) log_to(Level::Warn, kTarget, "open 退出异常({}):{}", rc, util::debug_str(path));
    }).detach();
    return {};
  }
  // The file manager's own "show this item" first; a desktop without one
  // gets the folder opened instead.
  std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  if (!process::find_in_path("xdg-open") && !file_manager_running())
    return {OpenResult::Kind::Failed, std::string(i18n::pick("没有文件管理器服务,也找不到 xdg-open",
                                                             "no file manager service and no xdg-open"))};
  auto pid = spawn("gdbus", {"call", "--session", "--timeout", "3", "--dest", "org.freedesktop.FileManager1",
                             "--object-path", "/org/freedesktop/FileManager1", "--method",
                             "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""});
  if (!pid) {
    auto folder = spawn("xdg-open", {parent});
    if (!folder) return {OpenResult::Kind::Failed, folder.error()};
    std::thread([p = *folder, parent] {
      if (int rc = wait_child(p, "open"); rc > 0) log_to(Level::Warn, kTarget, "open 退出异常({}):{}", rc, util::debug_str(parent));
    }).detach();
    return {};
  }
  std::thread([p = *pid, parent] {
    if (wait_child(p, "gdbus") == 0) return;
    auto folder = spawn("xdg-open", {parent});
    if (!folder) {
      log_to(Level::Warn, kTarget, "打开所在文件夹失败:{}", folder.error());
      return;
    }
    if (int rc = wait_child(*folder, "open"); rc > 0) log_to(Level::Warn, kTarget, "open 退出异常({}):{}", rc, util::debug_str(parent));
  }).detach();
  return {};
}

}  // namespace tovalo_app::ui::palette
