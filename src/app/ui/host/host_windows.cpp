// The viewports' windows: a window and its GL context made when a viewport
// is first shown and let go when an on-demand one hides, their GL objects
// readied in idle time, the textures the contexts share, and the move and
// resize drags handed to the window manager (or finished here when the
// press already ended).
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "app/platform/move_resize.h"
#include "app/ui/host/host_glfw.h"
#include "app/ui/host/host_input.h"
#include "util/log.h"

namespace tovalo_app::ui::host {
namespace {

bool released_in_queue(const Viewport& vp, int button) {
  return std::any_of(vp.input.begin(), vp.input.end(), [&](const InputEvent& e) {
    return e.kind == InputEvent::Kind::Button && e.button == button && !e.down;
  });
}

}  // namespace

void GlfwHost::warm(Viewport& vp) {
  if (vp.gl_ready) return;
  glfwMakeContextCurrent(vp.window);
  ImGui::SetCurrentContext(vp.imgui);
  if (!font_texture_) upload_fonts();
  // The backend compiles its shaders here and would upload a texture of
  // the atlas for this context alone; it gets a stand-in atlas for that,
  // and its texture goes at once.
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  io.Fonts = stand_in_atlas();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts = atlas;
  vp.gl_ready = true;
}

// Readies one window's GL objects while nothing else is waiting, so the
// first show does not pay for them. True when it did something.
bool GlfwHost::warm_up_one() {
  for (auto& [id, vp] : viewports_)
    if (vp->window && !vp->gl_ready) {
      warm(*vp);
      return true;
    }
  return false;
}

// A window hidden; once none is shown, what the frames of the shown ones
// left in the allocator's free lists (draw lists, query answers, the
// renderer's scratch) goes back to the system while the application
// waits, hidden, for the next summons.
void GlfwHost::hide(Viewport& vp) {
  if (!vp.window) return;
  // The input method hears it now, not when the focus change arrives (a
  // hidden window may never see one); the next showing focuses it again
  // before the window is mapped.
  if (ime_ && vp.xid) ime_->focus(vp.xid, false);
  // Where it is, how large and whether zoomed are read while it is still
  // mapped: once the window manager has seen it withdrawn, it takes its
  // zoomed state away and puts it back on the root window.
  if (vp.builder.on_demand) remember_place(vp);
  glfwHideWindow(vp.window);
  if (vp.builder.on_demand) release_window(vp);
  for (auto& [id, other] : viewports_)
    if (other->window && glfwGetWindowAttrib(other->window, GLFW_VISIBLE)) return;
  malloc_trim(0);
}

// A viewport: its ImGui context over the shared atlas and, unless
// `windowless`, its window and GL context. Null when the window could
// not be made.
std::unique_ptr<Viewport> GlfwHost::create(ViewportId id, const ViewportBuilder& b, bool windowless) {
  auto vp = std::make_unique<Viewport>();
  vp->id = id;
  vp->builder = b;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  vp->imgui = ImGui::CreateContext(fonts_->atlas.get());
  ImGui::SetCurrentContext(vp->imgui);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  ImGui::SetCurrentContext(prev);
  if (!windowless && !open_window(*vp)) {
    ImGui::DestroyContext(vp->imgui);
    ImGui::SetCurrentContext(prev == vp->imgui ? nullptr : prev);
    return nullptr;
  }
  if (windowless) {
    util::log::write(util::log::Level::Debug, kTarget, fmt::format("视口登记:{}(窗口在首次显示时创建)", b.title));
    ctx_->request_repaint(id);
  }
  return vp;
}

// The size a window is made at; the root's is clamped to the largest
// monitor's work area (its first showing fits it to the work area of the
// monitor it opens on).
std::pair<int, int> GlfwHost::window_size(const Viewport& vp) {
  const ViewportBuilder& b = vp.builder;
  int w = std::max(1, int(std::min(b.width, 1e6f) + 0.5f)), h = std::max(1, int(std::min(b.height, 1e6f) + 0.5f));
  if (vp.id == kRoot) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    int mw = 0, mh = 0;
    for (int i = 0; i < count; ++i) {
      int x, y, aw = 0, ah = 0;
      glfwGetMonitorWorkarea(monitors[i], &x, &y, &aw, &ah);
      if (aw * ah > mw * mh) mw = aw, mh = ah;
    }
    if (mw > 0 && mh > 0) w = std::min(w, mw), h = std::min(h, mh);
  }
  return {w, h};
}

// The window of any viewport: the contexts share their objects (the font
// texture, icons), so any of them can make or free one.
GLFWwindow* GlfwHost::gl_anchor() const {
  if (root_ && root_->window) return root_->window;
  for (auto& [id, vp] : viewports_)
    if (vp->window) return vp->window;
  return nullptr;
}

// Makes the viewport's window and GL context, sharing objects with the
// windows there are; whatever GL and ImGui contexts were current (a frame
// under way) are current again after. False when GLFW could not.
bool GlfwHost::open_window(Viewport& vp) {
  if (vp.window) return true;
  // A new window shows nothing yet, whatever the last one showed.
  vp.stale = true;
  GLFWwindow* prev_gl = glfwGetCurrentContext();
  ImGuiContext* prev_imgui = ImGui::GetCurrentContext();
  double started = glfwGetTime();
  const ViewportBuilder& b = vp.builder;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, b.visible && !b.on_demand ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, b.decorations ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, b.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, b.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, b.transparent ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options_.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options_.app_name.c_str());
  auto [w, h] = window_size(vp);
  GLFWwindow* win = glfwCreateWindow(w, h, b.title.c_str(), nullptr, gl_anchor());
  if (!win) {
    glfwMakeContextCurrent(prev_gl);
    return false;
  }
  vp.window = win;
  vp.gl_ready = false;
  glfwSetWindowUserPointer(win, &vp);
  if (b.min_width > 0 || b.min_height > 0)
    glfwSetWindowSizeLimits(win, int(b.min_width), int(b.min_height), GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (vp.position) glfwSetWindowPos(win, vp.position->first, vp.position->second);
  glfwMakeContextCurrent(win);
  glfwSwapInterval(0);
  ImGui::SetCurrentContext(vp.imgui);
  ImGui_ImplGlfw_InitForOpenGL(win, false);
  ImGui_ImplOpenGL3_Init("#version 150");
  install_callbacks(win);
  attach_input_method(vp);
  ctx_->set_native(vp.id, glfwGetX11Window(win));
  ctx_->request_repaint(vp.id);
  vp.dirty = true;
  if (prev_gl) glfwMakeContextCurrent(prev_gl);
  ImGui::SetCurrentContext(prev_imgui ? prev_imgui : vp.imgui);
  if (b.on_demand)
    util::log::write(util::log::Level::Debug, kTarget,
                     fmt::format("视口窗口创建:{} 用时 {:.1f}ms", b.title, (glfwGetTime() - started) * 1000));
  return true;
}

// A hidden on-demand window lets go of its GL context, back buffers and
// X window; its ImGui context (the widgets' state) stays, and the window
// is made again, where it was and as large, at its next showing. The
// objects the contexts share live on in the windows that stay.
void GlfwHost::remember_place(Viewport& vp) {
  if (!vp.window) return;
  int x = 0, y = 0, w = 0, h = 0, left = 0, top = 0;
  glfwGetWindowPos(vp.window, &x, &y);
  glfwGetWindowSize(vp.window, &w, &h);
  // The window manager puts a window's frame where the program asks
  // (north-west gravity): the frame's top-left, not the window's.
  glfwGetWindowFrameSize(vp.window, &left, &top, nullptr, nullptr);
  vp.maximize_when_shown = glfwGetWindowAttrib(vp.window, GLFW_MAXIMIZED) != 0;
  if (!vp.maximize_when_shown) {
    vp.position = std::pair{x - left, y - top};
    vp.builder.width = float(w), vp.builder.height = float(h);
  } else if (vp.normal_rect) {
    const Rect& n = *vp.normal_rect;
    vp.position = std::pair{int(n.x) - left, int(n.y) - top};
    vp.builder.width = n.w, vp.builder.height = n.h;
  }
}

void GlfwHost::release_window(Viewport& vp) {
  if (!vp.window) return;
  GLFWwindow* prev_gl = glfwGetCurrentContext();
  ImGuiContext* prev_imgui = ImGui::GetCurrentContext();
  glfwMakeContextCurrent(vp.window);
  ImGui::SetCurrentContext(vp.imgui);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  GLFWwindow* gone = vp.window;
  detach_input_method(vp);
  glfwDestroyWindow(gone);
  vp.window = nullptr;
  vp.gl_ready = false;
  vp.input.clear();
  vp.state = InputState{};
  ctx_->set_native(vp.id, 0);
  // The caller's contexts again, unless they were this window's.
  if (prev_gl && prev_gl != gone) glfwMakeContextCurrent(prev_gl);
  ImGui::SetCurrentContext(prev_imgui);
  util::log::write(util::log::Level::Debug, kTarget, fmt::format("视口窗口释放(隐藏):{}", vp.builder.title));
}

void GlfwHost::destroy(Viewport& vp) {
  if (vp.window) {
    glfwMakeContextCurrent(vp.window);
    ImGui::SetCurrentContext(vp.imgui);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  if (vp.imgui) ImGui::DestroyContext(vp.imgui);
  vp.imgui = nullptr;
  detach_input_method(vp);
  if (vp.window) glfwDestroyWindow(vp.window);
  vp.window = nullptr;
  ImGui::SetCurrentContext(nullptr);
}

void* GlfwHost::make_texture(const uint8_t* rgba, int w, int h) {
  // The contexts share objects with the root's, so the texture is made
  // there; the caller's context (a palette frame's, say) comes back after.
  GLFWwindow* prev = glfwGetCurrentContext();
  GLFWwindow* anchor = prev ? prev : gl_anchor();
  if (!anchor) {
    util::log::write(util::log::Level::Warn, kTarget, "纹理未创建:还没有窗口");
    return nullptr;
  }
  if (anchor != prev) glfwMakeContextCurrent(anchor);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F);  // GL_CLAMP_TO_EDGE
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (prev && prev != anchor) glfwMakeContextCurrent(prev);
  texture_changes_++;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(tex));
}

void GlfwHost::free_texture(void* texture) {
  if (!texture) return;
  GLFWwindow* prev = glfwGetCurrentContext();
  GLFWwindow* anchor = prev ? prev : gl_anchor();
  if (!anchor) return;
  if (anchor != prev) glfwMakeContextCurrent(anchor);
  GLuint tex = GLuint(reinterpret_cast<uintptr_t>(texture));
  glDeleteTextures(1, &tex);
  texture_changes_++;
  if (prev && prev != anchor) glfwMakeContextCurrent(prev);
}

void GlfwHost::start_move_resize(Viewport& vp, const Command& c) {
  using platform::x11::MoveResize;
  MoveResize what = MoveResize::Move;
  std::optional<Edge> edge;
  if (c.kind == Command::Kind::StartResize) {
    edge = c.edge;
    switch (c.edge) {
      case Edge::TopLeft: what = MoveResize::TopLeft; break;
      case Edge::Top: what = MoveResize::Top; break;
      case Edge::TopRight: what = MoveResize::TopRight; break;
      case Edge::Right: what = MoveResize::Right; break;
      case Edge::BottomRight: what = MoveResize::BottomRight; break;
      case Edge::Bottom: what = MoveResize::Bottom; break;
      case Edge::BottomLeft: what = MoveResize::BottomLeft; break;
      case Edge::Left: what = MoveResize::Left; break;
    }
  }
  // The press the frames have seen, whatever the window library has read
  // since.
  int button = -1;
  for (int b = 0; b < 3; ++b)
    if (vp.state.down(b)) {
      button = b;
      break;
    }
  // Only a press under way can be handed over; a command that comes late
  // (the button already up) does nothing.
  if (button < 0) return;
  if (!released_in_queue(vp, button)) {
    auto r = platform::x11::start_move_resize(glfwGetX11Display(), glfwGetX11Window(vp.window), what, button + 1);
    if (!r) {
      util::log::write(util::log::Level::Warn, kTarget, fmt::format("窗口移动/缩放未交给窗口管理器:{}", r.error().to_string()));
      return;
    }
    if (*r) {
      // The window manager holds the pointer now and hears the release:
      // for the window the press is over, and its next one is a press
      // like any other, however often the window is moved or resized.
      vp.state.set_down(button, false);
      vp.dirty = true;
      return;
    }
    // The server has seen the release: read it, and what led to it.
    glfwPollEvents();
  }
  finish_drag_here(vp, button, edge);
}

// A gesture that ended before its frames caught up with it (a loaded
// machine, a tool that sends press, moves and release at once): the
// window goes where the window manager would have taken it, by the
// pointer's way from the press to the release, and the frames skip that
// way as they would skip a drag the window manager carried.
void GlfwHost::finish_drag_here(Viewport& vp, int button, std::optional<Edge> edge) {
  auto [px, py] = vp.state.press_at(button);
  float ex = vp.state.x(), ey = vp.state.y();
  bool released = false;
  auto it = vp.input.begin();
  for (; it != vp.input.end(); ++it) {
    if (it->kind == InputEvent::Kind::Move) ex = it->x, ey = it->y;
    if (it->kind == InputEvent::Kind::Button && it->button == button && !it->down) {
      released = true;
      break;
    }
  }
  if (!released) {
    double cx = 0, cy = 0;
    glfwGetCursorPos(vp.window, &cx, &cy);
    ex = float(cx), ey = float(cy);
  }
  // The way's moves leave the queue with the release; what came after
  // stays, in order.
  auto end = released ? std::next(it) : vp.input.end();
  vp.input.erase(std::remove_if(vp.input.begin(), end,
                                [&](const InputEvent& e) {
                                  return e.kind == InputEvent::Kind::Move ||
                                         (e.kind == InputEvent::Kind::Button && e.button == button);
                                }),
                 end);
  int x, y, w, h;
  glfwGetWindowPos(vp.window, &x, &y);
  glfwGetWindowSize(vp.window, &w, &h);
  Rect from{float(x), float(y), float(w), float(h)};
  Rect to = dragged_rect(from, edge, ex - px, ey - py, vp.builder.min_width, vp.builder.min_height);
  if (to.x != from.x || to.y != from.y) glfwSetWindowPos(vp.window, int(std::lround(to.x)), int(std::lround(to.y)));
  if (to.w != from.w || to.h != from.h)
    glfwSetWindowSize(vp.window, std::max(1, int(std::lround(to.w))), std::max(1, int(std::lround(to.h))));
  // The pointer stays where it was let go, now in the window's new place.
  vp.state.set_pointer(ex + from.x - to.x, ey + from.y - to.y);
  vp.state.set_down(button, false);
  vp.dirty = true;
  util::log::write(util::log::Level::Info, kTarget,
                   fmt::format("窗口{}在按键松开后补做:({:.0f}, {:.0f}) {:.0f}×{:.0f} → ({:.0f}, {:.0f}) {:.0f}×{:.0f}",
                               edge ? "缩放" : "移动", from.x, from.y, from.w, from.h, to.x, to.y, to.w, to.h));
}

}  // namespace tovalo_app::ui::host
