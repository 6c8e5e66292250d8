// The GLFW host: it starts the window library, owns the viewports, and runs
// the loop that waits for events or the next deadline and gives each
// viewport that needs one its frame. The viewports' windows, the font atlas
// and the input routing are in files of their own (see host_glfw.h).
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "app/ui/host/host_glfw.h"
#include "app/ui/host/host_modal.h"
#include "util/log.h"

namespace tovalo_app::ui::host {
namespace {

template <typename T>
void put(std::vector<char>& out, const T& v) {
  const char* p = reinterpret_cast<const char*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Everything the pixels of a frame follow from, as bytes: the window's
// size and clear colour, the textures' state, and the draw lists' vertices,
// indices and commands. Two frames with the same bytes draw the same
// pixels. A command that runs code of its own has no bytes that say what
// it draws: such a frame gives the bytes of none (always drawn).
bool frame_picture(std::vector<char>& out, const ImDrawData* dd, int fw, int fh, const std::array<float, 4>& clear,
                   uint64_t texture_changes) {
  out.clear();
  put(out, fw);
  put(out, fh);
  put(out, clear);
  put(out, texture_changes);
  if (!dd) return true;
  put(out, dd->DisplayPos);
  put(out, dd->DisplaySize);
  put(out, dd->FramebufferScale);
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImDrawList* cl = dd->CmdLists[l];
    put(out, cl->VtxBuffer.Size);
    put(out, cl->IdxBuffer.Size);
    const char* v = reinterpret_cast<const char*>(cl->VtxBuffer.Data);
    out.insert(out.end(), v, v + size_t(cl->VtxBuffer.Size) * sizeof(ImDrawVert));
    const char* i = reinterpret_cast<const char*>(cl->IdxBuffer.Data);
    out.insert(out.end(), i, i + size_t(cl->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : cl->CmdBuffer) {
      if (c.UserCallback && c.UserCallback != ImDrawCallback_ResetRenderState) return false;
      put(out, c.ClipRect);
      put(out, c.TextureId);
      put(out, c.VtxOffset);
      put(out, c.IdxOffset);
      put(out, c.ElemCount);
      put(out, c.UserCallback != nullptr);
    }
  }
  return true;
}

// The software renderer starts a rasterising thread per processor for
// every process; the windows here are small and drawn on demand, so a
// couple of threads draw them as fast without a dozen sleeping threads.
// A value the user set is kept.
void limit_renderer_threads() { setenv("LP_NUM_THREADS", "2", 0); }

}  // namespace

GlfwHost::~GlfwHost() {
  if (ctx_) ctx_->set_wake({});
  if (ctx_) ctx_->set_modal_runner({});
  if (ctx_) ctx_->set_window_maker({});
  modal_.reset();
  for (auto& [id, vp] : viewports_) destroy(*vp);
  viewports_.clear();
  fonts_.reset();
  if (initialised_) glfwTerminate();
  platform::ime::set_current(nullptr);
}

bool GlfwHost::start(std::string* error) {
  // The window library's own records go under its name, which the
  // TVL_TRACE_GUI switch lets through at every level.
  glfwSetErrorCallback([](int code, const char* text) {
    util::log::write(util::log::Level::Warn, kGlfwTarget, fmt::format("GLFW 错误 {:#x}: {}", code, text));
  });
  limit_renderer_threads();
  if (!init_window_library()) {
    *error = "glfwInit 失败(无可用显示?)";
    return false;
  }
  initialised_ = true;
  // With our own input method the loop waits on its connection too, and
  // the window library's wake-up reaches only its own wait.
  platform::ime::InputMethod* ime = ime_.get();
  ctx_ = std::make_shared<Context>([ime] {
    glfwPostEmptyEvent();
    if (ime) ime->wake();
  });
  ctx_->set_display(glfwGetX11Display());
  // ImGui's own font now, the first atlas from a thread while the windows
  // are made: it holds what the windows' own texts need and bakes in tens
  // of milliseconds. The common ideographs follow as a part appended to
  // it, so start-up never waits for a second of glyph rasterising.
  fonts_ = Fonts::build(false, false);
  install_fonts(fonts_.get());
  if (options_.system_fonts) {
    ctx_->set_fonts_ready(false);
    first_atlas_due_ = Clock::now() + kFirstAtlasBound;
    build_fonts_async(FontOptions{.common_ideographs = false}, {}, false);
  }
  ctx_->set_texture_factory([this](const uint8_t* rgba, int w, int h) { return make_texture(rgba, w, h); },
                            [this](void* tex) { free_texture(tex); });
  // A hidden on-demand root has no window until it is first shown: its
  // frames run their logic without one, and the first window made (the
  // palette's, declared by the first root frame) is all a start pays for.
  auto root = create(kRoot, options_.root, options_.root.on_demand && !options_.root.visible);
  if (!root) {
    *error = "根窗口创建失败";
    return false;
  }
  root_ = root.get();
  viewports_[kRoot] = std::move(root);
  ctx_->set_window_maker([this](ViewportId id) -> unsigned long {
    auto it = viewports_.find(id);
    if (it == viewports_.end()) return 0;
    if (!it->second->window) open_window(*it->second);
    return it->second->window ? glfwGetX11Window(it->second->window) : 0;
  });
  // The popup window is made on first use and kept.
  ctx_->set_modal_runner([this](const ModalSpec& spec, const ModalDrawFn& draw) {
    if (!modal_) {
      GLFWwindow* share = gl_anchor();
      if (!share) return ModalEnd::Unavailable;
      modal_ = ModalWindow::create(share, options_.app_name, [this] { return stand_in_atlas(); });
    }
    if (!modal_) return ModalEnd::Unavailable;
    return modal_->run(spec, draw, ctx_->dark());
  });
  return true;
}

void GlfwHost::loop(App& app) {
  app_ = &app;
  bool first = true;
  while (true) {
    bool idle = !first && !any_dirty() && !ctx_->earliest_deadline() && !(ime_ && ime_->deadline());
    if (idle && frames_run_ >= 2 && warm_up_one()) continue;
    if (!first && !any_dirty()) {
      wait_for_events();
    } else {
      glfwPollEvents();
    }
    if (ime_) ime_->pump();
    swap_fonts_if_ready();
    if (!ctx_->fonts_ready() && Clock::now() >= first_atlas_due_) {
      ctx_->set_fonts_ready(true);
      root_->dirty = true;
      util::log::write(util::log::Level::Warn, kTarget,
                       fmt::format("字体图集 {}s 内未就绪:窗口先用内置字体绘制,图集建成后换入",
                                   std::chrono::seconds(kFirstAtlasBound).count()));
    }
    for (auto& fn : ctx_->take_main_queue()) {
      try {
        fn();
      } catch (const std::exception& e) {
        util::log::write(util::log::Level::Error, kTarget, fmt::format("主队列任务异常: {}", e.what()));
      }
    }
    auto due = ctx_->take_due(Clock::now());
    std::set<ViewportId> due_set(due.begin(), due.end());
    if (first || root_->dirty || due_set.contains(kRoot)) {
      first = false;
      bool closing = root_frame(app);
      if (closing) {
        app.on_exit();
        return;
      }
    }
    // Deferred viewports draw in their own passes; the list may change as
    // the root declares, so iterate over a copy of the ids.
    std::vector<ViewportId> ids;
    for (auto& [id, vp] : viewports_)
      if (id != kRoot) ids.push_back(id);
    for (ViewportId id : ids) {
      auto it = viewports_.find(id);
      if (it == viewports_.end()) continue;
      Viewport& vp = *it->second;
      if (vp.dirty || due_set.contains(id)) {
        frame(vp, vp.draw);
        apply_commands(vp);
      }
    }
    if (ctx_->fonts_ready()) grow_fonts();
    // Commands sent from outside any frame (threads, the main queue).
    for (auto& [id, vp] : viewports_)
      if (id != kRoot) apply_commands(*vp);
    if (apply_commands(*root_)) {
      app.on_exit();
      return;
    }
  }
}

// Sleeps until an event comes or, when something is due (a repaint
// asked for, a timer, work queued for the main thread), until then.
void GlfwHost::wait_for_events() {
  auto deadline = ctx_->earliest_deadline();
  if (!ctx_->fonts_ready() && (!deadline || first_atlas_due_ < *deadline)) deadline = first_atlas_due_;
  if (ime_) {
    // The input method's connection is waited on beside the window
    // library's.
    if (auto d = ime_->deadline(); d && (!deadline || *d < *deadline)) deadline = d;
    // Queued main-thread work reads as the earliest instant there is:
    // subtracting now from it would overflow.
    std::optional<std::chrono::nanoseconds> timeout;
    if (deadline) {
      auto now = Clock::now();
      timeout = *deadline > now ? *deadline - now : Clock::duration::zero();
    }
    ime_->wait(glfwGetX11Display(), timeout);
    glfwPollEvents();
    return;
  }
  if (!deadline) {
    glfwWaitEvents();
  } else {
    // Queued main-thread work reads as the earliest instant there is:
    // subtracting now from it would overflow.
    auto now = Clock::now();
    if (*deadline > now) glfwWaitEventsTimeout(std::chrono::duration<double>(*deadline - now).count());
    else glfwPollEvents();
  }
}

bool GlfwHost::any_dirty() const {
  for (auto& [id, vp] : viewports_)
    if (vp->dirty) return true;
  return false;
}

// True when the root window closes for good.
bool GlfwHost::root_frame(App& app) {
  bool close_requested = root_->close_requested;
  frame(*root_, [&](Frame& f) {
    app.logic(*ctx_, f);
    app.draw_root(*ctx_, f);
  });
  // Viewports the root left out of this frame close.
  auto declared = ctx_->take_declared();
  for (auto it = viewports_.begin(); it != viewports_.end();) {
    if (it->first != kRoot && !declared.contains(it->first)) {
      util::log::write(util::log::Level::Info, kTarget, fmt::format("视口关闭:{}", it->second->builder.title));
      destroy(*it->second);
      ctx_->set_info(it->first, std::nullopt);
      ctx_->set_native(it->first, 0);
      it = viewports_.erase(it);
    } else {
      ++it;
    }
  }
  bool made = false;
  for (auto& [id, d] : declared) {
    auto it = viewports_.find(id);
    if (it != viewports_.end()) {
      it->second->draw = std::move(d.draw);
      continue;
    }
    // One new window per root frame: a window and its GL context take tens
    // of milliseconds, and the first (the palette, at start) draws, ready
    // for a summons, before the next is made in the root frame after.
    if (made) {
      root_->dirty = true;
      continue;
    }
    auto vp = create(id, d.builder, d.builder.on_demand && !d.builder.visible);
    if (!vp) continue;  // tried again at the next root frame, not before
    made = vp->window != nullptr;
    vp->draw = std::move(d.draw);
    viewports_[id] = std::move(vp);
  }
  return apply_commands(*root_, close_requested);
}

// Applies the viewport's queued commands; for the root, true when it is
// to close (a Close command, or a close request that was not cancelled).
bool GlfwHost::apply_commands(Viewport& vp, bool close_requested) {
  bool close = close_requested;
  for (const Command& c : ctx_->take_commands(vp.id)) {
    switch (c.kind) {
      case Command::Kind::Visible:
        if (c.flag) {
          if (!vp.window) open_window(vp);
          // The input method hears of the focus before the window has it:
          // it starts taking the window's keys only once it has answered,
          // and keys typed at once after a summons would go past it.
          if (vp.window && ime_) ime_->focus(vp.xid, true);
          if (vp.window) glfwShowWindow(vp.window);
        } else {
          hide(vp);
        }
        break;
      case Command::Kind::Focus:
        if (vp.window && ime_) ime_->focus(vp.xid, true);
        if (vp.window) glfwFocusWindow(vp.window);
        break;
      case Command::Kind::Close: close = true; break;
      case Command::Kind::CancelClose: close = false; break;
      case Command::Kind::InnerSize:
        if (vp.window) glfwSetWindowSize(vp.window, std::max(1, int(c.x + 0.5f)), std::max(1, int(c.y + 0.5f)));
        else vp.builder.width = c.x, vp.builder.height = c.y;
        break;
      case Command::Kind::Position:
        if (vp.window) glfwSetWindowPos(vp.window, int(c.x), int(c.y));
        else vp.position = std::pair{int(c.x), int(c.y)};
        break;
      case Command::Kind::StartDrag:
      case Command::Kind::StartResize:
        if (vp.window) start_move_resize(vp, c);
        break;
      case Command::Kind::Title:
        if (vp.window) glfwSetWindowTitle(vp.window, c.text.c_str());
        vp.builder.title = c.text;
        break;
      case Command::Kind::Minimize:
        if (vp.window) glfwIconifyWindow(vp.window);
        break;
      case Command::Kind::ToggleZoom:
        if (!vp.window) break;
        if (glfwGetWindowAttrib(vp.window, GLFW_MAXIMIZED)) glfwRestoreWindow(vp.window);
        else glfwMaximizeWindow(vp.window);
        break;
      case Command::Kind::RequestClose:
        vp.close_requested = true;
        vp.dirty = true;
        break;
    }
  }
  if (vp.id != kRoot) {
    // A deferred viewport that is told to close only hides; the root
    // declares it again next frame.
    if (close) hide(vp);
    return false;
  }
  return close;
}

ViewportInfo GlfwHost::read_info(Viewport& vp) {
  ViewportInfo info;
  if (!vp.window) {
    // Hidden, unfocused, where and as large as its window will be made.
    auto [x, y] = vp.position.value_or(std::pair{0, 0});
    auto [w, h] = window_size(vp);
    info.inner_rect = Rect{float(x), float(y), float(w), float(h)};
    info.focused = false;
    info.close_requested = vp.close_requested;
    info.presented = vp.presented;
    info.presented_for_screen = vp.presented_for_screen;
    return info;
  }
  int x, y, w, h;
  glfwGetWindowPos(vp.window, &x, &y);
  glfwGetWindowSize(vp.window, &w, &h);
  info.inner_rect = Rect{float(x), float(y), float(w), float(h)};
  info.visible = glfwGetWindowAttrib(vp.window, GLFW_VISIBLE) != 0;
  info.focused = glfwGetWindowAttrib(vp.window, GLFW_FOCUSED) != 0;
  info.fullscreen = glfwGetWindowMonitor(vp.window) != nullptr;
  info.maximized = glfwGetWindowAttrib(vp.window, GLFW_MAXIMIZED) != 0;
  info.close_requested = vp.close_requested;
  if (info.visible && !info.maximized && !info.fullscreen) vp.normal_rect = info.inner_rect;
  info.presented = vp.presented;
  info.presented_for_screen = vp.presented_for_screen;
  return info;
}

void GlfwHost::frame(Viewport& vp, const DrawFn& draw) {
  double frame_start = glfwGetTime();
  vp.dirty = false;
  frames_run_++;
  if (vp.window) glfwMakeContextCurrent(vp.window);
  ImGui::SetCurrentContext(vp.imgui);
  bool dark = ctx_->dark();
  if (!vp.style_set || vp.style_dark != dark) {
    apply_style(dark);
    vp.style_dark = dark;
    vp.style_set = true;
  }
  ViewportInfo info = read_info(vp);
  ctx_->set_info(vp.id, info);
  vp.close_requested = false;
  bool shown = vp.window && glfwGetWindowAttrib(vp.window, GLFW_VISIBLE) != 0;
  // A hidden window's frame runs its logic only: no shaders, no texture
  // uploads, no drawing. The GL side is made ready in idle time (warm_up).
  if (shown) warm(vp);
  if (shown && std::exchange(vp.maximize_when_shown, false)) glfwMaximizeWindow(vp.window);
  ImGuiIO& io = ImGui::GetIO();
  double now = glfwGetTime();
  if (vp.window) {
    ImGui_ImplGlfw_NewFrame();
  } else {
    // No window, no backend: what it would have read.
    auto [w, h] = window_size(vp);
    io.DisplaySize = ImVec2(float(w), float(h));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.DeltaTime = vp.last_frame_time > 0 && now > vp.last_frame_time ? float(now - vp.last_frame_time) : 1.0f / 60;
  }
  vp.last_frame_time = now;
  // The backend read the pointer as it is now; the frame sees it as this
  // frame's events leave it.
  std::vector<KeyEvent> keys;
  std::vector<std::string> texts;
  std::vector<ImeEvent> ime;
  std::vector<KeyEvent> taken;
  vp.state.apply(next_frame_input(vp.input), io, keys, texts, &ime, &taken);
  vp.state.to_io(io);
  ImGui::NewFrame();
  Frame f(vp.id, info, std::move(keys), glfwGetTime());
  f.set_texts(std::move(texts));
  f.set_ime(std::move(ime));
  f.set_taken(std::move(taken));
  f.set_held(vp.state.held());
  f.set_press_mods(vp.state.press_mods());
  // Events left for later frames: the next one comes at once.
  const bool more_input = !vp.input.empty();
  if (more_input) vp.dirty = true;
  try {
    if (draw) draw(f);
  } catch (const std::exception& e) {
    util::log::write(util::log::Level::Error, kTarget, fmt::format("视口绘制异常({}): {}", vp.builder.title, e.what()));
  }
  ImGui::Render();
  if (shown) report_caret(vp);
  // A frame whose input goes on in the next one is not drawn: the next
  // follows at once and covers it. With the software renderer drawing is
  // most of what a frame costs, and a click read in one wake (move, press,
  // release) would otherwise be drawn three times before it is acted on.
  const bool drawable = shown && !more_input;
  bool present = false;
  if (!shown) {
    // What a hidden window showed is gone; its next frame is drawn.
    vp.stale = true;
    std::vector<char>().swap(vp.on_screen);
  }
  int fw = 0, fh = 0;
  std::array<float, 4> c{0, 0, 0, 0};
  bool comparable = false;
  if (drawable) {
    glfwGetFramebufferSize(vp.window, &fw, &fh);
    if (app_) c = app_->clear_color(vp.id);
    // Nor is a frame that would draw what the screen shows already: the
    // palette's heartbeat, the icons' polling and the status refreshes ask
    // for frames that mostly change nothing, and each one drawn costs a
    // pass of the renderer over the whole window, on the processors the
    // search and the engine need.
    comparable = frame_picture(picture_, ImGui::GetDrawData(), fw, fh, c, texture_changes_);
    present = vp.stale || !comparable || picture_ != vp.on_screen;
  }
  if (present) {
    if (vp.stale && comparable && picture_ == vp.on_screen) vp.presented_for_screen++;
    std::swap(vp.on_screen, picture_);
    vp.stale = !comparable;
    glViewport(0, 0, fw, fh);
    glClearColor(c[0], c[1], c[2], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(vp.window);
    vp.presented++;
  }
  if (tracing(kFrameTarget)) {
    ImDrawData* dd = ImGui::GetDrawData();
    util::log::write(util::log::Level::Trace, kFrameTarget,
                     fmt::format("帧 #{}:{} {} 按键 {} 顶点 {} 用时 {:.2f}ms", frames_run_, vp.builder.title,
                                 present    ? "绘制"
                                 : drawable ? "画面未变(不重绘)"
                                 : shown    ? "仅逻辑(后续输入待处理)"
                                            : "仅逻辑",
                                 f.keys().size(),
                                 dd ? dd->TotalVtxCount : 0,
                                 (glfwGetTime() - frame_start) * 1000));
  }
}

int run(HostOptions options, std::function<std::unique_ptr<App>(ContextPtr)> create, std::string* error) {
  GlfwHost host(std::move(options));
  std::string err;
  if (!host.start(&err)) {
    if (error) *error = err;
    return 1;
  }
  std::unique_ptr<App> app = create(host.context());
  host.loop(*app);
  app.reset();
  return 0;
}

}  // namespace tovalo_app::ui::host
