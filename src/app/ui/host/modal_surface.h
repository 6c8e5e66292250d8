// The one ImGui window a modal popup (a menu, an alert) draws in: the whole
// popup window, filled and edged, with no padding or decoration of its own.
#pragma once

#include <imgui.h>

namespace tovalo_app::ui {

inline ImDrawList* begin_modal_surface(const char* id, ImU32 fill, ImU32 edge) {
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoMove);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), io.DisplaySize, fill, 0);
  dl->AddRect(ImVec2(0.5f, 0.5f), ImVec2(io.DisplaySize.x - 0.5f, io.DisplaySize.y - 0.5f), edge, 0);
  return dl;
}

inline void end_modal_surface() {
  ImGui::End();
  ImGui::PopStyleVar(2);
}

}  // namespace tovalo_app::ui
