// The host's modal popup window, used by Context::run_modal: one GLFW window
// kept for the life of the host (override-redirect, so no window manager
// places, decorates or focuses it), with its own ImGui context over the
// caller's font atlas. Internal to the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/ui/host/host.h"

#include <functional>

struct GLFWwindow;
struct ImGuiContext;
struct ImFontAtlas;

namespace tovalo_app::ui::host {

class ModalWindow {
 public:
  // Makes the (unmapped) window, its GL context shared with `share`'s.
  // `stand_in` gives the small atlas the GL backend may upload while it
  // makes its shaders (the windows draw the host's own font texture).
  // Nothing when GLFW cannot.
  static std::unique_ptr<ModalWindow> create(GLFWwindow* share, const std::string& app_name,
                                             std::function<ImFontAtlas*()> stand_in);
  ~ModalWindow();
  ModalWindow(const ModalWindow&) = delete;
  ModalWindow& operator=(const ModalWindow&) = delete;

  // Main thread, from inside a frame of another viewport (whose contexts
  // are current): shows the popup, pumps events and draws only it until it
  // ends, then hides it and makes the caller's contexts current again.
  ModalEnd run(const ModalSpec& spec, const ModalDrawFn& draw, bool dark);

  // Input, from the window's GLFW callbacks.
  void on_key(int key, int scancode, int action, int mods);
  void on_char(unsigned int c);
  void on_button(int button, int action, int mods);
  void on_scroll(double x, double y);
  void on_cursor();

 private:
  ModalWindow() = default;
  bool frame(const ModalDrawFn& draw);
  void grab();
  void ungrab();

  std::function<ImFontAtlas*()> stand_in_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  unsigned long xid_ = 0;
  std::vector<KeyEvent> keys_;
  bool running_ = false, dirty_ = false, dismissed_ = false, gl_ready_ = false;
  bool style_set_ = false, style_dark_ = false;
  bool pointer_grabbed_ = false, keyboard_grabbed_ = false;
  int w_ = 0, h_ = 0;
};

}  // namespace tovalo_app::ui::host
