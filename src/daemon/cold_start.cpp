#include "daemon/cold_start.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <optional>
#include <set>

#include "daemon/change_loop.h"
#include "daemon/gaps_file.h"
#include "daemon/crawl_gaps.h"
#include "daemon/folder_map.h"
#include "daemon/rescan.h"
#include "daemon/write_policy.h"
#include "daemon/volumes/volumes.h"
#include "engine/config/config.h"
#include "engine/fsevents/fsevents.h"
#include "engine/persist/persist.h"
#include "engine/reconcile/reconcile.h"
#include "engine/scanner/scanner.h"
#include "util/pool.h"
#include "util/debug_form.h"
#include "util/folder_reader.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo::daemon {
namespace {

constexpr size_t kApplyChunk = 50'000;

std::vector<std::string> split_roots(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = v.find(':', start);
    out.emplace_back(v.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}



// Whether the crawl's paths are the stream's own: its paths start at each
// root's canonical path, byte for byte.
bool crawl_paths_are_stream_paths(const std::vector<std::string>& roots) {
  if (roots.empty()) return false;
  for (const std::string& r : roots)
    if (util::fs::canonical_or_self(r) != util::paths::normalize(r)) return false;
  return true;
}

}  // namespace

util::Result<std::vector<std::string>> default_roots() {
  const char* home = std::getenv("HOME");
  // A relative HOME names no fixed folder.
  if (!home || home[0] != '/') return util::fail("HOME 未设置,无法确定扫描根");
  std::vector<std::string> roots{home};
  struct stat st {};
  if (::stat("/Applications", &st) == 0 && S_ISDIR(st.st_mode)) roots.emplace_back("/Applications");
  return roots;
}

namespace {

constexpr uint32_t kStreamFlags = engine::fsevents::kFSEventStreamCreateFlagFileEvents;
constexpr double kLatency = 0.1;

// What the settings give a start: the roots it crawls and follows, and the
// exclusions it crawls with.
struct Settled {
  // Bytes, as on the disk: the crawl, the stream and the folder map all
  // take them so; only what is shown is text.
  std::vector<std::string> roots;
  // The wanted volumes the roots end with.
  std::set<std::string> wanted;
  // Mounts inside the roots as the crawl will find them: the volume
  // monitor rescans below those that change after.
  std::set<std::string> inner_mounts;
  std::vector<std::string> entries;   // the exclusions as configured
  std::vector<std::string> excludes;  // the same, expanded
};

// End-to-end tests run out of watches without lowering the kernel's limit
// for the whole machine.
void take_test_watch_limit() {
  const char* limit = std::getenv("TVL_TEST_WATCH_LIMIT");
  if (!limit) return;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(limit, &end, 10);
  if (end && *end == '\0' && n > 0) {
    util::log::warn("TVL_TEST_WATCH_LIMIT 限制每个事件流的监视数(测试用途): {}", n);
    engine::fsevents::inotify::set_watch_limit_for_tests(static_cast<size_t>(n));
  }
}

void set_roots(EngineState& state, const Settled& s) {
  std::lock_guard lock(state.roots_mu);
  state.roots = s.roots;
}

// The settings, the roots and the exclusions.
util::Result<Settled> settle(EngineState& state, const client::DaemonPaths& paths) {
  take_test_watch_limit();
  sweep_stale_temps(paths.data_dir);
  Settled s;
  engine::config::Config cfg = engine::config::load(paths.config_file());
  {
    std::lock_guard lock(state.config_mu);
    state.config = cfg;
  }
  const std::vector<std::string> wanted_volumes = volumes::desired_roots(cfg);
  for (const auto& v : wanted_volumes) util::log::info("启动挂载卷并入扫描根: {}", v);
  volumes::note_mounts(state, wanted_volumes);
  s.wanted = std::set<std::string>(wanted_volumes.begin(), wanted_volumes.end());
  if (const char* env = std::getenv("TVL_ROOTS")) {
    s.roots = split_roots(env);
    util::log::warn("TVL_ROOTS 覆盖扫描根(基准/测试用途): {}", util::debug_list(s.roots));
  } else {
    auto d = default_roots();
    if (!d) return std::unexpected(std::move(d.error()));
    s.roots = std::move(*d);
  }
  s.roots.insert(s.roots.end(), wanted_volumes.begin(), wanted_volumes.end());
  set_roots(state, s);
  s.inner_mounts = volumes::mounts_inside_roots(state);
  {
    std::lock_guard lock(state.config_mu);
    s.entries = state.config.excluded;
    s.excludes = engine::reconcile::expand_excludes(s.entries);
  }
  return s;
}

// Puts the mapped index.bin in the holder, so that searches are answered
// from it while the start's crawl runs. Returns the view placed, or null
// when there is no usable file (or a rescan has already put its own index
// in place).
const engine::persist::SharedView* answer_from_file(EngineState& state, const client::DaemonPaths& paths,
                                                    Settled& s) {
  auto loaded = engine::persist::load_mmap(paths.index_file());
  if (!loaded) {
    util::log::info("无可用落盘索引({}),首扫建索引", loaded.error().to_string());
    return nullptr;
  }
  const engine::persist::SharedView* view = loaded->get();
  const engine::persist::IndexMeta meta = (*loaded)->meta();
  {
    std::unique_lock lock(state.index_mu);
    // A rescan that already swapped in an index wins over the file.
    if (!std::holds_alternative<Building>(state.index)) return nullptr;
    state.built_at.store(meta.built_at, std::memory_order_relaxed);
    state.reflected_excludes = meta.excludes;
    state.index = std::move(*loaded);
    state.index_complete = true;
  }
  state.set_state(protocol::State::Reconciling);
  fetch_max(state.applied_event_id, meta.event_id);
  fetch_max(state.seen_event_id, meta.event_id);
  // The file's own time is when it was last written.
  struct stat fst {};
  if (::stat(paths.index_file().c_str(), &fst) == 0 && fst.st_mtim.tv_sec > 0)
    state.persisted_at.store(static_cast<uint64_t>(fst.st_mtim.tv_sec), std::memory_order_relaxed);
  // The folders the crawl behind the file could not read are still not
  // indexed: status names them until the start's crawl says otherwise.
  restore_gaps(state, paths);
  if (meta.excludes != s.entries)
    util::log::info("索引所反映的排除目录与配置不符,本次启动的爬取应用当前排除目录");
  // Wanted volumes the file does not cover (their mount had not finished
  // when it was written) are not crawled with the roots: the volume monitor
  // mounts them afresh, whole.
  const std::set<std::string> in_file(meta.roots.begin(), meta.roots.end());
  bool dropped = false;
  for (const auto& v : s.wanted) {
    if (in_file.contains(v)) continue;
    util::log::info("索引文件未完整收录该卷,稍后重新索引: {}", v);
    std::erase(s.roots, v);
    dropped = true;
  }
  if (dropped) set_roots(state, s);
  return view;
}

// One parallel crawl of the roots, the same for a first build and for a
// start from index.bin.
struct Crawl {
  uint64_t id = 0;  // drawn before the crawl: the stream follows from here
  // The crawl's number among rescans: one started after it is later.
  uint64_t ticket = 0;
  // The stream whose watches the crawl placed; empty when the crawl's paths
  // cannot be the stream's (a root through a link), or it could not start.
  std::optional<engine::fsevents::CrawlStarted> stream;
  engine::scanner::Collected collected;
};

// The stream starts before the crawl and the crawl watches each folder
// before it reads it: every change from then on is either in a listing or
// an event, and no second walk of the tree is needed to place the watches
// afterwards, nor a replay of what changed meanwhile.
Crawl crawl_and_watch(EngineState& state, const Settled& s) {
  Crawl c;
  c.ticket = draw_rescan_ticket(state);
  c.id = engine::fsevents::current_event_id();
  if (crawl_paths_are_stream_paths(s.roots)) {
    auto started = engine::fsevents::start_stream_for_crawl(s.roots, kStreamFlags, kLatency);
    if (started) c.stream = std::move(*started);
  }
  std::optional<WatchAsCrawled> hook;
  if (c.stream) hook.emplace(*c.stream->placer);
  c.collected = engine::scanner::collect_records(s.roots, s.excludes, util::pool::available_processors(),
                                                 *state.disk, hook ? &*hook : nullptr);
  // The stream ends what the kernel queued during the crawl with one
  // history-done event: the change loop says "ready" once it has taken it.
  if (c.stream) c.stream->placer->crawl_done();
  return c;
}

// The crawl's gaps, unless a rescan started meanwhile, which reports its
// own crawl's.
void report_crawl_gaps(EngineState& state, const Settled& s, const Crawl& c) {
  std::vector<protocol::Gap> gaps = crawl_gaps(state, s.roots, c.collected.gaps);
  std::lock_guard glock(state.gaps_mu);
  if (state.rescan_counter.load() == c.ticket) state.gaps = std::move(gaps);
}

// How the take-in of a crawl ended.
struct TakenIn {
  bool mine = false;  // the held index is the crawl's
  std::optional<std::string> unapplied;  // why records did not all go in
};

// A first build's take-in: the first chunk publishes the index; from then
// on searches see it grow. Unless a rescan (an exclusion change during the
// build) has put its own index in place: that one reflects the disk, and
// this crawl's map does not describe it.
TakenIn grow_index(EngineState& state, const Settled& s, Crawl& c, bool whole) {
  auto own = std::make_unique<engine::index::Index>(state.index_limits);
  engine::index::Index* mine = own.get();
  engine::scanner::DirMap map(mine);
  if (auto st = engine::scanner::seed_roots(*own, map, s.roots); !st)
    util::log::error("扫描根登记失败: {}", st.error().to_string());
  // Shown by status while the records go in.
  state.built_at.store(now_secs(), std::memory_order_relaxed);
  report_crawl_gaps(state, s, c);
  TakenIn out{true, std::nullopt};
  const auto& records = c.collected.records;
  const size_t total = records.size();
  const size_t folders = engine::scanner::reserve_for(*mine, map, records);
  engine::scanner::Applier applier(*mine, map, folders);
  // Records after a refused one may have lost their folder, so none of
  // them is applied.
  for (size_t at = 0; at < total || at == 0; at += kApplyChunk) {
    const size_t n = std::min(kApplyChunk, total - at);
    std::unique_lock lock(state.index_mu);
    if (own ? !std::holds_alternative<Building>(state.index) : owned_of(state.index) != mine) {
      out.mine = false;
      return out;
    }
    if (auto st = applier.apply(std::span(records).subspan(at, n)); !st) {
      out.unapplied = st.error().to_string();
      util::log::error("应用扫描结果失败: {}", *out.unapplied);
    }
    if (own) {
      state.index = std::move(own);
      state.index_complete = false;
      state.reflected_excludes = s.entries;
    }
    if (n == 0 || out.unapplied) break;
  }
  bool map_in_place = false;
  {
    std::unique_lock lock(state.index_mu);
    if (owned_of(state.index) != mine) {
      out.mine = false;
      return out;
    }
    // An index short of records, or of folders the crawl could not finish,
    // stays searchable for what it holds, but is never written as the
    // disk's: a start from such a file would take the missing names as gone.
    state.index_complete = !out.unapplied && whole;
    map_in_place = install_crawl_map(state, std::move(map), s.roots);
  }
  if (!map_in_place) rebuild_dir_map(state);
  return out;
}

// A volume the file holds and this start does not crawl, with the entries
// it has in the file.
struct LeftOut {
  std::string root;  // as shown
  uint32_t entries = 0;
};

// The volumes (roots of their own in the file) that are neither crawled nor
// wanted now: unplugged, or no longer wanted, since the file was written.
// Their entries go with the file when the crawl's index takes its place. The
// caller holds the index lock that keeps `file` in place.
std::vector<LeftOut> volumes_left_out(const engine::persist::SharedView& file, const Settled& s) {
  std::set<std::string> kept;
  for (const auto& r : s.roots) kept.insert(util::to_lossy_utf8(r));
  for (const auto& v : s.wanted) kept.insert(util::to_lossy_utf8(v));
  const auto entries = file.entries();
  std::vector<LeftOut> out;
  // Entry -> the volume its root entry is (an index into `out`), or none.
  constexpr uint32_t kNone = 0xFFFFFFFF;
  std::vector<uint32_t> volume_of;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    uint32_t v = kNone;
    if (e.parent == engine::entry::kNoParent) {
      if (!e.is_removed()) {
        std::string name(file.display_name(i));
        auto volume = volumes::volume_root_of(name);
        if (volume && *volume == name && !kept.contains(name)) {
          if (volume_of.empty()) volume_of.assign(entries.size(), kNone);
          v = static_cast<uint32_t>(out.size());
          out.push_back({std::move(name), 0});
        }
      }
    } else if (!volume_of.empty() && e.parent < i) {
      // Parents come before their children in every table but a damaged
      // one, whose odd entries are then simply not counted.
      v = volume_of[e.parent];
    }
    if (v == kNone) continue;
    volume_of[i] = v;
    if (!e.is_removed()) ++out[v].entries;
  }
  return out;
}

// A start from index.bin: searches go on from the mapped file while the
// crawl's index is made apart, which then takes the file's place whole. A
// rescan that put its own index in place meanwhile is kept.
TakenIn replace_file(EngineState& state, const Settled& s, Crawl& c, const engine::persist::SharedView* file) {
  auto own = std::make_unique<engine::index::Index>(state.index_limits);
  engine::scanner::DirMap map(own.get());
  if (auto st = engine::scanner::seed_roots(*own, map, s.roots); !st)
    util::log::error("扫描根登记失败: {}", st.error().to_string());
  TakenIn out{true, std::nullopt};
  const auto& records = c.collected.records;
  const size_t folders = engine::scanner::reserve_for(*own, map, records);
  {
    engine::scanner::Applier applier(*own, map, folders);
    if (auto st = applier.apply(std::span(records)); !st) {
      out.unapplied = st.error().to_string();
      util::log::error("应用扫描结果失败: {}", *out.unapplied);
    }
  }
  // The map is made before the swap when the crawl's paths are not its keys:
  // names that are not UTF-8 may need their parents listed, and searches
  // must not wait on the disk for that.
  const bool crawl_keys = crawl_keys_are_map_keys(s.roots);
  if (!crawl_keys) map = build_dir_map(state, *own);
  std::vector<LeftOut> left_out;
  {
    std::shared_lock lock(state.index_mu);
    auto* held = std::get_if<SharedIndex>(&state.index);
    if (held && held->get() == file) left_out = volumes_left_out(*file, s);
  }
  {
    std::unique_lock lock(state.index_mu);
    auto* held = std::get_if<SharedIndex>(&state.index);
    if (!held || held->get() != file) {
      out.mine = false;
      return out;
    }
    state.index = std::move(own);
    state.index_complete = !out.unapplied;
    state.reflected_excludes = s.entries;
    state.built_at.store(now_secs(), std::memory_order_relaxed);
    std::lock_guard mlock(state.dir_map_mu);
    state.dir_map = std::move(map);
    state.dir_map.bind(owned_of(state.index));
  }
  for (const LeftOut& v : left_out)
    if (v.entries > 0) util::log::info("启动清除未挂载卷前缀: {} 条目 {} 条", v.root, v.entries);
  report_crawl_gaps(state, s, c);
  return out;
}

// A start from index.bin whose crawl could not finish keeps answering from
// the file: the crawl lacks names the file holds, and the file is all that
// is known of them. The engine reads "degraded" with why, as after a rescan
// that could not finish, until a rescan finishes; a mapped file is never
// written, so nothing shorter replaces it meanwhile. A rescan that put its
// own index in place meanwhile is kept.
void keep_file(EngineState& state, const Settled& s, const Crawl& c, const engine::persist::SharedView* file,
               const util::Error& why) {
  {
    std::shared_lock lock(state.index_mu);
    auto* held = std::get_if<SharedIndex>(&state.index);
    if (!held || held->get() != file) return;
  }
  if (note_unfinished(state, c.ticket, s.roots, why))
    state.set_state(protocol::State::Ready);
  else
    state.set_state(protocol::State::Degraded);
}

// The gaps a first build that is not the disk's names: the roots when its
// records did not all go in, and the folders its crawl could not finish.
std::vector<protocol::Gap> missing_from_build(const Settled& s, const TakenIn& t,
                                              const engine::scanner::ScanGaps& found,
                                              const std::optional<util::Error>& unfinished) {
  std::vector<protocol::Gap> missing;
  if (t.unapplied) {
    const std::string reason = fmt::format(fmt::runtime(kCrawlUnappliedReason), *t.unapplied);
    for (const auto& r : s.roots) missing.push_back({util::to_lossy_utf8(r), reason});
  }
  if (unfinished) {
    const std::string reason = fmt::format(fmt::runtime(kCrawlUnappliedReason), unfinished->to_string());
    for (const auto& g : found.failed) missing.push_back({util::to_lossy_utf8(g.path), reason});
    if (found.failed.empty())
      for (const auto& r : s.roots) missing.push_back({util::to_lossy_utf8(r), reason});
  }
  return missing;
}

// Puts the crawl's records in as the index, growing (a first build) or in
// the file's place. A crawl that is not whole never takes the file's place,
// and makes a first build that says what it lacks and is not written. True
// when the index held is the crawl's: the change loop then says "ready"
// once it has applied the changes made during the crawl, and writes
// index.bin.
bool take_in(EngineState& state, const Settled& s, Crawl& c, const engine::persist::SharedView* file) {
  const std::optional<util::Error> unfinished = unfinished_crawl(c.collected.gaps);
  if (unfinished) util::log::error("启动爬取未能完成: {}", unfinished->to_string());
  if (file && unfinished) {
    c.collected = {};
    keep_file(state, s, c, file, *unfinished);
    return false;
  }
  TakenIn t = file ? replace_file(state, s, c, file) : grow_index(state, s, c, !unfinished);
  // Only a whole crawl reflects the events before it.
  if (!unfinished) {
    fetch_max(state.applied_event_id, c.id);
    fetch_max(state.seen_event_id, c.id);
  }
  const engine::scanner::ScanGaps found = std::move(c.collected.gaps);
  c.collected = {};
  if (!t.mine) return false;
  if (std::vector<protocol::Gap> missing = missing_from_build(s, t, found, unfinished); !missing.empty())
    state.set_broken(std::string(kCrawlKey), std::move(missing));
  return true;
}

// Says "ready" and writes index.bin where no change loop will: ready is
// what the index in memory answers, and the file only makes the next
// start's first answers come sooner (a stop or a kill before it is written
// costs nothing but those).
void ready_without_loop(EngineState& state, const client::DaemonPaths& paths) {
  state.set_state(protocol::State::Ready);
  flush(state, paths);
}

// Starts the change loop on the crawl's stream (or, without one, on a
// stream that walks the roots and replays what changed during the crawl),
// and the volume monitor. Without a stream, one full rescan makes the
// index current at least once. `ready_due`: the index is the crawl's, and
// is "ready" once the changes made during the crawl are in: when the loop
// has taken the crawl's stream's history-done event, or the replay's end.
// Nothing before says "ready", so no part of a start takes it back.
void follow(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths, Settled s, Crawl& c,
            bool ready_due) {
  std::expected<engine::fsevents::Started, engine::fsevents::StreamStartError> started;
  bool replaying = false;
  const bool crawl_stream = c.stream.has_value();
  if (c.stream) {
    // No root could be watched: the stream is as good as one that could
    // not start.
    if (c.stream->placer->watched_a_root())
      started = std::move(c.stream->started);
    else
      started = std::unexpected(engine::fsevents::StreamStartError{"FSEventStreamStart 返回 0"});
    c.stream.reset();
  } else {
    started = engine::fsevents::start_stream(s.roots, std::max<uint64_t>(c.id, 1), kStreamFlags, kLatency);
    replaying = c.id != 0 && c.id != engine::fsevents::kFSEventStreamEventIdSinceNow;
  }
  if (!started) {
    util::log::error("建流失败({}),转全量重扫兜底模式", started.error().to_string());
    // No loop follows the roots: status names those that are there, and
    // the engine reads "degraded" rather than a "ready" that no change
    // reaches. A root that is not a folder has its gap already.
    name_roots_unfollowed(*state, fmt::format(fmt::runtime(kStreamNotStartedReason), started.error().message));
    degrade_and_rescan(*state, paths);
    return;
  }
  if (replaying) {
    state->set_state(protocol::State::Reconciling);
  } else if (ready_due && !crawl_stream) {
    // A stream that replays nothing (the crawl's id was none to replay
    // from): nothing more is owed.
    ready_without_loop(*state, paths);
    ready_due = false;
  }
  // Known to status from now on, not only once the loop's thread runs.
  state->set_coverage("", started->first.coverage());
  try {
    LoopArgs args;
    args.state = state;
    args.paths = paths;
    args.stream = std::move(started->first);
    args.rx = std::move(started->second);
    args.replaying = replaying;
    args.after_crawl = true;
    args.catching_up = crawl_stream && ready_due;
    // A stream started again replays nothing: the rescan that follows it
    // takes in what changed while there was none.
    args.restart = [roots = s.roots]() -> std::expected<engine::fsevents::Started, std::string> {
      auto r = engine::fsevents::start_stream(roots, engine::fsevents::kFSEventStreamEventIdSinceNow, kStreamFlags,
                                              kLatency);
      if (!r) return std::unexpected(r.error().to_string());
      return std::move(*r);
    };
    if (!start_main_loop(std::move(args), s.roots)) {
      // Status names the roots as not followed; the index is at least
      // made current once.
      util::log::error("变更跟踪线程创建失败,转全量重扫兜底模式");
      degrade_and_rescan(*state, paths);
      return;
    }
  } catch (const std::exception& e) {
    util::log::error("变更跟踪线程创建失败({}),转全量重扫兜底模式", e.what());
    degrade_and_rescan(*state, paths);
    return;
  }
  if (!volumes::start_monitor(state, paths, std::move(s.inner_mounts)))
    util::log::error("卷监视线程创建失败,外接卷不再随插拔更新");
}

}  // namespace

// Every start is one parallel crawl that places the watches as it reads:
// from index.bin only the first answers come, while the crawl runs.
util::Status cold_start(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths) {
  auto settled = settle(*state, paths);
  if (!settled) return std::unexpected(std::move(settled.error()));
  const engine::persist::SharedView* file = answer_from_file(*state, paths, *settled);
  // Searches answer "warming" until the crawl's first records are in: an
  // index of bare roots would answer every search with nothing.
  if (!file) {
    bool building;
    {
      std::shared_lock lock(state->index_mu);
      building = std::holds_alternative<Building>(state->index);
    }
    if (building) state->set_state(protocol::State::Building);
  }
  Crawl crawl = crawl_and_watch(*state, *settled);
  const bool ready_due = take_in(*state, *settled, crawl, file);
  // The crawl's records and the mapped file's pages are gone by now.
  util::memory::return_free_memory();
  if (state->shutdown.load()) return {};
  follow(std::move(state), paths, std::move(*settled), crawl, ready_due);
  return {};
}

void name_roots_unfollowed(EngineState& state, std::string_view reason) {
  std::vector<std::string> roots;
  {
    std::lock_guard lock(state.roots_mu);
    roots = state.roots;
  }
  std::vector<protocol::Gap> unfollowed;
  for (const auto& r : roots) {
    struct stat st {};
    if (::stat(r.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      unfollowed.push_back({util::to_lossy_utf8(r), std::string(reason)});
  }
  state.set_broken("", std::move(unfollowed));
}

void start_or_fall_back(EngineState& state, const client::DaemonPaths& paths,
                        const std::function<util::Status()>& start) {
  std::optional<std::string> why;
  try {
    auto r = start();
    if (!r) util::log::error("冷启动失败: {}", r.error().to_string());
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "未知异常";
  }
  if (!why) return;
  util::log::error("冷启动失败: {}", *why);
  // Whatever ended cold start early, the daemon must not stay "building"
  // or "reconciling" for good.
  try {
    degrade_and_rescan(state, paths);
  } catch (const std::exception& e) {
    util::log::error("冷启动失败后的全量重扫失败: {}", e.what());
  } catch (...) {
    util::log::error("冷启动失败后的全量重扫失败: 未知异常");
  }
  // The rescan has made the index current once; with no loop begun,
  // nothing keeps it so.
  if (!state.main_loop_running())
    name_roots_unfollowed(state, fmt::format(fmt::runtime(kStartEndedReason), *why));
}

}  // namespace tovalo::daemon
