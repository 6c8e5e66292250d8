#include "daemon/cold_start.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "daemon/change_loop.h"
#include "daemon/clean_stop.h"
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
#include "engine/watcher/dir_diff.h"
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


struct FromFile {
  uint64_t id = 0;   // the file's event id
  bool placed = false;  // the file's index was put in the holder
  std::vector<std::string> roots;  // the roots the file covers
};

// Puts the mapped file in the holder, then replaces it by its owned copy.
// On failure returns why the file cannot be used, with the holder back to
// Building (unless a rescan swapped its own index in), and the caller
// builds from the disk: a damaged file that would cost memory out of
// proportion, or memory that runs out, must end in a build, never in a
// holder left on the mapped file with the state stuck.
std::expected<FromFile, std::string> use_index_file(EngineState& state, SharedIndex loaded) {
  const engine::persist::SharedView* shared = loaded.get();
  const engine::persist::IndexMeta meta = loaded->meta();
  {
    std::unique_lock lock(state.index_mu);
    // A rescan that already swapped in an index wins over the file.
    if (!std::holds_alternative<Building>(state.index)) return FromFile{meta.event_id, false, {}};
    state.built_at.store(meta.built_at, std::memory_order_relaxed);
    state.reflected_excludes = meta.excludes;
    state.index = std::move(loaded);
    state.index_complete = true;
  }
  state.set_state(protocol::State::Reconciling);
  std::string why;
  try {
    std::unique_ptr<engine::index::Index> owned;
    uint32_t dropped = 0;
    {
      std::shared_lock lock(state.index_mu);
      auto* s = std::get_if<SharedIndex>(&state.index);
      if (s && s->get() == shared) owned = std::make_unique<engine::index::Index>((*s)->materialize({}, &dropped));
    }
    if (dropped == 0) {
      if (owned) {
        std::unique_lock lock(state.index_mu);
        auto* s = std::get_if<SharedIndex>(&state.index);
        // Only the mapped file this path placed is replaced; a rescan that
        // swapped its own index in meanwhile is kept.
        if (s && s->get() == shared) {
          state.index = std::move(owned);
          state.index_complete = true;
          rebuild_dir_map_locked(state, state.index);
        }
      }
      fetch_max(state.applied_event_id, meta.event_id);
      fetch_max(state.seen_event_id, meta.event_id);
      return FromFile{meta.event_id, true, meta.roots};
    }
    why = fmt::format("文件夹链异常, {} 个条目超出上限", dropped);
  } catch (const std::bad_alloc&) {
    why = "内存不足";
  } catch (const std::exception& e) {
    why = e.what();
  }
  util::log::warn("索引文件不可用({}),改为重建", why);
  {
    std::unique_lock lock(state.index_mu);
    auto* s = std::get_if<SharedIndex>(&state.index);
    if (!s || s->get() != shared) return FromFile{meta.event_id, true, {}};
    state.index = Building{};
    state.index_complete = false;
  }
  return std::unexpected(fmt::format("索引文件损坏: {}", why));
}

// The first crawl watches each folder right before it reads it.
class WatchAsCrawled final : public engine::scanner::FolderHook {
 public:
  explicit WatchAsCrawled(engine::fsevents::inotify::Placer& placer) : placer_(placer) {}
  void before_listing(int fd, std::string_view path, bool root) override {
    // One buffer per crawl thread, reused folder after folder.
    thread_local std::string text;
    text.assign(path);
    placer_.watch(fd, text, root);
  }

 private:
  engine::fsevents::inotify::Placer& placer_;
};

// Whether the crawl's paths are the stream's own: its paths start at each
// root's canonical path and are text.
bool crawl_paths_are_stream_paths(const std::vector<std::string>& roots) {
  if (roots.empty()) return false;
  for (const std::string& r : roots)
    if (!util::is_valid_utf8(r) || util::fs::canonical_or_self(r) != util::paths::normalize(r)) return false;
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

util::Status cold_start(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths) {
  // End-to-end tests run out of watches without lowering the kernel's
  // limit for the whole machine.
  if (const char* limit = std::getenv("TVL_TEST_WATCH_LIMIT")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(limit, &end, 10);
    if (end && *end == '\0' && n > 0) {
      util::log::warn("TVL_TEST_WATCH_LIMIT 限制每个事件流的监视数(测试用途): {}", n);
      engine::fsevents::inotify::set_watch_limit_for_tests(static_cast<size_t>(n));
    }
  }
  sweep_stale_temps(paths.data_dir);
  engine::config::Config cfg = engine::config::load(paths.config_file());
  {
    std::lock_guard lock(state->config_mu);
    state->config = cfg;
  }
  const std::vector<std::string> wanted_volumes = volumes::desired_roots(cfg);
  for (const auto& v : wanted_volumes) util::log::info("启动挂载卷并入扫描根: {}", v);
  volumes::note_mounts(*state, wanted_volumes);
  const std::set<std::string> wanted(wanted_volumes.begin(), wanted_volumes.end());
  std::vector<std::string> roots;
  if (const char* env = std::getenv("TVL_ROOTS")) {
    roots = split_roots(env);
    util::log::warn("TVL_ROOTS 覆盖扫描根(基准/测试用途): {}", util::debug_list(roots));
  } else {
    auto d = default_roots();
    if (!d) return util::fail(std::move(d.error()));
    roots = std::move(*d);
  }
  roots.insert(roots.end(), wanted_volumes.begin(), wanted_volumes.end());
  {
    std::lock_guard lock(state->roots_mu);
    state->roots = roots;
  }
  // Mounts inside the roots as the crawl (or the index file's replay) will
  // find them: the monitor rescans below those that change after.
  std::set<std::string> inner_mounts = volumes::mounts_inside_roots(*state);
  std::vector<std::string> entries;
  std::vector<std::string> excludes;
  {
    std::lock_guard lock(state->config_mu);
    entries = state->config.excluded;
    excludes = engine::reconcile::expand_excludes(entries);
  }
  const unsigned workers = util::pool::available_processors();

  std::vector<std::string> texts;
  for (const auto& r : roots) texts.push_back(util::to_lossy_utf8(r));
  constexpr uint32_t kStreamFlags = engine::fsevents::kFSEventStreamCreateFlagFileEvents;
  constexpr double kLatency = 0.1;
  // A first build's stream, whose watches its crawl places: set when the
  // crawl's paths can be the stream's.
  std::optional<engine::fsevents::CrawlStarted> crawled;

  uint64_t id = 0;
  bool from_file = false;
  auto loaded = engine::persist::load_mmap(paths.index_file());
  // Whether the file is a clean stop's, whose event id is a barrier; the
  // mark goes as it is read.
  const bool clean_stop = take_clean_stop(paths, loaded ? (*loaded)->meta().built_at : 0,
                                          loaded ? (*loaded)->meta().event_id : 0) &&
                          loaded;
  std::optional<std::string> unusable;
  // Wanted volumes the file does not cover (their mount had not finished
  // when it was written): their entries go, and the volume monitor mounts
  // them afresh, whole.
  std::set<std::string> covered_volumes = wanted;
  if (!loaded) unusable = loaded.error().to_string();
  if (loaded) {
    auto used = use_index_file(*state, std::move(*loaded));
    if (used) {
      id = used->id;
      from_file = used->placed;
      // The file's own time is when it was last written.
      struct stat fst {};
      if (from_file && ::stat(paths.index_file().c_str(), &fst) == 0 && fst.st_mtim.tv_sec > 0)
        state->persisted_at.store(static_cast<uint64_t>(fst.st_mtim.tv_sec), std::memory_order_relaxed);
      // The folders the crawl behind the file could not read are still not
      // indexed: status keeps naming them until a crawl says otherwise.
      if (from_file) restore_gaps(*state, paths);
      if (from_file) {
        const std::set<std::string> in_file(used->roots.begin(), used->roots.end());
        for (const auto& v : wanted) {
          if (in_file.contains(v)) continue;
          util::log::info("索引文件未完整收录该卷,稍后重新索引: {}", v);
          covered_volumes.erase(v);
          std::erase(roots, v);
          std::erase(texts, util::to_lossy_utf8(v));
        }
        std::lock_guard lock(state->roots_mu);
        state->roots = roots;
      }
    } else {
      unusable = std::move(used.error());
    }
  }
  if (!unusable) {
    // The file's entries reflect the exclusions it names. When the
    // configuration says otherwise (a change whose rescan a stop, a kill or
    // a failed write cut short), the change is applied now.
    std::vector<std::string> reflected;
    {
      std::shared_lock lock(state->index_mu);
      reflected = state->reflected_excludes;
    }
    if (from_file && reflected != entries && !state->shutdown.load()) {
      util::log::info("索引所反映的排除目录与配置不符,重扫以应用当前排除目录");
      // The replay of the stream started next follows at once: no "ready"
      // in between.
      degrade_and_rescan(*state, paths, protocol::State::Reconciling);
      id = state->applied_event_id.load(std::memory_order_relaxed);
      from_file = false;
    }
    volumes::purge_unmounted(*state, covered_volumes);
  } else {
    util::log::info("无可用落盘索引({}),首扫建索引", *unusable);
    state->set_state(protocol::State::Building);
    id = engine::fsevents::current_event_id();
    // Searches answer "warming" until the crawl's first records are in:
    // an index of bare roots would answer every search with nothing.
    auto own = std::make_unique<engine::index::Index>(state->index_limits);
    engine::index::Index* mine = own.get();
    engine::scanner::DirMap map(own.get());
    if (auto st = engine::scanner::seed_roots(*own, map, roots); !st)
      util::log::error("扫描根登记失败: {}", st.error().to_string());
    const uint64_t rescans_before = state->rescan_counter.load();
    // The stream starts before the crawl and the crawl watches each folder
    // before it reads it: every change from then on is either in a listing
    // or an event, and no second walk of the tree is needed to place the
    // watches afterwards, nor a replay of what changed meanwhile.
    if (crawl_paths_are_stream_paths(roots)) {
      auto s = engine::fsevents::start_stream_for_crawl(texts, kStreamFlags, kLatency);
      if (s) crawled = std::move(*s);
    }
    std::optional<WatchAsCrawled> hook;
    if (crawled) hook.emplace(*crawled->placer);
    auto collected = engine::scanner::collect_records(roots, excludes, workers, util::fs::disk(),
                                                      hook ? &*hook : nullptr);
    // Shown by status while the records go in.
    state->built_at.store(now_secs(), std::memory_order_relaxed);
    std::vector<protocol::Gap> gaps = crawl_gaps(*state, roots, collected.gaps);
    {
      std::lock_guard glock(state->gaps_mu);
      // A rescan started meanwhile reports its own crawl's gaps.
      if (state->rescan_counter.load() == rescans_before) state->gaps = std::move(gaps);
    }
    // The first chunk publishes the index; from then on searches see it
    // grow. Unless a rescan (an exclusion change during the build) has put
    // its own index in place: that one reflects the disk, and this crawl's
    // map does not describe it.
    bool still_mine = true;
    // Why the records did not all go in. Those after a refused one may
    // have lost their folder, so none of them is applied.
    std::optional<std::string> unapplied;
    const size_t total = collected.records.size();
    const size_t folders = engine::scanner::reserve_for(*mine, map, collected.records);
    engine::scanner::Applier applier(*mine, map, folders);
    for (size_t at = 0; still_mine && (at < total || at == 0); at += kApplyChunk) {
      size_t n = std::min(kApplyChunk, total - at);
      std::unique_lock lock(state->index_mu);
      if (own) {
        if (!std::holds_alternative<Building>(state->index)) {
          still_mine = false;
          break;
        }
      } else if (owned_of(state->index) != mine) {
        still_mine = false;
        break;
      }
      auto st = applier.apply(std::span(collected.records).subspan(at, n));
      if (!st) {
        unapplied = st.error().to_string();
        util::log::error("应用扫描结果失败: {}", *unapplied);
      }
      if (own) {
        state->index = std::move(own);
        state->index_complete = false;
        state->reflected_excludes = entries;
      }
      if (n == 0 || unapplied) break;
    }
    bool map_in_place = false;
    if (still_mine) {
      std::unique_lock lock(state->index_mu);
      if (owned_of(state->index) == mine) {
        // An index short of records stays searchable for what it holds,
        // but is never written as the disk's: a start from such a file
        // would take the missing names as gone.
        state->index_complete = !unapplied;
        map_in_place = install_crawl_map(*state, std::move(map), roots);
      } else {
        still_mine = false;
      }
    }
    fetch_max(state->applied_event_id, id);
    fetch_max(state->seen_event_id, id);
    if (still_mine) {
      if (!map_in_place) rebuild_dir_map(*state);
      if (unapplied) {
        std::vector<protocol::Gap> missing;
        const std::string reason = fmt::format(fmt::runtime(kCrawlUnappliedReason), *unapplied);
        for (const auto& r : roots) missing.push_back({util::to_lossy_utf8(r), reason});
        state->set_broken(std::string(kCrawlKey), std::move(missing));
      }
      // Ready is what the index in memory answers. The file only makes the
      // next start faster: a stop or a kill before it is written means one
      // more crawl then, nothing lost.
      state->set_state(protocol::State::Ready);
      collected = {};
      flush(*state, paths);
    }
  }
  // The crawl's records (or the mapped file's pages) are gone by now.
  util::memory::return_free_memory();

  if (state->shutdown.load()) return {};
  std::expected<engine::fsevents::Started, engine::fsevents::StreamStartError> started;
  bool replaying = false;
  if (crawled) {
    // No root could be watched: the stream is as good as one that could
    // not start.
    if (crawled->placer->watched_a_root())
      started = std::move(crawled->started);
    else
      started = std::unexpected(engine::fsevents::StreamStartError{"FSEventStreamStart 返回 0"});
    crawled.reset();
  } else {
    // From a clean stop's file, as it was loaded, the replay looks only at
    // what changed after the stop.
    const uint32_t flags =
        kStreamFlags | (clean_stop && from_file ? engine::fsevents::kStreamCreateFlagSinceIsBarrier : 0u);
    started = engine::fsevents::start_stream(texts, std::max<uint64_t>(id, 1), flags, kLatency);
    replaying = id != 0 && id != engine::fsevents::kFSEventStreamEventIdSinceNow;
  }
  if (!started) {
    util::log::error("建流失败({}),转全量重扫兜底模式", started.error().to_string());
    degrade_and_rescan(*state, paths);
    return {};
  }
  if (replaying) state->set_state(protocol::State::Reconciling);
  // Known to status from now on, not only once the loop's thread runs.
  state->set_coverage("", started->first.coverage());
  try {
    LoopArgs args;
    args.state = state;
    args.paths = paths;
    args.stream = std::move(started->first);
    args.rx = std::move(started->second);
    args.replaying = replaying;
    args.loaded = from_file;
    // A stream started again replays nothing: the rescan that follows it
    // takes in what changed while there was none.
    args.restart = [texts]() -> std::expected<engine::fsevents::Started, std::string> {
      auto s = engine::fsevents::start_stream(texts, engine::fsevents::kFSEventStreamEventIdSinceNow, kStreamFlags,
                                              kLatency);
      if (!s) return std::unexpected(s.error().to_string());
      return std::move(*s);
    };
    if (!start_main_loop(std::move(args), roots)) {
      // Status names the roots as not followed; the index is at least
      // made current once.
      util::log::error("变更跟踪线程创建失败,转全量重扫兜底模式");
      degrade_and_rescan(*state, paths);
      return {};
    }
  } catch (const std::exception& e) {
    util::log::error("变更跟踪线程创建失败({}),转全量重扫兜底模式", e.what());
    degrade_and_rescan(*state, paths);
    return {};
  }
  if (!volumes::start_monitor(state, paths, std::move(inner_mounts)))
    util::log::error("卷监视线程创建失败,外接卷不再随插拔更新");
  return {};
}

}  // namespace tovalo::daemon
