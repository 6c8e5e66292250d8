// The GLFW host's own parts, internal to the host: a viewport's record (its
// window, ImGui context, input queue) and the host that owns them. The host's
// work is spread over files by job: the host and its loop (host_glfw.cpp),
// the viewports' windows (host_windows.cpp), the font atlas and its texture
// (host_atlas.cpp), and the input the windows hear (host_input.cpp).
#pragma once

#include <GL/gl.h>
#include <imgui.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/input_method.h"
#include "app/ui/host/host.h"
#include "app/ui/host/host_modal.h"
#include "util/log.h"

struct GLFWwindow;

// GLFW's native-access header pulls in the XRandR headers; the two calls
// the host needs are declared directly.
extern "C" {
void* glfwGetX11Display(void);
unsigned long glfwGetX11Window(GLFWwindow* window);
}

namespace tovalo_app::ui::host {

inline constexpr std::string_view kTarget = "tovalo_app::ui::host";
// The toolkit's own diagnostics: the window library and the frames.
inline constexpr std::string_view kGlfwTarget = "glfw";
inline constexpr std::string_view kFrameTarget = "imgui::host";

inline bool tracing(std::string_view target) { return util::log::enabled(util::log::Level::Trace, target); }

struct Viewport {
  ViewportId id = 0;
  GLFWwindow* window = nullptr;
  unsigned long xid = 0;  // the window's X id while it has one
  ImGuiContext* imgui = nullptr;
  ViewportBuilder builder;
  DrawFn draw;
  // Input read from the window library and not yet shown to a frame, and
  // what the frames have been shown so far.
  std::deque<InputEvent> input;
  InputState state;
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
  // Where its window last was, and how large, while shown and neither
  // maximised nor full screen: what a window let go maximised is made
  // at again (the size it comes back to from the zoom), never the size
  // it was first declared with.
  std::optional<Rect> normal_rect;
  double last_frame_time = 0;
  uint64_t presented = 0;  // frames drawn to the screen
  uint64_t presented_for_screen = 0;  // of those, drawn because it was stale
  // What the last frame drawn to the screen drew (frame_picture), and
  // whether the screen wants a frame whatever it draws: the window was
  // shown, exposed or resized, and what was on it is gone.
  std::vector<char> on_screen;
  bool stale = true;
};

class GlfwHost {
 public:
  explicit GlfwHost(HostOptions options) : options_(std::move(options)) {}
  ~GlfwHost();

  bool start(std::string* error);

  ContextPtr context() { return ctx_; }

  void loop(App& app);

 private:
  // The loop (host_glfw.cpp).
  void wait_for_events();
  bool any_dirty() const;
  bool root_frame(App& app);
  bool apply_commands(Viewport& vp, bool close_requested = false);
  ViewportInfo read_info(Viewport& vp);
  void frame(Viewport& vp, const DrawFn& draw);

  // The input method of the windows (host_input.cpp).
  void start_input_method();
  bool init_window_library();
  void ime_key(const platform::ime::KeyReport& r);
  KeyEvent key_event(const platform::ime::KeyReport& r) const;
  Viewport* viewport_of(unsigned long xid);
  void attach_input_method(Viewport& vp);
  void detach_input_method(Viewport& vp);
  void report_caret(Viewport& vp);

  // The font atlas and its texture (host_atlas.cpp).
  void build_fonts_async(FontOptions options, std::vector<CodePoint> chars, bool part);
  void grow_fonts();
  void swap_fonts_if_ready();
  void append_fonts(std::unique_ptr<Fonts> part);
  void upload_fonts();
  ImFontAtlas* stand_in_atlas();

  // The viewports' windows (host_windows.cpp).
  void warm(Viewport& vp);
  bool warm_up_one();
  void hide(Viewport& vp);
  std::unique_ptr<Viewport> create(ViewportId id, const ViewportBuilder& b, bool windowless);
  std::pair<int, int> window_size(const Viewport& vp);
  GLFWwindow* gl_anchor() const;
  bool open_window(Viewport& vp);
  void remember_place(Viewport& vp);
  void release_window(Viewport& vp);
  void destroy(Viewport& vp);
  void* make_texture(const uint8_t* rgba, int w, int h);
  void free_texture(void* texture);
  void start_move_resize(Viewport& vp, const Command& c);
  void finish_drag_here(Viewport& vp, int button, std::optional<Edge> edge);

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
  // The windows wait for the first atlas at most this long after start,
  // whatever its build waits for: they then draw with the fonts there are,
  // and the atlas comes in when it is built.
  static constexpr std::chrono::seconds kFirstAtlasBound{4};
  Clock::time_point first_atlas_due_{};
  bool first_atlas_in_ = false;
  // An atlas built without fontconfig is built once more when it answers.
  bool rebuilt_for_fontconfig_ = false;
  std::map<ViewportId, std::unique_ptr<Viewport>> viewports_;
  Viewport* root_ = nullptr;
  std::unique_ptr<ModalWindow> modal_;
  App* app_ = nullptr;
  uint64_t frames_run_ = 0;
  // Counts every change of a texture's pixels (made, freed, the font atlas
  // uploaded or grown): a frame that draws the same triangles with the
  // same texture names may still draw other pixels after one.
  uint64_t texture_changes_ = 0;
  std::vector<char> picture_;  // the frame being drawn's, see Viewport::on_screen
  // The windows' keys come through it when it is there; else the window
  // library reads them itself.
  std::unique_ptr<platform::ime::InputMethod> ime_;
  // The window library's key for each X keycode, as it names keys.
  std::array<int, 256> glfw_key_of_keycode_{};
};

}  // namespace tovalo_app::ui::host
