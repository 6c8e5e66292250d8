// Event routing: the window library's input callbacks, the keys it names
// mapped to the application's, the keys, text and compositions of our own
// input method (which reads the windows' keys in its place), and the
// per-window queue every event waits in until a frame takes its share (see
// next_frame_input).
#include "app/ui/host/host_input.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <fmt/format.h>

#include <cfloat>
#include <cstdlib>
#include <optional>
#include <string>
#include <imgui_internal.h>

#include "app/ui/host/host_glfw.h"
#include "util/log.h"

namespace tovalo_app::ui::host {

Key key_of_glfw(int k) {
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return Key(int(Key::A) + (k - GLFW_KEY_A));
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return Key(int(Key::Digit0) + (k - GLFW_KEY_0));
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F12) return Key(int(Key::F1) + (k - GLFW_KEY_F1));
  switch (k) {
    case GLFW_KEY_ENTER: return Key::Enter;
    case GLFW_KEY_KP_ENTER: return Key::KeypadEnter;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_UP: return Key::Up;
    case GLFW_KEY_DOWN: return Key::Down;
    case GLFW_KEY_LEFT: return Key::Left;
    case GLFW_KEY_RIGHT: return Key::Right;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_GRAVE_ACCENT: return Key::Backquote;
    case GLFW_KEY_BACKSLASH: return Key::Backslash;
    case GLFW_KEY_LEFT_BRACKET: return Key::BracketLeft;
    case GLFW_KEY_RIGHT_BRACKET: return Key::BracketRight;
    case GLFW_KEY_COMMA: return Key::Comma;
    case GLFW_KEY_PERIOD: return Key::Period;
    case GLFW_KEY_SLASH: return Key::Slash;
    case GLFW_KEY_SEMICOLON: return Key::Semicolon;
    case GLFW_KEY_APOSTROPHE: return Key::Quote;
    case GLFW_KEY_MINUS: return Key::Minus;
    case GLFW_KEY_EQUAL: return Key::Equal;
    case GLFW_KEY_LEFT_SHIFT: return Key::ShiftLeft;
    case GLFW_KEY_RIGHT_SHIFT: return Key::ShiftRight;
    case GLFW_KEY_LEFT_CONTROL: return Key::ControlLeft;
    case GLFW_KEY_RIGHT_CONTROL: return Key::ControlRight;
    case GLFW_KEY_LEFT_ALT: return Key::AltLeft;
    case GLFW_KEY_RIGHT_ALT: return Key::AltRight;
    case GLFW_KEY_LEFT_SUPER: return Key::SuperLeft;
    case GLFW_KEY_RIGHT_SUPER: return Key::SuperRight;
    default: return Key::Other;
  }
}

namespace {

Mods mods_of(int mods) {
  return Mods{(mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_ALT) != 0,
              (mods & GLFW_MOD_SUPER) != 0};
}

Viewport* of(GLFWwindow* w) { return static_cast<Viewport*>(glfwGetWindowUserPointer(w)); }

// Every input event waits in the viewport's queue for the frame that
// applies it (see next_frame_input).
void queue(GLFWwindow* win, InputEvent e) {
  Viewport* vp = of(win);
  vp->dirty = true;
  vp->input.push_back(e);
}

}  // namespace

void install_callbacks(GLFWwindow* w) {
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int sc, int action, int mods) {
    queue(win, InputEvent::of_key(
                   KeyEvent{key_of_glfw(key), key, mods_of(mods), action != GLFW_RELEASE, action == GLFW_REPEAT, sc}));
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int c) { queue(win, InputEvent::text(c)); });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int b, int action, int mods) {
    // The modifiers as the press itself carried them: a Shift let go before
    // the frame that sees the click still counts.
    queue(win, action == GLFW_PRESS ? InputEvent::press(b, mods_of(mods)) : InputEvent::release(b, mods_of(mods)));
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double x, double y) { queue(win, InputEvent::scroll(float(x), float(y))); });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) { queue(win, InputEvent::move(float(x), float(y))); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    queue(win, InputEvent::simple(entered ? InputEvent::Kind::Enter : InputEvent::Kind::Leave));
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    Viewport* vp = of(win);
    vp->dirty = true;
    if (tracing(kGlfwTarget))
      util::log::write(util::log::Level::Trace, kGlfwTarget,
                       fmt::format("窗口焦点:{} focused={}", vp->builder.title, focused != 0));
    queue(win, InputEvent::simple(focused ? InputEvent::Kind::Focus : InputEvent::Kind::Blur));
  });
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
    // The application decides in its next frame whether a close happens.
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    Viewport* vp = of(win);
    vp->close_requested = true;
    vp->dirty = true;
  });
  // The window's pixels are gone (resized, or uncovered with nothing kept
  // of them): the next frame is drawn even when it draws the same.
  glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int, int) { of(win)->dirty = of(win)->stale = true; });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { of(win)->dirty = of(win)->stale = true; });
}

// The window library opens an input method of its own at start and keeps
// it for good: a server that restarts would leave it a dead connection
// that the next key crashes on. So it is given none to find (the local
// one, while it starts), and our own input method reads the windows' keys.
bool GlfwHost::init_window_library() {
  start_input_method();
  std::optional<std::string> modifiers;
  if (ime_) {
    if (const char* m = std::getenv("XMODIFIERS")) modifiers = m;
    setenv("XMODIFIERS", "@im=none", 1);
  }
  bool ok = glfwInit() == GLFW_TRUE;
  if (ime_) {
    if (modifiers) setenv("XMODIFIERS", modifiers->c_str(), 1);
    else unsetenv("XMODIFIERS");
  }
  if (!ok) {
    platform::ime::set_current(nullptr);
    ime_.reset();
    return false;
  }
  for (int k = GLFW_KEY_SPACE; k <= GLFW_KEY_LAST; ++k) {
    int sc = glfwGetKeyScancode(k);
    if (sc > 0 && sc < int(glfw_key_of_keycode_.size())) glfw_key_of_keycode_[size_t(sc)] = k;
  }
  return true;
}

void GlfwHost::start_input_method() {
  platform::ime::Listener l;
  l.key = [this](const platform::ime::KeyReport& r) { ime_key(r); };
  l.text = [this](unsigned long xid, char32_t c) {
    if (Viewport* vp = viewport_of(xid)) queue(vp->window, InputEvent::text(unsigned(c)));
  };
  l.composing = [this](unsigned long xid, bool on) {
    if (Viewport* vp = viewport_of(xid)) {
      if (tracing(kGlfwTarget))
        util::log::write(util::log::Level::Trace, kGlfwTarget,
                         fmt::format("输入法组字:{} {}", vp->builder.title, on ? "开始" : "结束"));
      queue(vp->window, InputEvent::composing(on));
    }
  };
  l.commit = [this](unsigned long xid) {
    if (Viewport* vp = viewport_of(xid)) queue(vp->window, InputEvent::commit());
  };
  l.taken = [this](const platform::ime::KeyReport& r) {
    if (Viewport* vp = viewport_of(r.window)) queue(vp->window, InputEvent::taken(key_event(r)));
  };
  std::string error;
  ime_ = platform::ime::InputMethod::open(std::move(l), &error);
  platform::ime::set_current(ime_.get());
  if (!ime_)
    util::log::write(util::log::Level::Warn, kTarget, fmt::format("输入法不可用,按键由窗口库直接读取:{}", error));
}

Viewport* GlfwHost::viewport_of(unsigned long xid) {
  for (auto& [id, vp] : viewports_)
    if (vp->window && vp->xid == xid) return vp.get();
  return nullptr;
}

KeyEvent GlfwHost::key_event(const platform::ime::KeyReport& r) const {
  int k = r.keycode < glfw_key_of_keycode_.size() ? glfw_key_of_keycode_[r.keycode] : 0;
  if (k == 0) k = GLFW_KEY_UNKNOWN;
  return KeyEvent{key_of_glfw(k), k, Mods{r.ctrl, r.shift, r.alt, r.super}, r.press, r.repeat, int(r.keycode)};
}

void GlfwHost::ime_key(const platform::ime::KeyReport& r) {
  Viewport* vp = viewport_of(r.window);
  if (!vp) return;
  queue(vp->window, InputEvent::of_key(key_event(r)));
}

void GlfwHost::attach_input_method(Viewport& vp) {
  vp.xid = glfwGetX11Window(vp.window);
  if (!ime_) return;
  ime_->attach(vp.xid);
  platform::ime::stop_reading_keys(glfwGetX11Display(), vp.xid);
}

void GlfwHost::detach_input_method(Viewport& vp) {
  if (ime_ && vp.xid) ime_->detach(vp.xid);
  vp.xid = 0;
}

// Where the text field's caret is, so that the input method's candidate
// list opens beside it: ImGui keeps the caret's top for an input method
// as the field draws it.
void GlfwHost::report_caret(Viewport& vp) {
  if (!ime_ || !vp.xid) return;
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || g->PlatformImePos.x == FLT_MAX) return;
  ime_->set_caret(vp.xid, int(g->PlatformImePos.x + 1), int(g->PlatformImePos.y + g->FontSize + 0.5f));
}

}  // namespace tovalo_app::ui::host
