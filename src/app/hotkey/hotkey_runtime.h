// The two global shortcuts at run time: registration with defaults and
// fall-backs at start-up, the notes that tell the user what happened, and
// the "hotkey-pump" thread that turns presses into actions for the main
// thread.
//
// A press becomes an Action posted to the main queue; there the callback the
// user interface attached runs it at once, or, when the interface is busy
// (the callback declines), it waits in a queue the next frame drains.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/hotkey/hotkey_spec.h"

namespace tovalo_app::hotkey {

enum class HotkeySlot { Palette, Window };
enum class Action { TogglePalette, OpenResults };
std::string_view debug_name(HotkeySlot slot);
std::string_view debug_name(Action action);

struct HotkeyNote {
  enum class Kind {
    Fallback,
    Unavailable,
    ResumeFailed,
    SavedPaletteDefault,
    SavedPaletteOther,
    SavedPaletteUnavailable,
    SavedWindowConflictDefault,
    SavedWindowDefault,
    SavedWindowConflictUnavailable,
    SavedWindowUnavailable,
  };
  Kind kind = Kind::Unavailable;
  // Display names; which are used depends on the kind.
  std::string default_name, used, custom;

  // In the display language of the moment.
  std::string text() const;
  // Fallback { default: "Alt+Space", used: "Alt+Shift+Space" }
  std::string debug() const;
  bool operator==(const HotkeyNote&) const = default;
};

struct ActiveKeys {
  std::optional<HotkeySpec> palette, window;
};

struct HotkeySnapshot {
  std::optional<HotkeyNote> palette_note, window_note;
  std::vector<std::string> palette_keys, window_keys;
  std::optional<HotkeySpec> palette, window;
  static HotkeySnapshot from_active(const ActiveKeys& active, std::optional<HotkeyNote> palette_note,
                                    std::optional<HotkeyNote> window_note);
};

// A key event of the registry: the binding's id and press or release.
struct RegistryEvent {
  uint32_t id = 0;
  bool pressed = true;
};

// The system-wide registry. Registering a binding that is already taken (by
// this process or another program) fails with the registry's text.
class KeyRegistrar {
 public:
  virtual ~KeyRegistrar() = default;
  virtual std::expected<void, std::string> register_key(const HotkeySpec& spec) = 0;
  virtual std::expected<void, std::string> unregister_key(const HotkeySpec& spec) = 0;
  // Blocks for the next event; nothing once the event stream has ended.
  virtual std::optional<RegistryEvent> next_event() = 0;
};

// How the runtime reaches the user interface without knowing it.
struct UiHooks {
  std::function<void(std::function<void()>)> post_main;
  std::function<void()> repaint_root;
};

using Target = std::function<bool(Action)>;

struct HotkeyRuntime {
  std::shared_ptr<KeyRegistrar> manager;  // absent when the registry could not be made
  std::shared_ptr<std::mutex> active_mu;
  std::shared_ptr<ActiveKeys> active;
  HotkeySnapshot snapshot;
  struct TargetCell {
    std::mutex mu;
    std::optional<Target> fn;
  };
  std::shared_ptr<TargetCell> target;
  struct Queue {
    std::mutex mu;
    std::deque<Action> actions;
  };
  std::shared_ptr<Queue> queue;
  // While a shortcut is being recorded: the pair that was registered when
  // recording began. Neither is then registered nor in `active`.
  std::optional<ActiveKeys> suspended;

  // Only the first call takes effect.
  void attach(Target fn);
  std::optional<Action> pop_queued();

  // Rebinding, on the main thread. Every change leaves the registry,
  // `active` and `snapshot` agreeing, and whatever a failed change undid is
  // registered again where it can be. Error texts are in the display
  // language of the call.

  // Lets go of both bindings so that pressing them while recording does
  // nothing. False without a registry (recording may go on; a commit will
  // fail). A second call while suspended changes nothing.
  bool suspend();
  struct ResumeResult {
    bool had_suspended = false, palette_ok = true, window_ok = true;
    bool operator==(const ResumeResult&) const = default;
  };
  // Registers the suspended pair again; a slot that could not be gets the
  // ResumeFailed note.
  ResumeResult resume();
  // Binds `binding` to `slot`; the new snapshot, or why not.
  std::expected<HotkeySnapshot, std::string> commit(HotkeySlot slot, const HotkeySpec& binding);
  // Puts the slot back to its default.
  std::expected<HotkeySnapshot, std::string> reset_slot(HotkeySlot slot);
};

// Registers a saved pair again, palette first; `keep` is known to be
// registered already and is taken as it is. A binding that cannot be
// registered leaves its slot empty.
ActiveKeys restore_old_keys(KeyRegistrar& registrar, const ActiveKeys& saved, std::optional<HotkeySpec> keep);

// A commit while suspended: the other slot's binding is registered again
// first, then `binding`. On failure the suspended pair is put back as far as
// it can be and `error` says why.
struct CommitPlan {
  ActiveKeys pair;
  std::optional<std::string> error;
};
CommitPlan plan_commit(KeyRegistrar& registrar, const ActiveKeys& suspended, HotkeySlot slot, const HotkeySpec& binding);

// Validates (a modifier, one of the 70 accepted keys), then registers.
std::expected<void, std::string> register_checked(KeyRegistrar& registrar, const HotkeySpec& spec);

struct DefaultChoice {
  HotkeySpec spec;
  std::string name;
};
std::optional<DefaultChoice> register_palette_default_with(KeyRegistrar& registrar, std::optional<HotkeySpec> keep);
std::optional<HotkeyNote> note_for(const std::optional<std::string>& taken_name);

// The registry on this desktop (X11 key grabs on the root window).
std::expected<std::shared_ptr<KeyRegistrar>, std::string> make_system_registrar();

// `registrar` null stands for a registry that could not be created (its
// error in `registrar_error`).
HotkeyRuntime install_with(std::shared_ptr<KeyRegistrar> registrar, const std::string& registrar_error, UiHooks hooks,
                           std::optional<HotkeySpec> saved_palette, std::optional<HotkeySpec> saved_window);
HotkeyRuntime install(UiHooks hooks, std::optional<HotkeySpec> saved_palette, std::optional<HotkeySpec> saved_window);

// What the main queue does with a press (also used by tests).
void deliver(const HotkeyRuntime& rt, Action action, const UiHooks& hooks);

}  // namespace tovalo_app::hotkey
