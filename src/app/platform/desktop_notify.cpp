#include "app/platform/desktop_notify.h"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <vector>

#include "app/logger/logger.h"
#include "app/text.h"
#include "util/thread_name.h"

namespace tovalo_app::platform::notify {
namespace {
constexpr std::string_view kTarget = "tovalo_app::platform::notify";
using util::log::Level;
}  // namespace

util::Status show_blocking(const std::string& summary, const std::string& body, std::chrono::milliseconds timeout) {
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    uint32_t id = 0;
    proxy->callMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .withTimeout(timeout)
        .withArguments(std::string("tovalo"), uint32_t(0), std::string(""), summary, body, std::vector<std::string>{},
                       std::map<std::string, sdbus::Variant>{}, int32_t(-1))
        .storeResultsTo(id);
    return {};
  } catch (const sdbus::Error& e) {
    return util::fail("Notifications.Notify 失败: {}: {}", text::printable(e.getName()), text::printable(e.getMessage()));
  } catch (const std::exception& e) {
    return util::fail("Notifications.Notify 失败: {}", e.what());
  }
}

void show(std::string summary, std::string body) {
  log_to(Level::Info, kTarget, "桌面通知:{} — {}", summary, body);
  auto started = util::start_long_thread(
      "notify",
      [summary = std::move(summary), body = std::move(body)] {
        if (auto r = show_blocking(summary, body); !r)
          log_to(Level::Warn, kTarget, "桌面通知未送达(仅记入日志):{}", r.error().to_string());
      },
      nullptr);
  if (!started) log_to(Level::Warn, kTarget, "桌面通知未送达(仅记入日志):{}", started.error().to_string());
}

}  // namespace tovalo_app::platform::notify
