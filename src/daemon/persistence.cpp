#include "daemon/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "daemon/volumes/volumes.h"
#include "engine/fsevents/fsevents.h"
#include "engine/reconcile/reconcile.h"
#include "engine/watcher/dir_diff.h"
#include "util/pool.h"
#include "util/debug_form.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/paths.h"
#include "util/utf8.h"
#include "util/fs.h"

namespace tovalo::daemon {
namespace {

using util::fs::canonical_or_self;

// The pid of "<base>.<pid>.<n>.tmp", or 0 when the name is not of that form.
pid_t temp_owner(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') return 0;
  std::string_view rest = name.substr(base.size() + 1);
  if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".tmp") return 0;
  rest.remove_suffix(4);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view pid_text = rest.substr(0, dot), seq = rest.substr(dot + 1);
  auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(pid_text) || !all_digits(seq)) return 0;
  long long pid = 0;
  auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}


}  // namespace

size_t sweep_stale_temps(const std::string& data_dir) {
  DIR* d = ::opendir(data_dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    pid_t owner = temp_owner(name, "index.bin");
    if (!owner) owner = temp_owner(name, "config.toml");
    if (!owner) owner = temp_owner(name, "index.gaps");
    // Only this process writes here while it holds daemon.lock: a file of
    // any other pid is left over, even when that pid now names a live
    // process (pids are handed out again after a reboot).
    if (!owner || owner == ::getpid()) continue;
    struct stat st {};
    // Only plain files: whatever else carries the name is not a write of ours.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0) {
      ++removed;
    } else {
      util::log::warn("删除残留临时文件失败 {}: {}", name, util::last_os_error().to_string());
    }
  }
  ::closedir(d);
  if (removed) util::log::info("已删除 {} 个中断写入留下的临时文件", removed);
  return removed;
}

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void log_bad_roots(const std::vector<std::string>& names) {
  if (!names.empty()) util::log::error("扫描根无效: {}", util::debug_list(names));
}

// The gaps of the roots that are not folders, unlogged; the roots that
// are go to `present`.
std::vector<protocol::Gap> bad_roots(const std::vector<std::string>& roots, std::vector<std::string>* absent,
                                     std::vector<std::string>* present) {
  std::vector<protocol::Gap> gaps;
  for (const auto& r : roots) {
    if (is_folder(r)) {
      if (present) present->push_back(r);
      continue;
    }
    gaps.push_back({util::to_lossy_utf8(r), std::string(kBadRootReason)});
    if (absent) absent->push_back(r);
  }
  return gaps;
}

}  // namespace

std::vector<protocol::Gap> invalid_roots_gaps(const std::vector<std::string>& roots) {
  std::vector<protocol::Gap> gaps = bad_roots(roots, nullptr, nullptr);
  std::vector<std::string> names;
  for (const auto& g : gaps) names.push_back(g.path);
  log_bad_roots(names);
  return gaps;
}

void say_absent_roots(EngineState& state, const std::vector<std::string>& absent,
                      const std::vector<std::string>& present) {
  std::vector<std::string> news;
  {
    std::lock_guard lock(state.gaps_mu);
    for (const std::string& r : present) state.absent_roots_said.erase(r);
    for (const std::string& r : absent)
      if (state.absent_roots_said.insert(r).second) news.push_back(util::to_lossy_utf8(r));
  }
  log_bad_roots(news);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Finds the on-disk names of folders whose display names carry U+FFFD:
// first from the map being replaced (keyed by path, so it serves after a
// compaction too), then from one listing per parent folder. Siblings that
// read the same are each given a name of their own: the one whose folder on
// the disk holds most of the entry's children (the old map's entry numbers
// may belong to an index that is gone or renumbered).
class RawNameFinder {
 public:
  // Only the old map's text keys can end in such a name, and they are read
  // without the index the old map was made for, which may be gone already.
  RawNameFinder(const engine::scanner::DirMap& old, const engine::index::Index& idx) : idx_(idx) {
    old.for_each_text([&](std::string_view key, uint32_t) {
      std::string_view name = util::paths::file_name(key);
      if (util::is_valid_utf8(name)) return;
      known_[{std::string(util::paths::parent(key)), util::to_lossy_utf8(name)}].push_back(
          std::string(name));
    });
  }

  // `parent` is the parent's key (bytes), `child` the entry whose on-disk
  // name is wanted.
  std::string name_of(const std::string& parent, uint32_t child) {
    std::string display(idx_.display_name(child));
    if (display.find(kReplacement) == std::string::npos) return display;
    auto [slot, fresh] = names_.try_emplace({parent, display});
    if (fresh) fill(slot->second, parent, display);
    std::vector<Candidate>& names = slot->second;
    if (names.empty()) return display;
    size_t best = 0;
    if (names.size() > 1) {
      size_t best_score = 0;
      for (size_t k = 0; k < names.size(); ++k) {
        const size_t score = overlap(parent, names[k], child);
        if (score > best_score) {
          best_score = score;
          best = k;
        }
      }
    }
    std::string raw = std::move(names[best]);
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(best));
    return raw;
  }

 private:
  using Candidate = std::string;

  void fill(std::vector<Candidate>& out, const std::string& parent, const std::string& display) {
    if (auto it = known_.find({parent, display}); it != known_.end()) {
      out = std::move(it->second);
      return;
    }
    auto [listed, fresh] = listed_.try_emplace(parent);
    if (fresh) (void)engine::watcher::list_dir(parent, {}, &listed->second);
    auto [first, last] = listed->second.equal_range(display);
    for (auto r = first; r != last; ++r) out.push_back(r->second);
  }

  // How many of the entry's children the folder on the disk holds too.
  size_t overlap(const std::string& parent, const std::string& raw, uint32_t child) {
    auto listing = engine::watcher::list_dir(util::paths::join(parent, raw), {});
    if (!listing) return 0;
    size_t n = 0;
    for (uint32_t c : idx_.children_of(child))
      if (listing->contains(util::to_lossy_utf8(idx_.display_name(c)))) ++n;
    return n;
  }

  const engine::index::Index& idx_;
  std::map<std::pair<std::string, std::string>, std::vector<Candidate>> known_;
  std::map<std::pair<std::string, std::string>, std::vector<Candidate>> names_;
  std::map<std::string, engine::watcher::RawNames> listed_;
};

}  // namespace

std::vector<protocol::Gap> crawl_gaps(EngineState& state, const std::vector<std::string>& roots,
                                      const engine::scanner::ScanGaps& found) {
  std::vector<std::string> absent, present;
  std::vector<protocol::Gap> gaps = bad_roots(roots, &absent, &present);
  // Said once, not at every rescan.
  say_absent_roots(state, absent, present);
  for (const auto& g : found.gaps) gaps.push_back({util::to_lossy_utf8(g.path), g.reason});
  state.io_errors.fetch_add(found.io_errors, std::memory_order_relaxed);
  return gaps;
}

void rebuild_dir_map_locked(EngineState& state, const IndexHolder& holder) {
  auto* owned = std::get_if<OwnedIndex>(&holder);
  if (!owned) return;
  engine::scanner::DirMap map = build_dir_map(state, **owned);
  std::lock_guard lock(state.dir_map_mu);
  state.dir_map = std::move(map);
}

bool crawl_keys_are_map_keys(const std::vector<std::string>& roots) {
  for (const std::string& r : roots)
    if (canonical_or_self(r) != util::paths::normalize(r)) return false;
  return true;
}

bool install_crawl_map(EngineState& state, engine::scanner::DirMap&& map, const std::vector<std::string>& roots) {
  if (!crawl_keys_are_map_keys(roots)) return false;
  std::lock_guard lock(state.dir_map_mu);
  state.dir_map = std::move(map);
  return true;
}

engine::scanner::DirMap build_dir_map(EngineState& state, const engine::index::Index& idx) {
  std::vector<std::string> roots = state.roots_copy();
  std::optional<RawNameFinder> finder_store;
  {
    std::lock_guard lock(state.dir_map_mu);
    finder_store.emplace(state.dir_map, idx);
  }
  RawNameFinder& finder = *finder_store;
  auto entries = idx.entries();
  std::vector<std::vector<uint32_t>> children(entries.size());
  size_t folders = 0;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.parent != engine::entry::kNoParent && !e.is_removed() && e.parent < entries.size() && e.is_dir()) {
      children[e.parent].push_back(i);
      ++folders;
    }
  }
  engine::scanner::DirMap map(&idx);
  map.reserve(folders);
  std::deque<std::pair<std::string, uint32_t>> queue;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.parent != engine::entry::kNoParent || e.is_removed() || !e.is_dir()) continue;
    std::string name = util::to_lossy_utf8(idx.display_name(i));
    for (const auto& r : roots) {
      if (util::to_lossy_utf8(r) == name) {
        std::string key = canonical_or_self(r);
        map.insert(key, i);
        queue.emplace_back(std::move(key), i);
        break;
      }
    }
  }
  while (!queue.empty()) {
    auto [path, id] = std::move(queue.front());
    queue.pop_front();
    for (uint32_t c : children[id]) {
      std::string key = util::paths::join(path, finder.name_of(path, c));
      map.insert(key, c);
      queue.emplace_back(std::move(key), c);
    }
  }
  return map;
}

void rebuild_dir_map(EngineState& state) {
  std::shared_lock lock(state.index_mu);
  rebuild_dir_map_locked(state, state.index);
}

FolderRead read_folder(std::string path, std::span<const std::string> excludes) {
  FolderRead r{std::move(path), util::Result<engine::index::Listing>{}, {}};
  r.listing = engine::watcher::list_dir(r.path, excludes, &r.raw_names);
  return r;
}

namespace {

// The gaps list is a leaf: it is taken last, under the index and map locks
// the diff holds, and nothing is taken under it. A change of the list
// counts as a pending change, so the next write saves it with the index.
// The gaps of bad roots are the root check's and the crawl's alone.
//
// A folder refused now is left as a crawl would leave it: kept without its
// contents, and one gap, its own. The gaps below it stood for contents the
// index no longer holds. The reason is the crawl's for the same refusal.
void note_refused(EngineState& state, const std::string& folder, std::string reason) {
  protocol::Gap gap{util::to_lossy_utf8(folder), std::move(reason)};
  {
    std::lock_guard lock(state.gaps_mu);
    const size_t before = state.gaps.size();
    std::erase_if(state.gaps, [&](const protocol::Gap& g) {
      return g.reason != kBadRootReason && g.path != gap.path && util::paths::starts_with(g.path, gap.path);
    });
    const bool known = std::find(state.gaps.begin(), state.gaps.end(), gap) != state.gaps.end();
    if (!known) state.gaps.push_back(std::move(gap));
    if (known && state.gaps.size() == before) return;
  }
  state.pending_changes.fetch_add(1, std::memory_order_relaxed);
}

// Whether the gap names a subfolder of `path` that its listing no longer
// holds and the disk neither: it has gone (or is no longer a folder).
bool gone_from(const protocol::Gap& g, std::string_view path, const engine::index::Listing& listing) {
  if (util::paths::parent(g.path) != path || g.path == path) return false;
  const std::string name(util::paths::file_name(g.path));
  for (auto [it, end] = listing.equal_range(name); it != end; ++it)
    if (it->second) return false;
  struct stat st {};
  return ::lstat(g.path.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR : !S_ISDIR(st.st_mode);
}

// A folder read whole: no refusal stands for it any more, whoever found
// one (a diff, or the crawl behind the index, at this start or before),
// and a subfolder that has gone takes its gap with it.
void note_readable(EngineState& state, const std::string& folder, const engine::index::Listing& listing) {
  size_t lifted = 0;
  {
    std::lock_guard lock(state.gaps_mu);
    if (state.gaps.empty()) return;
    const std::string path = util::to_lossy_utf8(folder);
    lifted = std::erase_if(state.gaps, [&](const protocol::Gap& g) {
      return g.reason != kBadRootReason && (g.path == path || gone_from(g, path, listing));
    });
  }
  if (lifted) state.pending_changes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Tracked apply_read(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                   const FolderRead& read) {
  Tracked out;
  const std::string& folder = read.path;
  const uint32_t* found = map.find(folder);
  // The entries of folders that had this path before (a rename back to an
  // earlier name finds one), kept by the map until a compaction, stand for
  // nothing.
  while (found && (*found >= index.size() || index.entries()[*found].is_removed())) {
    found = map.erase(folder) ? map.find(folder) : nullptr;
  }
  if (!found) {
    out.unmapped = true;
    return out;
  }
  const uint32_t id = *found;
  auto fail = [&](const util::Error& e) {
    state.io_errors.fetch_add(1, std::memory_order_relaxed);
    util::log::warn("目录 diff 失败 {}: {}", util::to_lossy_utf8(folder), e.to_string());
  };
  if (!read.listing) {
    // Gone, or no longer a folder, by the time it was listed: an ordinary
    // delete or rename, no fault of the disk. Its parent's listing decides
    // what is left of it.
    const int code = read.listing.error().os_code();
    if (code == ENOENT || code == ENOTDIR) {
      out.gone = true;
      return out;
    }
    if (engine::scanner::is_permission_error(code)) {
      // Hidden from us by its owner: the index keeps what a crawl would,
      // the folder without its contents, and status names it as the
      // crawl's own refusals. A later diff that can read it lifts both.
      util::log::warn("目录 diff 失败 {}: {}", util::to_lossy_utf8(folder), read.listing.error().to_string());
      auto r = engine::watcher::apply_dir_diff(index, id, engine::index::Listing{});
      if (r) {
        out.changes = r->removed;
        state.pending_changes.fetch_add(out.changes, std::memory_order_relaxed);
      }
      note_refused(state, folder, util::Error::os(code).to_string());
      return out;
    }
    fail(read.listing.error());
    return out;
  }
  // The subfolders already known, so that the ones the diff adds can be
  // told apart: their whole subtree still has to be read.
  std::vector<uint32_t> before;
  for (uint32_t c : index.children_of(id))
    if (index.entries()[c].is_dir()) before.push_back(c);
  auto r = engine::watcher::apply_dir_diff(index, id, *read.listing);
  if (!r) {
    fail(r.error());
    return out;
  }
  out.changes = uint64_t{r->added} + r->removed;
  state.pending_changes.fetch_add(out.changes, std::memory_order_relaxed);
  note_readable(state, folder, *read.listing);
  std::vector<uint32_t> children = index.children_of(id);
  // Subfolders whose display names the listing gave on-disk names for:
  // each such name goes to one of them. Those that read the same keep the
  // name the map already has for them; the others take the names left.
  std::map<std::string_view, std::vector<std::string_view>> left;
  for (const auto& [display, raw] : read.raw_names) left[display].push_back(raw);
  std::vector<std::string> keys(children.size());
  for (size_t k = 0; k < children.size(); ++k) {
    const uint32_t c = children[k];
    if (!index.entries()[c].is_dir()) continue;
    auto it = left.find(index.display_name(c));
    if (it == left.end() || it->second.size() < 2) continue;
    for (auto r = it->second.begin(); r != it->second.end(); ++r) {
      std::string key = util::paths::join(folder, *r);
      const uint32_t* mapped = map.find(key);
      if (mapped && *mapped == c) {
        keys[k] = std::move(key);
        it->second.erase(r);
        break;
      }
    }
  }
  for (size_t k = 0; k < children.size(); ++k) {
    const uint32_t c = children[k];
    if (!index.entries()[c].is_dir()) continue;
    std::string& key = keys[k];
    if (key.empty()) {
      std::string_view display = index.display_name(c);
      auto it = left.find(display);
      if (it != left.end() && !it->second.empty()) {
        key = util::paths::join(folder, it->second.front());
        it->second.erase(it->second.begin());
      } else {
        key = util::paths::join(folder, display);
      }
    }
    map.insert(key, c);
    if (!std::binary_search(before.begin(), before.end(), c)) out.new_folders.push_back(std::move(key));
  }
  return out;
}

uint64_t apply_and_track(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                         const std::string& folder, std::span<const std::string> excludes) {
  if (!map.find(folder)) return 0;
  return apply_read(state, index, map, read_folder(folder, excludes)).changes;
}

engine::persist::IndexMeta build_meta(EngineState& state) {
  engine::persist::IndexMeta meta;
  meta.excludes = state.reflected_excludes;
  meta.built_at = state.built_at.load(std::memory_order_relaxed);
  meta.event_id = state.applied_event_id.load(std::memory_order_relaxed);
  meta.roots = state.roots_copy();
  {
    // A volume whose mount has not finished is not covered by the file.
    std::lock_guard lock(state.mounting_mu);
    std::erase_if(meta.roots, [&](const std::string& r) { return state.mounting.contains(r); });
  }
  return meta;
}

namespace {

// Writes index.bin; returns whether it did.
bool write_index(EngineState& state, const client::DaemonPaths& paths, bool force) {
  using Clock = std::chrono::steady_clock;
  auto keep_pending = [&] {
    uint64_t zero = 0;
    state.pending_changes.compare_exchange_strong(zero, 1, std::memory_order_relaxed);
  };
  if (!force) {
    std::lock_guard flock(state.last_flush_mu);
    if (state.persist_backoff != Clock::duration::zero() && Clock::now() < state.persist_retry_at) {
      keep_pending();
      return false;
    }
  }
  std::lock_guard plock(state.persist_lock);
  // The stop's own final write may have been made while this one waited
  // for the lock: the process ends right after the stop is answered, and a
  // write begun now would leave its temporary behind.
  if (state.shutdown.load()) return false;
  // The file is made from an image of the index taken under the read lock
  // (a copy of its entry table), its arenas read a piece at a time under
  // short holds of the lock; the making, the flush to the device and the
  // rename go on without it, so a change waits behind a write only for
  // the copy or one piece. The changes counted at the copy are the ones
  // the file holds: those applied meanwhile stay pending for the next.
  engine::persist::IndexImage image;
  engine::persist::IndexMeta meta;
  uint64_t written_changes = 0;
  uint64_t taken_at = 0;
  {
    std::shared_lock ilock(state.index_mu);
    auto* owned = std::get_if<OwnedIndex>(&state.index);
    if (!owned || !state.index_complete) return false;
    image = engine::persist::image_of(**owned);
    meta = build_meta(state);
    written_changes = state.pending_changes.load(std::memory_order_relaxed);
    taken_at = now_secs();
  }
  if (state.on_persist_copied) state.on_persist_copied();
  bool replaced = false;
  const engine::persist::ArenaReader arenas = [&](engine::persist::Arena which, uint64_t off, std::span<char> out) {
    std::shared_lock ilock(state.index_mu);
    auto* owned = std::get_if<OwnedIndex>(&state.index);
    replaced = !owned || !engine::persist::read_arena(**owned, image, which, off, out);
    return !replaced;
  };
  auto st = engine::persist::write_atomic(image, arenas, meta, paths.index_file());
  image = {};
  if (!st && replaced) {
    // A rescan or a compaction replaced the index meanwhile; it is written
    // again as it now is.
    keep_pending();
    util::log::info("索引在写出期间被替换,稍后按新索引重写");
    return false;
  }
  if (!st) {
    keep_pending();
    std::lock_guard flock(state.last_flush_mu);
    // Building the whole file again at every wake of the change loop costs
    // a core while the disk stays full; the wait grows instead.
    auto& b = state.persist_backoff;
    b = b == Clock::duration::zero() ? Clock::duration(kFirstPersistBackoff)
                                     : std::min<Clock::duration>(2 * b, kMaxPersistBackoff);
    state.persist_retry_at = Clock::now() + b;
    util::log::error("落盘失败: {}({} 秒后重试)", st.error().to_string(),
                     std::chrono::duration_cast<std::chrono::seconds>(b).count());
    return false;
  }
  // Only this write clears what it counted (persist_lock), and the count
  // only grows meanwhile.
  state.pending_changes.fetch_sub(written_changes, std::memory_order_relaxed);
  state.persisted_at.store(taken_at, std::memory_order_relaxed);
  std::lock_guard flock(state.last_flush_mu);
  state.last_flush = Clock::now();
  state.persist_backoff = Clock::duration::zero();
  return true;
}

}  // namespace

void flush(EngineState& state, const client::DaemonPaths& paths, bool force) {
  // Flushes follow the big frees: a crawl's records, a replaced index, the
  // file's own image, a replay's folder lists.
  if (write_index(state, paths, force)) {
    persist_gaps(state, paths);
    util::memory::return_free_memory();
  }
}

void degrade_and_rescan(EngineState& state, const client::DaemonPaths& paths, protocol::State after) {
  const uint64_t ticket = state.rescan_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  state.set_state(protocol::State::Degraded);
  const uint64_t id0 = engine::fsevents::current_event_id();
  std::vector<std::string> roots = state.roots_copy();
  std::vector<std::string> entries;
  std::vector<std::string> excludes;
  {
    std::lock_guard lock(state.config_mu);
    entries = state.config.excluded;
    excludes = engine::reconcile::expand_excludes(entries);
  }
  auto scan = engine::reconcile::full_rescan(roots, excludes, util::pool::available_processors(), *state.disk);
  if (!scan) {
    util::log::error("全量重扫失败: {}", scan.error().to_string());
    state.set_state(protocol::State::Ready);
    return;
  }
  state.built_at.store(now_secs(), std::memory_order_relaxed);
  std::vector<protocol::Gap> gaps = crawl_gaps(state, roots, scan->gaps);

  bool won = false;
  // Volumes mounted while the crawl ran: the index they went into is the
  // one being replaced.
  std::vector<std::string> added;
  // The new index's folder map is the crawl's own, as a first build's is,
  // when its paths are the map's keys. Otherwise it is made before the
  // swap, with no lock of the index held: names that are not UTF-8 may
  // need their parents listed, and searches must not wait on the disk for
  // that.
  auto fresh = std::make_unique<engine::index::Index>(std::move(scan->index));
  engine::scanner::DirMap fresh_map;
  if (scan->map && crawl_keys_are_map_keys(roots)) {
    fresh_map = std::move(*scan->map);
    fresh_map.bind(fresh.get());
  } else {
    fresh_map = build_dir_map(state, *fresh);
  }
  scan->map.reset();
  {
    std::unique_lock lock(state.index_mu);
    if (ticket > state.swapped_rescan) {
      state.index = std::move(fresh);
      state.index_complete = true;
      state.swapped_rescan = ticket;
      state.reflected_excludes = std::move(entries);
      {
        // Roots may have changed since the map was made (a volume came or
        // went): then it is made again here, as before.
        std::vector<std::string> now_roots = state.roots_copy();
        if (now_roots == roots) {
          std::lock_guard mlock(state.dir_map_mu);
          state.dir_map = std::move(fresh_map);
          state.dir_map.bind(owned_of(state.index));
        } else {
          rebuild_dir_map_locked(state, state.index);
        }
      }
      won = true;
      // The roots may have changed since the crawl copied them: a volume
      // unplugged meanwhile must not come back with the crawl's entries.
      const std::vector<std::string> now_roots = state.roots_copy();
      engine::index::Index* idx = owned_of(state.index);
      std::lock_guard mlock(state.dir_map_mu);
      for (const std::string& r : roots)
        if (std::find(now_roots.begin(), now_roots.end(), r) == now_roots.end())
          volumes::remove_volume_entries(*idx, state.dir_map, r);
      for (const std::string& r : now_roots)
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) added.push_back(r);
    }
  }
  // ...and one mounted meanwhile has lost its entries with the old index:
  // it is let go, so the volume monitor mounts it again at its next pass
  // (a mount still under way gives up by itself when it sees the swap).
  for (const std::string& r : added) {
    util::log::warn("重扫期间挂载的卷随旧索引被替换,下轮重新索引: {}", r);
    volumes::forget_mount(state, r);
  }
  if (won) {
    std::lock_guard lock(state.gaps_mu);
    state.gaps = std::move(gaps);
  }
  // A first crawl that could not be taken in whole is replaced by one that
  // was.
  if (won) state.set_broken(std::string(kCrawlKey), {});
  fetch_max(state.seen_event_id, id0);
  fetch_max(state.applied_event_id, id0);
  fetch_max(state.barrier_event_id, id0);
  if (won) flush(state, paths);
  state.set_state(after);
}

}  // namespace tovalo::daemon
