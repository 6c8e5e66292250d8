// Event routing: the window library's input callbacks, the keys it names
// mapped to the application's, and the per-window queue every event waits
// in until a frame takes its share (see next_frame_input).
#include "app/ui/host/host_input.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <fmt/format.h>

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
  glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int, int) { of(win)->dirty = true; });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { of(win)->dirty = true; });
}

}  // namespace tovalo_app::ui::host
