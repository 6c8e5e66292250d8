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

// A text of several lines as one: each line break, with the blanks around
// it, becomes " · ", or one space after a line that ends in a colon (a
// heading and what it lists). Laid out on one line as it stands, such a
// text would be cut at the end of its first line.
std::string one_line(std::string_view text);

}  // namespace tovalo_app::ui
