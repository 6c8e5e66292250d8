#include "app/hotkey/x11_keycode_names.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

#include "app/hotkey/x11_keysyms.h"

namespace tovalo_app::hotkey {

struct KeyboardLayout::Impl {
  xcb_connection_t* conn = nullptr;
  x11::KeyboardMap keys;

  // The server tells every client when the mapping changes (a new layout
  // from setxkbmap or the desktop's switcher); nothing else is selected on
  // this connection, so its queue holds only those and is cheap to drain.
  void follow_changes() {
    bool changed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      changed |= x11::KeyboardMap::is_keyboard_change(ev);
      free(ev);
    }
    if (changed) keys.load(conn);
  }
};

KeyboardLayout::KeyboardLayout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyboardLayout::~KeyboardLayout() {
  if (impl_ && impl_->conn) xcb_disconnect(impl_->conn);
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::open(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = c;
  impl->keys.load(c);
  return std::unique_ptr<KeyboardLayout>(new KeyboardLayout(std::move(impl)));
}

std::string KeyboardLayout::code_for(int keycode) {
  impl_->follow_changes();
  return std::string(x11::code_for_keysym(impl_->keys.level0(keycode)));
}

std::optional<std::string> code_for_keycode(int keycode) {
  // Opened once: a display that could not be opened stays unopened for the
  // run rather than costing a connection attempt per key press.
  static std::mutex mu;
  static std::once_flag once;
  static std::unique_ptr<KeyboardLayout> layout;
  std::call_once(once, [] { layout = KeyboardLayout::open(nullptr); });
  if (!layout) return std::nullopt;
  std::lock_guard lock(mu);
  return layout->code_for(keycode);
}

}  // namespace tovalo_app::hotkey
