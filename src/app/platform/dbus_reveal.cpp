#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <thread>

#include "app/logger/logger.h"
#include "app/platform/clipboard.h"
#include "app/platform/opener.h"
#include "app/platform/reveal.h"
#include "app/text.h"
#include "util/thread_name.h"

namespace tovalo_app::platform::reveal {
namespace {
constexpr std::string_view kTarget = "tovalo_app::platform::reveal";
using util::log::Level;
}  // namespace

std::vector<std::string> parent_folders(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    size_t slash = p.find_last_of('/');
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
    if (std::find(out.begin(), out.end(), parent) == out.end()) out.push_back(std::move(parent));
  }
  return out;
}

bool file_manager_running(std::chrono::milliseconds timeout) {
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .withArguments(std::string("org.freedesktop.FileManager1"))
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  }
}

util::Status show_items_blocking(const std::vector<std::string>& paths, std::chrono::milliseconds timeout) {
  std::vector<std::string> uris;
  for (const auto& p : paths) uris.push_back(clipboard::file_uri(p));
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    proxy->callMethod("ShowItems")
        .onInterface("org.freedesktop.FileManager1")
        .withTimeout(timeout)
        .withArguments(uris, std::string());
    return {};
  } catch (const sdbus::Error& e) {
    // The service's own words: shown as printable text, never as they came.
    return util::fail("FileManager1.ShowItems 失败: {}: {}", text::printable(e.getName()), text::printable(e.getMessage()));
  } catch (const std::exception& e) {
    return util::fail("FileManager1.ShowItems 失败: {}", e.what());
  }
}

void show_items(std::vector<std::string> paths, Hooks hooks, std::chrono::milliseconds timeout) {
  auto body = [paths = std::move(paths), hooks = std::move(hooks), timeout] {
    util::set_current_thread_name("reveal");
    try {
      auto r = show_items_blocking(paths, timeout);
      if (r) {
        log_to(Level::Info, kTarget, "文件管理器显示 {} 项", paths.size());
      } else {
        log_to(Level::Info, kTarget, "文件管理器未响应({}),改为打开所在文件夹", r.error().to_string());
        for (const auto& folder : parent_folders(paths)) {
          auto o = hooks.open_folder ? hooks.open_folder(folder) : opener::open_with_default_app(folder);
          if (!o) log_to(Level::Warn, kTarget, "打开所在文件夹 {} 失败:{}", text::printable(folder), o.error().to_string());
        }
      }
      if (hooks.done) hooks.done(bool(r));
    } catch (const std::exception& e) {
      log_to(Level::Error, kTarget, "显示线程异常: {}", e.what());
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "显示线程创建失败: {}", e.what());
  }
}

}  // namespace tovalo_app::platform::reveal
