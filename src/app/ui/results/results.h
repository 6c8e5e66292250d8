// The full result window: one search shown as a table with a search field,
// sortable and resizable columns, a status bar with the engine's state and a
// panel of the folders the index cannot see.
//
// ResultsState holds all of it and lives in the Shared record; it is touched
// on the main thread only, under that record's lock. Query, status and
// restart threads own copies of what they need and hand their one answer
// back on a channel, then ask for a repaint of the root window.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n/texts.h"
#include "app/session/session.h"
#include "app/ui/host/host.h"
#include "app/ui/icons/row_icons.h"
#include "app/ui/query_worker.h"
#include "app/ui/results/menu_actions.h"
#include "app/ui/widgets/window_look.h"
#include "engine/query/sorted.h"
#include "protocol/messages.h"
#include "util/channel.h"

struct ImDrawList;

namespace tovalo_app::ui::results {

using Clock = host::Clock;
using engine::query::SortKey;
using query::EngineStatus;
using query::QueryResult;
using look::colors;
using look::kTitleBar;
using look::ResultsColors;
using look::size_text;

// The note at the right end of the status bar.
struct StatusNote {
  enum class Kind { EngineNotReady, QueryFailed, Message };
  Kind kind = Kind::Message;
  std::string text;  // Message only

  static StatusNote engine_not_ready() { return {Kind::EngineNotReady, {}}; }
  static StatusNote query_failed() { return {Kind::QueryFailed, {}}; }
  static StatusNote message(std::string t) { return {Kind::Message, std::move(t)}; }
  // In the display language at the moment of drawing.
  std::string shown() const;
  bool operator==(const StatusNote&) const = default;
};

// What the restart thread reports.
struct RestartOutcome {
  bool ok = true;
  std::string message;  // when it failed
  // The new engine's status, asked for as soon as it answered; nothing when
  // that failed.
  std::optional<EngineStatus> status;
  static RestartOutcome success(std::optional<EngineStatus> s = std::nullopt) { return {true, {}, std::move(s)}; }
  static RestartOutcome failed(std::string m) { return {false, std::move(m), std::nullopt}; }
};

inline constexpr float kSearchBand = 53, kHeader = 32, kRowHeight = 30, kStatusRow = 28;

enum class Align { Left, Right };

// Cell texts (the size text is the window look's).
// "~" for the home folder itself, "~/x" below it, the path as it is
// otherwise (also for a name that only starts like the home folder).
std::string abbreviate_home(std::string_view path, std::optional<std::string_view> home);
// "2024-03-05 09:07" in local time; "—" for 0 or a time that cannot be
// converted (warned once per value); nothing for an unknown time.
std::string mtime_text(std::optional<uint64_t> secs);

// The first column's default width: it takes the room the others leave.
inline constexpr float kTakesTheRest = -1;

// One column of the table. The layout, the drag rules, the header and the
// rows all walk kColumns, so a column is its one entry there; the
// constructor takes every field, so an entry cannot leave one out.
struct Column {
  // The text of the column's cell for a hit; `home` is the folder paths
  // are shortened below.
  using Cell = std::string (*)(const protocol::HitEntry& hit, std::optional<std::string_view> home);
  constexpr Column(SortKey key, i18n::Text title, float min_width, float default_width, Align align, Cell cell)
      : key(key), title(title), min_width(min_width), default_width(default_width), align(align), cell(cell) {}
  SortKey key;  // the order a click on its header asks for
  i18n::Text title;
  float min_width;
  float default_width;  // before the user drags it; kTakesTheRest for the first
  Align align;          // of its title and its cells
  Cell cell;
};

// Left to right. The first column takes the room the others leave and
// shows the row's icon before its text; the others have widths of their
// own, which the user drags.
inline constexpr Column kColumns[] = {
    {SortKey::Name, i18n::Text::ColumnName, 84, kTakesTheRest, Align::Left,
     [](const protocol::HitEntry& h, std::optional<std::string_view>) { return h.name; }},
    {SortKey::Size, i18n::Text::ColumnSize, 60, 96, Align::Right,
     [](const protocol::HitEntry& h, std::optional<std::string_view>) { return size_text(h); }},
    {SortKey::Mtime, i18n::Text::ColumnDateModified, 110, 160, Align::Left,
     [](const protocol::HitEntry& h, std::optional<std::string_view>) { return mtime_text(h.mtime); }},
    {SortKey::Path, i18n::Text::ColumnPath, 120, 300, Align::Left,
     [](const protocol::HitEntry& h, std::optional<std::string_view> home) { return abbreviate_home(h.path, home); }},
};
inline constexpr size_t kColumnCount = std::size(kColumns);

// The widths the user chose for every column but the first, left to right.
using ColumnWidths = std::array<float, kColumnCount - 1>;

constexpr bool default_widths_fit() {
  if (kColumns[0].default_width != kTakesTheRest) return false;
  for (size_t i = 1; i < kColumnCount; ++i)
    if (!(kColumns[i].default_width >= kColumns[i].min_width)) return false;
  return true;
}
static_assert(default_widths_fit(), "the first column takes the rest; each other opens no narrower than its minimum");

// The widths a window opens with.
constexpr ColumnWidths default_column_widths() {
  ColumnWidths w{};
  for (size_t i = 1; i < kColumnCount; ++i) w[i - 1] = kColumns[i].default_width;
  return w;
}

// A column boundary the user can drag: the one after column n is n.
enum class ColBoundary : uint8_t { NameSize = 0, SizeMtime = 1, MtimePath = 2 };
static_assert(size_t(ColBoundary::MtimePath) + 2 == kColumnCount, "a boundary between each two columns");
std::string_view debug_name(ColBoundary b);

// Offsets from the table's left edge and widths of the columns.
struct ColumnLayout {
  std::array<float, kColumnCount> offset{}, width{};
  bool operator==(const ColumnLayout&) const = default;
};

// The columns fitted into a table `table_width` wide from the wanted widths
// of all but the first. The wanted widths are never changed by the fitting.
ColumnLayout column_layout(float table_width, ColumnWidths wanted);
// The widths of all but the first column while `b` is dragged `delta`
// points from where it was pressed, with the widths at the press (raised to
// their minima first) and the table's width less its paddings.
ColumnWidths drag_widths(ColBoundary b, ColumnWidths start, float delta, float avail);

// The table's order after a click on column `clicked`: each column cycles
// through its first direction, the other one and relevance order.
std::pair<SortKey, bool> next_sort(SortKey key, bool ascending, SortKey clicked);
// The direction sent to the engine for the table's order: the engine's own
// order is newest first for dates and smallest first for the rest.
bool wire_descending(SortKey key, bool ascending);

// Milliseconds rounded to one decimal, written without ".0".
std::string ms_text(double ms);

using icons::draw_fallback;
using icons::RowIcons;

// Status-bar texts: the info slot, and the widths of the four slots fitted
// into the room between `left` and `limit`, narrowed in the order info,
// note, outdated (the restart link never): the start and end of each slot.
std::string info_text(const struct ResultsState& s);
// No engine is running: the index file answered the last search, or the
// status comes from it.
bool engine_stopped(const struct ResultsState& s);
// The notice for a sorted search the index file answered in relevance order.
std::string sorting_needs_engine_text();
struct Slot {
  float x = 0, end = 0;
  bool shown() const { return end > x; }
};
std::array<Slot, 4> fit_slots(std::array<float, 4> widths, float left, float limit);

// One line of text at `size` × the text scale, left-aligned, vertically
// centred in the rectangle, cut with "…" when wider.
void draw_status_text(ImDrawList* dl, float x, float y, float w, float h, std::string_view text, unsigned colour);
// Width of one line at size 11 × the text scale; 0 for the empty text.
float status_text_width(std::string_view text);

// One line in a cell, cut at any character with "…" when it does not fit.
void draw_cell_text(ImDrawList* dl, float x, float y, float w, float h, std::string_view text, float size,
                    unsigned colour, Align align);

// Takes out of the frame every press of C with Ctrl and neither Alt nor
// Super (Shift either way, repeats included) / every press of Space with no
// modifier, whether or not they act.
void consume_copy_shortcuts(host::Frame& frame);
void consume_unmodified_space_presses(host::Frame& frame);

struct ResultsState {
  ResultsState(host::ContextPtr ctx, std::string data_dir);

  // Before the window is shown: a status fetch is due, the search field
  // takes the keyboard, transient requests and the note are dropped. The
  // query, rows, selection, order and column widths stay.
  void prepare_open();
  // The palette's hand-over: a new query, an empty table.
  void set_query(std::string text);
  // An empty table: no rows, selection, note or refusal, and no order
  // marked as unapplied.
  void clear_answer();
  // Once per root frame, before drawing.
  void tick(Clock::time_point now);
  // Paints the window and handles what it reports.
  void draw(host::Context& ctx, host::Frame& frame, RowIcons* icons = nullptr);

  // What the drawing reports, also driven by tests.
  void on_edit(Clock::time_point now);
  void header_click(SortKey k, Clock::time_point now);
  void gaps_badge_clicked();
  void restart_clicked();
  void row_clicked(size_t row);

  // Selection, keys and the actions on the selected rows (keys.cpp).
  // The keyboard commands of a frame, before any widget sees its keys.
  // Updates `composing` and `ime_event` from this frame's input-method events.
  void track_ime(const host::Frame& frame);
  void handle_keys(host::Frame& frame);
  void row_click(size_t row, bool shift, bool ctrl);
  void open_row(size_t row);
  // The context menu for a row at (x, y) of the window, and what it chose.
  void menu_row(host::Context& ctx, size_t row, float x, float y);
  std::vector<std::string> selected_paths() const;
  void preview_selection();
  void copy_selection(menu_actions::MenuAction action);
  // The items themselves on the clipboard.
  util::Status copy_files(const std::vector<std::string>& paths);
  void fail_note(std::string text);
  // Queues the last query again with the current order.
  void rerun(Clock::time_point now);
  void take_answer(QueryResult r);
  void take_restart(RestartOutcome o, Clock::time_point now);

  // Starts a status thread / the restart thread (tests replace them).
  void spawn_status();
  void restart_engine();

  std::string query;
  // The text the session was last given: the field's text once nothing
  // composes (see on_edit).
  std::string searched;
  std::string data_dir;
  host::ContextPtr ctx;
  session::Session session{std::chrono::milliseconds(60)};
  util::Sender<QueryResult> results_tx;
  util::Receiver<QueryResult> results_rx;
  util::Sender<std::optional<EngineStatus>> status_tx;
  util::Receiver<std::optional<EngineStatus>> status_rx;
  util::Sender<RestartOutcome> restart_tx;
  util::Receiver<RestartOutcome> restart_rx;
  std::vector<protocol::HitEntry> hits;
  uint32_t total = 0;
  double elapsed_ms = 0, stat_ms = 0;
  std::optional<EngineStatus> engine_status;
  bool status_seen = false;
  bool status_due = true;
  std::optional<StatusNote> note;
  bool note_error = false;
  std::set<size_t> selection;
  std::optional<size_t> anchor;
  std::optional<size_t> scroll_to;
  SortKey sort_key = SortKey::Relevance;
  bool ascending = true;
  ColumnWidths col_widths = default_column_widths();
  float drag_start_x = 0;
  ColumnWidths drag_start_widths{};
  std::optional<ColBoundary> dragging;
  bool in_flight = false;
  // A search the engine refused while building its first index ("warming")
  // is asked again this long after, while the window is shown: the engine
  // says nothing when it is done, and the window would show "building"
  // until the user typed.
  static constexpr std::chrono::milliseconds kWarmingRetry{1000};
  std::optional<Clock::time_point> warming_retry;
  // Set by the application before each tick.
  bool visible = false;
  bool sort_unapplied = false;
  // The index file answered the last sorted search, in relevance order,
  // because no engine runs: the order shown on the header is not the rows'.
  bool sort_offline = false;
  // While the window is shown its engine status is asked for again this
  // often: an engine stopped from a terminal, or its gaps gone, must show
  // without waiting for the next search.
  static constexpr std::chrono::milliseconds kStatusRefresh{2000};
  std::optional<Clock::time_point> status_refresh_at;
  bool restart_in_flight = false;
  // The daemon's own words when it refused the last search (a limit, a
  // query it cannot run): the empty table says them.
  std::optional<std::string> refusal;
  // Whether the root window had the keyboard in the last frame: coming
  // back to it fetches the engine's status again.
  bool window_focused = false;
  bool gaps_open = false;
  bool open_settings_requested = false;
  bool want_focus = true;
  bool select_all_text = false;
  bool surrender_focus = false;
  bool search_focused = false;
  bool list_focus = false;
  bool composing = false;
  bool ime_event = false;
  bool copy_latch = false;
  std::optional<host::Key> release_key;
  // Where the field's caret goes when it takes the keyboard at the
  // window's request: after the text, or the whole text selected (Ctrl+F).
  enum class Caret { End, All };
  std::optional<Caret> caret;
  // A focus request reaches the field in its own frame or the next one,
  // and the field takes no characters in the frame it becomes active:
  // the frames the request may still take, and the characters typed
  // meanwhile, handed to the field on the next frame.
  int focus_wait = 0;
  std::vector<uint32_t> carried;
  // set_query changed the text under an active field, which keeps its own
  // copy: the field lets go once so that it shows the new text.
  bool reset_field = false;
  // No compositor: the window is square to its corners, and the frame is
  // cleared with its fill colour before it is drawn (the application's
  // clear colour), so the drawing paints no fill of its own: with the
  // software renderer a full-window quad is most of what a frame costs.
  bool opaque = false;
  // The table's scroll offset at the end of the last frame, for tests.
  float last_scroll = 0;
  size_t rows_built = 0;  // rows built in the last frame
  // Where the gear's tooltip was drawn in the last frame (left, top,
  // right, bottom), for tests.
  std::optional<std::array<float, 4>> gear_tooltip;
  // What the status row showed when it was last logged: the log follows
  // its changes, not its frames.
  std::string status_logged;
  client::GapCounts gaps_logged;

  // The desktop's side of the actions; tests put stand-ins here.
  std::function<std::optional<int64_t>(const std::vector<platform::mac::MenuEntry>&, float, float)> menu_popup;
  std::function<query::OpenResult(const std::string&, bool)> opener = query::open_path;
  std::function<util::Status(const std::vector<std::string>&)> file_copier;
  menu_actions::Runner runner = menu_actions::desktop_runner();

  // What the threads do; tests put stand-ins here.
  std::function<void(session::Dispatch)> dispatcher;
  std::function<void()> status_fetcher;
  std::function<void()> restarter;
  // The home folder for shortening paths (the HOME variable by default,
  // read once per frame).
  std::function<std::optional<std::string>()> home;
};

}  // namespace tovalo_app::ui::results
