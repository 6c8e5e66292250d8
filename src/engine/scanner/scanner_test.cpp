#include "engine/scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <map>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <new>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/as_nobody.h"
#include "testing/disk_fakes.h"
#include "util/fs.h"
#include "util/log.h"

extern char** environ;

namespace engine::scanner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using Pairs = std::set<std::pair<std::string, bool>>;

// A fresh folder under /tmp, removed with everything below it (however
// deep) when the test ends.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // reachable by the unprivileged child
  }
  void TearDown() override {
    // rm handles trees deeper than PATH_MAX and folders without permissions
    // (it runs as root in CI; as a normal user the 000 folder is opened up
    // first).
    for (auto& p : chmodded_) ::chmod(p.c_str(), 0755);
    const char* argv[] = {"rm", "-rf", "--", root_.c_str(), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int st;
      ::waitpid(pid, &st, 0);
    }
  }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void mkdir(std::string_view rel) { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  void touch(std::string_view rel) {
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ::close(fd);
  }
  void symlink(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), path(rel).c_str()), 0);
  }
  void chmod_later_restored(std::string_view rel, mode_t mode) {
    chmodded_.push_back(path(rel));
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }

  // A few levels of folders and files, a name that is not UTF-8 among them.
  void make_tree(int dirs, int subdirs, int files) {
    for (int i = 0; i < dirs; ++i) {
      std::string d = "d" + std::to_string(i);
      mkdir(d);
      touch(d + "/top.txt");
      for (int j = 0; j < subdirs; ++j) {
        std::string s = d + "/s" + std::to_string(j);
        mkdir(s);
        for (int k = 0; k < files; ++k) touch(s + "/f" + std::to_string(k) + ".dat");
      }
    }
    touch("bad-\xff-name");
    mkdir("Caf\xc3\xa9");
    touch("Caf\xc3\xa9/menu.pdf");
  }

  std::vector<std::string> roots() const { return {root_}; }

  std::string root_;
  std::vector<std::string> chmodded_;
};

Pairs pairs_of(const index::Index& idx) {
  Pairs out;
  for (uint32_t i = 0; i < idx.size(); ++i)
    if (!idx.entries()[i].is_removed()) out.emplace(idx.full_path(i), idx.entries()[i].is_dir());
  return out;
}

Scan scan(std::span<const std::string> roots, std::span<const std::string> excludes, unsigned threads,
          util::fs::FolderReader& reader = util::fs::disk()) {
  auto s = scan_roots(roots, excludes, threads, reader);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? std::move(*s) : Scan{};
}

// Sequential (below 2) and parallel walks must agree on everything.
class BothWalks : public TempTree, public ::testing::WithParamInterface<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Threads, BothWalks, ::testing::Values(0u, 1u, 2u, 8u));

TEST_P(BothWalks, LinksInsideARootAreNeitherIndexedNorFollowed) {
  mkdir("real");
  touch("real/inside.txt");
  touch("file.txt");
  symlink(path("real"), "link-to-dir");
  symlink(path("file.txt"), "link-to-file");
  symlink("/nonexistent", "dangling");

  Scan s = scan(roots(), {}, GetParam());
  EXPECT_EQ(pairs_of(s.index), (Pairs{{root_, true},
                                       {root_ + "/real", true},
                                       {root_ + "/real/inside.txt", false},
                                       {root_ + "/file.txt", false}}));
  EXPECT_THAT(s.gaps.gaps, IsEmpty());
  EXPECT_EQ(s.gaps.io_errors, 0u);
}

TEST_P(BothWalks, ARootThatIsALinkIsListedThroughIt) {
  mkdir("real");
  touch("real/a.txt");
  mkdir("real/sub");
  symlink(path("real"), "root-link");

  const std::vector<std::string> r = {path("root-link")};
  Scan s = scan(r, {}, GetParam());
  EXPECT_EQ(pairs_of(s.index), (Pairs{{r[0], true}, {r[0] + "/a.txt", false}, {r[0] + "/sub", true}}));
}

TEST_P(BothWalks, ExcludedFolderGoesWithItsContentsButAFileOfThatNameStays) {
  mkdir("app");
  mkdir("app/node_modules");
  touch("app/node_modules/react.js");
  mkdir("app/node_modules/deep");
  touch("app/node_modules/deep/x.js");
  touch("app/main.js");
  mkdir("lib");
  touch("lib/node_modules");

  const std::vector<std::string> ex = {"node_modules"};
  Scan s = scan(roots(), ex, GetParam());
  EXPECT_EQ(pairs_of(s.index), (Pairs{{root_, true},
                                       {root_ + "/app", true},
                                       {root_ + "/app/main.js", false},
                                       {root_ + "/lib", true},
                                       {root_ + "/lib/node_modules", false}}));
}

TEST_P(BothWalks, AbsoluteExclusionCoversItsFolderOnly) {
  mkdir("a");
  mkdir("a/b");
  touch("a/b/in.txt");
  mkdir("a/bc");
  touch("a/bc/kept.txt");

  const std::vector<std::string> ex = {path("a/b") + "/"};
  Scan s = scan(roots(), ex, GetParam());
  Pairs p = pairs_of(s.index);
  EXPECT_FALSE(p.contains({root_ + "/a/b", true}));
  EXPECT_FALSE(p.contains({root_ + "/a/b/in.txt", false}));
  EXPECT_TRUE(p.contains({root_ + "/a/bc/kept.txt", false}));
}

TEST_P(BothWalks, MissingRootStaysAsAnEmptyRootWithOneIoError) {
  const std::vector<std::string> r = {path("missing"), root_};
  touch("here.txt");
  Scan s = scan(r, {}, GetParam());
  EXPECT_EQ(pairs_of(s.index), (Pairs{{r[0], true}, {root_, true}, {root_ + "/here.txt", false}}));
  EXPECT_EQ(s.index.entries()[0].parent, entry::kNoParent);
  EXPECT_EQ(s.gaps.io_errors, 1u);
  EXPECT_THAT(s.gaps.gaps, IsEmpty());
}

TEST_P(BothWalks, FoldersComeBeforeTheirContents) {
  make_tree(4, 5, 6);
  Scan s = scan(roots(), {}, GetParam());
  ASSERT_GT(s.index.size(), 100u);
  for (uint32_t i = 0; i < s.index.size(); ++i) {
    const auto& e = s.index.entries()[i];
    if (e.parent == entry::kNoParent) continue;
    EXPECT_LT(e.parent, i);
    EXPECT_TRUE(s.index.entries()[e.parent].is_dir());
  }
}

TEST_P(BothWalks, InnerRootsAndRepeatedRootsAreIndexedOnce) {
  mkdir("outer");
  mkdir("outer/inner");
  touch("outer/inner/x.txt");
  mkdir("outer/inner/deeper");
  touch("outer/o.txt");

  const std::string outer = path("outer"), inner = path("outer/inner");
  // The inner root inside the outer one (either order), and the outer one
  // again spelled differently.
  const std::vector<std::string> orders[] = {{outer, inner, outer + "//"}, {inner, outer + "/", outer}};
  for (const auto& r : orders) {
    Scan s = scan(r, {}, GetParam());
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < s.index.size(); ++i) paths.push_back(s.index.full_path(i));
    const std::string shown_outer = r[0] == inner ? r[1] : r[0];
    EXPECT_THAT(paths, UnorderedElementsAreArray(
                           {shown_outer, inner, shown_outer + "/o.txt", inner + "/x.txt", inner + "/deeper"}));
    // The inner root is a root of its own, not a child of the outer one.
    uint32_t roots_seen = 0;
    for (const auto& e : s.index.entries()) roots_seen += e.parent == entry::kNoParent;
    EXPECT_EQ(roots_seen, 2u);
  }
}

TEST_F(TempTree, ChainDeeperThanPathMaxIsWalkedWhole) {
  // 2500 levels of "d/" make paths of about 5000 bytes: created relative to
  // an open folder, since no full path can name the bottom.
  constexpr int kDepth = 2500;
  {
    util::fs::Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd.get(), "d", 0755), 0);
      util::fs::Fd next(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(next);
      fd = std::move(next);
    }
    int f = ::openat(fd.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  for (unsigned threads : {1u, 8u}) {
    Scan s = scan(roots(), {}, threads);
    EXPECT_EQ(s.gaps.io_errors, 0u);
    ASSERT_EQ(s.index.size(), 1u + kDepth + 1u);
    const uint32_t last = s.index.size() - 1;
    EXPECT_EQ(s.index.display_name(last), "bottom.txt");
    EXPECT_EQ(s.index.full_path(last).size(), root_.size() + 2 * kDepth + 11);
    if (threads == 1) continue;

    // Removing the whole chain walks no recursion either.
    DirMap map;
    for (uint32_t i = 0; i < s.index.size(); ++i)
      if (s.index.entries()[i].is_dir()) map.insert(s.index.full_path(i), i);
    EXPECT_EQ(remove_prefix(s.index, map, root_), s.index.size());
    EXPECT_EQ(s.index.live(), 0u);
    EXPECT_EQ(map.size(), 0u);
  }
}

TEST_F(TempTree, SequentialAndParallelWalksGiveTheSamePairs) {
  make_tree(10, 10, 20);
  const std::vector<std::string> ex = {"s3"};
  Pairs seq = pairs_of(scan(roots(), ex, 1).index);
  EXPECT_GT(seq.size(), 1500u);
  EXPECT_TRUE(seq.contains({root_ + "/bad-\xef\xbf\xbd-name", false}));
  EXPECT_EQ(pairs_of(scan(roots(), ex, 0).index), seq);
  for (unsigned t : {2u, 3u, 8u, 64u}) EXPECT_EQ(pairs_of(scan(roots(), ex, t).index), seq) << t;
}

TEST_F(TempTree, CollectWithNoThreadsReturnsNothing) {
  touch("a.txt");
  Collected c = collect_records(roots(), {}, 0);
  EXPECT_THAT(c.records, IsEmpty());
  EXPECT_THAT(c.gaps.gaps, IsEmpty());
  EXPECT_EQ(c.gaps.io_errors, 0u);
}

TEST_F(TempTree, RecordsOfOneFolderShareItsPathObject) {
  mkdir("sub");
  touch("sub/a");
  touch("sub/b");
  Collected c = collect_records(roots(), {}, 4);
  ASSERT_EQ(c.records.size(), 3u);
  const Rec& dir = c.records[0];
  EXPECT_EQ(dir.kind, Rec::Kind::Dir);
  EXPECT_EQ(dir.parent->view(), root_);
  EXPECT_EQ(dir.path->view(), root_ + "/sub");
  EXPECT_EQ(c.records[1].parent, dir.path);
  EXPECT_EQ(c.records[2].parent, dir.path);
}

// The hook runs once for every folder the crawl lists, with the folder
// open and before it is read: a file the hook makes there is in the
// listing, and a folder the crawl cannot open gets no call.
TEST_F(TempTree, FolderHookRunsOnceForEveryFolderBeforeItsListing) {
  make_tree(4, 3, 2);
  mkdir("gone");
  chmod_later_restored("gone", 0);
  class MakesAFile final : public FolderHook {
   public:
    void before_listing(int fd, std::string_view path, bool root) override {
      const int f = ::openat(fd, "made-by-hook", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f >= 0) ::close(f);
      std::lock_guard lock(mu);
      calls.emplace_back(path, root);
    }
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> calls;
  } hook;
  const bool root_user = ::geteuid() == 0;  // root opens the 000 folder too
  Collected c = collect_records(roots(), {}, 4, util::fs::disk(), &hook);
  std::set<std::string> folders{root_};
  std::set<std::string> made;
  for (const Rec& r : c.records) {
    if (r.kind == Rec::Kind::Dir && (root_user || r.path->view() != path("gone"))) folders.emplace(r.path->view());
    if (r.name == "made-by-hook") made.emplace(r.parent->view());
  }
  std::set<std::string> called;
  for (const auto& [p, root] : hook.calls) {
    EXPECT_TRUE(called.insert(p).second) << "twice: " << p;
    EXPECT_EQ(root, p == root_) << p;
  }
  EXPECT_EQ(called, folders);
  EXPECT_EQ(made, folders);
}

TEST_F(TempTree, SlicedApplyMatchesOneApplyAndMapsEveryFolder) {
  make_tree(3, 4, 5);
  Collected c = collect_records(roots(), {}, 4);
  index::Index whole, sliced;
  DirMap wm, sm;
  ASSERT_TRUE(seed_roots(whole, wm, roots()));
  ASSERT_TRUE(apply_records(whole, wm, c.records));
  ASSERT_TRUE(seed_roots(sliced, sm, roots()));
  std::span<const Rec> all(c.records);
  for (size_t i = 0; i < all.size(); i += 7) ASSERT_TRUE(apply_records(sliced, sm, all.subspan(i, std::min<size_t>(7, all.size() - i))));
  EXPECT_EQ(pairs_of(sliced), pairs_of(whole));
  for (uint32_t i = 0; i < whole.size(); ++i) {
    if (!whole.entries()[i].is_dir()) continue;
    const uint32_t* id = wm.find(whole.full_path(i));
    ASSERT_NE(id, nullptr) << whole.full_path(i);
    EXPECT_EQ(*id, i);
  }
}

// The daemon's way (room for the whole crawl, then slices through one
// Applier and a map bound to the index) must build the very tables that
// inserting each record on its own builds: same entries, same names, same
// folder paths. Names with capitals and non-ASCII names take the
// normaliser; the rest are their own match form.
TEST_F(TempTree, ApplierSlicesBuildTheSameTablesAsOneInsertPerRecord) {
  make_tree(3, 4, 5);
  mkdir("UPPER");
  touch("UPPER/MiXeD.TXT");
  mkdir("UPPER/\xc3\x84rger");
  touch("UPPER/\xc3\x84rger/\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91\xce\xa3");
  touch("UPPER/\xc3\x84rger/A\xcc\x8a");  // decomposed: composed for matching
  // Enough records for slices that are written on all processors.
  mkdir("Many");
  for (size_t i = 0; i < Applier::kParallelFrom + 500; ++i) touch("Many/" + std::string(i % 2 ? "F" : "f") + std::to_string(i));
  Collected c = collect_records(roots(), {}, 4);
  ASSERT_FALSE(c.records.empty());

  index::Index want;
  DirMap want_map;
  ASSERT_TRUE(seed_roots(want, want_map, roots()));
  std::map<const CrawlPath*, uint32_t> folder_of;
  folder_of[nullptr] = 0;
  for (const Rec& r : c.records) {
    const CrawlPath* parent = r.parent;
    uint32_t pid = 0;
    if (auto it = folder_of.find(parent); it != folder_of.end() && parent) pid = it->second;
    else ASSERT_EQ(parent->view(), root_);
    auto id = want.insert(r.name, pid, r.kind == Rec::Kind::Dir ? entry::kFolder : 0);
    ASSERT_TRUE(id);
    if (r.kind == Rec::Kind::Dir) folder_of[r.path] = *id;
  }

  for (const size_t slice : {size_t{5}, Applier::kParallelFrom + 1}) {
    SCOPED_TRACE(slice);
    index::Index got;
    DirMap map(&got);
    ASSERT_TRUE(seed_roots(got, map, roots()));
    std::span<const Rec> all(c.records);
    const size_t folders = reserve_for(got, map, all);
    EXPECT_EQ(folders, folder_of.size() - 1);
    Applier applier(got, map, folders);
    for (size_t i = 0; i < all.size(); i += slice) ASSERT_TRUE(applier.apply(all.subspan(i, std::min(slice, all.size() - i))));

    ASSERT_EQ(got.size(), want.size());
    for (uint32_t i = 0; i < got.size(); ++i) {
      const index::Entry& g = got.entries()[i];
      const index::Entry& w = want.entries()[i];
      EXPECT_EQ(std::tie(g.display_off, g.display_len, g.match_off, g.match_len, g.parent, g.flags),
                std::tie(w.display_off, w.display_len, w.match_off, w.match_len, w.parent, w.flags))
          << i;
      EXPECT_EQ(got.path_seg(i), want.path_seg(i)) << i;
    }
    EXPECT_EQ(got.display_arena(), want.display_arena());
    EXPECT_EQ(got.match_arena(), want.match_arena());
    EXPECT_EQ(got.path_pool(), want.path_pool());
    EXPECT_EQ(got.folder_count(), want.folder_count());
    EXPECT_NE(got.match_arena().find("mixed.txt"), std::string_view::npos);
    EXPECT_NE(got.match_arena().find("\xc3\xa5"), std::string_view::npos);
    for (uint32_t i = 0; i < got.size(); ++i) {
      if (!got.entries()[i].is_dir()) continue;
      EXPECT_EQ(got.children_of(i), want.children_of(i)) << i;
      const uint32_t* id = map.find(got.full_path(i));
      ASSERT_NE(id, nullptr) << got.full_path(i);
      EXPECT_EQ(*id, i);
    }
  }
}

// A crawl's records made up without a disk, parents first, for the apply
// comparisons below: two roots, names of every kind the normaliser treats
// differently, one big folder whose listing no slice holds whole, deep
// folders with long names (so the folder paths outgrow the names), records
// of folders that are not mapped, a second path object for a folder
// already inserted, two folders with one path, a path that is not in its
// normal form and a folder without a path.
struct MadeUpCrawl {
  RecText text;
  std::vector<Rec> recs;
  std::vector<std::string> roots = {"/r1", "/r2"};

  MadeUpCrawl() {
    const char* file_names[] = {"file-{}.txt", "Mixed-{}.TXT", "\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91\xce\xa3-{}",
                                "A\xcc\x8a-{}", "\xe6\x96\x87\xe6\xa1\xa3-{}", "\xc4\xb0stanbul-{}"};
    const char* dir_names[] = {"dir-{}-with-a-rather-long-name", "Folder-{}-With-Capitals",
                               "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1-{}-\xce\xbf\xce\xbd\xce\xbf\xce\xbc\xce\xb1"};
    struct Queued {
      const CrawlPath* path;
      int depth;
    };
    std::deque<Queued> queue;
    for (const std::string& r : roots) queue.push_back({text.add_path(r), 0});
    int n = 0;
    bool big_done = false;
    while (!queue.empty()) {
      const Queued q = queue.front();
      queue.pop_front();
      const std::string base(q.path->view());
      auto dir = [&](std::string_view name, std::string_view path, int depth) {
        const CrawlPath* p = text.add_path(path);
        recs.push_back(Rec{Rec::Kind::Dir, q.path, text.add_name(name), p});
        queue.push_back({p, depth});
        return p;
      };
      auto file = [&](const CrawlPath* parent, std::string_view name) {
        recs.push_back(Rec{Rec::Kind::File, parent, text.add_name(name), nullptr});
      };
      if (q.depth < 7) {
        for (int i = 0; i < 3; ++i) {
          std::string name = fmt::format(fmt::runtime(dir_names[(n + i) % 3]), n + i);
          dir(name, base + "/" + name, q.depth + 1);
        }
      }
      for (int i = 0; i < 2; ++i, ++n) file(q.path, fmt::format(fmt::runtime(file_names[n % 6]), n));
      if (!big_done && q.depth == 1) {
        big_done = true;
        const CrawlPath* big = text.add_path(base + "/big");
        recs.push_back(Rec{Rec::Kind::Dir, q.path, text.add_name("big"), big});
        for (int i = 0; i < 12'000; ++i) file(big, fmt::format(fmt::runtime(file_names[i % 6]), i));
        // Found again through another object with the same path text, in
        // the same slice: a lookup in the map that must see the folder.
        const CrawlPath* alias = text.add_path(base + "/big");
        for (int i = 0; i < 3; ++i) file(alias, fmt::format("through-alias-{}", i));
        // Contents of folders nobody mapped.
        const CrawlPath* nowhere = text.add_path("/nowhere");
        const CrawlPath* lost = text.add_path("/nowhere/lost");
        recs.push_back(Rec{Rec::Kind::Dir, nowhere, text.add_name("lost"), lost});
        file(lost, "in-lost");
        recs.push_back(Rec{Rec::Kind::File, nullptr, text.add_name("no-parent"), nullptr});
        // Two folders with one path: the second takes the path's mapping.
        for (int i = 0; i < 2; ++i) {
          const CrawlPath* dup = text.add_path(base + "/dup");
          recs.push_back(Rec{Rec::Kind::Dir, q.path, text.add_name("dup"), dup});
          file(dup, fmt::format("dup-child-{}", i));
        }
        const CrawlPath* odd = text.add_path(base + "/odd/");
        recs.push_back(Rec{Rec::Kind::Dir, q.path, text.add_name("odd"), odd});
        file(odd, "in-odd");
        recs.push_back(Rec{Rec::Kind::Dir, q.path, text.add_name("pathless"), nullptr});
      }
    }
  }
};

// An index and a map bound to it, with what the build last reported.
struct Built {
  explicit Built(index::Limits limits = {}) : idx(limits), map(&idx) {}
  index::Index idx;
  DirMap map;
  std::string error;
};

// One insert per record, through the index's and the map's own calls: a
// record whose folder is unknown is skipped; a folder is found by its path
// object when it was inserted by this run (by this slice when each slice
// is a run of its own), otherwise by its path in the map.
void insert_one_by_one(Built& b, const MadeUpCrawl& c, size_t slice, bool run_per_slice) {
  ASSERT_TRUE(seed_roots(b.idx, b.map, c.roots));
  std::map<const CrawlPath*, uint32_t> inserted;
  for (size_t at = 0; at < c.recs.size(); at += slice) {
    if (run_per_slice) inserted.clear();
    const CrawlPath* last = nullptr;
    uint32_t last_id = 0;
    for (size_t i = at; i < std::min(c.recs.size(), at + slice); ++i) {
      const Rec& r = c.recs[i];
      if (!r.parent) continue;
      if (r.parent != last) {
        const uint32_t* found = nullptr;
        if (auto it = inserted.find(r.parent); it != inserted.end()) found = &it->second;
        if (!found) found = b.map.find(r.parent->view());
        if (!found) {
          last = nullptr;
          continue;
        }
        last = r.parent;
        last_id = *found;
      }
      const bool dir = r.kind == Rec::Kind::Dir;
      auto id = b.idx.insert(r.name, last_id, dir ? entry::kFolder : 0);
      if (!id) {
        b.error = std::move(id.error()).context(fmt::format("无法把 {}/{} 加入索引", r.parent->view(), r.name)).to_string();
        return;
      }
      if (dir && r.path) {
        b.map.insert(r.path->view(), *id);
        inserted[r.path] = *id;
      }
    }
  }
}

// The daemon's way: room for everything, then one Applier slice by slice;
// or, with `run_per_slice`, the mounted volumes' way: apply_records per
// slice.
void apply_in_slices(Built& b, const MadeUpCrawl& c, size_t slice, bool run_per_slice) {
  ASSERT_TRUE(seed_roots(b.idx, b.map, c.roots));
  std::span<const Rec> all(c.recs);
  std::optional<Applier> applier;
  if (!run_per_slice) applier.emplace(b.idx, b.map, reserve_for(b.idx, b.map, all));
  for (size_t at = 0; at < all.size(); at += slice) {
    auto part = all.subspan(at, std::min(slice, all.size() - at));
    auto st = run_per_slice ? apply_records(b.idx, b.map, part) : applier->apply(part);
    if (!st) {
      b.error = st.error().to_string();
      return;
    }
  }
}

std::map<std::string, uint32_t> mappings(const DirMap& map) {
  std::map<std::string, uint32_t> out;
  map.for_each([&](std::string_view k, uint32_t v) { out.emplace(k, v); });
  return out;
}

void expect_same_build(const Built& got, const Built& want) {
  ASSERT_EQ(got.idx.size(), want.idx.size());
  for (uint32_t i = 0; i < got.idx.size(); ++i) {
    const index::Entry& g = got.idx.entries()[i];
    const index::Entry& w = want.idx.entries()[i];
    ASSERT_EQ(std::memcmp(&g, &w, sizeof g), 0) << i;
    ASSERT_EQ(got.idx.path_seg(i), want.idx.path_seg(i)) << i;
    ASSERT_EQ(got.idx.children_of(i), want.idx.children_of(i)) << i;
  }
  EXPECT_EQ(got.idx.display_arena(), want.idx.display_arena());
  EXPECT_EQ(got.idx.match_arena(), want.idx.match_arena());
  EXPECT_EQ(got.idx.path_pool(), want.idx.path_pool());
  EXPECT_EQ(got.idx.folder_count(), want.idx.folder_count());
  EXPECT_EQ(got.idx.live(), want.idx.live());
  EXPECT_EQ(got.idx.removed(), want.idx.removed());
  EXPECT_EQ(got.idx.changes(), want.idx.changes());
  EXPECT_EQ(got.map.size(), want.map.size());
  EXPECT_EQ(mappings(got.map), mappings(want.map));
  EXPECT_EQ(got.error, want.error);
}

// Slices big enough to be written on all processors must build exactly
// what one insert per record builds, wherever the slices fall, and fail
// the same way at the same record when a 32-bit limit is reached.
TEST(ApplyInBatches, SlicesBuildTheSameIndexAndMapAsOneInsertPerRecord) {
  const MadeUpCrawl crawl;
  Built full;
  insert_one_by_one(full, crawl, crawl.recs.size(), false);
  ASSERT_EQ(full.error, "");
  ASSERT_GT(full.idx.path_pool().size(), full.idx.display_arena().size());
  const uint64_t names = full.idx.display_arena().size();
  const uint64_t paths = full.idx.path_pool().size();
  struct Case {
    const char* what;
    size_t slice;
    bool run_per_slice;
    index::Limits limits;
    const char* error;  // what the error must say, when there is one
  };
  const Case cases[] = {
      {"one applier, slices of 5000", 5000, false, {}, nullptr},
      {"one applier, all at once", crawl.recs.size(), false, {}, nullptr},
      {"one applier, slices below the parallel size", Applier::kParallelFrom - 1, false, {}, nullptr},
      {"apply_records per slice", 5000, true, {}, nullptr},
      {"entry limit inside a slice", 5000, false, {full.idx.size() * 3 / 5, 0xFFFFFFFFull}, "条目数已达上限"},
      {"folder path limit", 5000, false, {0xFFFFFFFEull, (names + paths) / 2}, "文件夹路径区"},
      {"folder path limit, per slice", 5000, true, {0xFFFFFFFEull, (names + paths) / 2}, "文件夹路径区"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.slice, 3u);
    Built want(c.limits), got(c.limits);
    insert_one_by_one(want, crawl, c.slice, c.run_per_slice);
    apply_in_slices(got, crawl, c.slice, c.run_per_slice);
    if (c.error)
      EXPECT_NE(want.error.find(c.error), std::string::npos) << want.error;
    else
      EXPECT_EQ(want.error, "");
    expect_same_build(got, want);
  }
  // What the made-up crawl is meant to hold is there.
  EXPECT_NE(full.map.find("/r1/dir-0-with-a-rather-long-name/big"), nullptr);
  EXPECT_NE(full.idx.match_arena().find("\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1\xcf\x82"), std::string_view::npos);
  EXPECT_NE(full.idx.match_arena().find("\xc3\xa5-"), std::string_view::npos);
  EXPECT_EQ(full.map.find("/nowhere/lost"), nullptr);
}

// One folder that lists many made-up files, read in batches, and the real
// disk for everything else: a crawl far bigger than a test can write.
class ManyFilesDisk final : public util::fs::FolderReader {
 public:
  ManyFilesDisk(std::string folder, size_t files) : folder_(std::move(folder)), files_(files) {}

  util::Result<util::fs::Fd> open(int parent, std::string_view name, util::fs::Follow follow) override {
    auto fd = util::fs::disk().open(parent, name, follow);
    if (fd && parent == util::fs::kNoFolder && name == folder_) {
      std::lock_guard lock(mu_);
      next_[fd->get()] = 0;
    }
    return fd;
  }
  util::Result<bool> read(int folder, util::fs::ListBuffer& buffer) override {
    std::lock_guard lock(mu_);
    auto it = next_.find(folder);
    if (it == next_.end()) return util::fs::disk().read(folder, buffer);
    buffer.set_filled(0);
    size_t& at = it->second;
    if (at == files_) return false;
    while (at < files_ && buffer.append("f" + std::to_string(at), DT_REG)) ++at;
    return true;
  }
  util::Result<struct stat> lstat(int folder, std::string_view name) override {
    return util::fs::disk().lstat(folder, name);
  }

 private:
  std::string folder_;
  size_t files_;
  std::mutex mu_;
  std::map<int, size_t> next_;  // open listing -> next file to hand out
};

// A worker keeps its records in blocks that grow as it goes: a listing
// that fills several of them comes out whole, in order, and applies as
// such.
TEST_F(TempTree, OneWorkersRecordsAcrossManyBlocksComeOutInOrder) {
  constexpr size_t kFiles = 250'000;
  ManyFilesDisk disk(root_, kFiles);
  Collected c = collect_records(roots(), {}, 1, disk);
  ASSERT_EQ(c.records.size(), kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    ASSERT_EQ(c.records[i].name, "f" + std::to_string(i)) << i;
    ASSERT_EQ(c.records[i].parent->view(), root_) << i;
  }
  index::Index idx;
  DirMap map(&idx);
  ASSERT_TRUE(seed_roots(idx, map, roots()));
  ASSERT_TRUE(apply_records(idx, map, c.records));
  ASSERT_EQ(idx.size(), kFiles + 1);
  EXPECT_EQ(idx.children_of(0).size(), kFiles);
  EXPECT_EQ(idx.full_path(kFiles), root_ + "/f" + std::to_string(kFiles - 1));
}

// Paths and names share the blocks: each path keeps its bytes and its own
// address however many follow (a long one gets a block of its own), and the
// empty path is a path too.
TEST(RecTextTest, PathsKeepTheirBytesAndAddressesAcrossBlocks) {
  RecText text;
  std::vector<std::pair<const CrawlPath*, std::string>> kept;
  const std::string long_path(3 << 20, 'x');
  for (int i = 0; i < 40'000; ++i) {
    std::string p = "/root/folder-" + std::to_string(i) + std::string(i % 37, 'a');
    if (i == 12'345) p = long_path;
    if (i == 777) p.clear();
    kept.emplace_back(text.add_path(p), p);
    EXPECT_EQ(text.add_name("name-" + std::to_string(i)), "name-" + std::to_string(i));
  }
  std::set<const CrawlPath*> distinct;
  for (const auto& [p, want] : kept) {
    ASSERT_EQ(p->view(), want);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(CrawlPath), 0u);
    distinct.insert(p);
  }
  EXPECT_EQ(distinct.size(), kept.size());
}

TEST_F(TempTree, RecordWithoutAMappedFolderIsSkippedWithItsContents) {
  RecText text;
  const CrawlPath* nowhere = text.add_path("/nowhere");
  const CrawlPath* orphan_dir = text.add_path("/nowhere/dir");
  const CrawlPath* root = text.add_path(root_);
  std::vector<Rec> recs = {
      Rec{Rec::Kind::Dir, nowhere, "dir", orphan_dir},
      Rec{Rec::Kind::File, orphan_dir, "f", nullptr},
      Rec{Rec::Kind::File, root, "kept", nullptr},
  };
  index::Index idx;
  DirMap map;
  ASSERT_TRUE(seed_roots(idx, map, roots()));
  ASSERT_TRUE(apply_records(idx, map, recs));
  EXPECT_EQ(pairs_of(idx), (Pairs{{root_, true}, {root_ + "/kept", false}}));
}

TEST_F(TempTree, FolderThatVanishesBeforeItsListingCountsOneIoError) {
  mkdir("gone");
  touch("gone/x");
  mkdir("stays");
  const std::string gone = path("gone");
  tvltest::HookedDisk disk;
  disk.before_open = [&](const std::string& p) {
    if (p == gone) {
      ::unlink((gone + "/x").c_str());
      ::rmdir(gone.c_str());
    }
  };
  Scan s = scan(roots(), {}, 4, disk);
  EXPECT_EQ(pairs_of(s.index), (Pairs{{root_, true}, {gone, true}, {path("stays"), true}}));
  EXPECT_EQ(s.gaps.io_errors, 1u);
  EXPECT_THAT(s.gaps.gaps, IsEmpty());
}

TEST_F(TempTree, WorkerFailureIsLoggedAndTheCrawlGoesOn) {
  make_tree(3, 3, 3);
  const std::string boom = path("d1");
  std::atomic<int> calls = 0;
  tvltest::HookedDisk disk;
  disk.before_open = [&](const std::string& p) {
    ++calls;
    if (p == boom) throw std::runtime_error("injected");
  };
  util::log::Capture logs;
  Scan s = scan(roots(), {}, 4, disk);
  EXPECT_GT(calls.load(), 10);
  EXPECT_EQ(logs.count_containing(boom + " 时出错：injected"), 1u);
  Pairs p = pairs_of(s.index);
  EXPECT_TRUE(p.contains({boom, true}));
  EXPECT_FALSE(p.contains({boom + "/top.txt", false}));
  EXPECT_TRUE(p.contains({path("d2/s2/f2.dat"), false}));
  EXPECT_EQ(s.gaps.io_errors, 1u);
  // The disk holds what the crawl could not read: it is not whole.
  EXPECT_FALSE(s.gaps.whole());
  EXPECT_EQ(s.gaps.failures, 1u);
  EXPECT_EQ(s.gaps.failed, (std::vector<Gap>{{boom, "injected"}}));
}

// Memory running out while a folder is read leaves the crawl not whole,
// wherever it happens; a folder the disk refuses or fails does not.
TEST_F(TempTree, AFolderReadShortOfMemoryLeavesTheCrawlNotWhole) {
  make_tree(2, 2, 2);
  for (const std::string& at : {root_, path("d1"), path("d0/s1")}) {
    SCOPED_TRACE(at);
    tvltest::HookedDisk disk;
    disk.before_open = [&](const std::string& p) {
      if (p == at) throw std::bad_alloc();
    };
    Scan s = scan(roots(), {}, 4, disk);
    EXPECT_EQ(s.gaps.failures, 1u);
    ASSERT_EQ(s.gaps.failed.size(), 1u);
    EXPECT_EQ(s.gaps.failed[0].path, at);
  }
  tvltest::HookedDisk refusing;
  refusing.refused_open = path("d1");
  refusing.failing_list = path("d0");
  Scan s = scan(roots(), {}, 4, refusing);
  EXPECT_TRUE(s.gaps.whole());
  EXPECT_EQ(s.gaps.gaps.size(), 1u);
  EXPECT_EQ(s.gaps.io_errors, 1u);
}

TEST_P(BothWalks, ListingThatFailsHalfWayKeepsWhatItReadAndCountsOneIoError) {
  mkdir("torn");
  for (const char* n : {"torn/a", "torn/b", "torn/c"}) touch(n);
  touch("whole.txt");
  tvltest::HookedDisk disk;
  disk.failing_list = path("torn");
  Scan s = scan(roots(), {}, GetParam(), disk);
  Pairs p = pairs_of(s.index);
  EXPECT_TRUE(p.contains({path("torn"), true}));
  EXPECT_TRUE(p.contains({path("whole.txt"), false}));
  // The torn folder's first item was read before the failure.
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(s.gaps.io_errors, 1u);
  EXPECT_THAT(s.gaps.gaps, IsEmpty());
}

TEST(ScanLimits, RefusedInsertIsAnErrorNotACrash) {
  const std::vector<std::string> r = {"/r1", "/r2", "/r3"};
  {
    index::Index idx(index::Limits{.max_entries = 2});
    DirMap map;
    auto st = seed_roots(idx, map, r);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().to_string(), ::testing::HasSubstr("/r3"));
    EXPECT_EQ(idx.size(), 2u);
  }
  {
    index::Index idx(index::Limits{.max_entries = 3});
    DirMap map;
    ASSERT_TRUE(seed_roots(idx, map, std::span(r).first(1)));
    RecText text;
    const CrawlPath* parent = text.add_path("/r1");
    const std::string names[] = {"f0", "f1", "f2", "f3", "f4"};
    std::vector<Rec> recs;
    for (const std::string& name : names) recs.push_back(Rec{Rec::Kind::File, parent, name, nullptr});
    auto st = apply_records(idx, map, recs);
    ASSERT_FALSE(st);
    EXPECT_EQ(idx.size(), 3u);
  }
}

// --- folder map, exclusion, classification ---------------------------------

TEST(DirMapTest, KeysAreComparedAsPaths) {
  DirMap m;
  m.insert("/a//b/", 1);
  m.insert("/a/./c", 2);
  m.insert("/a/bc", 3);
  ASSERT_NE(m.find("/a/b"), nullptr);
  EXPECT_EQ(*m.find("/a/b"), 1u);
  EXPECT_EQ(*m.find("/a/c/"), 2u);
  m.insert("/a/b", 7);  // replaces
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(*m.find("/a//b"), 7u);

  auto under = m.under("/a/b/");
  EXPECT_THAT(under, ElementsAre(std::pair<std::string, uint32_t>("/a/b", 7)));
  EXPECT_EQ(m.under("/").size(), 3u);
  EXPECT_EQ(m.erase_under("/a/b"), 1u);
  EXPECT_EQ(m.find("/a/b"), nullptr);
  EXPECT_NE(m.find("/a/bc"), nullptr);
  EXPECT_TRUE(m.erase("/a/bc/"));
  EXPECT_FALSE(m.erase("/a/bc"));
  EXPECT_THAT(m.under(""), IsEmpty());
}

TEST(IsExcluded, Table) {
  struct Case {
    const char* path;
    std::vector<std::string> excludes;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", {"/a/b"}, true},
      {"/a/b/c", {"/a/b"}, true},
      {"/a/bc", {"/a/b"}, false},
      {"/a//b/", {"/a/b/"}, true},
      {"/a/./b/c", {"/a/b"}, true},
      {"/a", {"/a/b"}, false},
      {"/x/node_modules/y", {"node_modules"}, true},
      {"/x/node_modules2", {"node_modules"}, false},
      {"/Users/ann/work/src", {"work"}, true},  // a root's own component counts
      {"/x/y", {"", "z", "/q"}, false},
      {"/x/y", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_excluded(c.path, c.excludes), c.want) << c.path;
}

TEST_F(TempTree, ClassifyAsksTheFileSystemWhenTheListingDoesNotSay) {
  mkdir("folder");
  touch("file");
  symlink(path("folder"), "link");
  mkfifo(path("pipe").c_str(), 0644);
  util::fs::Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  using K = Classified::Kind;
  struct Case {
    const char* name;
    K want;
  };
  const std::vector<std::string> ex = {"skipme"};
  const Case cases[] = {{"folder", K::Folder}, {"file", K::File}, {"link", K::Skip}, {"pipe", K::File},
                        {"missing", K::Error}};
  for (const Case& c : cases) {
    Classified got = classify_entry(DirItem{fd.get(), root_, c.name, DT_UNKNOWN}, ex);
    EXPECT_EQ(got.kind, c.want) << c.name;
    if (c.want == K::Folder) {
      EXPECT_EQ(got.path, path(c.name));
    }
    if (c.want == K::Error) {
      EXPECT_EQ(got.error, ENOENT);
    }
  }
  // The listing's own type is trusted, and only folders meet the exclusions.
  EXPECT_EQ(classify_entry(DirItem{fd.get(), root_, "skipme", DT_DIR}, ex).kind, K::Skip);
  EXPECT_EQ(classify_entry(DirItem{fd.get(), root_, "skipme", DT_REG}, ex).kind, K::File);
  Classified bad = classify_entry(DirItem{fd.get(), root_, "n\xff", DT_REG}, ex);
  EXPECT_EQ(bad.name, "n\xef\xbf\xbd");
}

// --- removal below a prefix -------------------------------------------------

class RemovePrefix : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    mkdir("vol");
    mkdir("vol/a");
    touch("vol/a/1");
    touch("vol/a/2");
    mkdir("vol/a/b");
    touch("vol/top");
    mkdir("volume2");
    touch("volume2/x");
    roots_ = {path("vol"), path("volume2")};
    ASSERT_TRUE(seed_roots(idx_, map_, roots_));
    Collected c = collect_records(roots_, {}, 2);
    ASSERT_TRUE(apply_records(idx_, map_, c.records));
  }
  std::vector<std::string> roots_;
  index::Index idx_;
  DirMap map_{&idx_};
};

TEST_F(RemovePrefix, VolumeRootGoesWithEverythingBelowIt) {
  const uint32_t live = idx_.live();
  EXPECT_EQ(remove_prefix(idx_, map_, path("vol") + "/"), 6u);  // vol, a, 1, 2, b, top
  EXPECT_EQ(idx_.live(), live - 6);
  map_.for_each([&](std::string_view k, uint32_t) {
    EXPECT_FALSE(k.starts_with(path("vol") + "/") || k == path("vol")) << k;
  });
  EXPECT_EQ(pairs_of(idx_), (Pairs{{path("volume2"), true}, {path("volume2/x"), false}}));
  EXPECT_EQ(remove_prefix(idx_, map_, path("vol")), 0u);  // nothing left there
}

TEST_F(RemovePrefix, InnerFolderAndPrefixesCoveringNothing) {
  EXPECT_EQ(remove_prefix(idx_, map_, path("nothing")), 0u);
  EXPECT_EQ(remove_prefix(idx_, map_, path("vo")), 0u);
  EXPECT_EQ(remove_prefix(idx_, map_, path("vol/a")), 4u);
  EXPECT_NE(map_.find(path("vol")), nullptr);
  EXPECT_EQ(map_.find(path("vol/a/b")), nullptr);
}

// --- permissions and thread limits, in an unprivileged child -----------------

using tvltest::as_nobody;

std::string describe(const Scan& s) {
  std::string out;
  for (const Gap& g : s.gaps.gaps) out += "gap " + g.path + " | " + g.reason + "\n";
  out += "io " + std::to_string(s.gaps.io_errors) + "\n";
  std::vector<std::string> lines;
  for (const auto& [p, d] : pairs_of(s.index)) lines.push_back((d ? "dir " : "file ") + p + "\n");
  for (auto& l : lines) out += l;
  return out;
}

TEST_P(BothWalks, UnreadableFolderIsOneGapAndStaysWithoutContents) {
  mkdir("locked");
  touch("locked/secret.txt");
  mkdir("open");
  touch("open/a.txt");
  chmod_later_restored("locked", 0);
  const unsigned threads = GetParam();
  auto got = as_nobody([&] {
    auto s = scan_roots(roots(), {}, threads);
    return s ? describe(*s) : "error " + s.error().to_string();
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  EXPECT_EQ(*got, "gap " + path("locked") + " | Permission denied (os error 13)\n"
                  "io 0\n"
                  "dir " + root_ + "\n"
                  "dir " + path("locked") + "\n"
                  "dir " + path("open") + "\n"
                  "file " + path("open/a.txt") + "\n");
}

TEST_F(TempTree, CrawlCompletesWhenNoWorkerThreadCanStart) {
  make_tree(3, 3, 3);
  const std::string want = describe(scan(roots(), {}, 1));
  // With a process limit of 1 the child cannot start a single thread.
  auto got = as_nobody([&] {
    Scan s;
    DirMap map;
    if (!seed_roots(s.index, map, roots())) return std::string("seed failed");
    Collected c = collect_records(roots(), {}, 4);
    if (!apply_records(s.index, map, c.records)) return std::string("apply failed");
    s.gaps = std::move(c.gaps);
    return describe(s);
  }, 1);
  if (!got) GTEST_SKIP() << "cannot drop privileges or limit processes here";
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace engine::scanner
