#include "app/ui/host/headless.h"

#include <imgui_internal.h>

#include <utility>

namespace tovalo_app::ui::host {

Headless::Headless(float width, float height, bool system_fonts)
    : Headless(width, height, FontOptions{.system_fonts = system_fonts}) {}

Headless::Headless(float width, float height, const FontOptions& font_options) {
  ctx_ = std::make_shared<Context>();
  fonts_ = Fonts::build(font_options);
  install_fonts(fonts_.get());
  imgui_ = ImGui::CreateContext(fonts_->atlas.get());
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  // The keys the tests press carry GLFW's codes; the others sit where no
  // test key lands, so that no press also reads as a second key to ImGui.
  for (int i = 0; i < ImGuiKey_COUNT; ++i) io.KeyMap[i] = i + 400;
  io.KeyMap[ImGuiKey_Enter] = 257;
  io.KeyMap[ImGuiKey_Escape] = 256;
  io.KeyMap[ImGuiKey_UpArrow] = 265;
  io.KeyMap[ImGuiKey_DownArrow] = 264;
  io.KeyMap[ImGuiKey_Backspace] = 259;
  apply_style(false);
  info_.focused = true;
  info_.visible = true;
  info_.inner_rect = Rect{0, 0, width, height};
}

Headless::~Headless() {
  set_text_log(false);
  ImGui::DestroyContext(imgui_);
  install_fonts(nullptr);
}

void Headless::press(Key key, int native, Mods mods) {
  ImGui::SetCurrentContext(imgui_);
  keys_.push_back(KeyEvent{key, native, mods, true});
  ImGuiIO& io = ImGui::GetIO();
  if (native >= 0 && native < IM_ARRAYSIZE(io.KeysDown)) {
    io.KeysDown[native] = true;
    release_next_.push_back(native);
  }
  io.KeyCtrl = mods.ctrl;
  io.KeyAlt = mods.alt;
  io.KeyShift = mods.shift;
  io.KeySuper = mods.super;
  held_ = mods;
}

void Headless::repeat(Key key, int native, Mods mods) {
  keys_.push_back(KeyEvent{key, native, mods, true, true});
}

void Headless::release(Key key, int native, Mods mods) {
  keys_.push_back(KeyEvent{key, native, mods, false, false});
}

void Headless::type(const std::string& utf8) {
  ImGui::SetCurrentContext(imgui_);
  ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
  // One text event per character, as the window library delivers them.
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    texts_.push_back(utf8.substr(i, n));
    i += n;
  }
}

void Headless::mouse(float x, float y, bool down) {
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(x, y);
  io.MouseDown[0] = down;
}

void Headless::frame(const DrawFn& draw, float dt) {
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = dt;
  time_ += dt;
  set_text_log(true);
  clear_text_log();
  apply_style(ctx_->dark());
  ImGui::NewFrame();
  Frame f(kRoot, info_, std::exchange(keys_, {}), time_);
  f.set_texts(std::exchange(texts_, {}));
  f.set_ime(std::exchange(ime_, {}));
  f.set_held(std::exchange(held_, {}));
  ctx_->set_info(kRoot, info_);
  draw(f);
  ImGui::Render();
  for (int k : std::exchange(release_next_, {})) io.KeysDown[k] = false;
  io.KeyCtrl = io.KeyAlt = io.KeyShift = io.KeySuper = false;
  // Where this frame's fallback glyphs sit: a growth moves the atlas's
  // rows.
  drawn_fallbacks_.clear();
  for (auto& [size, font] : fonts_->proportional)
    if (font->FallbackGlyph) drawn_fallbacks_.emplace_back(font->FallbackGlyph->U0, font->FallbackGlyph->V0);
  if (auto next = take_growth()) {
    // As the host grows it: a part of the new characters below the atlas.
    auto part = Fonts::build_part(*next, fonts_->part_chars(*next), fonts_->tex_w);
    if (!fonts_->append(*part)) {
      // The draw data of this frame points into the old atlas only by UV,
      // so it stays readable.
      old_fonts_.push_back(std::move(fonts_));
      fonts_ = Fonts::build(*next);
      io.Fonts = fonts_->atlas.get();
      io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    }
    install_fonts(fonts_.get());
  }
}

size_t Headless::fallback_glyphs_drawn() const {
  ImDrawData* data = ImGui::GetDrawData();
  if (!data) return 0;
  const std::vector<ImVec2>& fallbacks = drawn_fallbacks_;
  size_t n = 0;
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
      for (const ImVec2& f : fallbacks)
        if (v.uv.x == f.x && v.uv.y == f.y) ++n;
  return n;
}

std::vector<std::string> Headless::texts() const {
  // Glyph quads do not say which text they came from, so the drawing
  // helpers record each run as they paint it.
  return text_log();
}

bool Headless::drew_text(const std::string& needle) const {
  for (const auto& t : text_log())
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

size_t Headless::draws_with_texture(void* texture) const {
  size_t n = 0;
  ImDrawData* data = ImGui::GetDrawData();
  if (!data) return 0;
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
      if (cmd.TextureId == texture && cmd.ElemCount > 0) ++n;
  return n;
}

}  // namespace tovalo_app::ui::host
