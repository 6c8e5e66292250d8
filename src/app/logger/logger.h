// The application's one logger: selected records to standard error, one
// "[LEVEL] message" line each, no time stamp, no target, no log file.
//
// With TVL_TRACE_GUI in the environment (any value, also an empty one), the
// GUI toolkit's own records pass at every level, for diagnosing window and
// input problems; every other record still passes only at Info or above.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "util/log.h"

namespace tovalo_app {

namespace trace_gui {
// Whether TVL_TRACE_GUI is present; read once, on first use.
bool flag();
// The same decision from a variable's value (nullptr: unset).
bool flag_from(const char* value);
}  // namespace trace_gui

namespace init_logger {

// Targets of the GUI toolkit's own records: the window shell and the core.
inline constexpr std::string_view kToolkitPrefixes[] = {"glfw", "imgui"};

// The record filter.
bool passes(bool trace, util::log::Level level, std::string_view target);

// Installs the standard-error logger with its filter; only the first call
// installs and sets the maximum level (Trace with the switch, else Info).
// Returns whether this call installed it.
bool install();

}  // namespace init_logger

// A record with its own target (the module it comes from).
template <typename... Args>
void log_to(util::log::Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (util::log::enabled(level, target)) util::log::write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tovalo_app
