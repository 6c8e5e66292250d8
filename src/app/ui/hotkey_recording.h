// Recording a shortcut, as the frame loop carries it out: the settings
// window only queues commands; here they become calls on the hotkey runtime
// (suspend while recording, commit, reset, resume), and the outcome goes
// back to the settings window and the palette, into "settings.toml", and
// onto the screen.
#pragma once

#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ui/app.h"

namespace tovalo_app::ui {

// The settings window reported its closing in this frame.
struct SettingsClosed {
  bool operator==(const SettingsClosed&) const = default;
};
using HotkeyFrameEvent = std::variant<settings::HotkeyCommand, SettingsClosed>;

namespace hotkey_recording {

// Repaints the settings, root and palette viewports, in that order.
using RepaintAll = std::function<void()>;

// Empties the settings window's queue and takes its closing flag: the
// commands in queue order, then SettingsClosed when the window closed.
std::vector<HotkeyFrameEvent> take_events(const SharedPtr& shared);
void handle(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, const HotkeyFrameEvent& event,
            const RepaintAll& repaint_all);
// One frame's step: take_events, then handle each.
void run(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, const RepaintAll& repaint_all);
// Ends a recording, resuming the old shortcuts; `reason` is for the log.
void cancel(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, std::string_view reason, const RepaintAll& repaint_all);

}  // namespace hotkey_recording
}  // namespace tovalo_app::ui
