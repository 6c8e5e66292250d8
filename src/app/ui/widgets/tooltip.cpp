#include "app/ui/widgets/tooltip.h"

#include <algorithm>

#include "app/ui/host/fonts.h"

namespace tovalo_app::ui::tooltip {

Colors colors_of(const look::ResultsColors& c) { return {c.divider, c.window_fill, c.window_edge, c.name_text}; }

host::Rect measure(std::string_view text, float px) {
  auto [tw, th] = host::measure_text(px, text);
  return {0, 0, tw + 2 * kPadX, th + 2 * kPadY};
}

host::Rect keep_inside(host::Rect box, float width, float height) {
  box.x = std::max(std::min(box.x, width - kMargin - box.w), kMargin);
  box.y = std::max(std::min(box.y, height - kMargin - box.h), kMargin);
  return box;
}

void draw(const host::Rect& b, std::string_view text, float px, const Colors& c) {
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(ImVec2(b.x, b.y + 1), ImVec2(b.x + b.w, b.y + b.h + 2), c.shadow, 6);
  dl->AddRectFilled(ImVec2(b.x, b.y), ImVec2(b.x + b.w, b.y + b.h), c.fill, 6);
  dl->AddRect(ImVec2(b.x + 0.5f, b.y + 0.5f), ImVec2(b.x + b.w - 0.5f, b.y + b.h - 0.5f), c.edge, 6, 0, 1);
  host::draw_text(dl, px, b.x + kPadX, b.y + kPadY, c.text, text);
}

}  // namespace tovalo_app::ui::tooltip
