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

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/platform/move_resize.h"
#include "app/ui/host/host.h"
#include "app/ui/host/host_modal.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::host {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::host";
// The toolkit's own diagnostics: the window library and the frames.
constexpr std::string_view kGlfwTarget = "glfw";
constexpr std::string_view kFrameTarget = "imgui::host";

bool tracing(std::string_view target) { return util::log::enabled(util::log::Level::Trace, target); }

struct Viewport {
  ViewportId id = 0;
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  ViewportBuilder builder;
  DrawFn draw;
  // Input read from the window library and not yet shown to a frame, and
  // what the frames have been shown so far.
  std::deque<InputEvent> input;
  InputState state;
  // Buttons whose release the window manager took: it grabbed the pointer
  // for a move or resize, so the window never hears the button go up.
  std::array<bool, 8> wm_took_button{};
  bool dirty = true;
  bool close_requested = false;
  bool style_dark = false;
  bool style_set = false;
  bool gl_ready = false;
  // Where a viewport without a window (an on-demand one not yet shown) has
  // its window put when it is made; the size is the builder's.
  std::optional<std::pair<int, int>> position;
  // Maximised when its window was let go: so again at its next showing.
  bool maximize_when_shown = false;
  double last_frame_time = 0;
};

}  // namespace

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

class GlfwHost {
 public:
  explicit GlfwHost(HostOptions options) : options_(std::move(options)) {}

  ~GlfwHost() {
    if (ctx_) ctx_->set_wake({});
    if (ctx_) ctx_->set_modal_runner({});
    if (ctx_) ctx_->set_window_maker({});
    modal_.reset();
    for (auto& [id, vp] : viewports_) destroy(*vp);
    viewports_.clear();
    fonts_.reset();
    if (initialised_) glfwTerminate();
  }

  bool start(std::string* error) {
    // The window library's own records go under its name, which the
    // TVL_TRACE_GUI switch lets through at every level.
    glfwSetErrorCallback([](int code, const char* text) {
      util::log::write(util::log::Level::Warn, kGlfwTarget, fmt::format("GLFW 错误 {:#x}: {}", code, text));
    });
    limit_renderer_threads();
    if (!glfwInit()) {
      *error = "glfwInit 失败(无可用显示?)";
      return false;
    }
    initialised_ = true;
    ctx_ = std::make_shared<Context>([] { glfwPostEmptyEvent(); });
    ctx_->set_display(glfwGetX11Display());
    // ImGui's own font now, the first atlas from a thread while the windows
    // are made: it holds what the windows' own texts need and bakes in tens
    // of milliseconds. The common ideographs follow as a part appended to
    // it, so start-up never waits for a second of glyph rasterising.
    fonts_ = Fonts::build(false, false);
    install_fonts(fonts_.get());
    if (options_.system_fonts) {
      ctx_->set_fonts_ready(false);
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
          // Queued main-thread work reads as the earliest instant there is:
          // subtracting now from it would overflow.
          auto now = Clock::now();
          if (*deadline > now) glfwWaitEventsTimeout(std::chrono::duration<double>(*deadline - now).count());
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

 private:
  // Builds an atlas, or a part of one with `chars`, on the "font-atlas"
  // thread; the loop installs it between frames.
  void build_fonts_async(FontOptions options, std::vector<CodePoint> chars, bool part) {
    pending_fonts_->building = true;
    pending_fonts_->asked = Clock::now();
    int width = fonts_ ? fonts_->tex_w : 0;
    std::thread([ctx = ctx_, pending = pending_fonts_, options = std::move(options), chars = std::move(chars), part,
                 width] {
      util::set_current_thread_name("font-atlas");
      std::unique_ptr<Fonts> built;
      try {
        built = part ? Fonts::build_part(options, chars, width) : Fonts::build(options);
      } catch (const std::exception& e) {
        util::log::write(util::log::Level::Error, kTarget, fmt::format("字体图集构建异常: {}", e.what()));
      }
      {
        std::lock_guard lock(pending->mu);
        pending->fonts = std::move(built);
        pending->part = part;
        pending->done = true;
      }
      ctx->post_main([] {});
    }).detach();
  }

  // Characters drawn that the atlas lacks: a part of them, one at a time.
  void grow_fonts() {
    if (pending_fonts_->building) return;
    if (auto next = take_growth()) {
      auto chars = fonts_->part_chars(*next);
      util::log::write(util::log::Level::Info, kTarget, fmt::format("字体图集扩充:新增 {} 个字符,后台烘焙", chars.size()));
      build_fonts_async(std::move(*next), std::move(chars), true);
    }
  }

  void swap_fonts_if_ready() {
    std::unique_ptr<Fonts> ready;
    bool part = false;
    {
      std::lock_guard lock(pending_fonts_->mu);
      if (!pending_fonts_->done) return;
      // A part goes below the texture's rows: it waits for the texture,
      // which the first window made uploads.
      if (pending_fonts_->part && pending_fonts_->fonts && !font_texture_) return;
      pending_fonts_->done = false;
      pending_fonts_->building = false;
      ready = std::move(pending_fonts_->fonts);
      part = pending_fonts_->part;
    }
    if (!ready) {
      ctx_->set_fonts_ready(true);  // a failed build: go on with what there is
      return;
    }
    if (part) {
      append_fonts(std::move(ready));
    } else {
      for (auto& [id, vp] : viewports_) {
        ImGui::SetCurrentContext(vp->imgui);
        ImGui::GetIO().Fonts = ready->atlas.get();
      }
      install_fonts(ready.get());
      fonts_ = std::move(ready);
      // Without a window yet the first one made uploads it (warm).
      if (GLFWwindow* anchor = gl_anchor()) {
        glfwMakeContextCurrent(anchor);
        if (font_texture_) glDeleteTextures(1, &font_texture_);
        font_texture_ = 0;
        upload_fonts();
      }
    }
    for (auto& [id, vp] : viewports_)
      vp->dirty = vp->dirty || (vp->window && glfwGetWindowAttrib(vp->window, GLFW_VISIBLE));
    // The old atlas and the build's scratch are gone; hand their pages back
    // instead of keeping them in the allocator's free lists.
    malloc_trim(0);
    // A summons held for the first atlas is taken up in the root's frame.
    root_->dirty = true;
    if (!ctx_->fonts_ready()) {
      ctx_->set_fonts_ready(true);
      util::log::write(util::log::Level::Info, kTarget, "字体图集就绪:界面文字已齐");
    } else {
      util::log::write(
          util::log::Level::Info, kTarget,
          fmt::format("字体图集已扩充:{} 个补充字符,纹理 {}×{},请求至换入 {:.1f}ms", fonts_->options.extra.size(),
                      fonts_->tex_w, fonts_->tex_h,
                      std::chrono::duration<double, std::milli>(Clock::now() - pending_fonts_->asked).count()));
    }
    // The common ideographs, next to the first atlas.
    if (!fonts_->options.common_ideographs && options_.system_fonts) {
      FontOptions next = fonts_->options;
      next.common_ideographs = true;
      build_fonts_async(next, fonts_->part_chars(next), true);
    }
  }

  // A part's glyphs go below the installed atlas and its pixels below the
  // texture's rows: what is baked already is neither baked nor uploaded from
  // the CPU again. An atlas that would outgrow the renderer's textures is
  // built anew instead, from the same options.
  void append_fonts(std::unique_ptr<Fonts> part) {
    GLFWwindow* anchor = gl_anchor();
    if (anchor) glfwMakeContextCurrent(anchor);
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    const int w = fonts_->tex_w, old_h = fonts_->tex_h;
    if (!font_texture_ || old_h + part->tex_h > max_size || !fonts_->append(*part)) {
      util::log::write(util::log::Level::Info, kTarget, "字体图集重建:补充部分无法并入");
      build_fonts_async(part->options, {}, false);
      return;
    }
    const bool r8 = swizzle_supported();
    const size_t bpp = r8 ? 1 : 4;
    unsigned char* below = nullptr;
    int pw = 0, ph = 0;
    if (r8) part->atlas->GetTexDataAsAlpha8(&below, &pw, &ph);
    else part->atlas->GetTexDataAsRGBA32(&below, &pw, &ph);
    std::vector<unsigned char> px(size_t(w) * size_t(fonts_->tex_h) * bpp);
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, r8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    std::memcpy(px.data() + size_t(w) * size_t(old_h) * bpp, below, size_t(pw) * size_t(ph) * bpp);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, r8 ? GL_R8 : GL_RGBA, w, fonts_->tex_h, 0, r8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE,
                 px.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    install_fonts(fonts_.get());
  }

  void warm(Viewport& vp) {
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

  // Every window draws its text from one texture: their GL contexts share
  // objects with the root's, and the atlas is one. The atlas is white with
  // the coverage in alpha, so a one-channel texture read as (1, 1, 1, r)
  // draws the same pixels as the RGBA one in a quarter of the renderer's
  // memory. The CPU's copies of the atlas are not needed after that.
  void upload_fonts() {
    ImFontAtlas& atlas = *fonts_->atlas;
    glGenTextures(1, &font_texture_);
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    int w = 0, h = 0;
    if (swizzle_supported()) {
      unsigned char* alpha = nullptr;
      atlas.GetTexDataAsAlpha8(&alpha, &w, &h);
      const GLint ones_then_red[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, ones_then_red);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    } else {
      unsigned char* rgba = nullptr;
      atlas.GetTexDataAsRGBA32(&rgba, &w, &h);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(font_texture_)));
    // The texture is the atlas's only copy of its pixels, and a part
    // appended goes below them there. Nothing asks the atlas for them again
    // (a window's backend uploads a stand-in atlas instead).
    IM_FREE(atlas.TexPixelsRGBA32);
    atlas.TexPixelsRGBA32 = nullptr;
    IM_FREE(atlas.TexPixelsAlpha8);
    atlas.TexPixelsAlpha8 = nullptr;
    // Nor are the font files, which the atlas keeps per face and size: an
    // atlas the windows draw from is never built again; it grows by parts.
    // The glyphs stay.
    atlas.ClearInputData();
    util::log::write(util::log::Level::Debug, kTarget, fmt::format("字体纹理:{}×{}", w, h));
  }

  // Texture swizzles are core from GL 3.3; the software renderer offers
  // more than the 3.2 asked for.
  static bool swizzle_supported() {
    const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    int major = 0, minor = 0;
    if (!v || std::sscanf(v, "%d.%d", &major, &minor) != 2) return false;
    return major > 3 || (major == 3 && minor >= 3);
  }

  // What the backend uploads while it makes its shaders: ImGui's own small
  // font, built once.
  ImFontAtlas* stand_in_atlas() {
    if (!stand_in_) {
      stand_in_ = std::make_unique<ImFontAtlas>();
      stand_in_->Flags |= ImFontAtlasFlags_NoMouseCursors;
      stand_in_->AddFontDefault();
    }
    return stand_in_.get();
  }

  // The software renderer starts a rasterising thread per processor for
  // every process; the windows here are small and drawn on demand, so a
  // couple of threads draw them as fast without a dozen sleeping threads.
  // A value the user set is kept.
  static void limit_renderer_threads() { setenv("LP_NUM_THREADS", "2", 0); }

  // Readies one window's GL objects while nothing else is waiting, so the
  // first show does not pay for them. True when it did something.
  bool warm_up_one() {
    for (auto& [id, vp] : viewports_)
      if (vp->window && !vp->gl_ready) {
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
  bool apply_commands(Viewport& vp, bool close_requested = false) {
    bool close = close_requested;
    for (const Command& c : ctx_->take_commands(vp.id)) {
      switch (c.kind) {
        case Command::Kind::Visible:
          if (c.flag) {
            if (!vp.window) open_window(vp);
            if (vp.window) glfwShowWindow(vp.window);
          } else {
            hide(vp);
          }
          break;
        case Command::Kind::Focus:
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

  // A window hidden; once none is shown, what the frames of the shown ones
  // left in the allocator's free lists (draw lists, query answers, the
  // renderer's scratch) goes back to the system while the application
  // waits, hidden, for the next summons.
  void hide(Viewport& vp) {
    if (!vp.window) return;
    glfwHideWindow(vp.window);
    if (vp.builder.on_demand) release_window(vp);
    for (auto& [id, other] : viewports_)
      if (other->window && glfwGetWindowAttrib(other->window, GLFW_VISIBLE)) return;
    malloc_trim(0);
  }

  ViewportInfo read_info(Viewport& vp) {
    ViewportInfo info;
    if (!vp.window) {
      // Hidden, unfocused, where and as large as its window will be made.
      auto [x, y] = vp.position.value_or(std::pair{0, 0});
      auto [w, h] = window_size(vp);
      info.inner_rect = Rect{float(x), float(y), float(w), float(h)};
      info.focused = false;
      info.close_requested = vp.close_requested;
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
    return info;
  }

  void frame(Viewport& vp, const DrawFn& draw) {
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
    vp.state.apply(next_frame_input(vp.input), io, keys, texts);
    vp.state.to_io(io);
    for (size_t b = 0; b < vp.wm_took_button.size() && b < IM_ARRAYSIZE(io.MouseDown); ++b)
      if (vp.wm_took_button[b]) io.MouseDown[b] = false;
    ImGui::NewFrame();
    Frame f(vp.id, info, std::move(keys), glfwGetTime());
    f.set_texts(std::move(texts));
    f.set_held(vp.state.held());
    f.set_press_mods(vp.state.press_mods());
    // Events left for later frames: the next one comes at once.
    if (!vp.input.empty()) vp.dirty = true;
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
    if (tracing(kFrameTarget)) {
      ImDrawData* dd = ImGui::GetDrawData();
      util::log::write(util::log::Level::Trace, kFrameTarget,
                       fmt::format("帧 #{}:{} {} 按键 {} 顶点 {} 用时 {:.2f}ms", frames_run_, vp.builder.title,
                                   shown ? "绘制" : "仅逻辑", f.keys().size(), dd ? dd->TotalVtxCount : 0,
                                   (glfwGetTime() - frame_start) * 1000));
    }
  }

  // A viewport: its ImGui context over the shared atlas and, unless
  // `windowless`, its window and GL context. Null when the window could
  // not be made.
  std::unique_ptr<Viewport> create(ViewportId id, const ViewportBuilder& b, bool windowless) {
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
  // monitor.
  std::pair<int, int> window_size(const Viewport& vp) {
    const ViewportBuilder& b = vp.builder;
    int w = std::max(1, int(b.width + 0.5f)), h = std::max(1, int(b.height + 0.5f));
    if (vp.id == kRoot) {
      int count = 0;
      GLFWmonitor** monitors = glfwGetMonitors(&count);
      int mw = 0, mh = 0;
      for (int i = 0; i < count; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && mode->width * mode->height > mw * mh) mw = mode->width, mh = mode->height;
      }
      if (mw > 0) w = std::min(w, mw), h = std::min(h, mh);
    }
    return {w, h};
  }

  // The window of any viewport: the contexts share their objects (the font
  // texture, icons), so any of them can make or free one.
  GLFWwindow* gl_anchor() const {
    if (root_ && root_->window) return root_->window;
    for (auto& [id, vp] : viewports_)
      if (vp->window) return vp->window;
    return nullptr;
  }

  // Makes the viewport's window and GL context, sharing objects with the
  // windows there are; whatever GL and ImGui contexts were current (a frame
  // under way) are current again after. False when GLFW could not.
  bool open_window(Viewport& vp) {
    if (vp.window) return true;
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
  void release_window(Viewport& vp) {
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
    }
    GLFWwindow* prev_gl = glfwGetCurrentContext();
    ImGuiContext* prev_imgui = ImGui::GetCurrentContext();
    glfwMakeContextCurrent(vp.window);
    ImGui::SetCurrentContext(vp.imgui);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    GLFWwindow* gone = vp.window;
    glfwDestroyWindow(gone);
    vp.window = nullptr;
    vp.gl_ready = false;
    vp.input.clear();
    vp.state = InputState{};
    vp.wm_took_button = {};
    ctx_->set_native(vp.id, 0);
    // The caller's contexts again, unless they were this window's.
    if (prev_gl && prev_gl != gone) glfwMakeContextCurrent(prev_gl);
    ImGui::SetCurrentContext(prev_imgui);
    util::log::write(util::log::Level::Debug, kTarget, fmt::format("视口窗口释放(隐藏):{}", vp.builder.title));
  }

  void destroy(Viewport& vp) {
    if (vp.window) {
      glfwMakeContextCurrent(vp.window);
      ImGui::SetCurrentContext(vp.imgui);
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    if (vp.imgui) ImGui::DestroyContext(vp.imgui);
    vp.imgui = nullptr;
    if (vp.window) glfwDestroyWindow(vp.window);
    vp.window = nullptr;
    ImGui::SetCurrentContext(nullptr);
  }

  void* make_texture(const uint8_t* rgba, int w, int h) {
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
    return reinterpret_cast<void*>(static_cast<uintptr_t>(tex));
  }

  void free_texture(void* texture) {
    if (!texture) return;
    GLFWwindow* prev = glfwGetCurrentContext();
    GLFWwindow* anchor = prev ? prev : gl_anchor();
    if (!anchor) return;
    if (anchor != prev) glfwMakeContextCurrent(anchor);
    GLuint tex = GLuint(reinterpret_cast<uintptr_t>(texture));
    glDeleteTextures(1, &tex);
    if (prev && prev != anchor) glfwMakeContextCurrent(prev);
  }

  void start_move_resize(Viewport& vp, const Command& c) {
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
      if (vp.state.down(b) && !vp.wm_took_button[size_t(b)]) {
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
        vp.wm_took_button[size_t(button)] = true;
        return;
      }
      // The server has seen the release: read it, and what led to it.
      glfwPollEvents();
    }
    finish_drag_here(vp, button, edge);
  }

  static bool released_in_queue(const Viewport& vp, int button) {
    return std::any_of(vp.input.begin(), vp.input.end(), [&](const InputEvent& e) {
      return e.kind == InputEvent::Kind::Button && e.button == button && !e.down;
    });
  }

  // A gesture that ended before its frames caught up with it (a loaded
  // machine, a tool that sends press, moves and release at once): the
  // window goes where the window manager would have taken it, by the
  // pointer's way from the press to the release, and the frames skip that
  // way as they would skip a drag the window manager carried.
  void finish_drag_here(Viewport& vp, int button, std::optional<Edge> edge) {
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

  HostOptions options_;
  bool initialised_ = false;
  ContextPtr ctx_;
  std::unique_ptr<Fonts> fonts_;
  GLuint font_texture_ = 0;  // of fonts_' atlas, shared by every context
  std::unique_ptr<ImFontAtlas> stand_in_;
  struct PendingFonts {
    std::mutex mu;
    std::unique_ptr<Fonts> fonts;
    bool part = false;  // fonts is a part to append
    bool done = false;
    bool building = false;  // main thread only
    Clock::time_point asked;  // main thread only
  };
  std::shared_ptr<PendingFonts> pending_fonts_ = std::make_shared<PendingFonts>();
  std::map<ViewportId, std::unique_ptr<Viewport>> viewports_;
  Viewport* root_ = nullptr;
  std::unique_ptr<ModalWindow> modal_;
  App* app_ = nullptr;
  uint64_t frames_run_ = 0;
};

}  // namespace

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
