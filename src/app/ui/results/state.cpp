// The result window's state: creation, the open reset, the palette's
// hand-over, the per-frame tick (debounced dispatch, status fetch, answers
// taken in), edits of the search field and the order chosen by clicking
// column headers.
#include <cstdlib>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/ui/results/results.h"
#include "util/debug_form.h"

namespace tovalo_app::ui::results {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::results";
using i18n::Text;
using util::log::Level;
using namespace std::chrono_literals;
using Kind = session::SessionStatus::Kind;

}  // namespace

std::string StatusNote::shown() const {
  switch (kind) {
    case Kind::EngineNotReady: return std::string(i18n::tr(Text::EngineNotReady));
    case Kind::QueryFailed: return std::string(i18n::tr(Text::ResultsQueryFailed));
    case Kind::Message: return text;
  }
  return text;
}

std::pair<SortKey, bool> next_sort(SortKey key, bool ascending, SortKey clicked) {
  if (clicked != key) return {clicked, clicked != SortKey::Mtime};
  if (clicked == SortKey::Mtime) {
    if (!ascending) return {SortKey::Mtime, true};
    return {SortKey::Relevance, false};
  }
  if (ascending) return {clicked, false};
  return {SortKey::Relevance, true};
}

bool wire_descending(SortKey key, bool ascending) {
  switch (key) {
    case SortKey::Relevance: return false;
    case SortKey::Mtime: return ascending;
    default: return !ascending;
  }
}

ResultsState::ResultsState(host::ContextPtr c, std::string dir) : data_dir(std::move(dir)), ctx(std::move(c)) {
  std::tie(results_tx, results_rx) = util::channel<QueryResult>();
  std::tie(status_tx, status_rx) = util::channel<std::optional<EngineStatus>>();
  std::tie(restart_tx, restart_rx) = util::channel<RestartOutcome>();
  home = []() -> std::optional<std::string> {
    const char* h = std::getenv("HOME");
    if (!h) return std::nullopt;
    return std::string(h);
  };
}

void ResultsState::prepare_open() {
  status_due = true;
  want_focus = true;
  composing = ime_event = surrender_focus = select_all_text = copy_latch = list_focus = false;
  release_key.reset();
  caret.reset();
  focus_wait = 0;
  carried.clear();
  scroll_to.reset();
  note.reset();
  note_error = false;
}

void ResultsState::set_query(std::string text) {
  bool repaint = !text.empty();
  query = std::move(text);
  searched = query;
  session.on_input(query, Clock::now());
  clear_answer();
  in_flight = false;
  reset_field = true;
  if (repaint) ctx->request_repaint_after(host::kRoot, 60ms);
}

void ResultsState::on_edit(Clock::time_point now) {
  // Not while an input method composes; the first frame after it (which
  // may change nothing itself) searches what the field then reads.
  if (composing) return;
  searched = query;
  session.on_input(query, now);
  if (!query.empty()) {
    ctx->request_repaint_after(host::kRoot, 60ms);
    return;
  }
  clear_answer();
}

void ResultsState::clear_answer() {
  hits.clear();
  total = 0;
  selection.clear();
  anchor.reset();
  note.reset();
  refusal.reset();
  note_error = sort_unapplied = sort_offline = false;
}

void ResultsState::tick(Clock::time_point now) {
  if (session.pending) {
    auto deadline = session.pending_since + session.debounce;
    if (deadline > now) ctx->request_repaint_after(host::kRoot, deadline - now);
  }
  if (visible) {
    if (!status_refresh_at) status_refresh_at = now + kStatusRefresh;
    if (now >= *status_refresh_at)
      status_due = true;
    else
      ctx->request_repaint_after(host::kRoot, *status_refresh_at - now);
  }
  if (status_due) {
    status_due = false;
    status_refresh_at = now + kStatusRefresh;
    spawn_status();
  }
  if (auto d = session.pending_at(now)) {
    in_flight = true;
    // Names the query each answer belongs to: the answer logged after the
    // last of these lines is that query's (older answers are dropped).
    log_to(Level::Info, kTarget, "完整窗口查询:{},排序 {},降序 {}", util::debug_str(d->text),
           engine::query::to_string(d->sort_key), d->descending);
    if (dispatcher)
      dispatcher(std::move(*d));
    else
      query::spawn_query_worker(data_dir, ctx, host::kRoot, results_tx, std::move(*d), 1000);
  }
  // The gaps panel closes when the engine says there are no gaps any more,
  // judged only on a status taken in now: a panel just opened (by the tray)
  // must not close on the status from before its own fetch came back.
  bool fresh_status = false;
  while (auto r = results_rx.try_recv()) {
    bool current = session.is_current(r->seq);
    bool carries_status = r->status.has_value();
    take_answer(std::move(*r));
    fresh_status = fresh_status || (current && carries_status);
  }
  while (auto s = status_rx.try_recv()) {
    engine_status = std::move(*s);
    status_seen = true;
    fresh_status = true;
  }
  while (auto o = restart_rx.try_recv()) take_restart(std::move(*o), now);
  if (fresh_status && (!engine_status || engine_status->gap_counts().total() == 0)) gaps_open = false;
  if (visible && session.status.kind == Kind::Warming && !session.pending && !in_flight && session.last_query) {
    if (!warming_retry) warming_retry = now + kWarmingRetry;
    if (now >= *warming_retry) {
      warming_retry.reset();
      log_to(Level::Info, kTarget, "索引构建中:重新查询 {}", util::debug_str(session.last_query->first));
      rerun(now);
    } else {
      ctx->request_repaint_after(host::kRoot, *warming_retry - now);
    }
  } else {
    warming_retry.reset();
  }
}

void ResultsState::take_answer(QueryResult r) {
  if (!session.is_current(r.seq)) return;
  in_flight = false;
  if (auto* ok = std::get_if<query::OkPayload>(&r.payload)) {
    hits = std::move(ok->hits);
    total = ok->total;
    elapsed_ms = ok->elapsed_ms;
    stat_ms = ok->stat_ms;
    selection.clear();
    anchor.reset();
    note.reset();
    note_error = false;
    refusal.reset();
    // The index file answers when no engine runs, always in relevance
    // order: a stopped engine, not an outdated one.
    if (ok->requested_sort && !ok->offline) {
      sort_unapplied = ok->sort_echo != *ok->requested_sort;
      if (sort_unapplied)
        log_to(Level::Warn, kTarget, "排序未生效:请求 Some({}) 回显 {}(旧引擎?)", util::debug_str(*ok->requested_sort),
               util::debug_str(ok->sort_echo));
    } else {
      sort_unapplied = false;
    }
    // Said too, though no engine is at fault: the header shows an order
    // the rows do not have.
    sort_offline = ok->offline && ok->requested_sort && ok->sort_echo != *ok->requested_sort;
    if (sort_offline)
      log_to(Level::Info, kTarget, "排序未生效:引擎未运行,索引文件按相关度作答(请求 {})",
             util::debug_str(*ok->requested_sort));
    log_to(Level::Info, kTarget, "完整窗口结果:{} 行(共 {} 项),回显 {},降序 {}", hits.size(), total,
           util::debug_str(ok->sort_echo), session.descending);
    if (ok->offline) {
      session.status = session::SessionStatus::of(Kind::Offline);
      // Whatever the window last heard from a running engine is over.
      if (!r.status) engine_status.reset();
    }
    else if (total == 0)
      session.status = session::SessionStatus::of(Kind::Done);
  } else {
    const auto& err = std::get<query::ErrPayload>(r.payload);
    hits.clear();
    total = 0;
    selection.clear();
    anchor.reset();
    sort_unapplied = sort_offline = false;
    refusal.reset();
    if (err.engine_down) {
      session.status = session::SessionStatus::of(Kind::NoEngine);
      note = StatusNote::engine_not_ready();
      note_error = true;
    } else {
      session.mark_error(err.code.value_or("query"));
      if (session.status.kind == Kind::Warming) {
        note.reset();
        note_error = false;
      } else {
        note = StatusNote::query_failed();
        note_error = true;
        if (err.code && !err.message.empty()) refusal = err.message;
      }
    }
  }
  if (r.status) engine_status = std::move(r.status);
  status_seen = true;
}

void ResultsState::header_click(SortKey k, Clock::time_point now) {
  auto [key, asc] = next_sort(sort_key, ascending, k);
  sort_key = key;
  ascending = asc;
  log_to(Level::Info, kTarget, "列头点击:{} → sort={}(asc={})", engine::query::to_string(k),
         engine::query::to_string(sort_key), ascending);
  rerun(now);
}

void ResultsState::rerun(Clock::time_point now) {
  session.sort_key = sort_key;
  session.descending = wire_descending(sort_key, ascending);
  if (session.pending) {
    session.pending_since = now;
  } else if (session.last_query) {
    session.pending = session.last_query->first;
    session.pending_since = now;
  }
  ctx->request_repaint_after(host::kRoot, 60ms);
}

void ResultsState::take_restart(RestartOutcome o, Clock::time_point now) {
  restart_in_flight = false;
  if (o.ok) {
    sort_unapplied = sort_offline = false;
    if (o.status) {
      engine_status = std::move(o.status);
      status_seen = true;
    }
    status_due = true;
    rerun(now);
  } else {
    note = StatusNote::message(std::move(o.message));
    note_error = true;
  }
}

void ResultsState::gaps_badge_clicked() {
  gaps_open = !gaps_open;
  uint64_t n = engine_status ? engine_status->gap_counts().total() : 0;
  log_to(Level::Info, kTarget, "缺口徽标点击:{}缺口面板(共 {} 个目录)", gaps_open ? "展开" : "收起", n);
  ctx->request_repaint(host::kRoot);
}

void ResultsState::restart_clicked() {
  if (restart_in_flight || !(sort_unapplied || engine_stopped(*this))) return;
  restart_in_flight = true;
  if (sort_unapplied)
    log_to(Level::Info, kTarget, "排序未生效:重启引擎(stop → start)");
  else
    log_to(Level::Info, kTarget, "引擎未运行:重启引擎(stop → start)");
  ctx->request_repaint(host::kRoot);
  restart_engine();
}

void ResultsState::row_clicked(size_t row) {
  selection = {row};
  anchor = row;
  list_focus = true;
}

}  // namespace tovalo_app::ui::results
