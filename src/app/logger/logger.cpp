#include "app/logger/logger.h"

#include <atomic>
#include <cstdlib>

namespace tovalo_app {

namespace trace_gui {

bool flag_from(const char* value) { return value != nullptr; }

bool flag() {
  static const bool on = flag_from(std::getenv("TVL_TRACE_GUI"));
  return on;
}

}  // namespace trace_gui

namespace init_logger {

bool passes(bool trace, util::log::Level level, std::string_view target) {
  if (trace) {
    for (std::string_view p : kToolkitPrefixes)
      if (target.starts_with(p)) return true;
  }
  return static_cast<int>(level) <= static_cast<int>(util::log::Level::Info);
}

bool install() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  const bool trace = trace_gui::flag();
  util::log::install({util::log::stderr_sink()});
  util::log::set_filter([trace](util::log::Level level, std::string_view target) {
    return passes(trace, level, target);
  });
  util::log::set_max_level(trace ? util::log::Level::Trace : util::log::Level::Info);
  return true;
}

}  // namespace init_logger

}  // namespace tovalo_app
