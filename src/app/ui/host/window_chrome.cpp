#include "app/ui/host/window_chrome.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/logger/logger.h"

namespace tovalo_app::ui::chrome {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;
}  // namespace

void begin_surface(const char* imgui_id) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin(imgui_id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
}

void end_surface() {
  ImGui::End();
  ImGui::PopStyleVar(3);
}

std::optional<host::Edge> edge_at(float x, float y, float w, float h, float band, float corner) {
  if (x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
  bool left = x < band, right = x >= w - band, top = y < band, bottom = y >= h - band;
  bool near_left = x < corner, near_right = x >= w - corner, near_top = y < corner, near_bottom = y >= h - corner;
  using E = host::Edge;
  if ((top && near_left) || (left && near_top)) return E::TopLeft;
  if ((top && near_right) || (right && near_top)) return E::TopRight;
  if ((bottom && near_left) || (left && near_bottom)) return E::BottomLeft;
  if ((bottom && near_right) || (right && near_bottom)) return E::BottomRight;
  if (top) return E::Top;
  if (bottom) return E::Bottom;
  if (left) return E::Left;
  if (right) return E::Right;
  return std::nullopt;
}

void resize_edges(host::Context& ctx, host::ViewportId id, const host::ViewportInfo& info) {
  if (info.maximized || info.fullscreen) return;
  ImGuiIO& io = ImGui::GetIO();
  auto edge = edge_at(io.MousePos.x, io.MousePos.y, io.DisplaySize.x, io.DisplaySize.y);
  if (!edge || ImGui::IsAnyItemActive()) return;
  using E = host::Edge;
  switch (*edge) {
    case E::Left:
    case E::Right: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW); break;
    case E::Top:
    case E::Bottom: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS); break;
    case E::TopLeft:
    case E::BottomRight: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE); break;
    case E::TopRight:
    case E::BottomLeft: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNESW); break;
  }
  if (io.MouseClicked[0]) {
    // The widgets under the edge never see this press.
    io.MouseClicked[0] = false;
    ctx.send_command(id, host::Command::start_resize(*edge));
  }
}

void window_buttons(host::Context& ctx, host::ViewportId id, ImDrawList* dl, float left, float y, bool focused) {
  struct Button {
    const char* imgui_id;
    unsigned fill;
    int glyph;  // 0 close, 1 minimise, 2 zoom
  };
  const Button buttons[] = {{"##win-close", IM_COL32(255, 95, 87, 255), 0},
                            {"##win-minimise", IM_COL32(254, 188, 46, 255), 1},
                            {"##win-zoom", IM_COL32(40, 200, 64, 255), 2}};
  // Hovering any of them shows all three glyphs, as the desktop users of
  // these buttons expect.
  ImVec2 mouse = ImGui::GetIO().MousePos;
  bool group_hover = mouse.y >= y - 8 && mouse.y <= y + 8 && mouse.x >= left + 12 && mouse.x <= left + 68;
  for (int i = 0; i < 3; ++i) {
    const Button& b = buttons[i];
    float cx = left + 20 + 20 * i;
    ImGui::SetCursorScreenPos(ImVec2(cx - 8, y - 8));
    bool clicked = ImGui::InvisibleButton(b.imgui_id, ImVec2(16, 16));
    unsigned fill = focused || group_hover ? b.fill : IM_COL32(200, 200, 200, 255);
    if (ImGui::IsItemActive()) fill = (fill & 0x00FFFFFF) | 0xC0000000u;
    dl->AddCircleFilled(ImVec2(cx, y), 6, fill, 20);
    dl->AddCircle(ImVec2(cx, y), 6, IM_COL32(0, 0, 0, 40), 20, 1);
    if (group_hover) {
      unsigned g = IM_COL32(0, 0, 0, 150);
      if (b.glyph == 0) {
        dl->AddLine(ImVec2(cx - 2.5f, y - 2.5f), ImVec2(cx + 2.5f, y + 2.5f), g, 1.2f);
        dl->AddLine(ImVec2(cx - 2.5f, y + 2.5f), ImVec2(cx + 2.5f, y - 2.5f), g, 1.2f);
      } else if (b.glyph == 1) {
        dl->AddLine(ImVec2(cx - 3, y), ImVec2(cx + 3, y), g, 1.4f);
      } else {
        dl->AddLine(ImVec2(cx - 3, y), ImVec2(cx + 3, y), g, 1.2f);
        dl->AddLine(ImVec2(cx, y - 3), ImVec2(cx, y + 3), g, 1.2f);
      }
    }
    if (!clicked) continue;
    if (b.glyph == 0) {
      ctx.send_command(id, host::Command::request_close());
    } else if (b.glyph == 1) {
      log_to(Level::Info, kTarget, "窗口按钮:最小化");
      ctx.send_command(id, host::Command::minimize());
    } else {
      log_to(Level::Info, kTarget, "窗口按钮:缩放");
      ctx.send_command(id, host::Command::toggle_zoom());
    }
  }
}

bool drag_area(host::Context& ctx, host::ViewportId id, const char* imgui_id, float x0, float y0, float x1, float y1) {
  if (x1 <= x0 || y1 <= y0) return false;
  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  ImGui::InvisibleButton(imgui_id, ImVec2(x1 - x0, y1 - y0));
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
    ctx.send_command(id, host::Command::toggle_zoom());
    return false;
  }
  // A drag starts once the pointer has moved a little with the button held
  // on the area; the window manager then carries the window until release.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(0, 3.0f)) {
    ImGuiStorage* st = ImGui::GetStateStorage();
    ImGuiID key = ImGui::GetItemID();
    if (!st->GetBool(key, false)) {
      st->SetBool(key, true);
      ctx.send_command(id, host::Command::start_drag());
      return true;
    }
  } else if (!ImGui::IsItemActive()) {
    ImGui::GetStateStorage()->SetBool(ImGui::GetItemID(), false);
  }
  return false;
}

}  // namespace tovalo_app::ui::chrome
