// The modal popup. A context menu or an alert must return its answer to the
// code that asked for it, in the middle of that code's frame, so it runs a
// loop of its own here: events are pumped for every window (the others only
// note that they need a frame), but only the popup draws. The main queue is
// left alone too, since callers hold the lock its tasks take.
#include "app/ui/host/host_modal.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/log.h"

extern "C" {
void* glfwGetX11Display(void);
unsigned long glfwGetX11Window(GLFWwindow* window);
}

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovalo_app::ui::host {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::host";
const ViewportId kModal = viewport_id("modal");

ModalWindow* of(GLFWwindow* w) { return static_cast<ModalWindow*>(glfwGetWindowUserPointer(w)); }

// Puts the caller's GL and ImGui contexts back however the popup ends.
struct ContextGuard {
  GLFWwindow* gl = glfwGetCurrentContext();
  ImGuiContext* imgui = ImGui::GetCurrentContext();
  ~ContextGuard() {
    glfwMakeContextCurrent(gl);
    ImGui::SetCurrentContext(imgui);
  }
};

// The work area of the monitor holding (x, y), else of the first monitor.
Rect work_area_at(float x, float y) {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  std::optional<Rect> first;
  for (int i = 0; i < count; ++i) {
    int mx, my, mw, mh;
    glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
    Rect r{float(mx), float(my), float(mw), float(mh)};
    int px, py;
    glfwGetMonitorPos(monitors[i], &px, &py);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (!first) first = r;
    if (mode && x >= px && x < px + mode->width && y >= py && y < py + mode->height) return r;
  }
  return first.value_or(Rect{0, 0, 1920, 1080});
}

// The popup opens at its corner where it fits; where it would cross the
// right or bottom edge it opens to the left of or above the corner, and it
// never leaves the work area.
Rect place(const ModalSpec& spec, Rect area) {
  Rect r{spec.x, spec.y, spec.w, spec.h};
  if (r.x + r.w > area.x + area.w) r.x = std::max(area.x, std::min(r.x, area.x + area.w) - r.w);
  if (r.y + r.h > area.y + area.h) r.y = r.y - r.h >= area.y ? r.y - r.h : area.y + area.h - r.h;
  r.x = std::max(r.x, area.x);
  r.y = std::max(r.y, area.y);
  return r;
}

// After the popup: a button that went down on the caller's window and came
// up on the popup (the right click that opened a menu) is still down as far
// as GLFW's record of the caller's window goes, which would swallow the next
// click there. A release sent to that window brings the record up to date.
void release_stuck_buttons(GLFWwindow* caller) {
  if (!caller) return;
  auto* dpy = static_cast<Display*>(glfwGetX11Display());
  Window xid = glfwGetX11Window(caller);
  Window root_ret, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, xid, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return;
  const int glfw_buttons[] = {GLFW_MOUSE_BUTTON_LEFT, GLFW_MOUSE_BUTTON_MIDDLE, GLFW_MOUSE_BUTTON_RIGHT};
  const unsigned int x_masks[] = {Button1Mask, Button2Mask, Button3Mask};
  for (int i = 0; i < 3; ++i) {
    if (glfwGetMouseButton(caller, glfw_buttons[i]) != GLFW_PRESS || (mask & x_masks[i])) continue;
    XEvent ev{};
    ev.xbutton.type = ButtonRelease;
    ev.xbutton.display = dpy;
    ev.xbutton.window = xid;
    ev.xbutton.root = root_ret;
    ev.xbutton.x = wx;
    ev.xbutton.y = wy;
    ev.xbutton.x_root = rx;
    ev.xbutton.y_root = ry;
    ev.xbutton.button = unsigned(i + 1);
    ev.xbutton.same_screen = True;
    XSendEvent(dpy, xid, False, ButtonReleaseMask, &ev);
  }
  XFlush(dpy);
}

}  // namespace

std::unique_ptr<ModalWindow> ModalWindow::create(GLFWwindow* share, const std::string& app_name,
                                                 std::function<ImFontAtlas*()> stand_in) {
  ImGuiContext* caller = ImGui::GetCurrentContext();
  if (!caller) return nullptr;
  ContextGuard guard;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
  GLFWwindow* win = glfwCreateWindow(200, 100, "popup", nullptr, share);
  if (!win) return nullptr;
  std::unique_ptr<ModalWindow> m(new ModalWindow);
  m->window_ = win;
  m->stand_in_ = std::move(stand_in);
  m->xid_ = glfwGetX11Window(win);
  auto* dpy = static_cast<Display*>(glfwGetX11Display());
  // Before the first map: a window the manager has seen once stays managed.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy, m->xid_, CWOverrideRedirect, &attrs);
  Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom popup = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  XChangeProperty(dpy, m->xid_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&popup), 1);
  glfwSetWindowUserPointer(win, m.get());
  glfwMakeContextCurrent(win);
  glfwSwapInterval(0);
  m->imgui_ = ImGui::CreateContext(ImGui::GetIO().Fonts);
  ImGui::SetCurrentContext(m->imgui_);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(win, false);
  ImGui_ImplOpenGL3_Init("#version 150");
  glfwSetKeyCallback(win, [](GLFWwindow* w, int k, int s, int a, int mods) { of(w)->on_key(k, s, a, mods); });
  glfwSetCharCallback(win, [](GLFWwindow* w, unsigned int c) { of(w)->on_char(c); });
  glfwSetMouseButtonCallback(win, [](GLFWwindow* w, int b, int a, int mods) { of(w)->on_button(b, a, mods); });
  glfwSetScrollCallback(win, [](GLFWwindow* w, double x, double y) { of(w)->on_scroll(x, y); });
  glfwSetCursorPosCallback(win, [](GLFWwindow* w, double, double) { of(w)->on_cursor(); });
  glfwSetWindowRefreshCallback(win, [](GLFWwindow* w) { of(w)->on_cursor(); });
  return m;
}

ModalWindow::~ModalWindow() {
  if (!window_) return;
  ContextGuard guard;
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  // The atlas is the host's; the context never owned it.
  ImGui::DestroyContext(imgui_);
  glfwDestroyWindow(window_);
  if (guard.imgui == imgui_) guard.imgui = nullptr;
}

void ModalWindow::on_key(int key, int scancode, int action, int mods) {
  dirty_ = true;
  if (action != GLFW_RELEASE) {
    Mods m{(mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_ALT) != 0,
           (mods & GLFW_MOD_SUPER) != 0};
    Key k = key_of_glfw(key);
    if (k == Key::Escape) dismissed_ = true;
    keys_.push_back(KeyEvent{k, key, m, true, action == GLFW_REPEAT, scancode});
  } else {
    keys_.push_back(KeyEvent{key_of_glfw(key), key, Mods{}, false, false, scancode});
  }
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplGlfw_KeyCallback(window_, key, scancode, action, mods);
  ImGui::SetCurrentContext(prev);
}

void ModalWindow::on_char(unsigned int c) {
  dirty_ = true;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplGlfw_CharCallback(window_, c);
  ImGui::SetCurrentContext(prev);
}

void ModalWindow::on_button(int button, int action, int mods) {
  dirty_ = true;
  if (action == GLFW_PRESS) {
    // The pointer is grabbed, so a press anywhere on the screen comes here,
    // in this window's coordinates.
    double x = 0, y = 0;
    glfwGetCursorPos(window_, &x, &y);
    if (x < 0 || y < 0 || x >= w_ || y >= h_) {
      dismissed_ = true;
      return;
    }
  }
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplGlfw_MouseButtonCallback(window_, button, action, mods);
  ImGui::SetCurrentContext(prev);
}

void ModalWindow::on_scroll(double x, double y) {
  dirty_ = true;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplGlfw_ScrollCallback(window_, x, y);
  ImGui::SetCurrentContext(prev);
}

void ModalWindow::on_cursor() { dirty_ = true; }

void ModalWindow::grab() {
  auto* dpy = static_cast<Display*>(glfwGetX11Display());
  // Another client (a panel that showed its own menu, the tray host) may
  // still hold the pointer for a moment after the click that led here.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  int pointer = GrabNotViewable, keyboard = GrabNotViewable;
  for (;;) {
    if (!pointer_grabbed_) {
      pointer = XGrabPointer(dpy, xid_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                             GrabModeAsync, None, None, CurrentTime);
      pointer_grabbed_ = pointer == GrabSuccess;
    }
    if (!keyboard_grabbed_) {
      keyboard = XGrabKeyboard(dpy, xid_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      keyboard_grabbed_ = keyboard == GrabSuccess;
    }
    if ((pointer_grabbed_ && keyboard_grabbed_) || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!pointer_grabbed_)
    util::log::write(util::log::Level::Warn, kTarget, fmt::format("弹出层:指针抓取失败({}),点击外部无法关闭", pointer));
  if (!keyboard_grabbed_) {
    util::log::write(util::log::Level::Warn, kTarget, fmt::format("弹出层:键盘抓取失败({}),改为请求输入焦点", keyboard));
    XSetInputFocus(dpy, xid_, RevertToParent, CurrentTime);
  }
}

void ModalWindow::ungrab() {
  auto* dpy = static_cast<Display*>(glfwGetX11Display());
  if (pointer_grabbed_) XUngrabPointer(dpy, CurrentTime);
  if (keyboard_grabbed_) XUngrabKeyboard(dpy, CurrentTime);
  pointer_grabbed_ = keyboard_grabbed_ = false;
  XFlush(dpy);
}

bool ModalWindow::frame(const ModalDrawFn& draw) {
  dirty_ = false;
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  if (!gl_ready_) {
    // The backend would upload the atlas once more for itself while it
    // makes its shaders: it gets a stand-in for that, whose texture goes at
    // once, and the popup draws with the host's font texture like every
    // other window.
    ImFontAtlas* atlas = io.Fonts;
    if (stand_in_) io.Fonts = stand_in_();
    ImGui_ImplOpenGL3_NewFrame();
    if (stand_in_) ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = atlas;
    gl_ready_ = true;
  }
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The popup never has the input focus (the grabs bring it the input), so
  // the backend does not read the pointer: read it here.
  double mx = 0, my = 0;
  glfwGetCursorPos(window_, &mx, &my);
  io.MousePos = ImVec2(float(mx), float(my));
  ImGui::NewFrame();
  ViewportInfo info;
  int x, y;
  glfwGetWindowPos(window_, &x, &y);
  info.inner_rect = Rect{float(x), float(y), float(w_), float(h_)};
  info.visible = true;
  info.focused = true;
  Frame f(kModal, info, next_frame_keys(keys_), glfwGetTime());
  if (!keys_.empty()) dirty_ = true;
  bool done = false;
  try {
    done = draw(f);
  } catch (const std::exception& e) {
    util::log::write(util::log::Level::Error, kTarget, fmt::format("弹出层绘制异常: {}", e.what()));
    done = true;
    dismissed_ = true;
  }
  ImGui::Render();
  int fw, fh;
  glfwGetFramebufferSize(window_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  // A press and its release taken in one pump reach ImGui as a button held
  // this frame; it sees the release only in a frame of its own.
  for (int b = 0; b < 3; ++b)
    if (io.MouseDown[b] != (glfwGetMouseButton(window_, b) == GLFW_PRESS)) dirty_ = true;
  return done;
}

ModalEnd ModalWindow::run(const ModalSpec& spec, const ModalDrawFn& draw, bool dark) {
  if (running_ || !ImGui::GetCurrentContext()) return ModalEnd::Unavailable;
  running_ = true;
  auto started = std::chrono::steady_clock::now();
  ContextGuard guard;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  auto* dpy = static_cast<Display*>(glfwGetX11Display());

  ModalSpec s = spec;
  if (spec.centre_on) {
    XWindowAttributes wa{};
    Window child;
    int ox = 0, oy = 0;
    if (XGetWindowAttributes(dpy, spec.centre_on, &wa) &&
        XTranslateCoordinates(dpy, spec.centre_on, wa.root, 0, 0, &ox, &oy, &child)) {
      s.x = ox + (wa.width - spec.w) / 2;
      s.y = oy + (wa.height - spec.h) / 2;
    }
    XSetTransientForHint(dpy, xid_, spec.centre_on);
  }
  Rect r = place(s, work_area_at(s.x, s.y));
  w_ = std::max(1, int(r.w + 0.5f));
  h_ = std::max(1, int(r.h + 0.5f));
  glfwSetWindowTitle(window_, spec.title.c_str());
  glfwSetWindowSize(window_, w_, h_);
  glfwSetWindowPos(window_, int(r.x), int(r.y));

  ImGui::SetCurrentContext(imgui_);
  ImGui::GetIO().Fonts = atlas;
  if (!style_set_ || style_dark_ != dark) {
    apply_style(dark);
    style_set_ = true;
    style_dark_ = dark;
  }
  keys_.clear();
  dismissed_ = false;
  glfwShowWindow(window_);
  XRaiseWindow(dpy, xid_);
  grab();

  bool finished = frame(draw);
  util::log::write(util::log::Level::Info, kTarget,
                   fmt::format("弹出层首帧上屏:{:.1f}ms",
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()));
  // ImGui settles hover and layout over a frame; the second one shows the
  // popup as it will stay.
  if (!finished && !dismissed_) finished = frame(draw);
  while (!finished && !dismissed_) {
    if (dirty_) glfwPollEvents();
    else glfwWaitEventsTimeout(0.5);
    if (dismissed_) break;
    if (dirty_) finished = frame(draw);
  }
  ungrab();
  glfwHideWindow(window_);
  if (spec.centre_on) XDeleteProperty(dpy, xid_, XA_WM_TRANSIENT_FOR);
  release_stuck_buttons(guard.gl);
  running_ = false;
  return finished ? ModalEnd::Finished : ModalEnd::Dismissed;
}

}  // namespace tovalo_app::ui::host
