// The hotkey registry on X11: key grabs on the root window through a
// connection of its own (xcb, so a refused grab comes back as that request's
// error instead of going through Xlib's process-wide error handler, which
// the window library also uses).
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "app/hotkey/hotkey_runtime.h"
#include "app/hotkey/key_repeat.h"
#include "app/logger/logger.h"
#include "app/hotkey/x11_keysyms.h"

namespace tovalo_app::hotkey {
namespace {

// Command is Ctrl, control is Super, option is Alt.
uint16_t x_mask(uint32_t modifiers) {
  uint16_t m = 0;
  if (modifiers & kShift) m |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kCommand) m |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kAlt) m |= XCB_MOD_MASK_1;
  if (modifiers & kControl) m |= XCB_MOD_MASK_4;
  return m;
}

constexpr uint16_t kRelevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// Caps Lock and Num Lock must not stop a shortcut from working.
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

class X11Registrar : public KeyRegistrar {
 public:
  explicit X11Registrar(xcb_connection_t* c) : conn_(c) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    keys_.load(c);
  }
  ~X11Registrar() override { xcb_disconnect(conn_); }

  std::expected<void, std::string> register_key(const HotkeySpec& spec) override {
    std::lock_guard lock(mu_);
    if (grabs_.contains(spec.id)) return std::unexpected(std::string("该快捷键已由本程序注册"));
    uint32_t keysym = x11::keysym_for_code(key_name(spec.key));
    xcb_keycode_t code = keys_.keycode_for(keysym);
    if (code == 0) return std::unexpected(fmt::format("键盘上没有 {} 键", key_name(spec.key)));
    uint16_t mask = x_mask(spec.modifiers);
    if (int e = grab_all(code, mask)) {
      if (e == 10) return std::unexpected(std::string("已被其他程序占用"));  // BadAccess
      return std::unexpected(fmt::format("X 服务器拒绝按键抓取(错误码 {})", e));
    }
    grabs_[spec.id] = Grab{code, mask, keysym};
    return {};
  }

  std::expected<void, std::string> unregister_key(const HotkeySpec& spec) override {
    std::lock_guard lock(mu_);
    auto it = grabs_.find(spec.id);
    if (it == grabs_.end()) return std::unexpected(std::string("该快捷键未注册"));
    ungrab_all(it->second.code, it->second.mask);
    grabs_.erase(it);
    return {};
  }

  std::optional<RegistryEvent> next_event() override {
    while (true) {
      xcb_generic_event_t* ev = xcb_wait_for_event(conn_);
      if (!ev) return std::nullopt;  // the connection is gone
      uint8_t type = ev->response_type & 0x7f;
      std::optional<RegistryEvent> out;
      if (x11::KeyboardMap::is_keyboard_change(ev)) {
        std::lock_guard lock(mu_);
        follow_layout();
      } else if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        uint16_t mask = k->state & kRelevant;
        std::lock_guard lock(mu_);
        if (repeats_.press(k->detail, k->time)) {
          for (auto& [id, g] : grabs_)
            if (g.code == k->detail && g.mask == mask) out = RegistryEvent{id, true};
        }
      } else if (type == XCB_KEY_RELEASE) {
        // By key alone: the modifiers may have been let go first, and a
        // release missed would make the next real press look like a repeat.
        auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
        std::lock_guard lock(mu_);
        repeats_.release(k->detail, k->time);
        for (auto& [id, g] : grabs_)
          if (g.code == k->detail) out = RegistryEvent{id, false};
      }
      free(ev);
      if (out) return out;
    }
  }

 private:
  struct Grab {
    xcb_keycode_t code;
    uint16_t mask;
    uint32_t keysym;  // what the key is found by on a new layout
  };

  // Every lock variant, or none: the X error code of the refused one, 0 when
  // all were taken.
  int grab_all(xcb_keycode_t code, uint16_t mask) {
    std::vector<uint16_t> done;
    for (uint16_t lock_bits : kLockVariants) {
      auto cookie = xcb_grab_key_checked(conn_, 1, root_, mask | lock_bits, code, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* err = xcb_request_check(conn_, cookie)) {
        int e = err->error_code;
        free(err);
        for (uint16_t d : done) xcb_ungrab_key(conn_, code, root_, mask | d);
        xcb_flush(conn_);
        return e;
      }
      done.push_back(lock_bits);
    }
    xcb_flush(conn_);
    return 0;
  }

  void ungrab_all(xcb_keycode_t code, uint16_t mask) {
    for (uint16_t lock_bits : kLockVariants) xcb_ungrab_key(conn_, code, root_, mask | lock_bits);
    xcb_flush(conn_);
  }

  // A new layout: each grab moves to the key that now carries its symbol,
  // the key a recording names by that symbol, so that the keycap shown and
  // the key grabbed stay the same key. All old grabs go first: two
  // bindings may trade keys (Y and Z between a US and a German layout). A
  // grab the server refuses on its new key stays on the old one.
  void follow_layout() {
    keys_.load(conn_);
    std::vector<std::pair<Grab*, xcb_keycode_t>> moves;
    for (auto& [id, g] : grabs_) {
      xcb_keycode_t code = keys_.keycode_for(g.keysym);
      if (code != 0 && code != g.code) moves.emplace_back(&g, code);
    }
    for (auto& [g, code] : moves) ungrab_all(g->code, g->mask);
    for (auto& [g, code] : moves) {
      if (int e = grab_all(code, g->mask)) {
        log_to(util::log::Level::Warn, "tovalo_app::hotkey", "键盘布局变更后新键位抓取失败(错误码 {}),快捷键留在原键位", e);
        grab_all(g->code, g->mask);
        continue;
      }
      g->code = code;
    }
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  x11::KeyboardMap keys_;  // under mu_
  std::mutex mu_;
  std::map<uint32_t, Grab> grabs_;
  RepeatFilter repeats_;
};

}  // namespace

std::expected<std::shared_ptr<KeyRegistrar>, std::string> make_system_registrar() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return std::unexpected(std::string("无法连接 X 显示(DISPLAY 未设置或不可达)"));
  }
  return std::shared_ptr<KeyRegistrar>(std::make_shared<X11Registrar>(c));
}

}  // namespace tovalo_app::hotkey
