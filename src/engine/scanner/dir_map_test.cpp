#include "engine/scanner/dir_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine::scanner {
namespace {

using entry::kFolder;
using entry::kNoParent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Pairs = std::vector<std::pair<std::string, uint32_t>>;

// A small tree: root "/r" (0) with a (1), a/b (2), bc (3), a/b/c (4) and a
// file f (5) in a.
struct Tree {
  index::Index idx;
  Tree() {
    auto add = [&](std::string_view name, uint32_t parent, uint8_t flags) { return *idx.insert(name, parent, flags); };
    add("/r", kNoParent, kFolder);
    add("a", 0, kFolder);
    add("b", 1, kFolder);
    add("bc", 0, kFolder);
    add("c", 2, kFolder);
    add("f", 1, 0);
  }
};

// Every behaviour holds for a map that keeps its keys as text and for one
// that reads them from its index.
class DirMapModes : public ::testing::TestWithParam<bool> {
 protected:
  Tree tree_;
  std::unique_ptr<DirMap> map_ = GetParam() ? std::make_unique<DirMap>(&tree_.idx) : std::make_unique<DirMap>();
  DirMap& m() { return *map_; }
  void map_tree() {
    m().insert("/r", 0);
    m().insert("/r/a", 1);
    m().insert("/r/a/b", 2);
    m().insert("/r/bc", 3);
    m().insert("/r/a/b/c", 4);
  }
  Pairs all() {
    Pairs out;
    m().for_each([&](std::string_view k, uint32_t v) { out.emplace_back(k, v); });
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(DirMapModes, KeysAreComparedAsPaths) {
  const std::pair<const char*, const char*> same[] = {
      {"/r/a//b/", "/r/a/b"}, {"/r/./a", "/r/a/"}, {"//r///bc", "/r/bc"}, {"/r/a/b/./c/", "/r/a/b/c"}};
  for (const auto& [given, asked] : same) {
    m().clear();
    m().insert(given, 7);
    ASSERT_NE(m().find(asked), nullptr) << given;
    EXPECT_EQ(*m().find(given), 7u);
    EXPECT_EQ(m().size(), 1u);
  }
  // Not one key: a name that only shares a prefix.
  m().clear();
  m().insert("/r/b", 1);
  EXPECT_EQ(m().find("/r/bc"), nullptr);
  EXPECT_EQ(m().find("/r"), nullptr);
}

TEST_P(DirMapModes, InsertReplacesEraseAndSize) {
  map_tree();
  EXPECT_EQ(m().size(), 5u);
  EXPECT_EQ(*m().find("/r/a/b"), 2u);
  m().insert("/r/a//b", 2);  // the same mapping again
  m().insert("/r/bc/", 4);   // replaced by another entry
  EXPECT_EQ(m().size(), 5u);
  EXPECT_EQ(*m().find("/r/bc"), 4u);
  m().insert("/r/bc", 3);
  EXPECT_EQ(*m().find("/r/bc"), 3u);
  EXPECT_TRUE(m().erase("/r/a/b/"));
  EXPECT_FALSE(m().erase("/r/a/b"));
  EXPECT_EQ(m().find("/r/a/b"), nullptr);
  // What lay below an erased key stays mapped.
  EXPECT_EQ(*m().find("/r/a/b/c"), 4u);
  EXPECT_EQ(m().size(), 4u);
  EXPECT_EQ(all(), (Pairs{{"/r", 0}, {"/r/a", 1}, {"/r/a/b/c", 4}, {"/r/bc", 3}}));
}

TEST_P(DirMapModes, UnderAndEraseUnderGoComponentByComponent) {
  map_tree();
  EXPECT_THAT(m().under("/r/a/b/"), UnorderedElementsAre(std::pair<std::string, uint32_t>("/r/a/b", 2),
                                                         std::pair<std::string, uint32_t>("/r/a/b/c", 4)));
  EXPECT_EQ(m().under("/").size(), 5u);
  EXPECT_THAT(m().under("/r/b"), IsEmpty());
  EXPECT_THAT(m().under(""), IsEmpty());
  EXPECT_EQ(m().erase_under("/r/a"), 3u);
  EXPECT_EQ(m().find("/r/a"), nullptr);
  EXPECT_EQ(m().find("/r/a/b/c"), nullptr);
  EXPECT_EQ(*m().find("/r/bc"), 3u);
  EXPECT_EQ(m().erase_under("/nothing"), 0u);
  EXPECT_EQ(all(), (Pairs{{"/r", 0}, {"/r/bc", 3}}));
  EXPECT_EQ(m().erase_under("/"), 2u);
  EXPECT_EQ(m().size(), 0u);
}

TEST_P(DirMapModes, KeysSurviveTheIndexGrowing) {
  map_tree();
  // Enough folders that every table and arena of the index moves.
  std::map<std::string, uint32_t> added;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t parent = i % 2 ? 1 : 3;
    std::string name = "n" + std::to_string(i);
    uint32_t id = *tree_.idx.insert(name, parent, kFolder);
    std::string key = (parent == 1 ? "/r/a/" : "/r/bc/") + name;
    m().insert(key, id);
    added[key] = id;
  }
  EXPECT_EQ(m().size(), 5u + added.size());
  for (const auto& [k, v] : added) {
    const uint32_t* got = m().find(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(*m().find("/r/a/b/c"), 4u);
  EXPECT_EQ(m().erase_under("/r/bc"), 1u + added.size() / 2);
  EXPECT_EQ(*m().find("/r/a/n1"), added["/r/a/n1"]);
  EXPECT_EQ(m().find("/r/bc/n0"), nullptr);
}

TEST_P(DirMapModes, ErasingInAnyOrderKeepsEveryOtherKeyFound) {
  std::map<std::string, uint32_t> want;
  for (int i = 0; i < 5000; ++i) {
    std::string name = "e" + std::to_string(i);
    uint32_t id = *tree_.idx.insert(name, 0, kFolder);
    m().insert("/r/" + name, id);
    want["/r/" + name] = id;
  }
  // A fixed pseudo-random order, erasing and re-inserting as it goes.
  uint32_t x = 12345;
  for (int step = 0; step < 8000; ++step) {
    x = x * 1103515245 + 12345;
    const std::string key = "/r/e" + std::to_string((x >> 8) % 5000);
    if (step % 3 == 2 && !want.contains(key)) {
      const uint32_t id = static_cast<uint32_t>(6 + (x >> 8) % 5000);
      m().insert(key, id);
      want[key] = id;
    } else {
      EXPECT_EQ(m().erase(key), want.erase(key) > 0) << key;
    }
  }
  EXPECT_EQ(m().size(), want.size());
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "/r/e" + std::to_string(i);
    auto it = want.find(key);
    const uint32_t* got = m().find(key);
    if (it == want.end()) {
      EXPECT_EQ(got, nullptr) << key;
    } else {
      ASSERT_NE(got, nullptr) << key;
      EXPECT_EQ(*got, it->second);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TextAndIndex, DirMapModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadFromIndex" : "AsText"; });

// --- what a map bound to its index keeps as text ------------------------------

TEST(DirMapIndexed, OnlyKeysTheIndexCannotGiveBackAreText) {
  index::Index idx;
  const uint32_t root = *idx.insert("/link/home", kNoParent, kFolder);
  const uint32_t a = *idx.insert("a", root, kFolder);
  const uint32_t bad = *idx.insert("b\xEF\xBF\xBD", a, kFolder);  // on disk "b\xFF"
  const uint32_t below = *idx.insert("c", bad, kFolder);
  const uint32_t loose = *idx.insert("d", a, kFolder);

  DirMap m(&idx);
  m.insert("/real/home", root);  // a root keyed by its resolved path
  m.insert("/real/home/a", a);
  m.insert("/real/home/a/b\xFF", bad);
  m.insert("/real/home/a/b\xFF/c", below);
  m.insert("/elsewhere/d", loose);  // not below its parent's key
  m.insert("/also/home", root);     // a second key of the root

  Pairs text;
  m.for_each_text([&](std::string_view k, uint32_t v) { text.emplace_back(k, v); });
  std::sort(text.begin(), text.end());
  EXPECT_EQ(text, (Pairs{{"/also/home", root},
                         {"/elsewhere/d", loose},
                         {"/real/home", root},
                         {"/real/home/a/b\xFF", bad},
                         {"/real/home/a/b\xFF/c", below}}));
  EXPECT_EQ(m.size(), 6u);
  for (const auto& [k, v] : text) EXPECT_EQ(*m.find(k), v) << k;
  EXPECT_EQ(*m.find("/real/home/a"), a);
  EXPECT_EQ(m.find("/link/home/a"), nullptr);  // the index's own root name is no key
  EXPECT_EQ(m.find("/real/home/a/b\xEF\xBF\xBD"), nullptr);

  // An erased root key keeps the keys below it readable.
  EXPECT_TRUE(m.erase("/real/home"));
  EXPECT_EQ(*m.find("/real/home/a"), a);
  text.clear();
  m.for_each_text([&](std::string_view k, uint32_t v) { text.emplace_back(k, v); });
  EXPECT_EQ(text.size(), 4u);
  m.insert("/real/home", root);
  EXPECT_EQ(*m.find("/real/home"), root);
}

TEST(DirMapIndexed, SameNamedSiblingsShareOneKeyAndTheLastInsertHoldsIt) {
  index::Index idx;
  const uint32_t root = *idx.insert("/r", kNoParent, kFolder);
  const uint32_t x1 = *idx.insert("x", root, kFolder);
  const uint32_t x2 = *idx.insert("x", root, kFolder);
  DirMap m(&idx);
  m.insert("/r", root);
  m.insert("/r/x", x1);
  m.insert("/r/x", x2);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find("/r/x"), x2);
  m.insert("/r/x", x1);
  EXPECT_EQ(*m.find("/r/x"), x1);
  EXPECT_EQ(m.size(), 2u);
}

TEST(DirMapIndexed, RootSlashJoinsWithoutADoubledSeparator) {
  index::Index idx;
  const uint32_t root = *idx.insert("/", kNoParent, kFolder);
  const uint32_t usr = *idx.insert("usr", root, kFolder);
  const uint32_t lib = *idx.insert("lib", usr, kFolder);
  DirMap m(&idx);
  m.insert("/", root);
  m.insert("/usr", usr);
  m.insert("/usr/lib", lib);
  EXPECT_EQ(*m.find("//usr//lib/"), lib);
  EXPECT_THAT(m.under("/usr"), UnorderedElementsAre(std::pair<std::string, uint32_t>("/usr", usr),
                                                    std::pair<std::string, uint32_t>("/usr/lib", lib)));
  size_t text = 0;
  m.for_each_text([&](std::string_view, uint32_t) { ++text; });
  EXPECT_EQ(text, 1u);  // only the root
}

TEST(DirMapIndexed, ABoundMapFollowsItsIndexIntoAnotherObjectAndAfterCompaction) {
  Tree t;
  auto add_map = [](DirMap& m) {
    m.insert("/r", 0);
    m.insert("/r/a", 1);
    m.insert("/r/a/b", 2);
    m.insert("/r/bc", 3);
  };
  DirMap m(&t.idx);
  add_map(m);
  index::Index other;
  std::swap(other, t.idx);
  m.bind(&other);
  EXPECT_EQ(*m.find("/r/a/b"), 2u);

  // After a compaction numbers move, and a map built for the new table
  // finds them.
  other.remove_many(std::vector<uint32_t>{1});
  other.compact();
  ASSERT_EQ(other.size(), 2u);  // /r and bc
  DirMap fresh(&other);
  fresh.insert("/r", 0);
  fresh.insert("/r/bc", 1);
  EXPECT_EQ(*fresh.find("/r/bc"), 1u);
  EXPECT_EQ(fresh.find("/r/a"), nullptr);
}

TEST(DirMapIndexed, HoldsAFewBytesPerFolderInsteadOfItsPath) {
  index::Index idx;
  const uint32_t root = *idx.insert("/some/rather/long/root/path", kNoParent, kFolder);
  DirMap indexed(&idx), text;
  indexed.insert("/some/rather/long/root/path", root);
  text.insert("/some/rather/long/root/path", root);
  for (int i = 0; i < 10000; ++i) {
    std::string name = "folder-with-a-name-" + std::to_string(i);
    const uint32_t id = *idx.insert(name, root, kFolder);
    indexed.insert("/some/rather/long/root/path/" + name, id);
    text.insert("/some/rather/long/root/path/" + name, id);
  }
  EXPECT_LT(indexed.memory_bytes(), 16 * 10001u + 4096);
  EXPECT_GT(text.memory_bytes(), 4 * indexed.memory_bytes());
}

// Many pairs at once land exactly as inserting them one by one: keys in
// normal form and not, keys the names spell and keys they do not, a root's
// key, a path mapped twice, an entry mapped under two paths.
TEST(DirMapInsertMany, MatchesInsertingOneByOne) {
  index::Index idx;
  const uint32_t root = *idx.insert("/r", kNoParent, kFolder);
  std::vector<uint32_t> folders;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t d = *idx.insert("d" + std::to_string(i), root, kFolder);
    folders.push_back(d);
    folders.push_back(*idx.insert("E" + std::to_string(i), d, kFolder));
  }
  std::vector<std::string> paths;
  std::vector<uint32_t> ids;
  auto add = [&](std::string p, uint32_t id) {
    paths.push_back(std::move(p));
    ids.push_back(id);
  };
  add("/r", root);
  for (size_t i = 0; i < folders.size(); i += 2) {
    const std::string d = "/r/d" + std::to_string(i / 2);
    add(d, folders[i]);
    switch (i % 10) {
      case 0: add(d + "//E" + std::to_string(i / 2) + "/", folders[i + 1]); break;  // not in normal form
      case 2: add("/elsewhere/" + std::to_string(i), folders[i + 1]); break;       // not what the names spell
      case 4: add(d, folders[i + 1]); break;                                        // the same path again
      default: add(d + "/E" + std::to_string(i / 2), folders[i + 1]); break;
    }
  }
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "unbound");
    DirMap one(bound ? &idx : nullptr), many(bound ? &idx : nullptr);
    one.insert("/r/d7", folders[40]);  // replaced by the pairs below
    many.insert("/r/d7", folders[40]);
    std::vector<std::pair<std::string_view, uint32_t>> pairs;
    for (size_t i = 0; i < paths.size(); ++i) {
      one.insert(paths[i], ids[i]);
      pairs.emplace_back(paths[i], ids[i]);
    }
    many.insert_many(pairs);
    Pairs a, b;
    one.for_each([&](std::string_view k, uint32_t v) { a.emplace_back(k, v); });
    many.for_each([&](std::string_view k, uint32_t v) { b.emplace_back(k, v); });
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(one.size(), many.size());
    for (const std::string& p : paths) {
      const uint32_t* x = one.find(p);
      const uint32_t* y = many.find(p);
      ASSERT_EQ(x == nullptr, y == nullptr) << p;
      if (x) {
        EXPECT_EQ(*x, *y) << p;
      }
    }
  }
}

}  // namespace
}  // namespace engine::scanner
