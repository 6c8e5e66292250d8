#include "app/logger/logger.h"
#include "app/platform/opener.h"
#include "app/process/process.h"
#include "app/text.h"

namespace tovalo_app::platform::opener {
namespace {
constexpr std::string_view kTarget = "tovalo_app::platform::opener";
using util::log::Level;
}  // namespace

util::Status open_with_default_app(const std::string& path, const Finder& find) {
  // An absolute path also never starts with '-', so it cannot read as an
  // option of the program.
  if (path.empty() || path.front() != '/') return util::fail("不是绝对路径: {}", text::printable(path));
  auto program = find ? find("xdg-open") : process::find_in_path("xdg-open");
  if (!program) return util::fail("找不到 xdg-open(PATH 的绝对路径目录中均没有)");
  // Its output goes nowhere: a child's complaints never reach our log.
  auto pid = process::spawn(*program, {path}, process::Stdio::Null);
  if (!pid) return util::fail(std::move(pid.error()));
  std::string what = "xdg-open " + text::printable(path);
  process::reap_in_background(
      *pid, [](const util::Error& e) { log_to(Level::Warn, kTarget, "等待 {} 退出失败:{}", "xdg-open", e.to_string()); },
      [what](const std::string& status) { log_to(Level::Warn, kTarget, "{} 退出异常({}):{}", "xdg-open", status, what); });
  return {};
}

}  // namespace tovalo_app::platform::opener
