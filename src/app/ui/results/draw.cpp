// Painting the result window on each frame of the root viewport: its own
// title bar (window buttons, drag area, settings gear), the search band,
// the table header with sortable and resizable columns, the rows in view,
// the empty state, the bottom panel and the window's outline.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include <fmt/ranges.h>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/ui/host/window_chrome.h"
#include "app/ui/quicklook.h"
#include "app/ui/results/draw_parts.h"
#include "app/ui/widgets/text_field.h"
#include "app/ui/widgets/text_fit.h"
#include "app/ui/widgets/tooltip.h"
#include "util/utf8.h"

namespace tovalo_app::ui::results {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::results";
using i18n::Text;
using util::log::Level;
using Kind = session::SessionStatus::Kind;
using detail::line_height;
using detail::S;

void draw_gear(ImDrawList* dl, float cx, float cy, unsigned col) {
  dl->AddCircle(ImVec2(cx, cy), 4.6f, col, 24, 1.4f);
  dl->AddCircle(ImVec2(cx, cy), 1.8f, col, 12, 1.4f);
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * 3.14159265f / 4;
    float c = std::cos(a), s = std::sin(a);
    dl->AddLine(ImVec2(cx + 5.4f * c, cy + 5.4f * s), ImVec2(cx + 7.0f * c, cy + 7.0f * s), col, 1.4f);
  }
}

void draw_magnifier(ImDrawList* dl, float left, float top, unsigned col) {
  const float u = 16.0f / 24.0f;
  dl->AddCircle(ImVec2(left + 11 * u, top + 11 * u), 7 * u, col, 24, 2 * u);
  dl->AddLine(ImVec2(left + 16.65f * u, top + 16.65f * u), ImVec2(left + 21 * u, top + 21 * u), col, 2 * u);
}

// The chevron of the sorted column: pointing up for ascending.
void draw_chevron(ImDrawList* dl, float cx, float cy, bool ascending, unsigned col) {
  float tip = ascending ? cy - 2.5f : cy + 2.5f, ends = ascending ? cy + 2.5f : cy - 2.5f;
  ImVec2 pts[3] = {ImVec2(cx - 3, ends), ImVec2(cx, tip), ImVec2(cx + 3, ends)};
  dl->AddPolyline(pts, 3, col, ImDrawFlags_None, 1.5f);
}

}  // namespace

namespace detail {
float S(float size) { return size * host::font::scale(); }
float line_height(float size) { return host::measure_text(S(size), "Ag").second; }
}  // namespace detail

void draw_cell_text(ImDrawList* dl, float x, float y, float w, float h, std::string_view text, float size,
                    unsigned colour, Align align) {
  if (text.empty() || w <= 0) return;
  float px = S(size);
  std::string t = fit_line(text, px, w);
  auto [tw, th] = host::measure_text(px, t);
  float tx = align == Align::Right ? x + w - tw : x;
  host::draw_text(dl, px, tx, y + (h - th) / 2, colour, t);
}

namespace {

struct Paint {
  ResultsState& s;
  host::Context& ctx;
  ImDrawList* dl;
  const ResultsColors& c;
  detail::Report& rep;
  float W, H;
  host::Mods press_mods;
};

// The gear's tooltip, in the window's own colours with room around its
// text: below the gear, right-aligned with it and kept inside the window.
void draw_gear_tooltip(Paint& f, float gear_right, float gear_bottom) {
  std::string_view text = i18n::tr(Text::SettingsButton);
  const float px = S(tooltip::kTextSize);
  host::Rect box = tooltip::measure(text, px);
  box.x = gear_right - box.w;
  box.y = gear_bottom + 4;
  box = tooltip::keep_inside(box, f.W, f.H);
  tooltip::draw(box, text, px, tooltip::colors_of(f.c));
  f.s.gear_tooltip = std::array<float, 4>{box.x, box.y, box.x + box.w, box.y + box.h};
}

void draw_title_bar(Paint& f, bool window_focused) {
  ImDrawList* dl = f.dl;
  chrome::window_buttons(f.ctx, host::kRoot, dl, 0, kTitleBar / 2, window_focused);
  if (chrome::drag_area(f.ctx, host::kRoot, "results-titlebar-drag", 80, 0, f.W - 48, kTitleBar))
    log_to(Level::Info, kTarget, "标题栏拖拽:StartDrag");
  float gx = f.W - 48, gy = 2;
  ImGui::SetCursorScreenPos(ImVec2(gx, gy));
  bool clicked = ImGui::InvisibleButton("results-titlebar-settings", ImVec2(28, 28));
  f.s.gear_tooltip.reset();
  bool hovered = ImGui::IsItemHovered();
  if (hovered) dl->AddRectFilled(ImVec2(gx, gy), ImVec2(gx + 28, gy + 28), f.c.gear_hover, 7);
  draw_gear(dl, gx + 14, gy + 14, f.c.gear_icon);
  if (clicked) {
    f.s.open_settings_requested = true;
    log_to(Level::Info, kTarget, "标题栏齿轮点击:请求打开设置窗口");
  }
  // Not once the gear is pressed: the settings window is on its way, and
  // this window may draw no further frame to take a tooltip away.
  if (hovered && window_focused && !clicked && !ImGui::IsItemActive() && !f.s.open_settings_requested)
    draw_gear_tooltip(f, gx + 28, gy + 28);
}

// The keyboard's way to the search field, around the field's own call: a
// requested focus and the caret it places, and the characters typed while
// the focus is on its way, which the field would not take.
struct FieldFocus {
  bool active_before = false;
  std::vector<uint32_t> typed;
};

FieldFocus before_field(ResultsState& s, ImGuiID field) {
  if (s.want_focus) {
    ImGui::SetKeyboardFocusHere();
    if (s.select_all_text)
      s.caret = ResultsState::Caret::All;
    else if (ImGui::GetActiveID() != field)
      s.caret = ResultsState::Caret::End;
    s.focus_wait = 2;
  }
  ImGuiIO& io = ImGui::GetIO();
  if (!s.carried.empty()) {
    // Before this frame's own characters, in the order they were typed.
    if (s.focus_wait > 0)
      for (auto it = s.carried.rbegin(); it != s.carried.rend(); ++it)
        io.InputQueueCharacters.insert(io.InputQueueCharacters.begin(), ImWchar(*it));
    s.carried.clear();
  }
  FieldFocus out;
  out.active_before = ImGui::GetActiveID() == field;
  if (s.focus_wait > 0 && !out.active_before)
    out.typed.assign(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
  return out;
}

void after_field(Paint& f, ImGuiID field, FieldFocus focus) {
  ResultsState& s = f.s;
  const bool active_after = ImGui::GetActiveID() == field;
  if (s.focus_wait > 0) {
    if (focus.active_before && active_after) {
      s.focus_wait = 0;
    } else {
      if (!f.rep.text_changed && !focus.typed.empty()) {
        s.carried = std::move(focus.typed);
        f.ctx.request_repaint(host::kRoot);
      }
      s.focus_wait = active_after ? 1 : s.focus_wait - 1;
      // The request's own next frame, at once rather than at the next event.
      if (!active_after && s.focus_wait > 0) f.ctx.request_repaint(host::kRoot);
    }
  }
  if (s.caret) {
    // The field's own editing state: its live one once active, else the
    // one it keeps for its next activation (which only clamps it to the
    // new text's length).
    if (ImGuiInputTextState* st = ImGui::GetInputTextState(field)) {
      int n = active_after ? st->CurLenW : int(util::utf8_length(s.query));
      st->Stb.cursor = st->Stb.select_end = n;
      st->Stb.select_start = *s.caret == ResultsState::Caret::All ? 0 : n;
      st->Stb.has_preferred_x = 0;
      st->CursorFollow = true;
      if (active_after) s.caret.reset();
    }
    if (s.focus_wait == 0) s.caret.reset();
  }
}

void draw_search_band(Paint& f) {
  ResultsState& s = f.s;
  ImDrawList* dl = f.dl;
  const float top = kTitleBar;
  const float bl = 16, bt = top + 8, br = 16 + std::max(f.W - 32, 0.0f), bb = top + 44;
  dl->AddRectFilled(ImVec2(bl, bt), ImVec2(br, bb), f.c.search_fill, 8);
  float mid = (bt + bb) / 2;
  draw_magnifier(dl, bl + 14, mid - 8, f.c.search_icon);
  if (s.query.empty()) {
    std::string_view ph = i18n::tr(Text::SearchFilesPlaceholder);
    host::draw_text(dl, S(14), bl + 40, mid - line_height(14) / 2, f.c.placeholder, ph);
  }
  float fx = bl + 40, fw = std::max(br - 14 - fx, 1.0f);
  {
    host::FontScope fs(S(14));
    float pad = std::max((bb - bt - ImGui::GetFontSize()) / 2, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, f.c.input_text);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, pad));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::SetCursorScreenPos(ImVec2(fx, bt));
    ImGui::SetNextItemWidth(fw);
    const ImGuiID field = ImGui::GetID("##results-input");
    if (s.reset_field) {
      if (ImGui::GetActiveID() == field) ImGui::ClearActiveID();
      s.reset_field = false;
    }
    FieldFocus focus = before_field(s, field);
    f.rep.text_changed = text_field("##results-input", &s.query);
    after_field(f, field, std::move(focus));
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
  }
  bool field_active = ImGui::IsItemActive();
  if (s.want_focus) {
    s.want_focus = false;
    s.select_all_text = false;
  }
  if (s.surrender_focus) {
    if (field_active) ImGui::ClearActiveID();
    s.surrender_focus = false;
    field_active = false;
  }
  // The box around the field: a click beside the text focuses the field.
  ImGui::SetCursorScreenPos(ImVec2(bl, bt));
  if (ImGui::InvisibleButton("results-search-box", ImVec2(std::max(br - bl, 1.0f), bb - bt)) && !field_active) {
    s.want_focus = true;
    f.ctx.request_repaint(host::kRoot);
  }
  s.search_focused = field_active;
  if (field_active) {
    s.list_focus = false;
    s.release_key.reset();
  } else {
    s.composing = false;
  }
  dl->AddRectFilled(ImVec2(0, top + 52), ImVec2(f.W, top + 53), f.c.divider);
}

void draw_header(Paint& f, ColumnLayout& layout, float y) {
  ResultsState& s = f.s;
  ImDrawList* dl = f.dl;
  ImGuiIO& io = ImGui::GetIO();
  float avail = std::max(f.W - 80, 0.0f);
  // The resize handles first: they sit over the cells' edges and win the
  // pointer there.
  ImGui::PushID("results-col-drag");
  for (int b = 0; b + 1 < int(kColumnCount); ++b) {
    float bx = layout.offset[size_t(b)] + layout.width[size_t(b)] + 8;
    ImGui::PushID(b);
    ImGui::SetCursorScreenPos(ImVec2(bx - 4, y));
    ImGui::InvisibleButton("##h", ImVec2(8, kHeader));
    auto boundary = ColBoundary(b);
    if (ImGui::IsItemHovered() || s.dragging == boundary) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (!s.dragging && ImGui::IsItemActivated()) {
      s.drag_start_x = io.MouseClickedPos[0].x;
      for (size_t i = 1; i < kColumnCount; ++i) s.drag_start_widths[i - 1] = layout.width[i];
      s.dragging = boundary;
      log_to(Level::Info, kTarget, "列宽拖拽按下:{} x={:.1f}", debug_name(boundary), s.drag_start_x);
    }
    ImGui::PopID();
  }
  ImGui::PopID();
  if (s.dragging) {
    float delta = io.MousePos.x - s.drag_start_x;
    if (ImGui::IsMousePosValid()) s.col_widths = drag_widths(*s.dragging, s.drag_start_widths, delta, avail);
    if (!io.MouseDown[0] || io.MouseReleased[0]) {
      log_to(Level::Info, kTarget, "列宽拖拽结束:{} → {:.0f}", debug_name(*s.dragging), fmt::join(s.col_widths, "/"));
      s.dragging.reset();
    }
    layout = column_layout(f.W, s.col_widths);
  }
  ImGui::PushID("results-header");
  for (int i = 0; i < int(kColumnCount); ++i) {
    const Column& col = kColumns[size_t(i)];
    float x = layout.offset[size_t(i)], w = layout.width[size_t(i)];
    ImGui::PushID(i);
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    if (ImGui::InvisibleButton("##c", ImVec2(std::max(w, 1.0f), kHeader))) f.rep.header_click = col.key;
    ImGui::PopID();
    bool sorted = s.sort_key == col.key;
    float room = sorted ? w - 18 : w;
    std::string_view title = i18n::tr(col.title);
    std::string t = fit_line(title, S(12), std::max(room, 0.0f));
    auto [tw, th] = host::measure_text(S(12), t);
    bool right = col.align == Align::Right;
    float tx = right ? x + std::max(room, 0.0f) - tw : x;
    if (room > 0) host::draw_text(dl, S(12), tx, y + (kHeader - th) / 2, f.c.header_text, t);
    if (sorted) draw_chevron(dl, tx + tw + 12, y + kHeader / 2, s.ascending, f.c.sort_arrow);
  }
  ImGui::PopID();
  for (size_t b = 0; b + 1 < kColumnCount; ++b) {
    float bx = layout.offset[size_t(b)] + layout.width[size_t(b)] + 8;
    dl->AddRectFilled(ImVec2(bx, y + 8), ImVec2(bx + 1, y + kHeader - 8), f.c.divider);
  }
  dl->AddRectFilled(ImVec2(0, y + kHeader), ImVec2(f.W, y + kHeader + 1), f.c.divider);
}

void draw_empty(Paint& f, float top, float bottom) {
  ResultsState& s = f.s;
  Text title = Text::TypeToSearch, sub = Text::SearchNamesOrPaths;
  if (!s.query.empty()) {
    switch (s.session.status.kind) {
      case Kind::Idle:
      case Kind::Offline:
      case Kind::Done: title = Text::NoMatches, sub = Text::TryDifferentKeyword; break;
      case Kind::Searching: title = Text::Searching, sub = Text::PleaseWait; break;
      case Kind::NoEngine: title = Text::StartingEngine, sub = Text::PleaseWait; break;
      case Kind::Warming: title = Text::ResultsBuildingIndex, sub = Text::SomeResultsUnavailable; break;
      case Kind::Error: title = Text::SearchFailed, sub = Text::TryAgainOrCheckEngine; break;
    }
  }
  std::string_view t = i18n::tr(title), st = i18n::tr(sub);
  // A search the daemon refused: its reason says what to do.
  if (title == Text::SearchFailed && s.refusal) st = *s.refusal;
  auto [tw, th] = host::measure_text(S(14), t);
  auto [sw, sh] = host::measure_text(S(12), st);
  float block = th + 4 + sh;
  float y = top + (bottom - top - block) / 2, cx = f.W / 2;
  host::draw_text(f.dl, S(14), cx - tw / 2, y, f.c.name_text, t);
  host::draw_text(f.dl, S(12), cx - sw / 2, y + th + 4, f.c.secondary_text, st);
}

// How the pointer used a row this frame.
struct RowUse {
  bool click = false, open = false, menu = false;
};

RowUse draw_row(ImDrawList* dl, host::Context& ctx, const protocol::HitEntry& hit, const ColumnLayout& l, bool selected,
                const std::optional<std::string>& home, const ResultsColors& c, RowIcons& icons) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  RowUse use;
  use.click = ImGui::InvisibleButton("##row", ImVec2(w, kRowHeight));
  bool hovered = ImGui::IsItemHovered();
  use.open = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  use.menu = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
  const float left = p.x, top = p.y, cy = top + kRowHeight / 2;
  if (selected)
    dl->AddRectFilled(p, ImVec2(left + w, top + kRowHeight), c.row_selected);
  else if (hovered)
    dl->AddRectFilled(p, ImVec2(left + w, top + kRowHeight), c.row_hover);
  if (void* tex = icons.icon(ctx, hit))
    dl->AddImage(tex, ImVec2(left + 16, cy - 8), ImVec2(left + 32, cy + 8));
  else
    draw_fallback(dl, left + 16, cy - 8, 16, 16, c.secondary_text);
  std::optional<std::string_view> h;
  if (home) h = *home;
  for (size_t i = 0; i < kColumnCount; ++i) {
    const Column& col = kColumns[i];
    // The first column's text follows the icon, larger and in the name's
    // colour.
    if (i == 0)
      draw_cell_text(dl, left + 40, top, l.width[0] - 24, kRowHeight, col.cell(hit, h), 13, c.name_text, col.align);
    else
      draw_cell_text(dl, left + l.offset[i], top, l.width[i], kRowHeight, col.cell(hit, h), 12, c.secondary_text,
                     col.align);
  }
  return use;
}

void draw_table(Paint& f, const ColumnLayout& layout, float top, float bottom, RowIcons& icons) {
  ResultsState& s = f.s;
  s.rows_built = 0;
  if (s.hits.empty()) {
    draw_empty(f, top, bottom);
    return;
  }
  float h = std::max(bottom - top, 1.0f);
  if (auto i = std::exchange(s.scroll_to, std::nullopt))
    ImGui::SetNextWindowScroll(ImVec2(-1, std::max(float(*i) * kRowHeight - (h - kRowHeight) / 2, 0.0f)));
  ImGui::SetCursorScreenPos(ImVec2(0, top));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 10);
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild("results-table", ImVec2(f.W, h), false, ImGuiWindowFlags_NoBackground);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::optional<std::string> home = s.home ? s.home() : std::nullopt;
  ImGuiListClipper clip;
  clip.Begin(int(s.hits.size()), kRowHeight);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      ImGui::PushID(i);
      size_t row = size_t(i);
      RowUse use = draw_row(dl, f.ctx, s.hits[row], layout, s.selection.contains(row), home, f.c, icons);
      // At most one click, one open and one menu a frame.
      ImGuiIO& io = ImGui::GetIO();
      if (use.open) {
        if (!f.rep.row_open) f.rep.row_open = row;
      } else if (use.menu) {
        if (!f.rep.row_menu) f.rep.row_menu = detail::Report::RowMenu{row, io.MousePos.x, io.MousePos.y};
      } else if (use.click && !f.rep.row_click) {
        f.rep.row_click = detail::Report::RowClick{row, io.KeyShift || f.press_mods.shift, io.KeyCtrl || f.press_mods.ctrl};
      }
      s.rows_built++;
      ImGui::PopID();
    }
  }
  s.last_scroll = ImGui::GetScrollY();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace

void ResultsState::draw(host::Context& c, host::Frame& frame, RowIcons* icons) {
  static RowIcons outline_only;
  RowIcons& ic = icons ? *icons : outline_only;
  ic.begin_frame(c);
  quicklook::poll(c.native_window(host::kRoot));
  track_ime(frame);
  handle_keys(frame);
  auto now = Clock::now();
  ImGuiIO& io = ImGui::GetIO();
  const float W = io.DisplaySize.x, H = io.DisplaySize.y;
  ResultsColors col = colors(c.dark());
  detail::Report rep;
  // Before any widget, so that a press on an edge is the window manager's.
  chrome::resize_edges(c, host::kRoot, frame.info());

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  chrome::begin_surface("##results");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // With a compositor the corners outside the outline stay transparent;
  // without one the frame was cleared with the fill.
  if (!opaque) dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), col.window_fill, 12.0f);
  Paint f{*this, c, dl, col, rep, W, H, frame.press_mods()};
  const bool focused = frame.info().focused.value_or(true);
  // Back in the window (from a terminal that stopped the engine, say):
  // what it shows of the engine is asked for again.
  if (focused && !window_focused) {
    status_due = true;
    c.request_repaint(host::kRoot);
  }
  window_focused = focused;
  draw_title_bar(f, focused);
  draw_search_band(f);
  ColumnLayout layout = column_layout(W, col_widths);
  float header_top = kTitleBar + kSearchBand;
  draw_header(f, layout, header_top);
  float bottom_h = detail::bottom_height(*this);
  float body_top = header_top + kHeader + 1, body_bottom = std::max(H - bottom_h, body_top);
  draw_table(f, layout, body_top, body_bottom, ic);
  detail::draw_bottom(*this, dl, 0, body_bottom, W, H - body_bottom, col, rep);
  chrome::end_surface();
  ImGui::PopStyleVar();

  if (rep.header_click) header_click(*rep.header_click, now);
  if (rep.row_click) row_click(rep.row_click->row, rep.row_click->shift, rep.row_click->ctrl);
  if (rep.row_open) open_row(*rep.row_open);
  if (rep.row_menu) menu_row(c, rep.row_menu->row, rep.row_menu->x, rep.row_menu->y);
  if (rep.badge_clicked) gaps_badge_clicked();
  if (rep.restart_clicked) restart_clicked();
  // The field holds only real text (an input method shows what it composes
  // in a window of its own): the session follows it whenever nothing
  // composes, also after a change made while a composition was under way.
  if (rep.text_changed || (!composing && query != searched)) on_edit(now);

  ImGui::GetForegroundDrawList()->AddRect(ImVec2(0.5f, 0.5f), ImVec2(W - 0.5f, H - 0.5f), col.window_edge,
                                          opaque ? 0.0f : 12.0f, 0, 1.0f);
}

}  // namespace tovalo_app::ui::results
