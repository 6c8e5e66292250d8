// The palette's and the result window's background work: query threads and
// the opener.
#include <sys/stat.h>

#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/opener.h"
#include "app/platform/reveal.h"
#include "app/process/process.h"
#include "util/debug_form.h"
#include "app/text.h"
#include "app/ui/query_worker.h"
#include "app/ui/results/menu_actions.h"
#include "client/client.h"
#include "engine/query/sorted.h"

namespace tovalo_app::ui::query {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::palette";
using util::log::Level;

// Relevance is the daemon's order when no sort word is sent.
std::optional<std::string> sort_word_of(engine::query::SortKey k) {
  if (k == engine::query::SortKey::Relevance) return std::nullopt;
  return std::string(engine::query::sort_word(k));
}

}  // namespace

std::optional<EngineStatus> engine_status(const std::string& data_dir) {
  client::DaemonPaths paths{data_dir};
  auto r = client::status(paths);
  if (!r) {
    log_to(Level::Warn, kTarget, "引擎状态查询失败:{}", r.error().outermost());
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  const client::StatusReport& s = **r;
  EngineStatus out{s.state, s.entry_count, s.gaps, s.built_at, s.unfollowed_count};
  // Offline, the answers come from index.bin as it was last written, the
  // changes seen since the last full crawl (the header's time) included:
  // the file's own time is the one to give.
  struct stat st {};
  if (s.offline && ::stat(paths.index_file().c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
    out.built_at = uint64_t(st.st_mtim.tv_sec);
  return out;
}

void spawn_query_worker(std::string data_dir, host::ContextPtr ctx, host::ViewportId viewport,
                        util::Sender<QueryResult> tx, session::Dispatch request, uint32_t limit) {
  std::thread([data_dir = std::move(data_dir), ctx, viewport, tx = std::move(tx), request = std::move(request), limit] {
    try {
      client::DaemonPaths paths{data_dir};
      auto sort = sort_word_of(request.sort_key);
      auto out = client::query(paths, request.text, limit, sort, request.descending);
      Payload payload;
      if (out) {
        payload = OkPayload{std::move(out->entries), out->total, out->offline_built_at.has_value(), out->elapsed_ms,
                            out->stat_ms, out->sort_echo, sort};
      } else {
        auto probe = client::connect(paths);
        bool down = !probe || !*probe;
        log_to(Level::Warn, kTarget, "查询失败(engine_down={}, code={}):{}", down, out.error().code.value_or("-"),
               out.error().message);
        payload = ErrPayload{out.error().code, down, out.error().message};
      }
      auto status = engine_status(data_dir);
      tx.send(QueryResult{std::move(payload), std::move(status), request.generation});
      ctx->request_repaint(viewport);
    } catch (const std::exception& e) {
      log_to(Level::Error, kTarget, "查询线程异常: {}", e.what());
    }
  }).detach();
}

OpenResult open_path(const std::string& path, bool reveal) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Not a file that has gone: one whose name the application cannot use.
    if (menu_actions::lossy_name(path)) return {OpenResult::Kind::Failed, menu_actions::lossy_name_text()};
    return {OpenResult::Kind::Missing, {}};
  }
  log_to(Level::Info, kTarget, "{}:{}", reveal ? "访达显示(⌘↵)" : "默认应用打开", util::debug_str(path));
  if (reveal) {
    // With no program to open the folder with, the reveal can only work
    // through a file manager on the bus: say so now rather than fail quietly.
    if (!process::find_in_path("xdg-open") && !platform::reveal::file_manager_running(std::chrono::seconds(1)))
      return {OpenResult::Kind::Failed, std::string(i18n::tr(i18n::Text::NoFileManagerNoXdgOpen))};
    platform::reveal::show_items({path});
    return {};
  }
  if (auto r = platform::opener::open_with_default_app(path); !r) return {OpenResult::Kind::Failed, r.error().to_string()};
  return {};
}

}  // namespace tovalo_app::ui::query
