#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

#include "app/logger/logger.h"
#include "app/text.h"
#include "app/platform/previewer.h"

namespace tovalo_app::platform::previewer {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::previewer";
using util::log::Level;
constexpr const char* kService = "org.gnome.NautilusPreviewer";
constexpr const char* kPath = "/org/gnome/NautilusPreviewer";
constexpr const char* kInterface = "org.gnome.NautilusPreviewer2";

class Nautilus : public Previewer {
 public:
  Nautilus(std::unique_ptr<sdbus::IConnection> conn, std::unique_ptr<sdbus::IProxy> proxy)
      : conn_(std::move(conn)), proxy_(std::move(proxy)) {}
  ~Nautilus() override {
    proxy_.reset();
    conn_->leaveEventLoop();
  }

  void start() {
    proxy_->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([this](const std::string& iface, const std::map<std::string, sdbus::Variant>& changed,
                     const std::vector<std::string>&) {
          if (iface != kInterface) return;
          auto it = changed.find("Visible");
          if (it != changed.end() && it->second.containsValueOfType<bool>()) visible_ = it->second.get<bool>();
        });
    proxy_->finishRegistration();
    conn_->enterEventLoopAsync();
  }

  void show_file(const std::string& uri, unsigned long window) override {
    visible_ = true;  // until the service says otherwise
    try {
      proxy_->callMethodAsync("ShowFile")
          .onInterface(kInterface)
          .withArguments(uri, fmt::format("x11:{:x}", window), false)
          .uponReplyInvoke([this](const sdbus::Error* e) {
            if (!e) return;
            visible_ = false;
            log_to(Level::Warn, kTarget, "预览服务 ShowFile 失败: {}", text::printable(e->getMessage()));
          });
    } catch (const sdbus::Error& e) {
      visible_ = false;
      log_to(Level::Warn, kTarget, "预览服务 ShowFile 发送失败: {}", text::printable(e.getMessage()));
    }
  }

  void close() override {
    visible_ = false;
    try {
      proxy_->callMethodAsync("Close").onInterface(kInterface).uponReplyInvoke([](const sdbus::Error*) {});
    } catch (const sdbus::Error& e) {
      log_to(Level::Warn, kTarget, "预览服务 Close 发送失败: {}", text::printable(e.getMessage()));
    }
  }

  bool visible() const override { return visible_; }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::atomic<bool> visible_{false};
};

}  // namespace

std::unique_ptr<Previewer> Previewer::connect(std::chrono::milliseconds timeout) {
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has_owner = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .withArguments(std::string(kService))
        .storeResultsTo(has_owner);
    if (!has_owner) {
      std::vector<std::string> names;
      bus->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").withTimeout(timeout).storeResultsTo(names);
      if (std::find(names.begin(), names.end(), kService) == names.end()) return nullptr;
    }
    auto proxy = sdbus::createProxy(*conn, kService, kPath);
    auto p = std::make_unique<Nautilus>(std::move(conn), std::move(proxy));
    p->start();
    return p;
  } catch (const sdbus::Error& e) {
    log_to(Level::Info, kTarget, "无桌面预览服务({}),使用自带预览窗口", text::printable(e.getMessage()));
    return nullptr;
  }
}

}  // namespace tovalo_app::platform::previewer
