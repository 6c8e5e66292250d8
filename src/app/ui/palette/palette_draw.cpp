// Painting the palette: the transparent band for the mascot, the rounded
// panel with its input row, badge, note, rows or empty state and footer,
// the height animation and the window resizes that follow it.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/ui/palette/palette.h"
#include "app/ui/icons/icon_cache.h"
#include "app/ui/widgets/text_field.h"

namespace tovalo_app::ui::palette {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::palette";
using i18n::Text;
using util::log::Level;
using namespace std::chrono_literals;

float S(float size) { return size * host::font::scale(); }

void text(ImDrawList* dl, float size, float x, float y, unsigned col, std::string_view t) {
  host::draw_text(dl, S(size), x, y, col, t);
}

float line_h(float size) { return host::measure_text(S(size), "Ag").second; }

// A one-line text cut with "…" to `room`.
std::string cut(std::string_view t, float size, float room) { return fit_text(t, size, std::max(room, 0.0f)); }

}  // namespace

unsigned with_alpha(unsigned col, float k);

void PaletteState::draw_input_row(const host::Frame& frame, ImDrawList* dl, float x0, float y0, DrawReport& rep,
                                  const PaletteColors& c) {
  const float mid = y0 + 32;
  // Right to left: 20 blank, the full-window button, 128 for the mascot,
  // the badge; from the left: 20 blank, the magnifier, the field.
  float bx = x0 + width - 20 - 28;
  ImGui::SetCursorScreenPos(ImVec2(bx, mid - 14));
  bool clicked = ImGui::InvisibleButton("##full", ImVec2(28, 28));
  bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
  unsigned fill = held ? with_alpha(c.expand_fill_hover, 0.85f) : hovered ? c.expand_fill_hover : c.expand_fill;
  dl->AddRectFilled(ImVec2(bx, mid - 14), ImVec2(bx + 28, mid + 14), fill, 7);
  float cx = bx + 14, cy = mid;
  auto seg = [&](float ax, float ay, float bx2, float by2) {
    dl->AddLine(ImVec2(cx + ax, cy + ay), ImVec2(cx + bx2, cy + by2), c.expand_icon, 1.5f);
  };
  seg(-1, 1, 5, -5), seg(1, -5, 5, -5), seg(5, -1, 5, -5), seg(1, -1, -5, 5), seg(-1, 5, -5, 5), seg(-5, 1, -5, 5);
  if (hovered) ImGui::SetTooltip("%s", std::string(i18n::tr(Text::OpenInFullWindow)).c_str());
  rep.full_window_clicked = clicked;

  float right = bx - 14 - 128 - 14;
  if (badge) {
    float m = std::min(std::max(width - 338, 0.0f), 240.0f);
    float q = std::max(m - 12, 0.0f);
    std::string t = badge->text();
    if (text_w(t, 11) > q) t = fit_text(t, 11, q);
    float w = std::min(text_w(t, 11) + 12, m);
    float bx0 = right - w;
    dl->AddRectFilled(ImVec2(bx0, mid - 9.5f), ImVec2(right, mid + 9.5f), c.tone_fill[badge->tone], 4);
    text(dl, 11, bx0 + (w - text_w(t, 11)) / 2, mid - line_h(11) / 2, c.tone_text[badge->tone], t);
    right = bx0 - 14;
  }
  // Magnifier.
  float mx = x0 + 20 + 10 - 1.5f, my = mid - 1.5f;
  dl->AddCircle(ImVec2(mx, my), 5.5f, c.search_icon, 24, 1.6f);
  dl->AddLine(ImVec2(mx + 4, my + 4), ImVec2(mx + 8, my + 8), c.search_icon, 1.6f);

  float fx = x0 + 20 + 20 + 14;
  float fw = std::max(right - fx, 80.0f);
  {
    host::FontScope fs(S(21));
    float fh = ImGui::GetFontSize() + 2 * 4;
    ImGui::SetCursorScreenPos(ImVec2(fx, mid - fh / 2));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, c.input_text);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::SetNextItemWidth(fw);
    if (clear_field) {
      ImGui::ClearActiveID();
      clear_field = false;
    }
    if (want_focus) {
      ImGui::SetKeyboardFocusHere();
      want_focus = false;
    }
    field_carry.before_field();
    rep.text_changed = text_field("##q", &input);
    if (field_carry.after_field(frame, rep.text_changed)) repaint_after(0ms);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
  }
}

void PaletteState::draw_rows(const PaletteColors& c, DrawReport& rep) {
  if (icons) {
    icons->use_in(viewport);
    icons->begin_frame(*ctx);
  }
  size_t n = std::min(row_limit, hits.size());
  float content = n * kRowHeight + (n > 0 ? (n - 1) * 2.0f : 0);
  float h = std::min(content, kListMax);
  ImGui::SetCursorScreenPos(ImGui::GetCursorScreenPos());
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild("##rows", ImVec2(width, h), false, ImGuiWindowFlags_NoBackground);
  if (std::exchange(scroll_to_top, false)) ImGui::SetScrollY(0);
  list_scroll_y = ImGui::GetScrollY();
  const float list_top = ImGui::GetWindowPos().y, list_bottom = list_top + h;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::string_view action = hits.empty() ? "" : "";
  (void)action;
  for (size_t i = 0; i < n; ++i) {
    const auto& hit = hits[i];
    ImGui::PushID(int(i));
    ImVec2 p = ImGui::GetCursorScreenPos();
    float rw = ImGui::GetContentRegionAvail().x;
    bool clicked = ImGui::InvisibleButton("##row", ImVec2(rw, kRowHeight));
    bool hovered = ImGui::IsItemHovered();
    bool dbl = hovered && ImGui::IsMouseDoubleClicked(0);
    ImVec2 a(p.x + 8, p.y), b(p.x + rw - 8, p.y + kRowHeight);
    bool sel = i == selected;
    if (sel) dl->AddRectFilled(a, b, c.row_selected, 8);
    else if (hovered) dl->AddRectFilled(a, b, c.row_hover, 8);
    float ix = a.x + 12, iy = p.y + (kRowHeight - 32) / 2;
    if (void* tex = icons ? icons->icon(*ctx, hit) : nullptr)
      dl->AddImage(tex, ImVec2(ix, iy), ImVec2(ix + 32, iy + 32));
    else
      icons::draw_fallback(dl, ix, iy, 32, 32, c.path_text);
    float limit = b.x - 12;
    if (sel) {
      std::string_view word = i18n::tr(hit.is_dir ? Text::EnterAction : Text::OpenAction);
      float ww = text_w(word, 12);
      text(dl, 12, b.x - 12 - ww, p.y + (kRowHeight - line_h(12)) / 2, c.action_text, word);
      limit -= std::max(ww, 40.0f);
    }
    float tx = ix + 32 + 12, room = limit - 6 - tx;
    float col_h = line_h(15) + 3 + line_h(12);
    float ty = p.y + (kRowHeight - col_h) / 2;
    text(dl, 15, tx, ty, sel ? c.name_text_selected : c.name_text, cut(hit.name, 15, room));
    text(dl, 12, tx, ty + line_h(15) + 3, c.path_text, cut(folder_line(hit.path), 12, room));
    if (dbl) rep.row_click = std::pair{i, true};
    else if (clicked) rep.row_click = std::pair{i, false};
    if (sel && scroll_to_selected) {
      // Just enough to bring the row in, as a list moved by arrow keys does.
      if (p.y < list_top) ImGui::SetScrollY(list_scroll_y - (list_top - p.y));
      else if (p.y + kRowHeight > list_bottom) ImGui::SetScrollY(list_scroll_y + (p.y + kRowHeight - list_bottom));
    }
    ImGui::PopID();
  }
  if (n < hits.size() && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4) rep.more_rows = true;
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
}

void PaletteState::draw_empty(ImDrawList* dl, float x, float y, const PaletteColors& c) {
  bool done = session.status.kind == session::SessionStatus::Kind::Done;
  std::string_view title = i18n::tr(done ? Text::NoMatches : Text::TypeToSearch);
  std::string_view sub = i18n::tr(done ? Text::TryDifferentKeyword : Text::SearchNamesOrPaths);
  float ty = y + 17;
  text(dl, 14, x + (width - text_w(title, 14)) / 2, ty, c.name_text, title);
  text(dl, 12, x + (width - text_w(sub, 12)) / 2, ty + line_h(14) + 4, c.path_text, sub);
}

void PaletteState::draw_footer(ImDrawList* dl, float x, float y, const PaletteColors& c) {
  float mid = y + 19;
  dl->AddRectFilled(ImVec2(x, y), ImVec2(x + width, y + 38), c.footer_fill, 12, ImDrawFlags_RoundCornersBottom);
  float count_w = 0;
  if (!input.empty()) {
    std::string t = i18n::format::total_items(total);
    count_w = text_w(t, 12);
    text(dl, 12, x + 16, mid - line_h(12) / 2, c.footer_text, t);
  }
  auto hints = footer_hints();
  auto shown = footer_hints_shown(width, count_w);
  float right = x + width - 16;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    const auto& h = hints[*it];
    float caps_w = keycaps_w(h);
    float cx = right - caps_w;
    for (size_t k = 0; k < h.caps.size() && !h.caps[k].empty(); ++k) {
      float cap_w = text_w(h.caps[k], 11) + 12;
      dl->AddRectFilled(ImVec2(cx, mid - 9.5f), ImVec2(cx + cap_w, mid + 9.5f), c.keycap_fill, 4);
      text(dl, 11, cx + 6, mid - line_h(11) / 2, c.keycap_text, h.caps[k]);
      cx += cap_w + kCapGap;
    }
    std::string_view label = i18n::tr(h.label);
    float lw = text_w(label, 12);
    text(dl, 12, right - caps_w - 6 - lw, mid - line_h(12) / 2, c.footer_text, label);
    right -= caps_w + 6 + lw + 16;
  }
}

PaletteState::DrawReport PaletteState::draw_panel(host::Frame& frame, Clock::time_point now) {
  DrawReport rep;
  ImGuiIO& io = ImGui::GetIO();
  float avail_h = io.DisplaySize.y;
  PaletteColors c = colors(ctx->dark(), opaque_background);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, std::max(avail_h, 1.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::Begin("##palette", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float px = 0, py = kTopBand;
  clip_height = avail_h > 1 ? std::min(shown_height, avail_h - kTopBand) : shown_height;
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  dl->PushClipRect(ImVec2(px, py), ImVec2(px + width, py + std::max(clip_height, 0.0f)), true);

  float y = py;
  draw_input_row(frame, dl, px, y, rep, c);
  y += 64;
  dl->AddRectFilled(ImVec2(px + 1, y), ImVec2(px + width - 1, y + 1), c.divider);
  y += 1;
  if (hotkey_note) {
    y += 4;
    std::string t = hotkey_note->text();
    text(dl, 12, px + 20, y, ImGui::GetColorU32(ImGuiCol_Text), t);
    y += line_h(12);
  }
  if (!hits.empty()) {
    y += 8;
    ImGui::SetCursorScreenPos(ImVec2(px, y));
    float before = y;
    draw_rows(c, rep);
    y = before + std::min(std::min(row_limit, hits.size()) * kRowHeight +
                              (std::min(row_limit, hits.size()) - 1) * 2.0f,
                          kListMax);
    y += 8;
  } else {
    draw_empty(dl, px, y, c);
    y += 72;
  }
  dl->AddRectFilled(ImVec2(px + 1, y), ImVec2(px + width - 1, y + 1), c.divider);
  y += 1;
  draw_footer(dl, px, y, c);
  y += 38;
  dl->PopClipRect();

  content_height = y - py;
  float target = std::max(content_height, kMinPanel);
  // Height animation: 120 ms smoothstep toward the target.
  bool running = anim.start.has_value();
  if ((running && std::abs(anim.to - target) > 0.5f) || (!running && std::abs(shown_height - target) > 0.5f)) {
    anim = Anim{shown_height, target, now, 0};
    running = true;
  }
  if (running) {
    anim.frames++;
    float t = std::min(float(std::chrono::duration<double>(now - *anim.start).count() / 0.12), 1.0f);
    if (t >= 1) {
      shown_height = anim.to;
      log_to(Level::Info, kTarget, "面板高度过渡完成:{:.0f} → {:.0f}px,{} 帧 {:.0f}ms,resize 累计 {} 次", anim.from,
             anim.to, anim.frames, std::chrono::duration<double, std::milli>(now - *anim.start).count(), resize_count);
      anim = {};
      running = false;
    } else {
      shown_height = anim.from + t * t * (3 - 2 * t) * (anim.to - anim.from);
    }
  }
  float want = target + kTopBand;
  float asked = requested_height.value_or(0);
  if (want > asked + 0.5f || (want < asked - 0.5f && !running)) {
    ctx->send_command(viewport, host::Command::inner_size(width, want));
    requested_height = want;
    resize_count++;
    repaint_after(32ms);
  }
  if (running) repaint_after(8ms);

  // The panel behind everything, then the mascot over its top edge.
  dl->ChannelsSetCurrent(0);
  ImVec2 a(px, py), b(px + width, py + clip_height);
  dl->AddRectFilled(a, b, c.panel_fill, 12);
  dl->AddRect(a, b, c.panel_edge, 12, 0, 1);
  dl->ChannelsMerge();
  bool typing = last_input_at && now - *last_input_at < 300ms;
  mascot.draw(*ctx, ImGui::GetForegroundDrawList(), session.status, typing, px, py, width, frame.time(),
              io.DisplayFramebufferScale.x);
  ImGui::End();
  ImGui::PopStyleVar(2);
  return rep;
}

unsigned with_alpha(unsigned col, float k) {
  unsigned a = (col >> IM_COL32_A_SHIFT) & 0xFF;
  a = std::min(255u, unsigned(a * k + 0.5f));
  return (col & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
}

}  // namespace tovalo_app::ui::palette
