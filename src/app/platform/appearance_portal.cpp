#include "app/platform/appearance_portal.h"

#include <sdbus-c++/sdbus-c++.h>

#include <thread>

#include "app/logger/logger.h"
#include "app/text.h"
#include "app/platform/desktop_portal.h"
#include "util/thread_name.h"

namespace tovalo_app::platform::appearance {
namespace {

using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app::platform::appearance";
using portal::kObject;
using portal::kService;
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Read answers a variant holding the value's variant (ReadOne, newer,
// answers the value's variant itself): unwrap to the number.
std::optional<uint32_t> scheme_of(const sdbus::Variant& v) {
  if (v.containsValueOfType<uint32_t>()) return v.get<uint32_t>();
  if (v.containsValueOfType<sdbus::Variant>()) {
    auto inner = v.get<sdbus::Variant>();
    if (inner.containsValueOfType<uint32_t>()) return inner.get<uint32_t>();
  }
  return std::nullopt;
}

void run(std::shared_ptr<PortalWatch> watch, std::string address, std::chrono::milliseconds timeout) {
  util::set_current_thread_name("appearance-portal");
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IProxy> proxy;
  try {
    conn = portal::connect(address);
    proxy = sdbus::createProxy(*conn, kService, kObject);
    // Subscribed before the call, so that a change made meanwhile is seen.
    proxy->uponSignal("SettingChanged")
        .onInterface(kInterface)
        .call([watch](const std::string& ns, const std::string& key, const sdbus::Variant& value) {
          if (ns != kNamespace || key != kKey) return;
          if (auto s = scheme_of(value)) watch->set(*s, true);
        });
    proxy->finishRegistration();
  } catch (const std::exception& e) {
    log_to(Level::Debug, kTarget, "外观门户不可用: {}", text::printable(e.what()));
    watch->set(std::nullopt, true);
    return;
  }
  try {
    sdbus::Variant v;
    proxy->callMethod("Read")
        .onInterface(kInterface)
        .withTimeout(timeout)
        .withArguments(std::string(kNamespace), std::string(kKey))
        .storeResultsTo(v);
    watch->set(scheme_of(v), true);
  } catch (const std::exception& e) {
    log_to(Level::Debug, kTarget, "外观门户未应答: {}", text::printable(e.what()));
    watch->set(std::nullopt, true);
  }
  try {
    conn->enterEventLoop();
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "外观门户信号循环退出: {}", text::printable(e.what()));
  }
}

}  // namespace

std::shared_ptr<PortalWatch> PortalWatch::start(std::string bus_address, std::chrono::milliseconds call_timeout) {
  auto watch = std::make_shared<PortalWatch>();
  try {
    // Detached: it waits on the bus for the process's life.
    std::thread(run, watch, std::move(bus_address), call_timeout).detach();
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "外观门户线程启动失败: {}", e.what());
    watch->set(std::nullopt, true);
  }
  return watch;
}

std::optional<uint32_t> PortalWatch::color_scheme() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool PortalWatch::wait_first(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return first_done_; });
}

void PortalWatch::set(std::optional<uint32_t> value, bool first_done) {
  {
    std::lock_guard lock(mu_);
    // A signal's value outranks a failed first call that ended after it.
    if (value || !value_) value_ = value;
    first_done_ = first_done_ || first_done;
  }
  cv_.notify_all();
}

PortalWatch& session_watch() {
  static const std::shared_ptr<PortalWatch> watch = PortalWatch::start();
  return *watch;
}

}  // namespace tovalo_app::platform::appearance
