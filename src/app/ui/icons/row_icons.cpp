#include "app/ui/icons/row_icons.h"

#include <imgui.h>

#include <algorithm>

namespace tovalo_app::ui::icons {

void draw_fallback(ImDrawList* dl, float x, float y, float w, float h, unsigned colour) {
  float u = w / 32, cx = x + w / 2, cy = y + h / 2;
  float stroke = std::max(1.4f * u, 0.8f), thin = std::max(u, 0.6f);
  ImVec2 outline[5] = {ImVec2(cx - 7.5f * u, cy - 10 * u), ImVec2(cx + 2.5f * u, cy - 10 * u),
                       ImVec2(cx + 7.5f * u, cy - 5 * u), ImVec2(cx + 7.5f * u, cy + 10 * u),
                       ImVec2(cx - 7.5f * u, cy + 10 * u)};
  dl->AddPolyline(outline, 5, colour, ImDrawFlags_Closed, stroke);
  dl->AddLine(ImVec2(cx + 2.5f * u, cy - 10 * u), ImVec2(cx + 2.5f * u, cy - 5 * u), colour, stroke);
  dl->AddLine(ImVec2(cx + 2.5f * u, cy - 5 * u), ImVec2(cx + 7.5f * u, cy - 5 * u), colour, stroke);
  dl->AddLine(ImVec2(cx - 4.5f * u, cy + u), ImVec2(cx + 4.5f * u, cy + u), colour, thin);
  dl->AddLine(ImVec2(cx - 4.5f * u, cy + 4.5f * u), ImVec2(cx + 2.5f * u, cy + 4.5f * u), colour, thin);
}

}  // namespace tovalo_app::ui::icons
