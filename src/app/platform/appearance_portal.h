// The desktop portal's colour scheme (org.freedesktop.appearance
// "color-scheme": 0 no preference, 1 dark, 2 light), the first thing the
// theme asks. The portal is asked on the thread "appearance-portal", never
// on the caller's: a portal that is slow to start, or one that never
// answers, must not hold the GUI thread. The thread asks once with a time
// limit and then follows the portal's SettingChanged signal; callers read
// the last answer without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo_app::platform::appearance {

inline constexpr std::chrono::milliseconds kCallTimeout{1000};

class PortalWatch {
 public:
  // Starts the thread; an empty address means the session bus. A bus or a
  // thread that cannot be had leaves the watch without an answer.
  static std::shared_ptr<PortalWatch> start(std::string bus_address = {},
                                            std::chrono::milliseconds call_timeout = kCallTimeout);

  // The last answer; nothing while none came (no portal, no bus, not yet).
  std::optional<uint32_t> color_scheme() const;
  // Waits at most `limit` for the first call to end, answered or not;
  // whether it has.
  bool wait_first(std::chrono::milliseconds limit) const;

  // Called by the thread.
  void set(std::optional<uint32_t> value, bool first_done);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<uint32_t> value_;
  bool first_done_ = false;
};

// The process's watch of the session bus, started on first use.
PortalWatch& session_watch();

}  // namespace tovalo_app::platform::appearance
