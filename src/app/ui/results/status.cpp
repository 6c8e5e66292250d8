// The bottom of the result window: the status row (counts, engine state,
// the outdated-engine notice with its restart link, the last note, the
// gaps badge), the gaps panel above it, and the status and restart threads.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app/engine_launcher/engine_launcher.h"
#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/ui/results/draw_parts.h"
#include "app/ui/widgets/text_fit.h"
#include "app/ui/widgets/tooltip.h"
#include "client/client.h"

namespace tovalo_app::ui::results {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::results";
using i18n::Text;
using util::log::Level;
using Kind = session::SessionStatus::Kind;
using detail::line_height;
using detail::S;

constexpr size_t kGapsListed = 20;
constexpr float kGapsListMax = 140, kGapLine = 18;

std::string engine_state_text(const EngineStatus& e) {
  if (e.state == "offline")
    return i18n::fill(i18n::tr(Text::OfflineIndexGeneratedAt), {{"time", mtime_text(e.built_at)}});
  if (e.state == "ready") return std::string(i18n::tr(Text::Ready));
  if (e.state == "building") return i18n::format::index_building_count(e.count);
  if (e.state == "degraded") return std::string(i18n::tr(Text::RescanningIndexIncomplete));
  if (e.state == "reconciling") return std::string(i18n::tr(Text::ReconcilingIndexIncomplete));
  return e.state;
}

client::GapCounts gap_counts(const ResultsState& s) { return s.engine_status ? s.engine_status->gap_counts() : client::GapCounts{}; }
bool gaps_panel_shown(const ResultsState& s) { return s.gaps_open && gap_counts(s).total() > 0; }

// One list of the gaps panel: what the index lacks, or what it holds and
// does not keep current; each headed by its whole count, whatever number
// the daemon listed.
struct GapList {
  std::string header;
  std::vector<const protocol::Gap*> listed;
  uint64_t total = 0;
  const char* id = "";
  size_t shown() const { return std::min(listed.size(), kGapsListed); }
  uint64_t more() const { return total - std::min<uint64_t>(total, shown()); }
  float list_height() const { return std::min(float(shown()) * kGapLine, kGapsListMax); }
};

std::vector<GapList> gap_lists(const EngineStatus& e) {
  const client::GapCounts counts = e.gap_counts();
  GapList lacking{i18n::format::gaps_header(counts.not_indexed), {}, counts.not_indexed, "gaps-panel"};
  GapList unfollowed{i18n::format::unfollowed_header(counts.unfollowed), {}, counts.unfollowed, "gaps-panel-unfollowed"};
  for (const auto& g : e.gaps) (client::unfollowed(g) ? unfollowed : lacking).listed.push_back(&g);
  std::vector<GapList> out;
  for (GapList* l : {&lacking, &unfollowed})
    if (l->total > 0) out.push_back(std::move(*l));
  return out;
}

}  // namespace

std::string info_text(const ResultsState& s) {
  std::vector<std::string> parts;
  if (!s.query.empty()) {
    if (s.total > 0)
      parts.push_back(i18n::format::counts(s.total, uint32_t(s.hits.size()), ms_text(s.elapsed_ms), ms_text(s.stat_ms)));
    else
      parts.push_back(i18n::format::items(0));
    if (s.in_flight) parts.emplace_back(i18n::tr(Text::Sorting));
  }
  if (s.engine_status) {
    parts.push_back(engine_state_text(*s.engine_status));
  } else {
    switch (s.session.status.kind) {
      case Kind::NoEngine: parts.emplace_back(i18n::tr(Text::EngineStarting)); break;
      case Kind::Offline: parts.emplace_back(i18n::tr(Text::StatusOfflineIndex)); break;
      case Kind::Warming: parts.emplace_back(i18n::tr(Text::StatusBuildingIndex)); break;
      default:
        if (s.status_seen) parts.emplace_back(i18n::tr(Text::StatusEngineNotRunning));
    }
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

std::string sorting_needs_engine_text() {
  return std::string(i18n::tr(Text::EngineNotRunningSortingUnavailable));
}

bool engine_stopped(const ResultsState& s) {
  if (s.engine_status) return s.engine_status->state == "offline";
  return s.session.status.kind == Kind::Offline;
}

std::array<Slot, 4> fit_slots(std::array<float, 4> w, float left, float limit) {
  float available = std::max(limit - left, 0.0f);
  int non_empty = 0;
  for (float v : w) non_empty += v > 0;
  float needed = w[0] + w[1] + w[2] + w[3] + 16.0f * std::max(non_empty - 1, 0);
  if (needed > available) {
    float excess = needed - available;
    // Info first, then the note, then the outdated text; never the link.
    for (size_t i : {size_t(0), size_t(3), size_t(1)}) {
      float t = std::min(excess, w[i]);
      w[i] -= t;
      excess -= t;
    }
  }
  std::array<Slot, 4> out{};
  bool placed = false;
  float prev_end = left;
  for (size_t i = 0; i < 4; ++i) {
    if (w[i] <= 0) continue;
    float x = placed ? prev_end + 16 : left;
    out[i] = Slot{x, std::min(x + w[i], limit)};
    placed = true;
    prev_end = out[i].end;
  }
  return out;
}

float status_text_width(std::string_view text) {
  if (text.empty()) return 0;
  return host::measure_text(S(11), text).first;
}

void draw_status_text(ImDrawList* dl, float x, float y, float w, float h, std::string_view text, unsigned colour) {
  if (text.empty() || w <= 0) return;
  std::string t = fit_line(text, S(11), w);
  host::draw_text(dl, S(11), x, y + (h - line_height(11)) / 2, colour, t);
}

namespace detail {

float bottom_height(const ResultsState& s) {
  float h = 1 + kStatusRow;
  if (gaps_panel_shown(s)) {
    for (const GapList& l : gap_lists(*s.engine_status))
      h += 4 + line_height(11) + 4 + l.list_height() + (l.more() > 0 ? kGapLine : 0);
    h += 4;
  }
  return std::max(h, 29.0f);
}

void draw_bottom(ResultsState& s, ImDrawList* dl, float x, float y, float w, float h, const ResultsColors& c,
                 Report& rep) {
  dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), c.status_fill);
  float top = y;
  unsigned normal = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  if (gaps_panel_shown(s)) {
    for (const GapList& l : gap_lists(*s.engine_status)) {
      top += 4;
      host::draw_text(dl, S(11), x + 16, top, weak, l.header);
      top += line_height(11) + 4;
      const float list_h = l.list_height();
      ImGui::SetCursorScreenPos(ImVec2(x, top));
      ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
      ImGui::BeginChild(l.id, ImVec2(w, list_h), false, ImGuiWindowFlags_NoBackground);
      ImDrawList* gl = ImGui::GetWindowDrawList();
      ImGuiListClipper clip;
      clip.Begin(int(l.shown()), kGapLine);
      while (clip.Step()) {
        for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
          ImVec2 p = ImGui::GetCursorScreenPos();
          const protocol::Gap& g = *l.listed[size_t(i)];
          float ty = p.y + (kGapLine - line_height(11)) / 2;
          host::draw_text(gl, S(11), x + 16, ty, normal, g.path);
          float pw = host::measure_text(S(11), g.path).first;
          // The daemon's reasons are its own texts; what the system said in
          // them reads in the display language.
          host::draw_text(gl, S(11), x + 16 + pw + 6, ty, weak, "(" + i18n::system_errors_shown(g.reason) + ")");
          ImGui::Dummy(ImVec2(w, kGapLine));
        }
      }
      ImGui::EndChild();
      ImGui::PopStyleColor();
      top += list_h;
      if (l.more() > 0) {
        std::string more = i18n::fill(i18n::tr(Text::MoreCount), {{"n", std::to_string(l.more())}});
        host::draw_text(dl, S(11), x + 16, top + (kGapLine - line_height(11)) / 2, weak, more);
        top += kGapLine;
      }
    }
    top += 4;
  }
  dl->AddRectFilled(ImVec2(x, top), ImVec2(x + w, top + 1), c.divider);
  top += 1;
  const float row_top = top, row_h = kStatusRow, mid = row_top + row_h / 2;
  float limit = x + w - 16;
  const client::GapCounts gaps = gap_counts(s);
  if (gaps.total() > 0) {
    std::string t = i18n::format::gaps_summary(gaps.not_indexed, gaps.unfollowed);
    auto [tw, th] = host::measure_text(S(11), t);
    float bw = tw + 38, bh = std::max(th + 6, 18.0f);
    float bx = x + w - 16 - bw, by = mid - bh / 2;
    ImGui::SetCursorScreenPos(ImVec2(bx, by));
    if (ImGui::InvisibleButton("results-gap-badge", ImVec2(bw, bh))) rep.badge_clicked = true;
    bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddRectFilled(ImVec2(bx, by), ImVec2(bx + bw, by + bh), hovered ? c.badge_fill_hover : c.badge_fill, 6);
    float sq = bx + 10, st = mid - 6, cx = sq + 6;
    ImVec2 tri[3] = {ImVec2(cx, st + 1), ImVec2(sq + 12 - 1, st + 10.5f), ImVec2(sq + 1, st + 10.5f)};
    dl->AddPolyline(tri, 3, c.badge_text, ImDrawFlags_Closed, 1.2f);
    dl->AddLine(ImVec2(cx, st + 4.5f), ImVec2(cx, st + 7.5f), c.badge_text, 1.2f);
    dl->AddCircleFilled(ImVec2(cx, st + 9.3f), 0.7f, c.badge_text, 8);
    host::draw_text(dl, S(11), sq + 12 + 6, mid - th / 2, c.badge_text, t);
    limit = bx - 16;
    if (gaps != s.gaps_logged)
      log_to(Level::Info, kTarget, "缺口徽标显示:{} 个目录(未收录 {},变化未跟踪 {})", gaps.total(), gaps.not_indexed,
             gaps.unfollowed);
  }
  s.gaps_logged = gaps;
  std::string info = info_text(s);
  // An outdated engine, or none running: what is wrong, and the offer to
  // (re)start it. The info slot may already say the engine is not running.
  const bool stopped = !s.sort_unapplied && engine_stopped(s);
  std::string outdated = s.sort_unapplied ? std::string(i18n::tr(Text::EngineOutdatedSortingUnavailable))
                         : stopped && s.sort_offline ? sorting_needs_engine_text()
                         : stopped && info.find(i18n::tr(Text::StatusEngineNotRunning)) == std::string::npos
                             ? std::string(i18n::tr(Text::StatusEngineNotRunning))
                             : std::string();
  std::string restart = s.sort_unapplied || stopped
                            ? std::string(i18n::tr(s.restart_in_flight ? Text::Restarting : Text::RestartEngine))
                            : std::string();
  // A note of several lines (a failed restart lists the places searched)
  // reads on as one line; its hover shows it whole where the row cuts it.
  const std::string full_note = s.note ? s.note->shown() : std::string();
  std::string note = one_line(full_note);
  std::array<std::string_view, 4> texts{info, outdated, restart, note};
  std::array<float, 4> widths{};
  for (size_t i = 0; i < 4; ++i) widths[i] = status_text_width(texts[i]);
  auto slots = fit_slots(widths, x + 16, limit);
  std::array<unsigned, 4> colours{c.status_text, c.error_text, s.restart_in_flight ? c.status_text : c.error_text,
                                  s.note_error ? c.error_text : c.status_text};
  std::string line(texts[0]);
  for (size_t i = 1; i < 4; ++i)
    if (!texts[i].empty()) line += fmt::format(" ‖ {}", texts[i]);
  if (slots[2].shown() && !s.restart_in_flight) line += fmt::format(" [链接 x={:.0f}..{:.0f}]", slots[2].x, slots[2].end);
  if (line != s.status_logged) {
    s.status_logged = line;
    log_to(Level::Info, kTarget, "状态栏:{}", line);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!slots[i].shown()) continue;
    if (i == 2 && !s.restart_in_flight) {
      ImGui::SetCursorScreenPos(ImVec2(slots[i].x, row_top));
      if (ImGui::InvisibleButton("results-restart", ImVec2(slots[i].end - slots[i].x, row_h))) rep.restart_clicked = true;
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    draw_status_text(dl, slots[i].x, row_top, slots[i].end - slots[i].x, row_h, texts[i], colours[i]);
  }
  const Slot& ns = slots[3];
  const bool note_cut = ns.shown() && ns.end - ns.x + 0.5f < widths[3];
  if (note_cut && ImGui::IsWindowHovered() &&
      ImGui::IsMouseHoveringRect(ImVec2(ns.x, row_top), ImVec2(ns.end, row_top + row_h), false)) {
    const float px = S(tooltip::kTextSize);
    host::Rect box = tooltip::measure(full_note, px);
    box.x = ns.x - tooltip::kPadX;
    box.y = row_top - 4 - box.h;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    tooltip::draw(tooltip::keep_inside(box, size.x, size.y), full_note, px, tooltip::colors_of(c));
  }
}

}  // namespace detail

void ResultsState::spawn_status() {
  if (status_fetcher) {
    status_fetcher();
    return;
  }
  std::thread([dir = data_dir, c = ctx, tx = status_tx] {
    try {
      tx.send(query::engine_status(dir));
      c->request_repaint(host::kRoot);
    } catch (const std::exception& e) {
      log_to(Level::Error, kTarget, "状态线程异常: {}", e.what());
    }
  }).detach();
}

void ResultsState::restart_engine() {
  if (restarter) {
    restarter();
    return;
  }
  std::thread([dir = data_dir, c = ctx, tx = restart_tx] {
    try {
      auto start = std::chrono::steady_clock::now();
      client::DaemonPaths paths{dir};
      // Stop and start as one step: another launcher run (the tray's start
      // item, a second restart) waits and then finds the new daemon ready.
      std::lock_guard serial(engine_launcher::serial_lock());
      if (auto stopped = client::stop(paths))
        log_to(Level::Info, kTarget, "重启引擎:已停 daemon(最终 {} 条)", *stopped);
      else
        log_to(Level::Info, kTarget, "重启引擎:停止跳过({})", stopped.error().outermost());
      RestartOutcome outcome = RestartOutcome::success();
      if (auto r = engine_launcher::ensure_engine(paths); !r) {
        log_to(Level::Warn, kTarget, "重启引擎失败:{}", r.error().to_string());
        outcome =
            RestartOutcome::failed(fmt::format("{}: {}", i18n::tr(Text::EngineRestartFailed), r.error().outermost()));
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log_to(Level::Info, kTarget, "重启引擎:新引擎就绪({}ms)", ms.count());
        // The status bar last heard of the engine before the restart (none
        // running, the index file answering): it says what runs now from
        // the frame that takes the outcome in, not from a fetch after it.
        outcome = RestartOutcome::success(query::engine_status(dir));
      }
      tx.send(std::move(outcome));
      c->request_repaint(host::kRoot);
    } catch (const std::exception& e) {
      // The link stays hidden until an outcome arrives: one must.
      log_to(Level::Error, kTarget, "重启线程异常: {}", e.what());
      tx.send(RestartOutcome::failed(fmt::format("{}: {}", i18n::tr(Text::EngineRestartFailed), e.what())));
      c->request_repaint(host::kRoot);
    }
  }).detach();
}

}  // namespace tovalo_app::ui::results
