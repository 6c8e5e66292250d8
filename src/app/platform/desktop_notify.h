// Desktop notifications: what the user should hear of an action started
// where no window shows its outcome (the tray's menu has closed by then).
// Through the session's notification service; without one, only the log
// has it.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"

namespace tovalo_app::platform::notify {

// Sends one notification and waits at most `timeout` for the service's
// answer; an error when there is no service or it refused.
util::Status show_blocking(const std::string& summary, const std::string& body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(1));
// The same on a thread of its own, so that the frame loop never waits on
// the bus; a failure is logged.
void show(std::string summary, std::string body);

}  // namespace tovalo_app::platform::notify
