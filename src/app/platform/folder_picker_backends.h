// The folder picker's backends and the chain that tries them, inside the
// picker module (tests reach them here). Each backend runs on the picker's
// own thread and blocks it while the user chooses; none ever runs on the
// frame loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/folder_picker.h"

namespace tovalo_app::platform::mac::picker {

// What the picker's thread and the FolderPick handed to the caller share.
class PickShared {
 public:
  explicit PickShared(std::function<void()> on_done) : on_done_(std::move(on_done)) {}
  // The thread's answer; `on_done` is told unless the pick was dropped.
  void finish(PickOutcome outcome);
  std::optional<PickOutcome> outcome() const;
  // The caller dropped the pick: a backend still waiting closes its dialog.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  mutable std::mutex mu_;
  std::optional<PickOutcome> outcome_;
  std::function<void()> on_done_;
  std::atomic<bool> cancelled_{false};
};

// How often a waiting backend looks whether the pick was dropped.
inline constexpr std::chrono::milliseconds kCancelCheck{200};

// "file://" URIs (empty or "localhost" host) to the path's raw bytes,
// percent escapes decoded; nothing for another scheme or host, a bad
// escape, or a path that would hold a NUL byte.
std::optional<std::string> path_of_file_uri(std::string_view uri);

// The portal's Response (0 chosen, 1 cancelled, 2 ended otherwise) and its
// URIs as an outcome, logged.
PickOutcome outcome_of_portal_response(uint32_t response, const std::optional<std::vector<std::string>>& uris);
// zenity's wait status and standard output as an outcome, logged.
PickOutcome outcome_of_zenity(int wait_status, std::string_view out);

// The portal's FileChooser, on the bus at `bus_address` (empty: the session
// bus). Nothing when the portal is not there (no bus, no owner and not
// activatable, or the call refused): the chain tries the next backend.
std::optional<PickOutcome> pick_with_portal(const std::string& bus_address, std::chrono::milliseconds probe_timeout,
                                            unsigned long parent, const std::string& title, PickShared& shared);

// zenity at the absolute path `zenity`; nothing when it cannot be started.
std::optional<PickOutcome> pick_with_zenity(const std::string& zenity, unsigned long parent, const std::string& title,
                                            PickShared& shared);

struct ChainOptions {
  std::string bus_address;  // empty: the session bus
  std::chrono::milliseconds probe_timeout{1000};
  // Where zenity is; nothing when it is not installed.
  std::function<std::optional<std::string>()> find_zenity;
};

// Portal, then zenity, then OwnBrowser, on a thread of its own.
std::unique_ptr<FolderPick> start_chain(unsigned long parent, std::string title, ChainOptions options,
                                        std::function<void()> on_done);

}  // namespace tovalo_app::platform::mac::picker
