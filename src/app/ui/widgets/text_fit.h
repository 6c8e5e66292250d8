// Cutting one line of text to a width, in one pass over its characters: the
// result window cuts several cells of every visible row on every frame, so
// measuring ever longer prefixes again and again would cost more than
// drawing them.
#pragma once

#include <string>
#include <string_view>

namespace tovalo_app::ui {

// `text` when it fits in `room` at `px` pixels (the size already scaled);
// otherwise its longest prefix of whole characters that fits with "…"
// after it, and just "…" when not even one character does.
std::string fit_line(std::string_view text, float px, float room);

}  // namespace tovalo_app::ui
