// palette/ holds the floating search palette: its state, keys and focus
// rules (palette.cpp), its drawing (palette_draw.cpp) and the mascot beside
// its search field (mascot.h, whose picture mascot_gen.cpp draws at build
// time), with their tests.
//
// The floating search palette: its state, the debounced dispatch of
// searches to query threads and the intake of their answers (only the
// newest generation counts), the engine badge, keys, opening and revealing,
// the focus rules that hide it, and its drawing.
//
// Everything here runs on the main thread with the Shared lock held by the
// caller; query threads only send answers and ask for repaints.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/hotkey/hotkey_runtime.h"
#include "app/i18n/texts.h"
#include "app/platform/platform.h"
#include "app/session/session.h"
#include "app/ui/host/host.h"
#include "app/ui/palette/mascot.h"
#include "app/ui/query_worker.h"
#include "app/ui/widgets/theme.h"
#include "protocol/messages.h"
#include "util/channel.h"

struct ImDrawList;

namespace tovalo_app::ui::icons {
class IconCache;
}

namespace tovalo_app::ui::palette {

using Clock = host::Clock;

// The query thread's answers and the opener, which the result window shares.
using query::EngineStatus;
using query::engine_status;
using query::ErrPayload;
using query::OkPayload;
using query::open_path;
using query::OpenResult;
using query::Payload;
using query::QueryResult;
using query::spawn_query_worker;

struct Badge {
  enum class Kind { Building, Reconciling, Rescanning, OfflineIndex, EngineNotRunning, Warming, QueryFailed, FileMissing, OpenFailed };
  Kind kind;
  uint8_t tone = 0;  // 0 neutral, 1 warning, 2 error
  uint64_t n = 0;
  std::string message;
  std::string text() const;
  bool operator==(const Badge&) const = default;
};
// With `start_failed` (the last engine start of this process failed) the
// not-running note says so.
std::optional<Badge> badge_note(const session::SessionStatus& status, const std::optional<EngineStatus>& engine,
                                bool start_failed = false);

// Colours, straight-alpha ImGui colours converted from the premultiplied
// bytes the design gives.
struct PaletteColors {
  unsigned panel_fill, panel_edge, search_icon, input_text, expand_fill, expand_fill_hover, expand_icon, divider,
      row_selected, row_hover, name_text, name_text_selected, path_text, action_text, footer_fill, footer_text,
      keycap_fill, keycap_text;
  unsigned tone_fill[3], tone_text[3];
};
PaletteColors colors(bool dark, bool opaque);
// The colour-byte helpers are the theme's.
using theme::premul;
using theme::scale;

// Width of one line of text at size × the text scale.
float text_w(std::string_view text, float size);
// The folder part of a path; longer than 64 characters: first 31, "…", last 32.
std::string folder_line(std::string_view path);
// The badge text cut to whole characters so that it and "…" fit `room`.
std::string fit_text(std::string_view text, float size, float room);
// A footer hint: its label and the keycaps after it (unused caps empty).
struct FooterHint {
  i18n::Text label;
  std::array<std::string_view, 2> caps;
};
inline constexpr float kCapGap = 3;  // between two caps of one hint
std::span<const FooterHint> footer_hints();
// The width of a hint's caps, gaps included.
float keycaps_w(const FooterHint& h);
// The footer hints shown for a footer `width` wide with the count text
// taking `count_w` (0 when not shown): indices into the four hints.
std::vector<size_t> footer_hints_shown(float width, float count_w);

struct Keys {
  bool up = false, down = false, enter = false, cmd_enter = false, alt_enter = false, esc = false;
};

inline constexpr float kTopBand = 70, kMinPanel = 176, kRowHeight = 56, kListMax = 346;

class PaletteState {
 public:
  PaletteState(host::ContextPtr ctx, std::string data_dir, host::ViewportId viewport,
               std::optional<hotkey::HotkeyNote> hotkey_note);

  void tick(Clock::time_point now);
  // 0 hide, 1 open the full window with full_window_query, 2 stay.
  uint8_t draw(host::Frame& frame);
  void reset();
  uint8_t open_selected(bool reveal);

  // State the other windows and the frame loop read or set.
  std::optional<uint64_t> space_exempt_seq;
  std::chrono::milliseconds space_exempt_window{500};
  mascot::Mascot mascot;
  // The row icons, shared with the result window.
  std::shared_ptr<icons::IconCache> icons;
  util::Sender<QueryResult> results_tx;
  util::Receiver<QueryResult> results_rx;
  std::optional<hotkey::HotkeyNote> hotkey_note;
  std::string input;
  std::vector<protocol::HitEntry> hits;
  std::string data_dir;
  session::Session session{std::chrono::milliseconds(60)};
  // The text the session was last given: the field's text once nothing
  // composes (see draw).
  std::string searched;
  std::optional<std::string> full_window_query;
  std::optional<Badge> badge;
  std::optional<float> requested_height;
  std::optional<Clock::time_point> focus_lost_at, last_input_at, last_frame_at, summoned_at;
  // A search the engine refused while building its first index ("warming")
  // is asked again this long after: the engine says nothing when it is
  // done, and the palette would show "building" until the user typed.
  static constexpr std::chrono::milliseconds kWarmingRetry{1000};
  std::optional<Clock::time_point> warming_retry;
  uint64_t in_flight_seq = 0;
  std::optional<Clock::time_point> sent_at;
  host::ContextPtr ctx;
  host::ViewportId viewport;
  size_t selected = 0;
  size_t row_limit = 20;
  uint64_t pass = 0;
  uint32_t total = 0;
  float width = 700;
  float shown_height = kMinPanel;
  uint32_t resize_count = 0;
  float content_height = kMinPanel;
  float clip_height = kMinPanel;
  // The result list's scroll offset as last drawn; a new answer puts it back
  // to the top.
  float list_scroll_y = 0;
  bool scroll_to_top = false;
  // Set by reset: the search field forgets its own copy of the text (an
  // active ImGui field ignores changes made to its buffer from outside).
  bool clear_field = false;
  host::FieldTextCarry field_carry;
  bool composing = false, ime_event = false, want_focus = true, was_focused = false, scroll_to_selected = false,
       open_on_click = false, holding_stale = false, empty_pending = false;
  std::optional<bool> last_focused;
  struct Anim {
    float from = 0, to = 0;
    std::optional<Clock::time_point> start;
    uint32_t frames = 0;
  } anim;

  // What the desktop says; tests replace them.
  std::function<bool()> mouse_down = platform::mac::mouse_buttons_down;
  std::function<bool()> contains_mouse = platform::mac::palette_contains_mouse;
  std::function<std::optional<platform::SpaceChange>()> last_space = platform::mac::last_space_change;
  std::function<OpenResult(const std::string&, bool)> opener = open_path;
  std::function<void(session::Dispatch)> dispatcher;  // default: a query thread
  bool opaque_background = false;  // no compositor: the panel is drawn opaque

 private:
  struct DrawReport {
    bool full_window_clicked = false;
    std::optional<std::pair<size_t, bool>> row_click;
    bool more_rows = false;
    bool text_changed = false;
  };
  void take_answer(QueryResult r, Clock::time_point now);
  DrawReport draw_panel(host::Frame& frame, Clock::time_point now);
  void draw_input_row(const host::Frame& frame, ImDrawList* dl, float x, float y, DrawReport& rep, const PaletteColors& c);
  void draw_rows(const PaletteColors& c, DrawReport& rep);
  void draw_empty(ImDrawList* dl, float x, float y, const PaletteColors& c);
  void draw_footer(ImDrawList* dl, float x, float y, const PaletteColors& c);
  uint8_t focus_rules(host::Frame& frame, Clock::time_point now, uint8_t outcome);
  void repaint_after(std::chrono::milliseconds d, std::source_location where = std::source_location::current());
};

}  // namespace tovalo_app::ui::palette
