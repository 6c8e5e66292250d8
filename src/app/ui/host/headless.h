// Frames of ImGui without a window, for tests of the drawing code: an ImGui
// context over a CPU-built atlas, synthetic input, and the draw lists of the
// finished frame to look at.
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/host/host.h"

namespace tovalo_app::ui::host {

class Headless {
 public:
  explicit Headless(float width = 700, float height = 600, bool system_fonts = false);
  // With these fonts; an atlas of system fonts grows between frames as the
  // host's does (built at once here).
  Headless(float width, float height, const FontOptions& fonts);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  Context& ctx() { return *ctx_; }
  ContextPtr ctx_ptr() { return ctx_; }
  ImGuiContext* imgui() { return imgui_; }

  // Input for the next frame.
  void press(Key key, int native, Mods mods = {});
  // A press the keyboard repeats, and a release; neither changes what ImGui
  // sees as held.
  void repeat(Key key, int native, Mods mods = {});
  void release(Key key, int native, Mods mods = {});
  // Typed text: to ImGui's input queue and to the frame's text events.
  void type(const std::string& utf8);
  // What the input method tells the next frame (a commit's text goes
  // through type).
  void ime(ImeEvent e) { ime_.push_back(e); }
  // The modifiers the next frame reports as held (press sets them too).
  void hold(Mods mods) { held_ = mods; }
  void mouse(float x, float y, bool down);
  void set_info(ViewportInfo info) { info_ = info; }

  // Runs one frame at `dt` seconds after the previous one; the draw data
  // stays readable until the next frame.
  void frame(const DrawFn& draw, float dt = 1.0f / 60.0f);

  // All text drawn in the last frame, one entry per text run.
  std::vector<std::string> texts() const;
  bool drew_text(const std::string& needle) const;
  // Glyphs of the last frame drawn as the fallback glyph of one of the
  // installed fonts (a character the atlas lacks).
  size_t fallback_glyphs_drawn() const;
  Fonts& fonts() { return *fonts_; }
  // Count of textured quads drawn with `texture` in the last frame.
  size_t draws_with_texture(void* texture) const;

 private:
  ContextPtr ctx_;
  std::unique_ptr<Fonts> fonts_;
  std::vector<std::unique_ptr<Fonts>> old_fonts_;
  std::vector<ImVec2> drawn_fallbacks_;  // UV of each font's fallback glyph at the last frame
  ImGuiContext* imgui_ = nullptr;
  std::vector<KeyEvent> keys_;
  std::vector<int> release_next_;
  std::vector<std::string> texts_;
  std::vector<ImeEvent> ime_;
  Mods held_;
  ViewportInfo info_;
  double time_ = 0;
};

}  // namespace tovalo_app::ui::host
