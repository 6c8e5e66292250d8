// What every use of the desktop portal shares: its bus name and object, the
// bus it is reached on, and whether it is there to ask at all.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace tovalo_app::platform::portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObject = "/org/freedesktop/portal/desktop";

// The session bus, or the bus at `address` when it is not empty. Throws
// sdbus::Error when there is none.
std::unique_ptr<sdbus::IConnection> connect(const std::string& address);

// Whether `name` has an owner now or the bus would start it on a call
// (ListActivatableNames), each question bounded by `timeout`. A bus that
// does not answer in time counts as no.
bool name_available(sdbus::IConnection& conn, const std::string& name, std::chrono::milliseconds timeout);

}  // namespace tovalo_app::platform::portal
