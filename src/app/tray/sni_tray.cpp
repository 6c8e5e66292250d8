// The icon as a StatusNotifierItem: an object on the session bus that the
// panel's watcher is told about. The panel reads the picture (an ARGB32
// pixmap in network byte order) and the tooltip as properties and calls
// Activate on a left click and ContextMenu on a right click; there is no
// hover. The watcher may come later or be replaced (a panel restart), so
// the item follows the watcher's name and registers with every new owner.
// Every call to the bus is bounded by a second.
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>

#include "app/logger/logger.h"
#include "app/text.h"
#include "app/tray/tray_backend.h"

namespace tovalo_app::tray {
namespace {

constexpr std::string_view kTarget = "tovalo_app::tray";
using util::log::Level;
using namespace std::chrono_literals;

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr auto kCallLimit = 1s;

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;

class SniTray final : public Backend {
 public:
  explicit SniTray(BackendArgs args) : args_(std::move(args)) {}

  ~SniTray() override {
    stopping_ = true;
    try {
      if (conn_) conn_->leaveEventLoop();
    } catch (const std::exception&) {
    }
    args_.claim->release(HostClaim::Sni);
    // The proxies and the object before the connection they live on.
    watcher_.reset();
    bus_.reset();
    item_.reset();
    conn_.reset();
  }

  bool start() {
    try {
      conn_ = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
      log_to(Level::Info, kTarget, "托盘:无会话总线,不用 StatusNotifierItem({})", text::printable(e.getMessage()));
      return false;
    }
    try {
      service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
      conn_->requestName(service_);
      export_item();
      bus_ = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bus_->uponSignal("NameOwnerChanged")
          .onInterface("org.freedesktop.DBus")
          .call([this](const std::string& name, const std::string&, const std::string& now) {
            if (name != kWatcherName) return;
            watcher_present_ = !now.empty();
            if (now.empty()) {
              log_to(Level::Info, kTarget, "托盘:StatusNotifierWatcher 离开总线");
              args_.claim->release(HostClaim::Sni);
            } else {
              log_to(Level::Info, kTarget, "托盘:StatusNotifierWatcher 出现({})", now);
              register_with_watcher();
            }
          });
      bus_->finishRegistration();
      watcher_ = sdbus::createProxy(*conn_, kWatcherName, kWatcherPath);
      bool has = false;
      bus_->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(kCallLimit)
          .withArguments(std::string(kWatcherName))
          .storeResultsTo(has);
      present_ = has;
      watcher_present_ = has;
      conn_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
      log_to(Level::Warn, kTarget, "托盘:StatusNotifierItem 初始化失败: {}", text::printable(e.getMessage()));
      return false;
    }
    return true;
  }

  void retry() override {
    if (!stopping_ && watcher_present_) register_with_watcher();
  }
  bool host_present() const override { return present_; }

 private:
  void export_item() {
    item_ = sdbus::createObject(*conn_, kItemPath);
    auto pixmaps = [this] {
      return std::vector<Pixmap>{Pixmap{args_.icon.width, args_.icon.height, to_argb32_be(args_.icon)}};
    };
    // Panels often send the clicks as calls that expect no reply: the event
    // is handed on first, and a reply is made only when one is wanted, so
    // that nothing about the click depends on the caller waiting.
    auto event = [this](IconEvent::Kind k, const char* signature) {
      return [this, k, signature](sdbus::MethodCall call) {
        try {
          if (signature == std::string_view("ii")) {
            int32_t x = 0, y = 0;
            call >> x >> y;
          } else {
            int32_t delta = 0;
            std::string orientation;
            call >> delta >> orientation;
          }
        } catch (const sdbus::Error& e) {
          log_to(Level::Warn, kTarget, "托盘:图标调用参数无法读取({})", text::printable(e.getMessage()));
          throw;
        }
        util::log::log_limited(Level::Info, kTarget, "托盘:收到 {}({})", call.getMemberName(),
                               call.doesntExpectReply() ? "不需应答" : "需应答");
        args_.sink(IconEvent{k});
        if (!call.doesntExpectReply()) call.createReply().send();
      };
    };
    item_->registerMethod(kItemIface, "Activate", "ii", {"x", "y"}, "", {}, event(IconEvent::Kind::Activate, "ii"));
    item_->registerMethod(kItemIface, "ContextMenu", "ii", {"x", "y"}, "", {}, event(IconEvent::Kind::ContextMenu, "ii"));
    item_->registerMethod(kItemIface, "SecondaryActivate", "ii", {"x", "y"}, "", {}, event(IconEvent::Kind::Other, "ii"));
    item_->registerMethod(kItemIface, "Scroll", "is", {"delta", "orientation"}, "", {}, event(IconEvent::Kind::Other, "is"));
    auto text = [](std::string v) { return [v] { return v; }; };
    item_->registerProperty("Category").onInterface(kItemIface).withGetter(text("ApplicationStatus"));
    item_->registerProperty("Id").onInterface(kItemIface).withGetter(text("tovalo"));
    item_->registerProperty("Title").onInterface(kItemIface).withGetter(text(args_.tooltip));
    item_->registerProperty("Status").onInterface(kItemIface).withGetter(text("Active"));
    item_->registerProperty("IconName").onInterface(kItemIface).withGetter(text(""));
    item_->registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return int32_t(0); });
    // The menu is ours, shown on ContextMenu: not a menu the host draws.
    item_->registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return false; });
    item_->registerProperty("IconPixmap").onInterface(kItemIface).withGetter(pixmaps);
    item_->registerProperty("ToolTip").onInterface(kItemIface).withGetter([this, pixmaps] {
      return sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>{"", pixmaps(), args_.tooltip,
                                                                                       ""};
    });
    for (const char* s : {"NewTitle", "NewIcon", "NewToolTip"}) item_->registerSignal(s).onInterface(kItemIface);
    item_->registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>();
    item_->finishRegistration();
  }

  // Asynchronous, so that the bus's own thread (where the watcher's
  // appearance is seen) never waits on the watcher.
  void register_with_watcher() {
    if (!args_.claim->claim(HostClaim::Sni)) return;  // the XEmbed icon shows already
    try {
      (void)watcher_->callMethodAsync("RegisterStatusNotifierItem")
          .onInterface(kWatcherName)
          .withTimeout(kCallLimit)
          .withArguments(service_)
          .uponReplyInvoke([this](const sdbus::Error* e) {
            if (e) {
              log_to(Level::Warn, kTarget, "托盘:向 StatusNotifierWatcher 注册失败: {}", text::printable(e->getMessage()));
              args_.claim->release(HostClaim::Sni);
              return;
            }
            log_to(Level::Info, kTarget, "托盘图标已注册(StatusNotifierItem {})", service_);
          });
    } catch (const sdbus::Error& e) {
      log_to(Level::Warn, kTarget, "托盘:向 StatusNotifierWatcher 注册失败: {}", text::printable(e.getMessage()));
      args_.claim->release(HostClaim::Sni);
    }
  }

  BackendArgs args_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IProxy> bus_, watcher_;
  std::string service_;
  bool present_ = false;
  std::atomic<bool> stopping_{false}, watcher_present_{false};
};

}  // namespace

std::unique_ptr<Backend> start_sni(BackendArgs args) {
  auto t = std::make_unique<SniTray>(std::move(args));
  if (!t->start()) return nullptr;
  return t;
}

}  // namespace tovalo_app::tray
