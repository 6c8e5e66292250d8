// Quick preview of the selected results: the desktop's previewer service
// when the session has one, else our own preview window, a viewport of its
// own whose contents are worked out on a thread so that no frame waits for
// a decoder. The result window toggles it with Space and polls it every
// frame; hiding the result window dismisses it.
//
// Main thread only; the state is the main thread's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/ui/host/host.h"
#include "util/error.h"

namespace tovalo_app::ui::quicklook {

inline const host::ViewportId kPreviewViewport = host::viewport_id("preview");

// Once, at start: the context the decoding threads ask for frames through.
void install(host::ContextPtr ctx);

// Previews the paths (the first one shown); an empty list does nothing.
// The error is "无法预览该项目" / "Could not preview this item".
util::Status show(const std::vector<std::string>& paths);
// Closes an open preview and gives the keyboard back to `window`, else
// shows the paths.
util::Status toggle(const std::vector<std::string>& paths, unsigned long window);
// Closes without moving the keyboard.
void dismiss();
// Every frame of the result window: notices a preview the user closed
// through the preview itself and then gives the keyboard back.
void poll(unsigned long window);
void restore_focus(unsigned long window);
bool visible();

// Makes our own window ahead of a first preview (hidden, readied in idle
// time), for a window the user is likely to preview from.
void prepare();

// Every root frame: turns finished decodes into textures and declares the
// preview viewport while our own window is open.
void declare(host::Context& ctx);

// What our own window shows, for tests and the log: "closed", "loading",
// "image 40x30", "text", "folder", "summary" ("summary icon" with the
// type icon), "missing".
std::string debug_state();
// The size of the picture's texture (0 × 0 for none), for tests: a picture
// is decoded to fit the room the window gives it.
std::pair<int, int> debug_texture_size();

}  // namespace tovalo_app::ui::quicklook
