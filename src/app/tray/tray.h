// The tray: the panel icon that toggles the palette, and its menu with the
// engine's state, the permission-gaps item, the windows, the login item,
// the update check and Quit.
//
// install() builds the menu model and shows the icon through whichever
// panel host the desktop has (StatusNotifierItem, else an XEmbed system
// tray, else none yet: it keeps watching and shows the icon when one
// appears). Once a host takes the icon it starts three threads: "tray-pump"
// turns icon events into messages, "tray-menu-pump" turns chosen menu items
// into messages and "tray-status" refreshes the engine status on request;
// without a host only the backends' watches run. The frame loop drains
// `rx`, calls sync()/sync_update() every frame and acts on the messages;
// the tray never calls the user interface itself.
//
// Every queue a session-bus peer can fill is folded: however fast the
// icon's events come, at most one toggle, one status refresh and one menu
// wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray/tray_menu.h"
#include "app/update/update.h"
#include "client/outcomes.h"
#include "util/channel.h"
#include "util/error.h"

namespace tovalo_app::tray {

enum class TrayMsg : uint8_t {
  TogglePalette = 0,
  OpenWindow = 1,
  OpenGaps = 2,
  ToggleAutostart = 3,
  OpenSettings = 4,
  CheckUpdate = 5,
  Quit = 6,
  StartEngine = 7,
};
inline constexpr uint8_t kNoMsg = 255;

// The message of a menu item's identifier; kNoMsg when none matches.
uint8_t dispatch(std::string_view id);

// "Engine: Ready" etc. in the current language; anything unknown (and the
// empty state, "no-engine") reads as not running.
std::string state_label(std::string_view state);

// The engine item's text: the state's label, and for a state that offers
// a start, " · " and "Failed to start the engine" when the last start failed.
std::string engine_item_text(std::string_view state, bool start_failed);

// The gaps item's text: "⚠ " and the count phrases of both kinds of gap.
std::string gaps_text(const client::GapCounts& gaps);

// The engine status as "tray-status" last saw it. `generation` counts the
// refreshes stored, so a caller can wait for a fresh one.
struct TrayStatus {
  std::string state;  // empty until the first refresh
  client::GapCounts gaps;
};
struct StatusCell {
  mutable std::mutex mu;
  std::condition_variable cv;
  TrayStatus status;
  uint64_t generation = 0;

  void store(TrayStatus s);
  TrayStatus copy() const;
  // Waits until a refresh after `seen` was stored, at most `limit`.
  bool wait_newer(uint64_t seen, std::chrono::milliseconds limit);
  uint64_t current_generation() const;
};

struct Refresh {
  bool operator==(const Refresh&) const = default;
};

// What the tray needs of the user interface: work for the main thread and a
// repaint of the root viewport. Both callable from any thread.
struct UiHooks {
  std::function<void(std::function<void()>)> post_main;
  std::function<void()> repaint;
};

// Sends on the message channel, folded into the same message when it is
// still waiting; false (after a warning) when the frame loop's receiver is
// gone.
bool send_msg(const util::Sender<TrayMsg>& tx, TrayMsg msg);

struct IconEvent;

// What "tray-pump" does with one icon event: a toggle message, a status
// refresh, or the menu posted to the main thread. A menu asked for while
// one is waiting or open folds into that one.
struct IconPump {
  util::Sender<TrayMsg> tx;
  util::Sender<Refresh> refresh;
  UiHooks hooks;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<std::atomic<bool>> menu_waiting = std::make_shared<std::atomic<bool>>(false);
  // Main thread: shows the menu (the registered tray menu's pop-up).
  std::function<void()> show_menu;

  void handle(const IconEvent& e);
};

class IconHost;
struct Pumps;

struct InstallOptions {
  bool use_dbus = true;  // StatusNotifierItem on the session bus
  bool use_x11 = true;   // XEmbed on DISPLAY
};

class TrayRuntime {
 public:
  TrayRuntime();
  TrayRuntime(TrayRuntime&&) noexcept;
  TrayRuntime& operator=(TrayRuntime&&) noexcept;
  ~TrayRuntime();

  // Main thread, every frame: the engine-state and gaps items follow the
  // status; the check-update item follows the update phase.
  void sync();
  void sync_update(const update::UpdatePhase& phase);
  // Main thread: every text again in the current language.
  void relabel();

  bool autostart_ticked() const;
  void set_autostart_tick(bool on);

  // The icon's host right now: "StatusNotifierItem", "XEmbed" or "".
  std::string host() const;
  // Whether the tray's threads run (a host has taken the icon).
  bool threads_started() const;

  std::optional<util::Receiver<TrayMsg>> rx;
  util::Sender<Refresh> refresh;
  std::shared_ptr<StatusCell> status;
  std::unique_ptr<Menu> menu;  // main thread only
  std::unique_ptr<IconHost> icon;
  std::shared_ptr<Pumps> pumps;  // the threads' ends until a host shows
  std::string last_state;
  bool last_start_failed = false;
  client::GapCounts last_gaps;
  update::UpdatePhase last_phase;
};

// Builds everything; the error when the menu or the icon cannot be made.
std::expected<TrayRuntime, util::Error> install(UiHooks hooks, const std::string& data_dir,
                                                const InstallOptions& options = {});

// The status thread's one step: the status call's answer as the tray keeps
// it, or nothing when the call failed (the last status stays).
std::optional<TrayStatus> read_status(const std::string& data_dir);

}  // namespace tovalo_app::tray
