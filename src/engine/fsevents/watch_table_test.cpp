#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/fsevents/inotify_translate.h"

namespace engine::fsevents::inotify {
namespace {

std::map<int, std::string> snapshot(const WatchTable& t, int up_to) {
  std::map<int, std::string> out;
  for (int wd = 0; wd <= up_to; ++wd)
    if (auto p = t.path_of(wd)) out[wd] = *p;
  return out;
}

// Each folder's descriptor comes before those of the folders below it.
bool parents_first(const std::vector<WatchKey>& wds, const std::map<int, std::string>& paths) {
  for (size_t i = 0; i < wds.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      const std::string& later = paths.at(wds[j]);
      const std::string& earlier = paths.at(wds[i]);
      if (later.size() > earlier.size() && later.starts_with(earlier) && later[earlier.size()] == '/') return false;
    }
  return true;
}

TEST(WatchTable, DeepChainRebuildsPathsAndMovesAsOneRow) {
  WatchTable t;
  constexpr int kDepth = 1500;
  std::string path = "/r";
  t.add(1, path, true);
  for (int wd = 2; wd <= kDepth; ++wd) {
    path += "/d";
    ASSERT_TRUE(t.add(wd, path));
  }
  EXPECT_EQ(*t.path_of(kDepth), path);
  EXPECT_EQ(t.wd_of(path), kDepth);
  t.move_under("/r/d", "/r/e");
  const std::string moved = "/r/e" + path.substr(4);
  EXPECT_EQ(*t.path_of(kDepth), moved);
  EXPECT_EQ(t.wd_of(moved), kDepth);
  EXPECT_EQ(t.wd_of(path), std::nullopt);
  std::vector<WatchKey> all(kDepth - 1);
  for (int i = 0; i < kDepth - 1; ++i) all[i] = i + 2;
  EXPECT_EQ(t.take_under("/r/e"), all);
  EXPECT_EQ(t.size(), 1u);
}

TEST(WatchTable, NamesWithOddBytesKeepTheirOwnPlaces) {
  WatchTable t;
  const std::vector<std::string> names = {"a",          "a!x",  "ab",  "a b", "line\nbreak", "\xff\xfe",
                                          "\xe6\x96\x87", "..a", "-",   "a0",  std::string(255, 'n')};
  t.add(1, "/r", true);
  int wd = 2;
  for (const std::string& n : names) ASSERT_TRUE(t.add(wd++, "/r/" + n));
  t.add(wd, "/r/a/in");
  wd = 2;
  for (const std::string& n : names) {
    EXPECT_EQ(*t.path_of(wd), "/r/" + n);
    EXPECT_EQ(t.wd_of("/r/" + n), wd);
    ++wd;
  }
  // Only the folder itself and what lies below it, never a sibling that
  // merely starts with the same bytes.
  EXPECT_EQ(t.take_under("/r/a"), (std::vector<WatchKey>{2, wd}));
  EXPECT_EQ(t.size(), names.size());
  EXPECT_EQ(t.wd_of("/r/a!x"), 3);
  EXPECT_EQ(t.wd_of("/r/ab"), 4);
}

TEST(WatchTable, PathsThatAreNotOneNamePerSlashAreKeptWhole) {
  WatchTable t;
  t.add(1, "/", true);
  t.add(2, "/r");
  t.add(3, "/r//x");
  t.add(4, "/r/");
  t.add(5, "relative/p");
  EXPECT_EQ(*t.path_of(2), "/r");
  EXPECT_EQ(*t.path_of(3), "/r//x");
  EXPECT_EQ(*t.path_of(4), "/r/");
  EXPECT_EQ(*t.path_of(5), "relative/p");
  EXPECT_EQ(t.wd_of("/r/x"), std::nullopt);
  EXPECT_EQ(t.wd_of("/r//x"), 3);
  EXPECT_EQ(t.wd_of(""), std::nullopt);
  EXPECT_EQ(t.take_under("/"), (std::vector<WatchKey>{1, 2, 4, 3}));
  EXPECT_EQ(t.size(), 1u);
}

TEST(WatchTable, FoldersAddedBeforeTheirParentJoinItLater) {
  WatchTable t;
  t.add(1, "/r", true);
  // As staged placements of several workers may arrive.
  t.add(4, "/r/a/b/c");
  t.add(3, "/r/a/b");
  t.add(2, "/r/a");
  t.move_under("/r/a", "/r/z");
  EXPECT_EQ(snapshot(t, 4), (std::map<int, std::string>{{1, "/r"}, {2, "/r/z"}, {3, "/r/z/b"}, {4, "/r/z/b/c"}}));
  EXPECT_EQ(t.take_under("/r/z"), (std::vector<WatchKey>{2, 3, 4}));
}

TEST(WatchTable, ARowBelowAnErasedWatchKeepsItsPath) {
  WatchTable t;
  t.add(1, "/r", true);
  t.add(2, "/r/a");
  t.add(3, "/r/a/b");
  t.erase(2);
  EXPECT_EQ(t.wd_of("/r/a"), std::nullopt);
  EXPECT_EQ(*t.path_of(3), "/r/a/b");
  EXPECT_EQ(t.size(), 2u);
  // A new folder at the place: what lies below stays below it.
  t.add(5, "/r/a");
  t.move_under("/r/a", "/r/c");
  EXPECT_EQ(snapshot(t, 5), (std::map<int, std::string>{{1, "/r"}, {3, "/r/c/b"}, {5, "/r/c"}}));
  t.erase(3);
  t.erase(5);
  EXPECT_EQ(t.take_under("/r/c"), std::vector<WatchKey>{});
  EXPECT_EQ(t.size(), 1u);
}

TEST(WatchTable, MoveOverAReplacedFolderForgetsWhatWasThere) {
  WatchTable t;
  t.add(1, "/r", true);
  t.add(2, "/r/src");
  t.add(3, "/r/src/in");
  t.add(4, "/r/dst");
  t.add(5, "/r/dst/stale");  // its removal still queued
  t.move_under("/r/src", "/r/dst");
  EXPECT_EQ(snapshot(t, 5), (std::map<int, std::string>{{1, "/r"}, {2, "/r/dst"}, {3, "/r/dst/in"}}));
  // Up a level, over the folder's own former parent's place.
  t.add(6, "/r/dst/in/deep");
  t.move_under("/r/dst/in", "/r/dst");
  EXPECT_EQ(snapshot(t, 6), (std::map<int, std::string>{{1, "/r"}, {3, "/r/dst"}, {6, "/r/dst/deep"}}));
  // A folder moved below where it was.
  t.move_under("/r/dst", "/r/dst/deeper");
  EXPECT_EQ(snapshot(t, 6), (std::map<int, std::string>{{1, "/r"}, {3, "/r/dst/deeper"}, {6, "/r/dst/deeper/deep"}}));
  EXPECT_TRUE(t.is_root(1));
  EXPECT_FALSE(t.is_root(3));
}

// The same operations on the table and on a plain map from path to
// descriptor, drawn at random over a small tree of names: the paths, the
// descriptors taken and the root flags must agree.
TEST(WatchTable, AgreesWithAPlainMapOverRandomOperations) {
  struct Model {
    std::map<std::string, std::pair<int, bool>> by_path;
    std::map<int, std::string> by_wd;
    static bool under(const std::string& p, const std::string& top) {
      return p == top || (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/');
    }
    bool add(int wd, const std::string& p, bool root) {
      if (auto it = by_wd.find(wd); it != by_wd.end()) {
        if (it->second != p) return false;
        by_path[p].second |= root;
        return true;
      }
      if (auto old = by_path.find(p); old != by_path.end()) {
        by_wd.erase(old->second.first);
        by_path.erase(old);
      }
      by_path[p] = {wd, root};
      by_wd[wd] = p;
      return true;
    }
    void erase(int wd) {
      if (auto it = by_wd.find(wd); it != by_wd.end()) {
        by_path.erase(it->second);
        by_wd.erase(it);
      }
    }
    std::set<int> take_under(const std::string& top) {
      std::set<int> out;
      for (auto it = by_path.begin(); it != by_path.end();) {
        if (under(it->first, top)) {
          out.insert(it->second.first);
          by_wd.erase(it->second.first);
          it = by_path.erase(it);
        } else {
          ++it;
        }
      }
      return out;
    }
    void move_under(const std::string& from, const std::string& to) {
      if (from == to || from == "/") return;
      std::vector<std::pair<std::string, std::pair<int, bool>>> moved;
      for (auto it = by_path.begin(); it != by_path.end();) {
        if (under(it->first, from)) {
          moved.emplace_back(to + it->first.substr(from.size()), it->second);
          by_wd.erase(it->second.first);
          it = by_path.erase(it);
        } else {
          ++it;
        }
      }
      take_under(to);
      for (auto& [p, info] : moved) {
        by_path[p] = info;
        by_wd[info.first] = p;
      }
    }
  };

  std::mt19937 rng(20261216);
  bool round_odd = false;
  // The empty name makes the odd path now and then ("/r//a", "/r/a/").
  const char* names[] = {"a", "b", "ab", "a!", "a", "b", ""};
  auto random_path = [&] {
    std::string p = "/r";
    const int depth = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < depth; ++i) p += std::string("/") + names[rng() % (round_odd ? 7 : 6)];
    return p;
  };
  for (int round = 0; round < 60; ++round) {
    round_odd = round % 3 == 2;
    WatchTable t;
    Model m;
    int next_wd = 1;
    for (int step = 0; step < 300; ++step) {
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      const std::string p = random_path();
      if (op <= 4) {
        // Mostly new descriptors; now and then a known one again.
        const int wd = (op == 0 && next_wd > 1) ? 1 + static_cast<int>(rng() % next_wd) : next_wd++;
        const bool root = rng() % 8 == 0;
        ASSERT_EQ(t.add(wd, p, root), m.add(wd, p, root)) << p;
      } else if (op == 5) {
        const int wd = 1 + static_cast<int>(rng() % next_wd);
        t.erase(wd);
        m.erase(wd);
      } else if (op == 6) {
        const std::map<int, std::string> before = snapshot(t, next_wd);
        const std::vector<WatchKey> got = t.take_under(p);
        EXPECT_EQ(std::set<int>(got.begin(), got.end()), m.take_under(p)) << p;
        EXPECT_EQ(got.size(), std::set<int>(got.begin(), got.end()).size());
        EXPECT_TRUE(parents_first(got, before)) << p;
      } else {
        const std::string to = random_path();
        // A folder cannot move into itself.
        if (Model::under(to, p) && to != p) continue;
        t.move_under(p, to);
        m.move_under(p, to);
      }
      ASSERT_EQ(snapshot(t, next_wd), m.by_wd) << "round " << round << " step " << step;
      ASSERT_EQ(t.size(), m.by_wd.size());
      for (const auto& [path, info] : m.by_path) {
        ASSERT_EQ(t.wd_of(path), info.first) << path;
        ASSERT_EQ(t.is_root(info.first), info.second) << path;
      }
    }
  }
}

}  // namespace
}  // namespace engine::fsevents::inotify
