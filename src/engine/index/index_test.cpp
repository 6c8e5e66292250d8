#include "engine/index/index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/entry/entry.h"

namespace {

using engine::entry::kFolder;
using engine::entry::kNoParent;
using engine::index::Index;
using engine::index::Listing;

uint32_t add(Index& idx, std::string_view name, uint32_t parent, uint8_t flags) {
  auto r = idx.insert(name, parent, flags);
  EXPECT_TRUE(r.has_value());
  return r.value_or(0);
}

// /Users/Ann with docs/{report.txt, a/{b.txt}}, Photos/, notes.md
struct Tree {
  Index idx;
  uint32_t root, docs, report, a, b, photos, notes;
  Tree() {
    root = add(idx, "/Users/Ann", kNoParent, kFolder);
    docs = add(idx, "docs", root, kFolder);
    photos = add(idx, "Photos", root, kFolder);
    notes = add(idx, "notes.md", root, 0);
    report = add(idx, "report.txt", docs, 0);
    a = add(idx, "a", docs, kFolder);
    b = add(idx, "b.txt", a, 0);
  }
  std::set<std::string> live_paths() const {
    std::set<std::string> out;
    for (uint32_t i = 0; i < idx.size(); ++i)
      if (!idx.entries()[i].is_removed()) out.insert(idx.full_path(i) + (idx.entries()[i].is_dir() ? "/" : ""));
    return out;
  }
  void check_counts() const {
    uint32_t live = 0;
    for (const auto& e : idx.entries()) live += !e.is_removed();
    EXPECT_EQ(idx.live(), live);
    EXPECT_EQ(idx.live() + idx.removed(), idx.size());
  }
};

struct IndexTree : ::testing::Test, Tree {};

TEST_F(IndexTree, PathsFolderPathsAndNames) {
  EXPECT_EQ(idx.full_path(root), "/Users/Ann");
  EXPECT_EQ(idx.full_path(report), "/Users/Ann/docs/report.txt");
  EXPECT_EQ(idx.dir_path(photos), "/users/ann/photos");
  EXPECT_EQ(idx.dir_path(root), "/users/ann");
  EXPECT_EQ(idx.dir_path(report), "");
  EXPECT_EQ(idx.dir_path_bytes(a), "/users/ann/docs/a");
  EXPECT_EQ(idx.dir_path(a), idx.dir_path_bytes(a));
  EXPECT_EQ(idx.match_name(photos), "photos");
  EXPECT_EQ(idx.display_name(photos), "Photos");
}

TEST(Index, RootSlashGivesDoubleSlashPaths) {
  Index idx;
  uint32_t r = add(idx, "/", kNoParent, kFolder);
  uint32_t apps = add(idx, "Applications", r, kFolder);
  EXPECT_EQ(idx.full_path(apps), "//Applications");
  EXPECT_EQ(idx.dir_path(apps), "//applications");
}

TEST_F(IndexTree, RemoveManyCascadesOncePerEntry) {
  // A folder and one of its descendants in one list: the descendant goes
  // with the folder and is skipped on its own turn.
  std::vector<uint32_t> list{docs, b, docs};
  idx.remove_many(list);
  EXPECT_EQ(idx.removed(), 4u);  // docs, report, a, b
  check_counts();
  EXPECT_EQ(live_paths(), (std::set<std::string>{"/Users/Ann/", "/Users/Ann/Photos/", "/Users/Ann/notes.md"}));

  // Removing again changes nothing.
  idx.remove_many(list);
  EXPECT_EQ(idx.removed(), 4u);
  check_counts();
}

TEST_F(IndexTree, ChildrenOfSkipsRemoved) {
  idx.remove_many(std::vector<uint32_t>{photos});
  EXPECT_EQ(idx.children_of(root), (std::vector<uint32_t>{docs, notes}));
}

TEST_F(IndexTree, DiffDirCases) {
  struct Case {
    const char* what;
    Listing listing;
    Index::DiffCounts counts;
    std::set<std::string> root_children;
  };
  const Case cases[] = {
      {"unchanged listing", {{"docs", true}, {"Photos", true}, {"notes.md", false}}, {0, 0},
       {"docs/", "Photos/", "notes.md"}},
      {"file became folder", {{"docs", true}, {"Photos", true}, {"notes.md", true}}, {1, 1},
       {"docs/", "Photos/", "notes.md/"}},
      {"empty listing", {}, {0, 3}, {}},
      {"new names in byte order", {{"docs", true}, {"Photos", true}, {"notes.md", false}, {"a.txt", false},
        {"B.txt", false}}, {2, 0}, {"docs/", "Photos/", "notes.md", "B.txt", "a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree f;
    auto before = f.idx.size();
    auto got = f.idx.diff_dir(f.root, c.listing);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.counts);
    std::set<std::string> children;
    std::vector<std::string> order;
    for (uint32_t ch : f.idx.children_of(f.root)) {
      std::string n(f.idx.display_name(ch));
      if (f.idx.entries()[ch].is_dir()) n += "/";
      children.insert(n);
      if (ch >= before) order.push_back(n);
    }
    EXPECT_EQ(children, c.root_children);
    if (std::string(c.what) == "new names in byte order") {
      EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "a.txt"}));
    }
    if (std::string(c.what) == "file became folder") {
      uint32_t fresh = f.idx.size() - 1;
      EXPECT_GT(fresh, f.notes);
      EXPECT_TRUE(f.idx.entries()[fresh].is_dir());
      EXPECT_EQ(f.idx.dir_path(fresh), "/users/ann/notes.md");
      EXPECT_TRUE(f.idx.entries()[f.notes].is_removed());
    }
    if (std::string(c.what) == "empty listing") {
      EXPECT_EQ(f.idx.live(), 1u) << "subtrees go with their folders";
    }
    f.check_counts();
  }
}

TEST_F(IndexTree, DiffDirKeepsLowerNumberedDuplicate) {
  uint32_t dup = add(idx, "notes.md", root, 0);
  auto got = idx.diff_dir(root, Listing{{"docs", true}, {"Photos", true}, {"notes.md", false}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->removed, 1u);
  EXPECT_FALSE(idx.entries()[notes].is_removed());
  EXPECT_TRUE(idx.entries()[dup].is_removed());
}

TEST_F(IndexTree, CompactKeepsWhatQueriesSee) {
  idx.remove_many(std::vector<uint32_t>{a, notes});
  auto before = live_paths();
  std::set<std::string> dir_paths_before;
  for (uint32_t i = 0; i < idx.size(); ++i)
    if (!idx.entries()[i].is_removed() && idx.entries()[i].is_dir()) dir_paths_before.insert(std::string(idx.dir_path(i)));
  idx.compact();
  EXPECT_EQ(idx.removed(), 0u);
  EXPECT_EQ(idx.live(), idx.size());
  EXPECT_EQ(idx.orphan_bytes(), 0u);
  EXPECT_EQ(live_paths(), before);
  std::set<std::string> dir_paths_after;
  for (uint32_t i = 0; i < idx.size(); ++i) {
    const auto& e = idx.entries()[i];
    if (e.parent != kNoParent) {
      EXPECT_LT(e.parent, i);
    }
    if (e.is_dir()) dir_paths_after.insert(std::string(idx.dir_path(i)));
  }
  EXPECT_EQ(dir_paths_after, dir_paths_before);
}

TEST(Index, CompactDropsEntriesCutOffFromTheirRoot) {
  // A table as a damaged file could give: a live child of a removed folder,
  // and an entry whose parent number is not below its own.
  Index::Parts parts;
  auto push = [&](std::string name, uint32_t parent, uint8_t flags) {
    engine::entry::Entry e;
    e.display_off = static_cast<uint32_t>(parts.display_arena.size());
    e.display_len = static_cast<uint32_t>(name.size());
    e.match_off = static_cast<uint32_t>(parts.match_arena.size());
    e.match_len = static_cast<uint32_t>(name.size());
    e.parent = parent;
    e.flags = flags;
    parts.display_arena += name;
    parts.match_arena += name;
    parts.entries.push_back(e);
  };
  push("/r", kNoParent, kFolder);
  push("gone", 0, kFolder | engine::entry::kRemoved);
  push("orphan", 1, kFolder);
  push("orphan-child", 2, 0);
  push("loop", 5, 0);
  push("kept", 0, 0);
  Index idx = Index::from_parts(std::move(parts));
  EXPECT_EQ(idx.live(), 5u);
  EXPECT_EQ(idx.full_path(4), "loop") << "a forward parent ends the walk instead of looping";
  idx.compact();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx.full_path(1), "/r/kept");
}

TEST(Index, DeepChainsNeedNoStack) {
  Index idx;
  uint32_t cur = add(idx, "/deep", kNoParent, kFolder);
  const uint32_t top = cur;
  for (int i = 0; i < 3000; ++i) cur = add(idx, "d", cur, kFolder);
  EXPECT_EQ(idx.full_path(cur).size(), 5 + 2 * 3000u);
  idx.remove_many(std::vector<uint32_t>{top + 1});
  EXPECT_EQ(idx.live(), 1u);
  idx.compact();
  EXPECT_EQ(idx.size(), 1u);
}

TEST(Index, GrowthPast32BitLimitsIsRefused) {
  engine::index::Limits limits;
  limits.max_arena = 16;
  Index idx(limits);
  ASSERT_TRUE(idx.insert("/0123456789", kNoParent, kFolder));
  auto over = idx.insert("toolong", 0, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(idx.size(), 1u) << "nothing was appended";
  EXPECT_EQ(idx.display_arena().size(), 11u);
  EXPECT_TRUE(idx.insert("ok", 0, 0)) << "a name that fits still goes in";

  limits = {};
  limits.max_entries = 2;
  Index small(limits);
  ASSERT_TRUE(small.insert("/r", kNoParent, kFolder));
  ASSERT_TRUE(small.insert("a", 0, 0));
  EXPECT_FALSE(small.insert("b", 0, 0));
}

TEST(Index, FolderPathPoolOverflowIsRefused) {
  engine::index::Limits limits;
  limits.max_arena = 40;
  Index idx(limits);
  uint32_t cur = add(idx, "/r", kNoParent, kFolder);
  // Names stay small but the folder paths grow with depth.
  util::Status last = {};
  for (int i = 0; i < 10 && last; ++i) {
    auto r = idx.insert("x", cur, kFolder);
    if (!r) last = std::unexpected(r.error());
    else cur = *r;
  }
  EXPECT_FALSE(last);
  EXPECT_LE(idx.path_pool().size(), 40u);
}

TEST(Index, EntryPaddingIsZero) {
  Index idx;
  add(idx, "/r", kNoParent, kFolder);
  const auto* bytes = reinterpret_cast<const unsigned char*>(idx.entries().data());
  EXPECT_EQ(bytes[21], 0);
  EXPECT_EQ(bytes[22], 0);
  EXPECT_EQ(bytes[23], 0);
}

}  // namespace

namespace engine::index {
namespace {

TEST(IndexChanges, CountEveryChangeAndCompactedLeavesTheOriginal) {
  Index idx;
  const uint32_t root = *idx.insert("/r", entry::kNoParent, entry::kFolder);
  const uint32_t a = *idx.insert("a", root, entry::kFolder);
  (void)*idx.insert("f", a, 0);
  (void)*idx.insert("g", root, 0);
  EXPECT_EQ(idx.changes(), 4u);
  idx.remove_many(std::vector<uint32_t>{a});  // a and f
  EXPECT_EQ(idx.changes(), 6u);
  const Index fresh = idx.compacted();
  EXPECT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx.removed(), 2u);
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.removed(), 0u);
  EXPECT_GT(fresh.changes(), idx.changes());
  EXPECT_EQ(fresh.children_of(0), (std::vector<uint32_t>{1}));
  EXPECT_EQ(fresh.display_name(1), "g");
}

}  // namespace
}  // namespace engine::index

namespace {

// Folders mixed with files across many 64-entry blocks: every folder keeps
// its own path and children, files get (0, 0), also after compaction and
// after a round through the stored parts.
TEST(IndexFolderTables, PathsAndChildrenHoldAcrossBlocksCompactionAndParts) {
  Index idx;
  const uint32_t root = add(idx, "/R", kNoParent, kFolder);
  std::vector<uint32_t> folders{root};
  for (uint32_t i = 1; i < 1000; ++i) {
    const uint32_t parent = folders[(i * 7) % folders.size()];
    const bool folder = i % 5 == 0 || i % 64 == 63;
    const uint32_t id = add(idx, "N" + std::to_string(i), parent, folder ? kFolder : 0);
    if (folder) folders.push_back(id);
  }
  auto check = [](const Index& x) {
    for (uint32_t i = 0; i < x.size(); ++i) {
      if (x.entries()[i].is_removed()) continue;
      if (x.entries()[i].is_dir()) {
        EXPECT_EQ(x.dir_path(i), x.dir_path_bytes(i)) << i;
      } else {
        EXPECT_EQ(x.path_seg(i), engine::index::Seg{}) << i;
      }
      for (uint32_t c : x.children_of(i)) EXPECT_EQ(x.entries()[c].parent, i);
    }
    size_t linked = 0;
    for (uint32_t i = 0; i < x.size(); ++i) linked += x.children_of(i).size();
    EXPECT_EQ(linked + 1, x.live());  // every live entry but the root, once
  };
  check(idx);
  EXPECT_EQ(idx.path_seg(idx.size() + 5), engine::index::Seg{});

  std::vector<uint32_t> doomed;
  for (size_t k = 3; k < folders.size(); k += 9) doomed.push_back(folders[k]);
  idx.remove_many(doomed);
  Index copy = idx.compacted();
  check(copy);
  Index parts = Index::from_parts({{copy.entries().begin(), copy.entries().end()},
                                   std::string(copy.display_arena()),
                                   std::string(copy.match_arena())});
  check(parts);
  for (uint32_t i = 0; i < copy.size(); ++i) EXPECT_EQ(parts.path_seg(i), copy.path_seg(i)) << i;
}

// A damaged table can give a file children; they are still listed and
// removed with it.
TEST(IndexFolderTables, AFileWithChildrenInADamagedTableStillCascades) {
  using engine::index::Entry;
  Index good;
  add(good, "/r", kNoParent, kFolder);
  add(good, "f", 0, 0);
  add(good, "under-a-file", 1, 0);
  add(good, "g", 0, 0);
  Index idx = Index::from_parts(
      {{good.entries().begin(), good.entries().end()}, std::string(good.display_arena()),
       std::string(good.match_arena())});
  EXPECT_EQ(idx.children_of(1), std::vector<uint32_t>{2});
  idx.remove_many(std::vector<uint32_t>{1});
  EXPECT_EQ(idx.live(), 2u);
  EXPECT_TRUE(idx.entries()[2].is_removed());
  EXPECT_EQ(idx.children_of(0), std::vector<uint32_t>{3});
}

// What only folders need costs folders, not entries.
TEST(IndexFolderTables, PerFolderTablesGrowWithFoldersOnly) {
  Index files, folders;
  add(files, "/r", kNoParent, kFolder);
  add(folders, "/r", kNoParent, kFolder);
  for (int i = 0; i < 64 * 1024; ++i) {
    add(files, "f", 0, 0);
    add(folders, "d", 0, kFolder);
  }
  auto part = [](const Index& x, std::string_view name) {
    for (const auto& [n, bytes] : x.memory_parts())
      if (n == name) return bytes;
    return size_t{0};
  };
  EXPECT_LT(part(files, "folder-path pairs") * 100, part(folders, "folder-path pairs"));
  EXPECT_LT(part(files, "folder slots"), files.size() / 2);  // under half a byte per entry
}

}  // namespace

namespace {

// Everything a reader of the index can see, compared entry by entry.
void expect_same_index(const Index& got, const Index& want) {
  ASSERT_EQ(got.size(), want.size());
  for (uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::memcmp(&got.entries()[i], &want.entries()[i], sizeof(engine::entry::Entry)), 0) << i;
    ASSERT_EQ(got.path_seg(i), want.path_seg(i)) << i;
    ASSERT_EQ(got.children_of(i), want.children_of(i)) << i;
  }
  EXPECT_EQ(got.display_arena(), want.display_arena());
  EXPECT_EQ(got.match_arena(), want.match_arena());
  EXPECT_EQ(got.path_pool(), want.path_pool());
  EXPECT_EQ(got.folder_count(), want.folder_count());
  EXPECT_EQ(got.live(), want.live());
  EXPECT_EQ(got.removed(), want.removed());
  EXPECT_EQ(got.changes(), want.changes());
}

}  // namespace

// A batch builds what inserting its entries one after another builds, and
// refuses exactly the entries it cannot write itself: parents that are
// files, removed folders, folders without a path, no parent at all, and
// whatever the limits refuse, which the caller then inserts (or fails to
// insert) one by one. Batches small and large, the large ones written on
// all processors, and an index that must grow under them.
TEST(IndexBatch, BuildsWhatOneInsertAfterAnotherBuilds) {
  struct Case {
    const char* what;
    engine::index::Limits limits;
    size_t commit_every;
  };
  const Case cases[] = {
      {"no limits, one large batch", {}, 1'000'000},
      {"no limits, batches of 97", {}, 97},
      {"entry limit", {15'000, 0xFFFFFFFFull}, 5'000},
      {"arena limit", {0xFFFFFFFEull, 150'000}, 5'000},
  };
  const char* kinds[] = {"plain-{}", "Upper-{}", "\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91\xce\xa3-{}", "A\xcc\x8a{}", "{}"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Index want(c.limits), got(c.limits);
    // Before the batch: a root, an empty-named root (a folder without a
    // path), a removed folder, a file and a live folder.
    for (Index* idx : {&want, &got}) {
      const uint32_t root = *idx->insert("/root", kNoParent, kFolder);
      (void)*idx->insert("", kNoParent, kFolder);
      const uint32_t gone = *idx->insert("gone", root, kFolder);
      (void)*idx->insert("file", root, 0);
      (void)*idx->insert("live", root, kFolder);
      idx->remove_many(std::vector<uint32_t>{gone});
    }
    Index::Batch batch(got);
    uint64_t seed = 12345;
    auto next = [&] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>(seed >> 33);
    };
    std::deque<std::string> names;  // the batch holds views of them
    int refused = 0, failed = 0;
    for (int i = 0; i < 40'000; ++i) {
      const uint32_t size = want.size();
      uint32_t parent;
      const uint32_t pick = next() % 100;
      if (pick < 2)
        parent = pick == 0 ? kNoParent : next() % 5;  // the first entries, files and removed among them
      else
        parent = size - 1 - next() % std::min<uint32_t>(size, 300);  // nearby, often in the batch
      const bool folder = next() % 3 == 0;
      names.push_back(fmt::format(fmt::runtime(kinds[next() % 5]), i));
      const std::string& name = names.back();
      const std::string match = engine::entry::normalize_for_match(name);
      names.push_back(match);
      auto w = want.insert_with_match(name, names.back(), parent, folder ? kFolder : 0);
      if (auto id = batch.add(name, names.back(), parent, folder)) {
        ASSERT_TRUE(w.has_value()) << i;
        EXPECT_EQ(*id, *w) << i;
      } else {
        ++refused;
        batch.commit();
        auto g = got.insert_with_match(name, names.back(), parent, folder ? kFolder : 0);
        ASSERT_EQ(g.has_value(), w.has_value()) << i;
        if (g) {
          EXPECT_EQ(*g, *w);
        } else {
          ++failed;
          EXPECT_EQ(g.error().to_string(), w.error().to_string());
        }
      }
      if (batch.size() >= c.commit_every) batch.commit();
    }
    batch.commit();
    EXPECT_GT(refused, 100);
    if (c.limits.max_entries < 1'000'000 || c.limits.max_arena < 1'000'000) {
      EXPECT_GT(failed, 0);
    }
    expect_same_index(got, want);
  }
}
