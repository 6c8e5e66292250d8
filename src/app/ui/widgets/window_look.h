// What the result window and the preview window share of their look: the
// colours, the height of the title bar, and how a size is written (the
// preview shows an item's size as the table's size column does).
#pragma once

#include <string>

#include "protocol/messages.h"

namespace tovalo_app::ui::look {

inline constexpr float kTitleBar = 32;

// Colours, as ImGui packs them (straight alpha), from the design's
// premultiplied bytes.
struct ResultsColors {
  unsigned window_fill, window_edge, divider, search_fill, search_icon, placeholder, input_text, header_text,
      sort_arrow, row_selected, row_hover, name_text, secondary_text, status_fill, status_text, error_text,
      badge_fill, badge_fill_hover, badge_text, gear_icon, gear_hover;
};
ResultsColors colors(bool dark);

// "—" for a folder, nothing for an unknown size, else bytes, KB, MB or GB.
std::string size_text(const protocol::HitEntry& hit);
// One decimal, half away from zero; no decimals for a whole number.
std::string one_decimal(double v);

}  // namespace tovalo_app::ui::look
