// The GLFW side of the host: windows, GL contexts, event routing, the loop.
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

// GLFW's native-access header pulls in the XRandR headers; the two calls
// needed here are declared directly.
extern "C" {
void* glfwGetX11Display(void);
unsigned long glfwGetX11Window(GLFWwindow* window);
}
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/ui/host.h"
#include "app/ui/host_modal.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::host {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::host";

struct Viewport {
  ViewportId id = 0;
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  ViewportBuilder builder;
  DrawFn draw;
  std::vector<KeyEvent> keys;
  bool dirty = true;
  bool close_requested = false;
  bool style_dark = false;
  bool style_set = false;
  bool gl_ready = false;
};

Key map_key(int k) {
  switch (k) {
    case GLFW_KEY_ENTER: return Key::Enter;
    case GLFW_KEY_KP_ENTER: return Key::KeypadEnter;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_UP: return Key::Up;
    case GLFW_KEY_DOWN: return Key::Down;
    case GLFW_KEY_LEFT: return Key::Left;
    case GLFW_KEY_RIGHT: return Key::Right;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_W: return Key::W;
    default: return Key::Other;
  }
}

// Runs `fn` with the viewport's ImGui context current, then puts back the
// one that was.
template <typename F>
void with_context(Viewport* vp, F&& fn) {
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(vp->imgui);
  fn();
  ImGui::SetCurrentContext(prev);
}

Viewport* of(GLFWwindow* w) { return static_cast<Viewport*>(glfwGetWindowUserPointer(w)); }

void install_callbacks(GLFWwindow* w) {
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int sc, int action, int mods) {
    Viewport* vp = of(win);
    vp->dirty = true;
    if (action != GLFW_RELEASE) {
      Mods m{(mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_ALT) != 0,
             (mods & GLFW_MOD_SUPER) != 0};
      vp->keys.push_back(KeyEvent{map_key(key), key, m, true});
    }
    with_context(vp, [&] { ImGui_ImplGlfw_KeyCallback(win, key, sc, action, mods); });
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int c) {
    Viewport* vp = of(win);
    vp->dirty = true;
    with_context(vp, [&] { ImGui_ImplGlfw_CharCallback(win, c); });
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int b, int action, int mods) {
    Viewport* vp = of(win);
    vp->dirty = true;
    with_context(vp, [&] { ImGui_ImplGlfw_MouseButtonCallback(win, b, action, mods); });
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double x, double y) {
    Viewport* vp = of(win);
    vp->dirty = true;
    with_context(vp, [&] { ImGui_ImplGlfw_ScrollCallback(win, x, y); });
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double, double) { of(win)->dirty = true; });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    Viewport* vp = of(win);
    vp->dirty = true;
    with_context(vp, [&] { ImGui_ImplGlfw_CursorEnterCallback(win, entered); });
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    Viewport* vp = of(win);
    vp->dirty = true;
    with_context(vp, [&] { ImGui_ImplGlfw_WindowFocusCallback(win, focused); });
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

class GlfwHost {
 public:
  explicit GlfwHost(HostOptions options) : options_(std::move(options)) {}

  ~GlfwHost() {
    if (ctx_) ctx_->set_wake({});
    if (ctx_) ctx_->set_modal_runner({});
    modal_.reset();
    for (auto& [id, vp] : viewports_) destroy(*vp);
    viewports_.clear();
    fonts_.reset();
    if (initialised_) glfwTerminate();
  }

  bool start(std::string* error) {
    glfwSetErrorCallback([](int code, const char* text) {
      util::log::write(util::log::Level::Warn, kTarget, fmt::format("GLFW 错误 {}: {}", code, text));
    });
    if (!glfwInit()) {
      *error = "glfwInit 失败(无可用显示?)";
      return false;
    }
    initialised_ = true;
    ctx_ = std::make_shared<Context>([] { glfwPostEmptyEvent(); });
    ctx_->set_display(glfwGetX11Display());
    // The Latin faces now, the full atlas with the Chinese face from a
    // thread: start-up does not wait for a second of glyph rasterising, and
    // the windows switch atlases between frames once it is ready.
    fonts_ = Fonts::build(false, false);
    install_fonts(fonts_.get());
    if (options_.system_fonts) {
      std::thread([ctx = ctx_, pending = pending_fonts_] {
        util::set_current_thread_name("font-atlas");
        auto full = Fonts::build(true, true);
        full->atlas->GetTexDataAsRGBA32(&full->pixels, &full->tex_w, &full->tex_h);
        {
          std::lock_guard lock(pending->mu);
          pending->fonts = std::move(full);
        }
        ctx->post_main([] {});
      }).detach();
    }
    ctx_->set_texture_factory([this](const uint8_t* rgba, int w, int h) { return make_texture(rgba, w, h); });
    auto root = create(kRoot, options_.root, nullptr);
    if (!root) {
      *error = "根窗口创建失败";
      return false;
    }
    root_ = root.get();
    viewports_[kRoot] = std::move(root);
    // The popup window is made on first use and kept.
    ctx_->set_modal_runner([this](const ModalSpec& spec, const ModalDrawFn& draw) {
      if (!modal_) modal_ = ModalWindow::create(root_->window, options_.app_name);
      if (!modal_) return ModalEnd::Unavailable;
      return modal_->run(spec, draw, ctx_->dark());
    });
    return true;
  }

  ContextPtr context() { return ctx_; }

  void loop(App& app) {
    app_ = &app;
    bool first = true;
    while (true) {
      bool idle = !first && !any_dirty() && !ctx_->earliest_deadline();
      if (idle && frames_run_ >= 2 && warm_up_one()) continue;
      if (!first && !any_dirty()) {
        auto deadline = ctx_->earliest_deadline();
        if (!deadline) {
          glfwWaitEvents();
        } else {
          auto wait = std::chrono::duration<double>(*deadline - Clock::now()).count();
          if (wait > 0) glfwWaitEventsTimeout(wait);
          else glfwPollEvents();
        }
      } else {
        glfwPollEvents();
      }
      swap_fonts_if_ready();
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
      // Commands sent from outside any frame (threads, the main queue).
      for (auto& [id, vp] : viewports_)
        if (id != kRoot) apply_commands(*vp);
      if (apply_commands(*root_)) {
        app.on_exit();
        return;
      }
    }
  }

 private:
  void swap_fonts_if_ready() {
    std::unique_ptr<Fonts> ready;
    {
      std::lock_guard lock(pending_fonts_->mu);
      ready = std::move(pending_fonts_->fonts);
    }
    if (!ready) return;
    for (auto& [id, vp] : viewports_) {
      glfwMakeContextCurrent(vp->window);
      ImGui::SetCurrentContext(vp->imgui);
      if (vp->gl_ready) ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui::GetIO().Fonts = ready->atlas.get();
      if (vp->gl_ready) ImGui_ImplOpenGL3_CreateFontsTexture();
      vp->dirty = vp->dirty || glfwGetWindowAttrib(vp->window, GLFW_VISIBLE);
    }
    install_fonts(ready.get());
    fonts_ = std::move(ready);
    util::log::write(util::log::Level::Info, kTarget, "字体图集就绪:中文字形已并入");
  }

  void warm(Viewport& vp) {
    if (vp.gl_ready) return;
    glfwMakeContextCurrent(vp.window);
    ImGui::SetCurrentContext(vp.imgui);
    ImGui_ImplOpenGL3_NewFrame();  // compiles the shaders, uploads the atlas
    vp.gl_ready = true;
  }

  // Readies one window's GL objects while nothing else is waiting, so the
  // first show does not pay for them. True when it did something.
  bool warm_up_one() {
    for (auto& [id, vp] : viewports_)
      if (!vp->gl_ready) {
        warm(*vp);
        return true;
      }
    return false;
  }

  bool any_dirty() const {
    for (auto& [id, vp] : viewports_)
      if (vp->dirty) return true;
    return false;
  }

  // True when the root window closes for good.
  bool root_frame(App& app) {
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
    for (auto& [id, d] : declared) {
      auto it = viewports_.find(id);
      if (it != viewports_.end()) {
        it->second->draw = std::move(d.draw);
        continue;
      }
      auto vp = create(id, d.builder, root_->window);
      if (!vp) continue;
      vp->draw = std::move(d.draw);
      viewports_[id] = std::move(vp);
    }
    return apply_commands(*root_, close_requested);
  }

  // Applies the viewport's queued commands; for the root, true when it is
  // to close (a Close command, or a close request that was not cancelled).
  bool apply_commands(Viewport& vp, bool close_requested = false) {
    bool close = close_requested;
    for (const Command& c : ctx_->take_commands(vp.id)) {
      switch (c.kind) {
        case Command::Kind::Visible:
          if (c.flag) glfwShowWindow(vp.window);
          else glfwHideWindow(vp.window);
          break;
        case Command::Kind::Focus: glfwFocusWindow(vp.window); break;
        case Command::Kind::Close: close = true; break;
        case Command::Kind::CancelClose: close = false; break;
        case Command::Kind::InnerSize:
          glfwSetWindowSize(vp.window, std::max(1, int(c.x + 0.5f)), std::max(1, int(c.y + 0.5f)));
          break;
        case Command::Kind::Position: glfwSetWindowPos(vp.window, int(c.x), int(c.y)); break;
      }
    }
    if (vp.id != kRoot) {
      // A deferred viewport that is told to close only hides; the root
      // declares it again next frame.
      if (close) glfwHideWindow(vp.window);
      return false;
    }
    return close;
  }

  ViewportInfo read_info(Viewport& vp) {
    ViewportInfo info;
    int x, y, w, h;
    glfwGetWindowPos(vp.window, &x, &y);
    glfwGetWindowSize(vp.window, &w, &h);
    info.inner_rect = Rect{float(x), float(y), float(w), float(h)};
    info.visible = glfwGetWindowAttrib(vp.window, GLFW_VISIBLE) != 0;
    info.focused = glfwGetWindowAttrib(vp.window, GLFW_FOCUSED) != 0;
    info.fullscreen = glfwGetWindowMonitor(vp.window) != nullptr;
    info.close_requested = vp.close_requested;
    return info;
  }

  void frame(Viewport& vp, const DrawFn& draw) {
    vp.dirty = false;
    frames_run_++;
    glfwMakeContextCurrent(vp.window);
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
    bool shown = glfwGetWindowAttrib(vp.window, GLFW_VISIBLE) != 0;
    // A hidden window's frame runs its logic only: no shaders, no texture
    // uploads, no drawing. The GL side is made ready in idle time (warm_up).
    if (shown) warm(vp);
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    Frame f(vp.id, info, next_frame_keys(vp.keys), glfwGetTime());
    // Presses left for later frames: the next one comes at once.
    if (!vp.keys.empty()) vp.dirty = true;
    try {
      if (draw) draw(f);
    } catch (const std::exception& e) {
      util::log::write(util::log::Level::Error, kTarget, fmt::format("视口绘制异常({}): {}", vp.builder.title, e.what()));
    }
    ImGui::Render();
    if (shown) {
      int fw, fh;
      glfwGetFramebufferSize(vp.window, &fw, &fh);
      glViewport(0, 0, fw, fh);
      auto c = app_ ? app_->clear_color(vp.id) : std::array<float, 4>{0, 0, 0, 0};
      glClearColor(c[0], c[1], c[2], c[3]);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(vp.window);
    }
  }

  std::unique_ptr<Viewport> create(ViewportId id, const ViewportBuilder& b, GLFWwindow* share) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, b.visible ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, b.decorations ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, b.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, b.always_on_top ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, b.transparent ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options_.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options_.app_name.c_str());
    int w = std::max(1, int(b.width + 0.5f)), h = std::max(1, int(b.height + 0.5f));
    if (id == kRoot) {
      // The root's size is clamped to the largest monitor.
      int count = 0;
      GLFWmonitor** monitors = glfwGetMonitors(&count);
      int mw = 0, mh = 0;
      for (int i = 0; i < count; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && mode->width * mode->height > mw * mh) mw = mode->width, mh = mode->height;
      }
      if (mw > 0) w = std::min(w, mw), h = std::min(h, mh);
    }
    GLFWwindow* win = glfwCreateWindow(w, h, b.title.c_str(), nullptr, share);
    if (!win) return nullptr;
    auto vp = std::make_unique<Viewport>();
    vp->id = id;
    vp->window = win;
    vp->builder = b;
    glfwSetWindowUserPointer(win, vp.get());
    if (b.min_width > 0 || b.min_height > 0)
      glfwSetWindowSizeLimits(win, int(b.min_width), int(b.min_height), GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(win);
    glfwSwapInterval(0);
    vp->imgui = ImGui::CreateContext(fonts_->atlas.get());
    ImGui::SetCurrentContext(vp->imgui);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(win, false);
    ImGui_ImplOpenGL3_Init("#version 150");
    install_callbacks(win);
    ctx_->set_native(id, glfwGetX11Window(win));
    ctx_->request_repaint(id);
    return vp;
  }

  void destroy(Viewport& vp) {
    if (!vp.window) return;
    glfwMakeContextCurrent(vp.window);
    ImGui::SetCurrentContext(vp.imgui);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(vp.imgui);
    glfwDestroyWindow(vp.window);
    vp.window = nullptr;
    // The backend that went took the atlas texture with it; any other
    // context makes a new one on its next frame.
    for (auto& [id, other] : viewports_) {
      if (!other->window || other.get() == &vp) continue;
      glfwMakeContextCurrent(other->window);
      ImGui::SetCurrentContext(other->imgui);
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      break;
    }
    ImGui::SetCurrentContext(nullptr);
  }

  void* make_texture(const uint8_t* rgba, int w, int h) {
    glfwMakeContextCurrent(root_->window);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F);  // GL_CLAMP_TO_EDGE
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(tex));
  }


  HostOptions options_;
  bool initialised_ = false;
  ContextPtr ctx_;
  std::unique_ptr<Fonts> fonts_;
  struct PendingFonts {
    std::mutex mu;
    std::unique_ptr<Fonts> fonts;
  };
  std::shared_ptr<PendingFonts> pending_fonts_ = std::make_shared<PendingFonts>();
  std::map<ViewportId, std::unique_ptr<Viewport>> viewports_;
  Viewport* root_ = nullptr;
  std::unique_ptr<ModalWindow> modal_;
  App* app_ = nullptr;
  uint64_t frames_run_ = 0;
};

}  // namespace

Key key_from_glfw(int glfw_key) { return map_key(glfw_key); }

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
