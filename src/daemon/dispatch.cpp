#include "daemon/dispatch.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <mutex>

#include <fmt/format.h>

#include "daemon/rescan.h"
#include "daemon/write_policy.h"
#include "client/offline.h"
#include "engine/config/config.h"
#include "engine/query/query.h"
#include "util/debug_form.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/paths.h"
#include "util/pool.h"
#include "util/utf8.h"
#include "util/version.h"
#include "util/fs.h"

namespace tovalo::daemon {
namespace {

protocol::response::Error limit_error(std::string message) {
  return protocol::response::Error::of(protocol::ErrorCode::Limit, std::move(message));
}

using engine::query::SortKey;
using engine::query::StatPair;

// A word not given or not known orders by relevance.
SortKey sort_of(const std::optional<std::string>& word) {
  return word ? engine::query::sort_key_of(*word).value_or(SortKey::Relevance) : SortKey::Relevance;
}

uint32_t version_of(const protocol::Request& req) {
  return std::visit([](const auto& r) { return r.v; }, req);
}

using util::fs::canonical_or_self;

// The rescan after a saved change, holding config_lock until it ends.
// Returns why it did not finish when it ended so within kExcludeAnswerWait:
// the answer then says the change was saved and not applied. One still
// running past the wait is left to status.
std::optional<std::string> rescan_then_release(EngineState& state, const client::DaemonPaths& paths) {
  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> ended = outcome->get_future();
  auto body = [&state, paths, outcome] {
    std::optional<std::string> failed;
    try {
      if (auto done = degrade_and_rescan(state, paths); !done) failed = done.error().to_string();
    } catch (const std::exception& e) {
      util::log::error("排除变更后重扫失败: {}", e.what());
      failed = e.what();
    } catch (...) {
      util::log::error("排除变更后重扫失败: 未知异常");
      failed = "未知异常";
    }
    state.config_lock.release();
    outcome->set_value(std::move(failed));
  };
  // Visible at once, so a client polling status sees the rescan coming.
  state.set_state(protocol::State::Degraded);
  state.background(std::move(body));
  if (ended.wait_for(kExcludeAnswerWait) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

// The answer to a change saved whose rescan did not finish.
std::string unapplied_message(const std::string& why) {
  return fmt::format("排除目录已保存,但重扫未能完成({}),索引仍按变更前的排除;下次重扫完成后生效", why);
}

}  // namespace


protocol::Response run_query(const protocol::request::Query& q, EngineState& state) {
  SortKey key = sort_of(q.sort);
  uint32_t limit = std::min<uint32_t>(q.limit, 1000);
  bool desc = q.desc.value_or(false);
  // The index file's answers keep to the same limits (client::offline_query).
  auto plan = engine::query::parse_within_limits(q.query);
  if (!plan) {
    const bool empty = plan.error().kind == engine::query::Refusal::Kind::Empty;
    return protocol::response::Error::of(empty ? protocol::ErrorCode::Parse : protocol::ErrorCode::Limit,
                                         std::move(plan.error().message));
  }
  engine::query::Budget budget{state.query_budget};
  std::atomic<bool> stat_cut{false};

  // What the sort read, kept for the hits: the numbers the callback was
  // given and the pairs it returned, looked up by number.
  std::mutex cache_mu;
  std::vector<uint32_t> cached_ids;
  std::vector<StatPair> cached_pairs;
  struct RowOut {
    uint32_t id;
    std::string name;
    std::string path;
    bool is_dir;
  };
  std::vector<RowOut> rows;
  engine::query::SortedExecution ex;
  {
    std::shared_lock lock(state.index_mu);
    const engine::index::IndexView* view = view_of(state.index);
    if (!view) return protocol::response::Error::of(protocol::ErrorCode::Warming, "索引构建中,暂不可查");
    engine::query::StatFn stat = [&](std::span<const uint32_t> ids) {
      // The file system's time, bounded apart from the matching's work:
      // a slow or loaded disk makes the order slower, and only one that
      // stalls past the bound stops it.
      const auto deadline = std::chrono::steady_clock::now() + state.stat_budget;
      std::vector<StatPair> out(ids.size());
      util::pool::parallel_for(ids.size(), 64, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          if ((i - b) % 64 == 63 &&
              (stat_cut.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline)) {
            stat_cut.store(true, std::memory_order_relaxed);
            return;
          }
          client::Meta m = client::stat_of(view->full_path_dyn(ids[i]));
          out[i] = {m.size, m.mtime};
        }
      });
      std::lock_guard cl(cache_mu);
      cached_ids.assign(ids.begin(), ids.end());
      cached_pairs = out;
      return out;
    };
    ex = engine::query::execute_sorted(*view, *plan, limit, key, desc, stat, &budget);
    if (ex.cut) return limit_error(std::string(engine::query::kWorkSpentText));
    if (stat_cut.load())
      return limit_error(fmt::format("读取 {} 个匹配的大小和修改时间超过 {} 秒上限,已中止;请用更具体的词", ex.total,
                                     std::chrono::duration_cast<std::chrono::seconds>(state.stat_budget).count()));
    // Rows on the pool too: the workers are still awake from the search,
    // and the metadata pass that follows finds them awake again.
    rows.resize(ex.ids.size());
    auto entries = view->entries();
    util::pool::parallel_for(rows.size(), 64, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const uint32_t id = ex.ids[i];
        rows[i] = {id, util::to_lossy_utf8(view->display_name(id)), view->full_path_dyn(id),
                   (entries[id].flags & engine::entry::kFolder) != 0};
      }
    });
  }

  auto t0 = std::chrono::steady_clock::now();
  std::vector<StatPair> pairs(rows.size());
  std::vector<size_t> missing;
  {
    std::lock_guard cl(cache_mu);
    if (cached_ids.empty()) {
      missing.resize(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) missing[i] = i;
    } else {
      // The callback is given the matches in ascending entry number; any
      // other order is put right once here.
      std::vector<uint32_t> order(cached_ids.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
      if (!std::is_sorted(cached_ids.begin(), cached_ids.end()))
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return cached_ids[a] < cached_ids[b]; });
      auto by_id = [&](uint32_t pos, uint32_t id) { return cached_ids[pos] < id; };
      for (size_t i = 0; i < rows.size(); ++i) {
        auto it = std::lower_bound(order.begin(), order.end(), rows[i].id, by_id);
        if (it != order.end() && cached_ids[*it] == rows[i].id)
          pairs[i] = cached_pairs[*it];
        else
          missing.push_back(i);
      }
    }
  }
  if (!missing.empty()) {
    std::vector<client::Row> req;
    req.reserve(missing.size());
    for (size_t i : missing) req.push_back({std::move(rows[i].name), std::move(rows[i].path)});
    auto got = client::stat_rows(std::move(req));
    for (size_t k = 0; k < missing.size() && k < got.hits.size(); ++k) {
      pairs[missing[k]] = {got.hits[k].size, got.hits[k].mtime};
      rows[missing[k]].name = std::move(got.hits[k].name);
      rows[missing[k]].path = std::move(got.hits[k].path);
    }
  }
  protocol::response::Query out;
  out.entries.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    out.entries.push_back({std::move(rows[i].name), std::move(rows[i].path), pairs[i].first, pairs[i].second,
                           rows[i].is_dir});
  double ms = engine::query::to_ms(std::chrono::steady_clock::now() - t0);
  out.total = ex.total;
  out.elapsed_ms = ex.search_ms;
  out.stat_ms = ex.stat_ms + ms;
  out.sort_echo = engine::query::sort_word(key);
  return out;
}

protocol::response::Status status_response(EngineState& state, const client::DaemonPaths& paths) {
  protocol::response::Status s;
  s.state = state.state_word();
  {
    std::shared_lock lock(state.index_mu);
    s.entry_count = live_count(state.index);
  }
  {
    std::lock_guard lock(state.gaps_mu);
    s.gaps = state.gaps;
    s.io_error_count = state.io_errors.load(std::memory_order_relaxed);
    s.built_at = state.built_at.load(std::memory_order_relaxed);
  }
  // What the streams cannot follow is reported as a gap too, marked as
  // indexed: those folders' names are in the index, only their changes go
  // unseen. All of them are counted, also those not listed.
  uint64_t unfollowed = 0;
  for (auto& g : state.follow_gaps(&unfollowed)) s.gaps.push_back(std::move(g));
  if (unfollowed > 0) s.unfollowed_count = unfollowed;
  s.index_file = util::to_lossy_utf8(paths.index_file());
  s.daemon_version = std::string(util::kProductVersion);
  return s;
}

protocol::response::Stop stop_response(EngineState& state, const client::DaemonPaths& paths) {
  state.request_shutdown();
  protocol::response::Stop out{true, 0};
  // An exclusion change holds config_lock until its rescan has swapped the
  // new index in: the final write then holds the entries the saved list
  // asks for. Past the deadline the index is written as it stands; it names
  // the exclusions it reflects, so the next start finishes the change.
  const bool waited = state.config_lock.try_acquire_for(kStopRescanWait);
  if (!waited) util::log::warn("排除变更后的重扫未在停止时限内结束,下次启动时重扫");
  // The change loop takes in its stream's last events first; past the
  // deadline the index is written as it stands, with the applied id that
  // covers it.
  (void)state.wait_main_loop_done(kStopDrainWait);
  {
    std::lock_guard plock(state.persist_lock);
    std::shared_lock ilock(state.index_mu);
    // What searches answer from, also the mapped index.bin of a start whose
    // crawl has not taken its place yet: that file stays as it is.
    out.final_entry_count = live_count(state.index);
    if (auto* owned = std::get_if<OwnedIndex>(&state.index)) {
      // A first build cut short is not written: the next start would trust
      // it as whole and never crawl what it lacks.
      if (state.index_complete) {
        const engine::persist::IndexMeta meta = build_meta(state);
        auto st = engine::persist::write_atomic(**owned, meta, paths.index_file());
        if (!st) {
          util::log::error("最终落盘失败: {}", st.error().to_string());
          out.ok = false;
        } else {
          persist_gaps_at_stop(state, paths);
        }
      } else {
        util::log::warn("首次建索引未完成,不落盘");
      }
    }
  }
  ::unlink(paths.socket().c_str());
  if (waited) state.config_lock.release();
  return out;
}

bool validate_exclude_in_roots(const std::string& path, const std::vector<std::string>& roots) {
  std::string p = canonical_or_self(path);
  for (const auto& r : roots)
    if (util::paths::starts_with(p, canonical_or_self(r))) return true;
  return false;
}

protocol::response::Exclude exclude_response(EngineState& state, const client::DaemonPaths& paths,
                                             const std::string& path, bool remove) {
  state.config_lock.acquire();
  bool ok = false;
  std::optional<std::string> message;
  bool changed = false;
  auto excluded_now = [&] {
    std::lock_guard lock(state.config_mu);
    return state.config.excluded;
  };
  if (remove) {
    std::lock_guard lock(state.config_mu);
    auto& ex = state.config.excluded;
    if (std::find(ex.begin(), ex.end(), path) == ex.end()) {
      message = fmt::format("条目不存在: {}", path);
    } else {
      std::erase(ex, path);
      changed = true;
    }
  } else {
    std::vector<std::string> roots = state.roots_copy();
    auto v = protocol::validate::exclude_path(path);
    if (!v) {
      message = v.error();
    } else if (!validate_exclude_in_roots(path, roots)) {
      std::string joined;
      for (size_t i = 0; i < roots.size(); ++i) {
        if (i) joined += "、";
        joined += util::to_lossy_utf8(roots[i]);
      }
      message = fmt::format("路径不在扫描根内: {}(扫描根: {});排除仅作用于扫描根内的目录", path, joined);
    } else {
      std::lock_guard lock(state.config_mu);
      auto& ex = state.config.excluded;
      if (std::find(ex.begin(), ex.end(), path) == ex.end()) ex.push_back(path);
      changed = true;
    }
  }
  if (!changed) {
    auto list = excluded_now();
    state.config_lock.release();
    return {false, std::move(list), std::move(message)};
  }
  util::Status saved;
  {
    // Saved under the config mutex, as volumes_set does, so neither writes
    // a copy that lacks the other's change.
    std::lock_guard lock(state.config_mu);
    saved = engine::config::save(state.config, paths.config_file());
  }
  auto list = excluded_now();
  if (!saved) {
    util::log::error("配置保存失败: {}", saved.error().to_string());
    state.config_lock.release();
    return {false, std::move(list),
            fmt::format("配置保存失败({}),变更未持久化,重启后将丢失", saved.error().to_string())};
  }
  if (auto failed = rescan_then_release(state, paths)) return {false, std::move(list), unapplied_message(*failed)};
  ok = true;
  return {ok, std::move(list), std::nullopt};
}

protocol::response::Exclude exclude_reset(EngineState& state, const client::DaemonPaths& paths) {
  state.config_lock.acquire();
  engine::config::Config def = engine::config::default_config();
  util::Status saved;
  {
    std::lock_guard lock(state.config_mu);
    saved = engine::config::save(def, paths.config_file());
    if (saved) state.config = def;
  }
  if (!saved) {
    util::log::error("恢复默认排除目录:配置保存失败: {}", saved.error().to_string());
    std::vector<std::string> list;
    {
      std::lock_guard lock(state.config_mu);
      list = state.config.excluded;
    }
    state.config_lock.release();
    return {false, std::move(list), fmt::format("配置保存失败({}),排除目录未改变", saved.error().to_string())};
  }
  if (auto failed = rescan_then_release(state, paths)) return {false, def.excluded, unapplied_message(*failed)};
  return {true, def.excluded, std::nullopt};
}

protocol::response::VolumesPrefs volumes_set(EngineState& state, const client::DaemonPaths& paths,
                                             const protocol::request::VolumesSet& req) {
  std::vector<std::string> names;
  for (const auto& n : req.excluded) {
    std::string t(util::trim_white_space(n));
    if (!t.empty()) names.push_back(std::move(t));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::optional<std::string> message;
  {
    std::lock_guard lock(state.config_mu);
    state.config.auto_index_volumes = req.auto_;
    state.config.volumes_excluded = names;
    auto saved = engine::config::save(state.config, paths.config_file());
    if (!saved) {
      util::log::error("卷偏好落盘失败: {}", saved.error().to_string());
      message = fmt::format("已临时生效但写入配置失败: {}", saved.error().to_string());
    }
  }
  util::log::info("卷偏好更新:auto={} excluded={}", req.auto_ ? "true" : "false", util::debug_list(names));
  return {req.auto_, std::move(names), std::move(message)};
}

protocol::Response dispatch(const protocol::Request& req, EngineState& state, const client::DaemonPaths& paths) {
  uint32_t v = version_of(req);
  if (v != protocol::kProtocolVersion)
    return protocol::response::Error::of(protocol::ErrorCode::Version,
                                         fmt::format("协议版本不识别({}),客户端与 daemon 版本不匹配", v));
  // One handler per request, and no catch-all: a request added to the
  // variant without its handler does not compile.
  namespace rq = protocol::request;
  using protocol::Response;
  return std::visit(
      util::Overloaded{
          [&](const rq::Query& r) -> Response { return run_query(r, state); },
          [&](const rq::Status&) -> Response { return status_response(state, paths); },
          [&](const rq::Stop&) -> Response { return stop_response(state, paths); },
          [&](const rq::ExcludeAdd& r) -> Response { return exclude_response(state, paths, r.path, false); },
          [&](const rq::ExcludeRemove& r) -> Response { return exclude_response(state, paths, r.path, true); },
          [&](const rq::ExcludeList&) -> Response {
            std::lock_guard lock(state.config_mu);
            return protocol::response::Exclude{true, state.config.excluded, std::nullopt};
          },
          [&](const rq::ExcludeReset&) -> Response { return exclude_reset(state, paths); },
          [&](const rq::VolumesSet& r) -> Response { return volumes_set(state, paths, r); },
          [&](const rq::VolumesPrefs&) -> Response {
            std::lock_guard lock(state.config_mu);
            return protocol::response::VolumesPrefs{state.config.auto_index_volumes, state.config.volumes_excluded,
                                                    std::nullopt};
          },
      },
      req);
}

}  // namespace tovalo::daemon
