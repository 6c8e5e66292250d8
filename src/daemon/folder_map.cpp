#include "daemon/folder_map.h"

#include <deque>
#include <map>
#include <optional>

#include "engine/watcher/dir_diff.h"
#include "util/fs.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo::daemon {
namespace {

using util::fs::canonical_or_self;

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

}  // namespace tovalo::daemon
