#include "client/offline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/persist/persist.h"
#include "engine/query/execute.h"
#include "engine/query/limits.h"
#include "engine/query/parse.h"
#include "engine/query/sorted.h"
#include "protocol/state_word.h"
#include "util/fs.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace client {

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

namespace {

// `path` must end in a NUL (a std::string's c_str); `dir` is AT_FDCWD or a
// folder the path is relative to.
Meta stat_at(int dir, const char* path) {
  struct statx sx;
  if (::statx(dir, path, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | STATX_MTIME, &sx) != 0) return {};
  Meta m;
  if (sx.stx_mask & STATX_SIZE) m.size = sx.stx_size;
  if ((sx.stx_mask & STATX_MTIME) && sx.stx_mtime.tv_sec >= 0) m.mtime = static_cast<uint64_t>(sx.stx_mtime.tv_sec);
  m.is_dir = (sx.stx_mask & STATX_TYPE) && S_ISDIR(sx.stx_mode);
  return m;
}

// The deepest folder that holds every row's path (its length in bytes, the
// last "/" left out), when it lies at least two names below "/"; else 0.
// Every read then walks only the names below it: with system calls as dear
// as on a virtual machine, the shared leading names are a fifth of a read.
size_t shared_folder(const std::vector<Row>& rows) {
  if (rows.empty()) return 0;
  const std::string& first = rows.front().path;
  size_t n = first.size();
  for (const Row& r : rows) {
    if (r.path.empty() || r.path[0] != '/') return 0;
    n = static_cast<size_t>(std::mismatch(first.begin(), first.begin() + static_cast<ptrdiff_t>(std::min(n, r.path.size())),
                                          r.path.begin())
                                .first -
                            first.begin());
  }
  // The folder ends at a "/" that every path has at that place, with a name
  // after it.
  size_t slash = first.rfind('/', n == 0 ? 0 : n - 1);
  while (slash != std::string::npos && slash > 0) {
    bool all = true;
    for (const Row& r : rows)
      if (r.path.size() <= slash + 1 || r.path[slash] != '/') {
        all = false;
        break;
      }
    if (all) break;
    slash = first.rfind('/', slash - 1);
  }
  if (slash == std::string::npos || slash == 0) return 0;
  if (std::count(first.begin(), first.begin() + static_cast<ptrdiff_t>(slash), '/') < 2) return 0;
  return slash;
}

// Opening the shared folder costs about two reads; below this many rows it
// does not pay.
constexpr size_t kSharedFolderFrom = 16;

}  // namespace

Meta stat_meta(std::string_view path) {
  // A NUL would cut the path short and read some other file's metadata.
  if (path.find('\0') != std::string_view::npos) return {};
  std::string p(path);
  return stat_at(AT_FDCWD, p.c_str());
}

Meta stat_of(std::string_view path) { return stat_meta(path); }

Meta stat_of(const std::string& path) {
  // A NUL would cut the path short and read some other file's metadata.
  if (path.find('\0') != std::string::npos) return {};
  return stat_at(AT_FDCWD, path.c_str());
}

StatRows stat_rows(std::vector<Row> rows) {
  const auto start = std::chrono::steady_clock::now();
  StatRows out;
  out.hits.resize(rows.size());
  // Reads relative to the folder all rows share walk the same names as the
  // whole paths would, links included, from the place that folder's walk
  // ends: only the walk over the shared names is done once instead of per
  // row.
  util::fs::Fd folder;
  size_t folder_len = rows.size() >= kSharedFolderFrom ? shared_folder(rows) : 0;
  if (folder_len) {
    folder.reset(::open(rows.front().path.substr(0, folder_len).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) folder_len = 0;
  }
  util::pool::parallel_for(rows.size(), 16, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::string& path = rows[i].path;
      Meta m;
      if (path.find('\0') != std::string::npos) {
        // A NUL would cut the path short and read some other file's metadata.
      } else if (folder_len && path[folder_len + 1] != '/') {
        m = stat_at(folder.get(), path.c_str() + folder_len + 1);
      } else {
        m = stat_at(AT_FDCWD, path.c_str());
      }
      protocol::HitEntry& h = out.hits[i];
      h.name = std::move(rows[i].name);
      h.path = std::move(rows[i].path);
      h.size = m.size;
      h.mtime = m.mtime;
      h.is_dir = m.is_dir;
    }
  });
  out.stat_ms = ms_since(start);
  return out;
}

util::Result<QueryOutcome> offline_query(const DaemonPaths& paths, std::string_view text, uint32_t limit) {
  auto view = engine::persist::load_mmap(paths.index_file());
  if (!view) return util::fail("daemon 未运行,且落盘索引不可用({});先执行 tovalo start", view.error().to_string());
  // The daemon's own limits and words: a query it would refuse, or stop,
  // is refused and stopped here too.
  auto plan = engine::query::parse_within_limits(text);
  if (!plan) return util::fail(util::Error(std::move(plan.error().message)));

  const engine::persist::SharedView& v = **view;
  const engine::query::Budget budget{engine::query::kQueryWorkBudget};
  engine::query::Execution exec = engine::query::execute(v, *plan, limit, &budget);
  if (exec.cut) return util::fail(util::Error(std::string(engine::query::kWorkSpentText)));

  std::vector<Row> rows;
  rows.reserve(exec.ids.size());
  for (uint32_t id : exec.ids) rows.push_back(Row{util::to_lossy_utf8(v.display_name(id)), v.full_path_dyn(id)});

  StatRows stats = stat_rows(std::move(rows));
  QueryOutcome out;
  out.offline_built_at = v.meta().built_at;
  out.entries = std::move(stats.hits);
  out.total = exec.total;
  out.elapsed_ms = exec.elapsed_ms;
  out.stat_ms = stats.stat_ms;
  out.sort_echo = engine::query::sort_word(engine::query::SortKey::Relevance);
  return out;
}

std::optional<StatusReport> offline_status(const DaemonPaths& paths) {
  const std::string index_file = paths.index_file();
  auto view = engine::persist::load_mmap(index_file);
  if (!view) return std::nullopt;
  uint32_t live = 0;
  for (const auto& e : (*view)->entries())
    if (!e.is_removed()) ++live;
  StatusReport r;
  r.state = protocol::state_word(protocol::State::Offline);
  r.index_file = util::to_lossy_utf8(index_file);
  r.built_at = (*view)->meta().built_at;
  r.entry_count = live;
  r.io_error_count = 0;
  r.offline = true;
  return r;
}

}  // namespace client
