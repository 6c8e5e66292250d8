// The confirmation alert: a modal popup (the host's run_modal), transient
// for and centred on the asking window, with a cancel and a confirm button.
// Return and Escape cancel, as the safe answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/host/host.h"

namespace tovalo_app::platform::mac {

// Main thread only (elsewhere a warning and false). True when confirmed.
bool confirm_action(ui::host::Context& ctx, unsigned long window, std::string_view message, std::string_view informative,
                    std::string_view confirm_label);

// Lines of `text` no wider than `width` by `measure`: broken after spaces
// and between East Asian characters, a word wider than the line broken
// between its characters, and at every '\n'.
std::vector<std::string> wrap_text(std::string_view text, float width,
                                   const std::function<float(std::string_view)>& measure);

// Where the alert's parts lie, in the popup's own coordinates.
struct AlertLayout {
  float w = 0, h = 0;
  float message_size = 0, informative_size = 0, line_gap = 0;
  std::vector<std::string> message_lines, informative_lines;
  float message_y = 0, informative_y = 0;
  ui::host::Rect confirm, cancel;  // the cancel button is the rightmost
};
AlertLayout layout_alert(std::string_view message, std::string_view informative, std::string_view confirm_label,
                         std::string_view cancel_label,
                         const std::function<std::pair<float, float>(float, std::string_view)>& measure);

}  // namespace tovalo_app::platform::mac
