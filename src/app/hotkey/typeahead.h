// Keys typed right after the palette's shortcut, before the palette can take
// the keyboard. In the first moments after start the palette waits for its
// window and its fonts; what the user types meanwhile would go to whichever
// window had the focus. While the palette is not ready, the shortcut's press
// makes the hotkey connection hold the keyboard and keep the characters
// typed; the palette takes them, in order, once its field has the keyboard,
// and the hold ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tovalo_app::hotkey::typeahead {

// How long the keyboard is held at most when the palette never takes it.
inline constexpr std::chrono::milliseconds kHoldLimit{3000};
// Characters kept at most.
inline constexpr size_t kMaxKept = 256;

// Set by the frame loop: whether a summon now would have to wait for the
// palette (so the keys typed after it are to be kept).
void set_wanted(bool wanted);
bool wanted();
// The registry's id of the palette's shortcut (0: none registered): only
// its press starts a hold.
void set_summon_id(uint32_t id);
uint32_t summon_id();

// The hotkey side. `begin` when a hold starts; `key` for each key pressed
// during it, as a code point (0 for a key that types nothing; 8 is
// Backspace, which takes back the last character kept); `holding` tells
// whether the hold goes on and whether the palette asked for the keys.
void begin(std::chrono::steady_clock::time_point now);
void key(uint32_t code_point);
// Escape pressed while the keyboard is held: the user has dismissed the
// palette that is still on its way. What was kept goes, the hold ends at once
// (the keyboard goes back), and the palette hides as soon as it draws
// (take_escape).
void escape();
// True while held; false once the palette took the keys, an Escape ended the
// hold or it ran past its limit (the hotkey side then lets the keyboard go).
bool holding(std::chrono::steady_clock::time_point now);

// The palette's side, once its field has the keyboard: every character kept
// so far, oldest first (also those that come in while the hold ends).
std::vector<uint32_t> take();
// The palette's side, while it is shown: whether an Escape ended the last
// hold and has not been acted on yet; true once.
bool take_escape();

// The code point a key types, from its keysym (Latin-1 and Unicode
// keysyms; 8 for BackSpace); 0 when it types nothing.
uint32_t code_point_of_keysym(uint32_t keysym);

// For tests: back to the state at start.
void reset();

}  // namespace tovalo_app::hotkey::typeahead
