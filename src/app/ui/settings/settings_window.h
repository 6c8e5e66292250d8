// The settings window's viewport: its window options, its frame (closing,
// focus, picking up the workers' answers, loading on opening, its own title
// bar and border around the body the view draws) and the handling of what
// the user did in the body. Daemon calls run on short-lived worker threads
// that own copies of what they need and answer through a channel the frame
// polls, so no frame ever waits on the daemon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/folder_picker.h"
#include "app/ui/app.h"
#include "app/ui/host/host.h"
#include "app/ui/settings/settings_state.h"
#include "app/ui/settings/settings_view.h"
#include "client/client.h"
#include "util/error.h"

namespace tovalo_app::ui::settings {

// The window options: 620 × 600, fixed, created hidden, undecorated (the
// window draws its own title bar), titled "设置" / "Settings" by the display
// language.
host::ViewportBuilder builder();
// The window title in the display language of the moment.
std::string_view window_title();

// The frame function of the settings viewport (main thread, in that
// viewport's pass).
void draw(host::Frame& frame, const SharedPtr& shared, const host::ContextPtr& ctx);

// Carries out one action of the body (main thread, within the frame).
void handle_action(settings_view::SettingsAction action, const SharedPtr& shared, const host::ContextPtr& ctx);

// op is "list", "add", "remove" or "reset". False when an operation is in
// flight already (nothing starts).
bool spawn_exclude(const host::ContextPtr& ctx, const SharedPtr& shared, std::string op, std::optional<std::string> path);
// Writes the volume preferences; ignored while a volume operation is in
// flight.
void spawn_volumes(const host::ContextPtr& ctx, const SharedPtr& shared, bool auto_, std::vector<std::string> excluded);
// Reads the volume preferences on a worker; its answer comes through
// volumes_rx like a write's. False when a volume operation is in flight.
bool spawn_volumes_read(const host::ContextPtr& ctx, const SharedPtr& shared);

ExcludeResult exclude_result(const util::Result<client::ExcludeOutcome>& outcome);

void enqueue_hotkey_command(const SharedPtr& shared, host::Context& ctx, HotkeyCommand command);

// What the window reaches outside itself, so that tests can stand in for
// the desktop and the threads. The defaults are the product's.
struct Services {
  // Starts a named thread running `body`; the error is the system's. A
  // body that is dropped without running reads as a worker lost.
  std::function<util::Status(std::string_view name, std::function<void()> body)> spawn;
  client::CallOptions call_options;
  std::function<util::Result<int>(const std::string& data_dir, bool on)> apply_autostart;
  std::function<util::Result<int>()> autostart_status;
  std::function<std::expected<void, std::string>()> open_download_page;
  std::function<util::Result<std::vector<std::string>>()> preferred_languages;
  std::function<std::unique_ptr<platform::mac::FolderPick>(unsigned long parent, const std::string& title,
                                                           std::function<void()> on_done)>
      start_pick;
  std::function<bool(host::Context&, unsigned long window, std::string_view message, std::string_view informative,
                     std::string_view confirm_label)>
      confirm;
  std::function<std::vector<std::string>()> volume_names;
  std::function<void(const SharedPtr&, const host::ContextPtr&)> update_check;
  std::function<util::Status(const std::string& data_dir, const tovalo_app::settings::SettingsFile&)> save;

  static Services product();
};
// Main thread only; tests replace what they stand in for and put the
// product's back afterwards.
Services& services();

// The worker threads' names (Linux keeps 15 bytes of a thread name).
inline constexpr std::string_view kExcludeThread = "settings-excl";
inline constexpr std::string_view kVolumesThread = "settings-vols";
inline constexpr std::string_view kVolumesReadThread = "settings-vread";

}  // namespace tovalo_app::ui::settings
