// Damaged copies of a real index file: cut short, bytes flipped, or both.
// Whatever the loader accepts must be safe to read through every accessor,
// to materialise and to compact. Runs under AddressSanitizer in CI, so any
// read outside the mapping fails the run.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/persist/persist.h"
#include "testing/persist_fixtures.h"
#include "util/log.h"

namespace {

using engine::entry::kFolder;
using engine::entry::kNoParent;
using engine::index::Index;
using engine::index::IndexView;
using namespace tvltest;

// A few hundred entries: two roots, folders nested several levels deep,
// non-ASCII names, and removed subtrees.
Index damaged_source() {
  Index idx;
  const char* names[] = {"src", "Документы", "写真", "café", "cafe\xCC\x81", "ＲＥＡＤＭＥ", "Ωmega", "日本語フォルダ",
                         "build", "STRASSE"};
  uint32_t roots[] = {must(idx.insert("/home/ann", kNoParent, kFolder)),
                      must(idx.insert("/media/ann/外部", kNoParent, kFolder))};
  std::vector<uint32_t> folders(roots, roots + 2);
  std::vector<uint32_t> doomed;
  for (int i = 0; idx.size() < 360; ++i) {
    uint32_t parent = folders[(i * 7) % folders.size()];
    bool dir = i % 3 == 0;
    std::string name = std::string(names[i % 10]) + "-" + std::to_string(i) + (dir ? "" : ".txt");
    uint32_t id = must(idx.insert(name, parent, dir ? kFolder : 0));
    if (dir) folders.push_back(id);
    if (i % 41 == 5) doomed.push_back(id);
  }
  idx.remove_many(doomed);
  return idx;
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Reads every accessor of every entry and checks that each name and path
// lies inside its own arena: a mapping's last page reads as zeros past the
// end of the file, so a range beyond it would not fault on its own. The sum
// keeps the reads from being optimised away.
size_t touch_everything(const IndexView& v) {
  const std::string_view display = v.display_arena(), match = v.match_arena(), pool = v.path_pool();
  size_t sum = display.size() + match.size() + pool.size();
  size_t stray = 0;
  const auto n = static_cast<uint32_t>(v.entries().size());
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = v.entries()[i];
    auto seg = v.path_seg(i);
    sum += e.display_off + e.match_off + e.parent + e.flags + seg.off + seg.len;
    const std::string_view m = v.match_name(i), d = v.display_name(i), p = v.dir_path(i);
    stray += !within(m, match) + !within(d, display) + !within(p, pool);
    for (std::string_view s : {m, d, p})
      for (unsigned char c : s) sum += c;
    sum += v.full_path_dyn(i).size();
  }
  EXPECT_EQ(stray, 0u);
  return sum;
}

TEST(PersistDamaged, TruncatedAndFlippedCopiesNeverCrashOrReadOutOfBounds) {
  TempDir dir;
  const Index source = damaged_source();
  const std::string good_path = dir.file("index.bin");
  ASSERT_TRUE(engine::persist::write_atomic(source, {{"/home/ann", "/media/ann/外部"}, {"~/Library"}, 1, 2}, good_path)
                  .has_value());
  const std::string good = read_bytes(good_path);
  ASSERT_GT(good.size(), 10000u);

  std::mt19937_64 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint32_t n = get_u32(good, 8);
  const size_t entries_at = good.size() - 24 * size_t{n};
  const size_t tables = 32 * size_t{n};
  const std::string path = dir.file("copy.bin");
  int loaded = 0, refused = 0;
  size_t sink = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string b = good;
    const int kind = round % 4;
    if (kind == 0) {
      b.resize(below(b.size()));
    } else if (kind == 3) {
      // Small changes to the low byte of entry fields: names shift within
      // their arenas, parents move, flags change, and most such copies
      // still load, so the accessors meet odd but in-bounds tables.
      const int changes = 1 + static_cast<int>(below(4));
      for (int f = 0; f < changes; ++f) {
        size_t at = entries_at + 24 * below(n) + 4 * below(6);
        b[at] = static_cast<char>(b[at] + static_cast<int>(below(9)) - 4);
      }
    } else {
      // Whole bytes anywhere, or single bits mostly in the tables.
      const int flips = 1 + static_cast<int>(below(6));
      for (int f = 0; f < flips; ++f) {
        size_t at = kind == 1 ? below(b.size()) : b.size() - 1 - below(tables);
        if (kind == 1)
          b[at] = static_cast<char>(rng());
        else
          b[at] = static_cast<char>(b[at] ^ (1 << below(8)));
      }
      if (below(4) == 0) b.resize(b.size() - below(64));
    }
    write_bytes(path, b);
    auto v = engine::persist::load_mmap(path);
    if (!v) {
      ++refused;
      continue;
    }
    ++loaded;
    const engine::persist::SharedView& view = **v;
    sink += touch_everything(view);
    Index owned = view.materialize();
    EXPECT_EQ(owned.size(), view.size());
    EXPECT_EQ(owned.live() + owned.removed(), owned.size());
    sink += touch_everything(owned);
    owned.compact();
    EXPECT_EQ(owned.removed(), 0u);
    sink += touch_everything(owned);
  }
  // Both roads must have been taken for the test to mean anything.
  EXPECT_GT(loaded, 300);
  EXPECT_GT(refused, 300);
  EXPECT_NE(sink, 0u);
}

TEST(PersistDamaged, DeepFolderChainCostsMemoryLinearInTheFile) {
  // 70,000 nested one-letter folders: a 2.4 MB file whose folder paths
  // would take gigabytes. What materialising keeps of them stays within a
  // small multiple of the file, and the dropped folders are reported.
  TempDir dir;
  const std::string bytes = deep_chain_file(70'000);
  write_bytes(dir.file("index.bin"), bytes);
  auto v = engine::persist::load_mmap(dir.file("index.bin"));
  ASSERT_TRUE(v) << v.error().to_string();
  util::log::Capture log;
  uint32_t dropped = 0;
  Index owned = (*v)->materialize({}, &dropped);
  EXPECT_LE(owned.path_pool().size(), engine::persist::kPathBytesPerFileByte * bytes.size());
  EXPECT_GT(dropped, 60'000u);
  EXPECT_EQ(owned.live() + dropped, 70'001u);
  EXPECT_EQ(owned.size(), 70'001u);
  EXPECT_EQ(log.count_containing("按已删除处理"), 1u);

  // A real index holds its folder paths in the file: even a deep chain
  // written by the writer comes back whole, with nothing reported.
  Index deep;
  uint32_t parent = must(deep.insert("/r", kNoParent, kFolder));
  for (int i = 0; i < 2000; ++i) parent = must(deep.insert("a", parent, kFolder));
  ASSERT_TRUE(engine::persist::write_atomic(deep, {}, dir.file("deep.bin")).has_value());
  auto s = engine::persist::load_mmap(dir.file("deep.bin"));
  ASSERT_TRUE(s);
  dropped = 7;
  Index whole = (*s)->materialize({}, &dropped);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(whole.live(), 2001u);
  EXPECT_EQ(whole.dir_path(parent), deep.dir_path(parent));
}

}  // namespace
