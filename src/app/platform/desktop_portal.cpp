#include "app/platform/desktop_portal.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <vector>

namespace tovalo_app::platform::portal {

std::unique_ptr<sdbus::IConnection> connect(const std::string& address) {
  return address.empty() ? sdbus::createSessionBusConnection() : sdbus::createSessionBusConnectionWithAddress(address);
}

bool name_available(sdbus::IConnection& conn, const std::string& name, std::chrono::milliseconds timeout) {
  try {
    auto bus = sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .withArguments(name)
        .storeResultsTo(owned);
    if (owned) return true;
    std::vector<std::string> activatable;
    bus->callMethod("ListActivatableNames")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .storeResultsTo(activatable);
    return std::find(activatable.begin(), activatable.end(), name) != activatable.end();
  } catch (const sdbus::Error&) {
    return false;
  }
}

}  // namespace tovalo_app::platform::portal
