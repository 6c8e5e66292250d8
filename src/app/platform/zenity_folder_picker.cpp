// zenity's folder dialog, for desktops without the portal: started by its
// absolute path without a shell, the chosen folder read from its standard
// output, the answer told by its exit status (0 chosen, 1 cancelled).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/logger/logger.h"
#include "app/platform/folder_picker_backends.h"
#include "app/process/process.h"
#include "util/debug_form.h"

namespace tovalo_app::platform::mac::picker {
namespace {

using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app::platform::mac";
// A path is at most PATH_MAX; more output than this is no answer of ours.
constexpr size_t kMaxOutput = 64 * 1024;

}  // namespace

PickOutcome outcome_of_zenity(int st, std::string_view out) {
  using Kind = PickOutcome::Kind;
  if (WIFSIGNALED(st)) {
    std::string status = process::describe_status(st);
    log_to(Level::Warn, kTarget, "目录选择器:模态会话中止(response={})", status);
    return {.kind = Kind::Failed, .error = "zenity " + status};
  }
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (code == 1) {
    log_to(Level::Info, kTarget, "目录选择器:用户取消(response={})", code);
    return {.kind = Kind::Cancelled};
  }
  if (code != 0) {
    log_to(Level::Info, kTarget, "目录选择器:未确认(response={})", code);
    return {.kind = Kind::Failed, .error = "zenity " + process::describe_status(st)};
  }
  // The one line break zenity ends its answer with; every other byte is
  // the folder's own.
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  if (out.empty()) {
    log_to(Level::Warn, kTarget, "目录选择器:所选目录路径为空");
    return {.kind = Kind::Failed, .error = "所选目录路径为空"};
  }
  if (out.front() != '/' || out.find('\0') != std::string_view::npos || out.size() > kMaxOutput) {
    log_to(Level::Warn, kTarget, "目录选择器:所选 URL 无本地路径");
    return {.kind = Kind::Failed, .error = "所选 URL 无本地路径"};
  }
  log_to(Level::Info, kTarget, "目录选择器:选中 {}", util::debug_str(out));
  return {.kind = Kind::Chosen, .path = std::string(out)};
}

std::optional<PickOutcome> pick_with_zenity(const std::string& zenity, unsigned long parent, const std::string& title,
                                            PickShared& shared) {
  std::vector<std::string> args{"--file-selection", "--directory"};
  // zenity reads the window as a number; decimal suits every version.
  if (parent) args.push_back(fmt::format("--attach={}", parent));
  if (!title.empty()) args.push_back("--title=" + title);
  auto child = process::spawn_reading(zenity, args);
  if (!child) {
    log_to(Level::Warn, kTarget, "目录选择器:zenity 启动失败({}): {}", util::debug_str(zenity), child.error().to_string());
    return std::nullopt;
  }
  log_to(Level::Info, kTarget, "目录选择器:zenity 选择框已打开({})", util::debug_str(zenity));
  std::string out;
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (shared.cancelled() && !killed) {
      // Not reaped yet (that comes below), so the id is still this child's.
      ::kill(child->pid, SIGTERM);
      killed = true;
    }
    pollfd p{child->out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, int(kCancelCheck.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(child->out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Keep reading past the limit, so that the child never blocks on a
    // full pipe; what is beyond is dropped and the answer refused.
    if (out.size() <= kMaxOutput) out.append(buf, std::min(size_t(n), kMaxOutput + 1 - out.size()));
  }
  child->out.reset();
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(child->pid, &st, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    log_to(Level::Warn, kTarget, "目录选择器:等待 zenity 失败: {}", util::last_os_error().to_string());
    return PickOutcome{.kind = PickOutcome::Kind::Failed, .error = "waitpid"};
  }
  if (killed) {
    log_to(Level::Info, kTarget, "目录选择器:请求方已放弃,关闭选择框");
    return PickOutcome{.kind = PickOutcome::Kind::Cancelled};
  }
  return outcome_of_zenity(st, out);
}

}  // namespace tovalo_app::platform::mac::picker
