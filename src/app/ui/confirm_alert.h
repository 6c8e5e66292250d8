// The confirmation alert: a modal popup (the host's run_modal), transient
// for and centred on the asking window, with a cancel and a confirm button.
// Return and Escape cancel, as the safe answer.
#pragma once

#include <string_view>

#include "app/ui/host.h"

namespace tovalo_app::platform::mac {

// Main thread only (elsewhere a warning and false). True when confirmed.
bool confirm_action(ui::host::Context& ctx, unsigned long window, std::string_view message, std::string_view informative,
                    std::string_view confirm_label);

}  // namespace tovalo_app::platform::mac
