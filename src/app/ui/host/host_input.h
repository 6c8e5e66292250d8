// The input the viewports' windows hear: the window library's callbacks put
// each event in its viewport's queue, where it waits for the frame that
// applies it. Internal to the host.
#pragma once

struct GLFWwindow;

namespace tovalo_app::ui::host {

// The window's user pointer is its Viewport.
void install_callbacks(GLFWwindow* w);

}  // namespace tovalo_app::ui::host
