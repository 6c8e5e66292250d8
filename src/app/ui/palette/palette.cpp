#include "app/ui/palette/palette.h"

#include "app/ui/icons/icon_cache.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "app/engine_launcher/engine_launcher.h"
#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "protocol/state_word.h"
#include "util/debug_form.h"
#include "util/utf8.h"

namespace tovalo_app::ui::palette {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::palette";
using i18n::Text;
using util::log::Level;
using K = session::SessionStatus::Kind;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t, Clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - t).count();
}

// One keycap per key, as a Linux keyboard names them.
constexpr FooterHint kHints[] = {{Text::OpenAction, {"↵"}},
                                 {Text::FileManager, {"Ctrl", "↵"}},
                                 {Text::FullWindow, {"Alt", "↵"}},
                                 {Text::Hide, {"esc"}}};

// Characters of a UTF-8 text, each as its bytes.
std::vector<std::string_view> chars_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}


}  // namespace

std::string Badge::text() const {
  using i18n::tr;
  switch (kind) {
    case Kind::Building: return i18n::fill(tr(Text::BuildingIndexCount), {{"n", std::to_string(n)}});
    case Kind::Reconciling: return std::string(tr(Text::Reconciling));
    case Kind::Rescanning: return std::string(tr(Text::Rescanning));
    case Kind::OfflineIndex: return std::string(tr(Text::OfflineIndex));
    case Kind::EngineNotRunning:
      return std::string(tr(Text::EngineNotRunning)) + (message.empty() ? "" : " · " + message);
    case Kind::Warming: return std::string(tr(Text::BuildingIndex));
    case Kind::QueryFailed: return std::string(tr(Text::QueryFailed));
    case Kind::FileMissing: return std::string(tr(Text::OpenedFileNotFound));
    case Kind::OpenFailed: return std::string(tr(Text::FailedToOpen)) + ": " + i18n::system_errors_shown(message);
  }
  return {};
}

std::optional<Badge> badge_note(const session::SessionStatus& status, const std::optional<EngineStatus>& engine,
                                bool start_failed) {
  using B = Badge::Kind;
  if (engine) {
    if (auto state = protocol::state_of(engine->state)) {
      switch (*state) {
        case protocol::State::Ready:
          if (status.kind == K::Error) return Badge{B::QueryFailed, 2};
          return std::nullopt;
        case protocol::State::Offline: return Badge{B::OfflineIndex, 1};
        case protocol::State::Building: return Badge{B::Building, 0, engine->count};
        case protocol::State::Degraded: return Badge{B::Rescanning, 1};
        case protocol::State::Reconciling: return Badge{B::Reconciling, 1};
      }
    }
  }
  switch (status.kind) {
    case K::NoEngine:
      return Badge{B::EngineNotRunning, 2, 0,
                   start_failed ? std::string(i18n::tr(Text::EngineStartFailed)) : std::string()};
    case K::Offline: return Badge{B::OfflineIndex, 1};
    case K::Warming: return Badge{B::Warming, 0};
    case K::Error: return Badge{B::QueryFailed, 2};
    default: return std::nullopt;
  }
}

PaletteColors colors(bool dark, bool opaque) {
  auto P = [](std::array<uint8_t, 4> c) { return premul(c[0], c[1], c[2], c[3]); };
  using A = std::array<uint8_t, 4>;
  auto pick = [&](A light, A dk) { return P(dark ? dk : light); };
  PaletteColors c{};
  A panel_light{153, 153, 153, 153}, panel_dark{15, 17, 20, 153};
  if (opaque) {
    // No compositor: the translucent panel over a plain backdrop, flattened.
    A base = dark ? A{30, 32, 36, 255} : A{236, 238, 242, 255};
    A p = dark ? panel_dark : panel_light;
    A out;
    for (int i = 0; i < 3; ++i) out[i] = uint8_t(std::min(255, p[i] + base[i] * (255 - p[3]) / 255));
    out[3] = 255;
    c.panel_fill = P(out);
  } else {
    c.panel_fill = pick(panel_light, panel_dark);
  }
  c.panel_edge = pick({2, 3, 5, 31}, {41, 41, 41, 41});
  c.search_icon = pick({107, 114, 128, 255}, {139, 146, 154, 255});
  c.input_text = pick({26, 29, 34, 255}, {242, 244, 247, 255});
  c.expand_fill = pick({0, 0, 0, 15}, {31, 31, 31, 31});
  c.expand_fill_hover = pick({0, 0, 0, 26}, {46, 46, 46, 46});
  c.expand_icon = pick({31, 36, 43, 255}, {232, 234, 237, 255});
  c.divider = pick({0, 0, 0, 18}, {20, 20, 20, 20});
  A sel_l{11, 13, 26, 31}, sel_d{31, 31, 31, 31};
  c.row_selected = pick(sel_l, sel_d);
  c.row_hover = P(scale(dark ? sel_d : sel_l, 0.5f));
  c.name_text = pick({31, 36, 43, 255}, {228, 231, 235, 255});
  c.name_text_selected = pick({20, 24, 30, 255}, {255, 255, 255, 255});
  c.path_text = pick({95, 103, 116, 255}, {162, 170, 180, 255});
  c.action_text = pick({75, 85, 99, 255}, {198, 203, 209, 255});
  c.footer_fill = pick({0, 0, 0, 5}, {15, 15, 15, 15});
  c.footer_text = pick({95, 103, 116, 255}, {139, 146, 154, 255});
  c.keycap_fill = pick({0, 0, 0, 13}, {26, 26, 26, 26});
  c.keycap_text = pick({75, 85, 99, 255}, {198, 203, 209, 255});
  c.tone_fill[0] = pick({0, 0, 0, 13}, {26, 26, 26, 26});
  c.tone_text[0] = pick({75, 85, 99, 255}, {198, 203, 209, 255});
  c.tone_fill[1] = pick({30, 19, 1, 31}, {39, 25, 2, 41});
  c.tone_text[1] = pick({180, 83, 9, 255}, {240, 179, 87, 255});
  c.tone_fill[2] = pick({29, 8, 8, 31}, {38, 11, 11, 41});
  c.tone_text[2] = pick({185, 28, 28, 255}, {248, 113, 113, 255});
  return c;
}

float text_w(std::string_view text, float size) { return host::measure_text(size * host::font::scale(), text).first; }

std::string folder_line(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? path : path.substr(0, slash);
  auto cs = chars_of(folder);
  if (cs.size() <= 64) return std::string(folder);
  std::string out;
  for (size_t i = 0; i < 31; ++i) out += cs[i];
  out += "…";
  for (size_t i = cs.size() - 32; i < cs.size(); ++i) out += cs[i];
  return out;
}

std::string fit_text(std::string_view text, float size, float room) {
  if (text_w(text, size) <= room) return std::string(text);
  std::string out;
  for (std::string_view c : chars_of(text)) {
    std::string next = out + std::string(c);
    if (text_w(next + "…", size) > room) break;
    out = std::move(next);
  }
  return out + "…";
}

std::span<const FooterHint> footer_hints() { return kHints; }

float keycaps_w(const FooterHint& h) {
  float w = 0;
  for (size_t i = 0; i < h.caps.size() && !h.caps[i].empty(); ++i) w += (i ? kCapGap : 0) + text_w(h.caps[i], 11) + 12;
  return w;
}

std::vector<size_t> footer_hints_shown(float width, float count_w) {
  float room = width - 32 - (count_w > 0 ? count_w + 16 : 0);
  std::vector<size_t> shown;
  float used = 0;
  for (size_t i = 0; i < std::size(kHints); ++i) {
    float w = text_w(i18n::tr(kHints[i].label), 12) + 6 + keycaps_w(kHints[i]);
    float next = used + w + (shown.empty() ? 0 : 16);
    if (!shown.empty() && next > room) break;
    shown.push_back(i);
    used = next;
  }
  return shown;
}

// ---- state ----

PaletteState::PaletteState(host::ContextPtr c, std::string dir, host::ViewportId vp,
                           std::optional<hotkey::HotkeyNote> note)
    : hotkey_note(std::move(note)), data_dir(std::move(dir)), ctx(std::move(c)), viewport(vp) {
  std::tie(results_tx, results_rx) = util::channel<QueryResult>();
  // Decoded while the windows are made; the palette's first frame uploads it.
  mascot.prepare();
  icons = std::make_shared<icons::IconCache>(ctx);
}

void PaletteState::repaint_after(std::chrono::milliseconds d, std::source_location where) {
  ctx->request_repaint_after(viewport, d, where);
}

void PaletteState::tick(Clock::time_point now) {
  // The palette ticks only while shown (hiding resets the session), so a
  // refused search is asked again only while someone is looking at it.
  if (session.status.kind == K::Warming && !session.pending && session.last_query) {
    if (!warming_retry) warming_retry = now + kWarmingRetry;
    if (now >= *warming_retry) {
      warming_retry.reset();
      log_to(Level::Info, kTarget, "索引构建中:重新查询 {}", util::debug_str(session.last_query->first));
      session.pending = session.last_query->first;
      session.pending_since = now;
    } else {
      ctx->request_repaint_after(viewport, *warming_retry - now);
    }
  } else {
    warming_retry.reset();
  }
  if (session.pending) {
    auto due = session.pending_since + session.debounce;
    if (due > now) ctx->request_repaint_after(viewport, due - now);
  }
  if (auto d = session.pending_at(now)) {
    in_flight_seq = d->generation;
    sent_at = Clock::now();
    // Names the query the next answers belong to, as the full window does.
    log_to(Level::Info, kTarget, "悬浮条查询:{}(gen={})", util::debug_str(d->text), d->generation);
    if (dispatcher)
      dispatcher(*d);
    else
      spawn_query_worker(data_dir, ctx, viewport, results_tx, *d, 1000);
  }
  while (auto r = results_rx.try_recv()) take_answer(std::move(*r), now);
}

void PaletteState::take_answer(QueryResult r, Clock::time_point now) {
  if (!session.is_current(r.seq)) return;
  auto sent = std::exchange(sent_at, std::nullopt);
  if (sent && in_flight_seq == r.seq)
    log_to(Level::Info, kTarget, "查询往返:gen={} {:.1f}ms(输入→结果落地)", r.seq, ms_since(*sent, Clock::now()));
  if (auto* ok = std::get_if<OkPayload>(&r.payload)) {
    if (last_input_at && now - *last_input_at < 400ms && !hits.empty() && ok->total == 0) {
      holding_stale = true;
      badge = badge_note(session.status, r.status, engine_launcher::last_failure().has_value());
      log_to(Level::Info, kTarget, "0 命中滞后:输入进行中(距末次输入 {}ms < {}ms),保留上一轮 {} 项与面板高度",
             int64_t(ms_since(*last_input_at, now)), 400, hits.size());
      return;
    }
    holding_stale = false;
    hits = std::move(ok->hits);
    total = ok->total;
    selected = 0;
    row_limit = 20;
    scroll_to_selected = false;
    scroll_to_top = true;
    if (ok->offline) session.status = session::SessionStatus::of(K::Offline);
    else if (total == 0) session.status = session::SessionStatus::of(K::Done);
    else session.status = session::SessionStatus::of(K::Searching);
    badge = badge_note(session.status, r.status, engine_launcher::last_failure().has_value());
    return;
  }
  auto& err = std::get<ErrPayload>(r.payload);
  holding_stale = false;
  hits.clear();
  total = 0;
  if (err.engine_down) session.status = session::SessionStatus::of(K::NoEngine);
  else session.mark_error(err.code.value_or("query"));
  badge = badge_note(session.status, r.status, engine_launcher::last_failure().has_value());
}

void PaletteState::reset() {
  if (icons) icons->on_reset();
  input.clear();
  searched.clear();
  clear_field = true;
  session.on_input("", Clock::now());
  hits.clear();
  total = 0;
  selected = 0;
  row_limit = 20;
  badge.reset();
  scroll_to_selected = open_on_click = composing = ime_event = was_focused = holding_stale = empty_pending = false;
  scroll_to_top = true;
  want_focus = true;
  last_focused.reset();
  focus_lost_at.reset();
  last_input_at.reset();
  anim = {};
  shown_height = clip_height = kMinPanel;
  ctx->send_command(viewport, host::Command::inner_size(width, kMinPanel + kTopBand));
  requested_height = kMinPanel + kTopBand;
  resize_count++;
  repaint_after(32ms);
}

uint8_t PaletteState::open_selected(bool reveal) {
  if (selected >= hits.size()) return 2;
  OpenResult r = opener(hits[selected].path, reveal);
  switch (r.kind) {
    case OpenResult::Kind::Ok: return 0;
    case OpenResult::Kind::Missing: badge = Badge{Badge::Kind::FileMissing, 2}; return 2;
    case OpenResult::Kind::Failed: badge = Badge{Badge::Kind::OpenFailed, 2, 0, r.message}; return 2;
  }
  return 2;
}

uint8_t PaletteState::draw(host::Frame& frame) {
  auto start = Clock::now();
  pass++;
  auto previous_frame = std::exchange(last_frame_at, start);
  auto now = start;
  if (summoned_at && !frame.keys().empty()) {
    std::vector<std::string> evs;
    for (auto& k : frame.keys()) evs.push_back(fmt::format("Key({})", k.native));
    log_to(Level::Info, kTarget, "悬浮条输入事件到达:t={}ms 事件={} 输入={}", platform::monotonic_ms(),
           util::debug_list(evs), util::debug_str(input));
  }
  if (summoned_at) {
    // How long laying out text takes in this frame (a font atlas just
    // swapped in shows here), and what asked for the frame.
    auto layout_start = Clock::now();
    text_w(i18n::tr(Text::SearchFilesPlaceholder), 21);
    double layout_ms = ms_since(layout_start, Clock::now());
    std::string since_last = previous_frame ? fmt::format("{:.1f}ms", ms_since(*previous_frame, start)) : "-";
    log_to(Level::Info, kTarget, "悬浮条首帧计时:pass#{} 自唤起 {:.1f}ms,距上帧 {},字体布局打点 {:.1f}ms,排帧因={}", pass,
           ms_since(*summoned_at, start), since_last, layout_ms, util::debug_list(ctx->take_repaint_causes(viewport)));
  }
  // What the input method said: a composition under way carries over to
  // later frames; while one is, or in a frame where it began, ended or
  // committed, the keys below are the input method's.
  ime_event = false;
  for (const host::ImeEvent& e : frame.ime()) {
    composing = e.kind == host::ImeEvent::Kind::Composing && e.composing;
    ime_event = true;
  }
  // Keys the palette acts on never reach the search field.
  Keys keys;
  if (!composing && !ime_event) {
    keys.cmd_enter = frame.take_key(host::Key::Enter, {.ctrl = true}) || frame.take_key(host::Key::KeypadEnter, {.ctrl = true});
    keys.alt_enter = frame.take_key(host::Key::Enter, {.alt = true}) || frame.take_key(host::Key::KeypadEnter, {.alt = true});
    keys.enter = frame.take_key(host::Key::Enter) || frame.take_key(host::Key::KeypadEnter);
    keys.esc = frame.take_key(host::Key::Escape);
    keys.up = frame.take_key(host::Key::Up);
    keys.down = frame.take_key(host::Key::Down);
    if (!hits.empty()) {
      if (keys.down && selected + 1 < hits.size()) selected++;
      if (keys.up && selected > 0) selected--;
      if (keys.down || keys.up) scroll_to_selected = true;
      // The selected row must be among the rows built.
      while (selected >= row_limit) row_limit += 20;
    }
  }
  std::string before = input;
  DrawReport rep = draw_panel(frame, now);
  scroll_to_selected = false;
  if (rep.row_click) {
    // The click made the row the active item; typing goes on in the field.
    want_focus = true;
    repaint_after(0ms);
    selected = rep.row_click->first;
    if (rep.row_click->second) open_on_click = true;
  }
  if (rep.more_rows) {
    row_limit += 20;
    repaint_after(0ms);
  }
  bool changed = input != before;
  // The field holds only real text (an input method shows what it composes
  // in a window of its own), and keys come through it in several ways: the
  // session follows the field whenever nothing composes, also when the text
  // changed in a frame where a composition was still under way.
  if (!composing && input != searched) {
    searched = input;
    last_input_at = now;
    session.on_input(input, now);
    if (!input.empty()) repaint_after(60ms);
    if (summoned_at)
      log_to(Level::Info, kTarget, "输入变更处理:t={}ms 输入={}(防抖 {}ms 起算)", platform::monotonic_ms(),
             util::debug_str(input), 60);
  }
  bool x = changed ? input.empty() : empty_pending;
  if (input.empty() && x && !ime_event) {
    hits.clear();
    total = 0;
    selected = 0;
    badge.reset();
    holding_stale = false;
    empty_pending = false;
  } else if (input.empty() && x && ime_event) {
    if (!empty_pending)
      log_to(Level::Info, kTarget, "空串清空待决:IME 过渡帧不清结果(现有 {} 项;提交到达即取消)", hits.size());
    empty_pending = true;
  } else {
    empty_pending = x;
    if (holding_stale) {
      bool settled = !last_input_at || now - *last_input_at >= 400ms;
      bool waiting = session.pending && session.pending_since + session.debounce > now;
      if (settled && !waiting && !sent_at) {
        holding_stale = false;
        hits.clear();
        total = 0;
        selected = 0;
        session.status = session::SessionStatus::of(K::Done);
        log_to(Level::Info, kTarget, "空态滞后落定:输入停手且无在途查询,切「无匹配项」");
      } else {
        auto left = last_input_at ? 400ms - std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_input_at)
                                  : 0ms;
        repaint_after(std::max(left, 0ms));
      }
    }
  }
  uint8_t outcome;
  if (!rep.full_window_clicked && (keys.enter || keys.cmd_enter)) {
    outcome = open_selected(keys.cmd_enter && !keys.enter);
  } else if (!rep.full_window_clicked && !keys.alt_enter) {
    outcome = keys.esc ? 0 : 2;
  } else {
    full_window_query = input;
    outcome = 1;
  }
  if (open_on_click) {
    if (outcome == 2) outcome = open_selected(false);
    open_on_click = false;
  }
  outcome = focus_rules(frame, now, outcome);
  if (summoned_at) {
    log_to(Level::Info, kTarget, "悬浮条首帧结算:pass#{} 自唤起 {:.1f}ms,回调体 {:.1f}ms", pass,
           ms_since(*summoned_at, Clock::now()), ms_since(start, Clock::now()));
    if (Clock::now() - *summoned_at > 1500ms) summoned_at.reset();
  }
  return outcome;
}

uint8_t PaletteState::focus_rules(host::Frame& frame, Clock::time_point now, uint8_t outcome) {
  std::optional<bool> f = frame.info().focused;
  if (f != last_focused) {
    log_to(Level::Info, kTarget, "悬浮条聚焦:{} → {}(t+{}ms)", util::debug_opt(last_focused), util::debug_opt(f), platform::monotonic_ms());
  }
  bool just_lost = last_focused == true && f == false;
  last_focused = f;
  if (!f) return outcome;
  if (*f) {
    was_focused = true;
    if (focus_lost_at) {
      focus_lost_at.reset();
      log_to(Level::Info, kTarget, "失焦待决解除:已重新聚焦(保持可见)");
    }
    return outcome;
  }
  if (was_focused && !focus_lost_at) {
    if (just_lost) {
      if (mouse_down()) {
        log_to(Level::Info, kTarget, "失焦隐藏:点击导致(鼠标键按下,t+{}ms)", platform::monotonic_ms());
        return 0;
      }
      focus_lost_at = now;
      log_to(Level::Info, kTarget, "失焦待决:{}ms 后复判(t+{}ms)", 800, platform::monotonic_ms());
      repaint_after(800ms);
      return outcome;
    }
    if (mouse_down() && !contains_mouse()) {
      log_to(Level::Info, kTarget, "隐藏:ghost 态点击面板外(t+{}ms)", platform::monotonic_ms());
      return 0;
    }
    if (outcome == 2) repaint_after(150ms);
    return outcome;
  }
  if (focus_lost_at) {
    if (mouse_down()) {
      log_to(Level::Info, kTarget, "失焦隐藏:点击导致(待决期内,t+{}ms)", platform::monotonic_ms());
      return 0;
    }
    if (now - *focus_lost_at < 800ms) {
      repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(800ms - (now - *focus_lost_at)) + 1ms);
      return outcome;
    }
    auto sc = last_space();
    if (sc && sc->seq != space_exempt_seq) {
      auto gap = *focus_lost_at > sc->at ? *focus_lost_at - sc->at : Clock::duration::zero();
      if (gap < space_exempt_window) {
        space_exempt_seq = sc->seq;
        focus_lost_at.reset();
        log_to(Level::Info, kTarget, "失焦豁免:切 Space 变更同过渡(t+{}ms)", platform::monotonic_ms());
        return outcome;
      }
    }
    log_to(Level::Info, kTarget, "失焦隐藏:非 Space 变更(t+{}ms)", platform::monotonic_ms());
    return 0;
  }
  return outcome;
}

}  // namespace tovalo_app::ui::palette
