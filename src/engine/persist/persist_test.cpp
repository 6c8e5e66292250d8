#include "engine/persist/persist.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "testing/persist_fixtures.h"
#include "util/log.h"

namespace {

using engine::entry::kFolder;
using engine::entry::kNoParent;
using engine::entry::kRemoved;
using engine::index::Index;
using engine::index::IndexView;
using engine::index::Seg;
using engine::persist::IndexMeta;
using engine::persist::load_mmap;
using engine::persist::LoadError;
using engine::persist::SharedView;
using engine::persist::tmp_path_for;
using engine::persist::write_atomic;
using namespace tvltest;

// Where the sections of a well-formed file begin, found by walking its
// header the way a reader of the format would.
struct Layout {
  uint32_t n = 0;
  uint64_t ld = 0, lm = 0, lp = 0;
  size_t display_at = 0, pool_at = 0, seg_at = 0, entries_at = 0;
};

Layout layout_of(std::string_view b) {
  Layout l;
  l.n = get_u32(b, 8);
  size_t pos = 36;
  for (int list = 0; list < 2; ++list) {
    uint32_t count = get_u32(b, pos);
    pos += 4;
    for (uint32_t i = 0; i < count; ++i) pos += 4 + get_u32(b, pos);
  }
  std::memcpy(&l.ld, b.data() + pos, 8);
  std::memcpy(&l.lm, b.data() + pos + 8, 8);
  std::memcpy(&l.lp, b.data() + pos + 16, 8);
  l.display_at = pos + 24;
  l.pool_at = l.display_at + l.ld + l.lm;
  l.seg_at = l.pool_at + l.lp;
  l.entries_at = (l.seg_at + 8 * size_t{l.n} + 3) & ~size_t{3};
  return l;
}

std::string write_sample(const TempDir& dir, const Index& idx, const IndexMeta& meta) {
  std::string path = dir.file("index.bin");
  auto s = write_atomic(idx, meta, path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return path;
}

std::unique_ptr<SharedView> load_ok(const std::string& path) {
  auto v = load_mmap(path);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string());
  return v ? std::move(*v) : nullptr;
}

// Loads `bytes` from a scratch file and expects it refused as `want`.
template <typename Want>
void expect_refused(const TempDir& dir, std::string_view bytes, const std::string& what) {
  std::string path = dir.file("damaged.bin");
  write_bytes(path, bytes);
  auto v = load_mmap(path);
  ASSERT_FALSE(v.has_value()) << what;
  EXPECT_TRUE(v.error().template is<Want>()) << what << ": " << v.error().to_string();
}

std::vector<std::string> tmp_files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

void expect_same_entry(const engine::index::Entry& a, const engine::index::Entry& b, uint32_t i) {
  EXPECT_EQ(a.display_off, b.display_off) << i;
  EXPECT_EQ(a.display_len, b.display_len) << i;
  EXPECT_EQ(a.match_off, b.match_off) << i;
  EXPECT_EQ(a.match_len, b.match_len) << i;
  EXPECT_EQ(a.parent, b.parent) << i;
  EXPECT_EQ(a.flags, b.flags) << i;
}

// Every IndexView operation gives the same answer on both.
void expect_views_agree(const IndexView& a, const IndexView& b) {
  ASSERT_EQ(a.entries().size(), b.entries().size());
  EXPECT_EQ(a.display_arena(), b.display_arena());
  EXPECT_EQ(a.match_arena(), b.match_arena());
  EXPECT_EQ(a.path_pool(), b.path_pool());
  for (uint32_t i = 0; i < a.entries().size(); ++i) {
    expect_same_entry(a.entries()[i], b.entries()[i], i);
    EXPECT_EQ(a.path_seg(i), b.path_seg(i)) << i;
    EXPECT_EQ(a.match_name(i), b.match_name(i)) << i;
    EXPECT_EQ(a.display_name(i), b.display_name(i)) << i;
    EXPECT_EQ(a.dir_path(i), b.dir_path(i)) << i;
    EXPECT_EQ(a.full_path_dyn(i), b.full_path_dyn(i)) << i;
  }
}

// Runs `body` in a forked child and returns its exit status (or -1 when it
// did not exit normally). The child only reports through its status.
int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Persist, EmptyIndexIs68BytesAndLoadsBack) {
  TempDir dir;
  std::string path = write_sample(dir, Index{}, IndexMeta{});
  std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes.substr(0, 4), "TVLI");
  EXPECT_EQ(get_u32(bytes, 4), 1u);
  EXPECT_EQ(bytes.substr(8), std::string(60, '\0'));

  auto view = load_ok(path);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size(), 0u);
  EXPECT_TRUE(view->entries().empty());
  EXPECT_EQ(view->meta(), IndexMeta{});
  EXPECT_EQ(view->materialize().size(), 0u);
}

TEST(Persist, RoundTripKeepsEntriesNamesMetaAndFolderPaths) {
  TempDir dir;
  const Index idx = sample_index();
  const IndexMeta meta = sample_meta();
  auto view = load_ok(write_sample(dir, idx, meta));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->meta(), meta);
  expect_views_agree(*view, idx);
  // Counted when the file was checked, removed entries left out.
  EXPECT_EQ(view->live(), idx.live());
  EXPECT_LT(view->live(), view->size());

  const Index owned = view->materialize();
  ASSERT_EQ(owned.size(), idx.size());
  EXPECT_EQ(owned.live(), idx.live());
  EXPECT_EQ(owned.removed(), idx.removed());
  EXPECT_GT(owned.removed(), 0u);
  EXPECT_EQ(owned.orphan_bytes(), 0u);
  for (uint32_t i = 0; i < idx.size(); ++i) {
    const auto& e = idx.entries()[i];
    expect_same_entry(owned.entries()[i], e, i);
    EXPECT_EQ(owned.display_name(i), idx.display_name(i)) << i;
    EXPECT_EQ(owned.match_name(i), idx.match_name(i)) << i;
    EXPECT_EQ(owned.full_path(i), idx.full_path(i)) << i;
    if (e.is_dir() && !e.is_removed()) {
      EXPECT_EQ(owned.dir_path(i), idx.dir_path(i)) << i;
    } else {
      EXPECT_EQ(owned.path_seg(i), Seg{}) << i;
    }
  }
  EXPECT_EQ(owned.dir_path(6), "/users/ann/照片/旅行 2023");
  EXPECT_EQ(owned.full_path(7), "/Users/Ann/照片/旅行 2023/ＩＭＧ_0001.JPG");
}

TEST(Persist, MaterializedIndexStaysUsable) {
  TempDir dir;
  auto view = load_ok(write_sample(dir, sample_index(), sample_meta()));
  ASSERT_TRUE(view);
  Index owned = view->materialize();
  // Removed entries stay removed: the folder's children no longer include them.
  EXPECT_EQ(owned.children_of(0), (std::vector<uint32_t>{1, 5, 12}));
  auto added = owned.insert("Neu", 1, kFolder);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(owned.dir_path(*added), "/users/ann/docs/neu");
  owned.compact();
  EXPECT_EQ(owned.removed(), 0u);
  EXPECT_EQ(owned.size(), owned.live());
}

TEST(Persist, MaterializingKeepsFolderPathsWithinThePoolLimit) {
  // A chain of nested folders whose paths together pass a (small) pool
  // limit: the folders past it, and the file below them, come back removed.
  Index idx;
  uint32_t parent = must(idx.insert("/r", kNoParent, kFolder));
  for (int i = 0; i < 40; ++i) parent = must(idx.insert("abcdefghij", parent, kFolder));
  const uint32_t file = must(idx.insert("leaf.txt", parent, 0));
  TempDir dir;
  auto view = load_ok(write_sample(dir, idx, IndexMeta{}));
  ASSERT_TRUE(view);

  util::log::Capture log;
  engine::index::Limits limits;
  limits.max_arena = 2000;
  Index owned = view->materialize(limits);
  EXPECT_LE(owned.path_pool().size(), 2000u);
  ASSERT_EQ(owned.size(), idx.size());
  EXPECT_EQ(owned.live() + owned.removed(), owned.size());
  // Folder k has a path of 2 + 11k bytes; the first 18 fit in 2000.
  for (uint32_t i = 0; i <= 18; ++i) {
    EXPECT_FALSE(owned.entries()[i].is_removed()) << i;
    EXPECT_EQ(owned.dir_path(i), idx.dir_path(i)) << i;
  }
  for (uint32_t i = 19; i < owned.size(); ++i) EXPECT_TRUE(owned.entries()[i].is_removed()) << i;
  EXPECT_TRUE(owned.entries()[file].is_removed());
  EXPECT_EQ(log.count_containing("按已删除处理"), 1u);

  // With the real limit nothing is dropped.
  EXPECT_EQ(view->materialize().live(), idx.live());
}

TEST(Persist, SameIndexWritesSameBytes) {
  TempDir dir;
  const Index idx = sample_index();
  ASSERT_TRUE(write_atomic(idx, sample_meta(), dir.file("a.bin")).has_value());
  ASSERT_TRUE(write_atomic(idx, sample_meta(), dir.file("b.bin")).has_value());
  EXPECT_EQ(read_bytes(dir.file("a.bin")), read_bytes(dir.file("b.bin")));
}

TEST(Persist, AnImageOfTheIndexWritesTheSameBytesAsTheIndex) {
  TempDir dir;
  Index idx = sample_index();
  // Removed entries and a later folder, whose path lies after the others.
  idx.remove_many(std::vector<uint32_t>{idx.entries().size() > 2 ? 2u : 1u});
  const uint32_t late = idx.insert("late", 0, engine::entry::kFolder).value();
  ASSERT_TRUE(idx.insert("in-late.txt", late, 0));
  ASSERT_TRUE(write_atomic(idx, sample_meta(), dir.file("a.bin")).has_value());
  const engine::persist::IndexImage image = engine::persist::image_of(idx);
  const engine::persist::ArenaReader from_idx = [&](engine::persist::Arena w, uint64_t off, std::span<char> out) {
    return engine::persist::read_arena(idx, image, w, off, out);
  };
  // Grown after the copy (its arenas moved, too): the file is the index as
  // it was copied.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(idx.insert("after-the-copy-" + std::to_string(i), late, 0));
  ASSERT_TRUE(write_atomic(image, from_idx, sample_meta(), dir.file("b.bin")).has_value());
  EXPECT_EQ(read_bytes(dir.file("a.bin")), read_bytes(dir.file("b.bin")));
  // Compacted after the copy: its arenas hold other bytes, and the write
  // fails without touching the target.
  idx.remove_many(std::vector<uint32_t>{late});
  idx.compact();
  EXPECT_FALSE(write_atomic(image, from_idx, sample_meta(), dir.file("b.bin")).has_value());
  EXPECT_EQ(read_bytes(dir.file("a.bin")), read_bytes(dir.file("b.bin")));
}

TEST(Persist, EntryRowsAreWrittenWithZeroPaddingAndDefinedFlagsOnly) {
  // An entry table taken over as it was may carry stray bytes where the
  // file keeps zeros; the file must not depend on them.
  Index::Parts parts;
  parts.display_arena = "/r";
  parts.match_arena = "/r";
  engine::index::Entry e;
  e.display_len = e.match_len = 2;
  e.flags = kFolder | 0x40;
  e.pad[0] = 0x11;
  e.pad[1] = 0x22;
  e.pad[2] = 0x33;
  parts.entries.push_back(e);
  TempDir dir;
  std::string path = write_sample(dir, Index::from_parts(std::move(parts)), IndexMeta{});
  std::string bytes = read_bytes(path);
  Layout l = layout_of(bytes);
  EXPECT_EQ(bytes.substr(l.entries_at + 20, 4), std::string("\x01\0\0\0", 4));
  auto view = load_ok(path);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->entries()[0].flags, kFolder);
}

TEST(Persist, FilesShorterThanTheMagicAreTruncated) {
  TempDir dir;
  for (size_t len = 0; len < 4; ++len)
    expect_refused<LoadError::Truncated>(dir, std::string_view("TVLI", len), "length " + std::to_string(len));
  write_bytes(dir.file("e.bin"), "");
  auto v = load_mmap(dir.file("e.bin"));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().to_string(), "文件过短或布局损坏");
}

TEST(Persist, OtherMagicIsBadMagic) {
  TempDir dir;
  std::string bytes = read_bytes(write_sample(dir, sample_index(), sample_meta()));
  for (const std::string& magic : std::vector<std::string>{"TVLJ", "tvli", std::string(4, '\0')}) {
    std::string b = bytes;
    b.replace(0, 4, magic);
    expect_refused<LoadError::BadMagic>(dir, b, magic);
  }
  expect_refused<LoadError::BadMagic>(dir, "ABCD", "four bytes");
  EXPECT_EQ(LoadError{LoadError::BadMagic{}}.to_string(), "magic 不符");
}

TEST(Persist, OtherVersionIsRefusedWithItsNumber) {
  TempDir dir;
  std::string bytes = read_bytes(write_sample(dir, sample_index(), sample_meta()));
  for (uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
    set_u32(bytes, 4, version);
    write_bytes(dir.file("v.bin"), bytes);
    auto v = load_mmap(dir.file("v.bin"));
    ASSERT_FALSE(v.has_value());
    ASSERT_TRUE(v.error().is<LoadError::Version>());
    EXPECT_EQ(std::get<LoadError::Version>(v.error().value).found, version);
  }
  EXPECT_EQ(LoadError{LoadError::Version{2}}.to_string(), "版本不识别: 2");
}

TEST(Persist, FolderPathPairCountOtherThanEntryCountIsTruncated) {
  TempDir dir;
  std::string bytes = read_bytes(write_sample(dir, sample_index(), sample_meta()));
  const uint32_t n = get_u32(bytes, 8);
  for (uint32_t pairs : {0u, n - 1, n + 1}) {
    std::string b = bytes;
    set_u32(b, 16, pairs);
    expect_refused<LoadError::Truncated>(dir, b, "pairs " + std::to_string(pairs));
  }
}

TEST(Persist, EveryCutBeforeTheEndOfTheEntryTableIsTruncated) {
  TempDir dir;
  std::string bytes = read_bytes(write_sample(dir, sample_index(), sample_meta()));
  for (size_t len = 0; len < bytes.size(); ++len)
    expect_refused<LoadError::Truncated>(dir, std::string_view(bytes).substr(0, len), "cut at " + std::to_string(len));
}

TEST(Persist, BytesAfterTheEntryTableAreIgnored) {
  TempDir dir;
  const Index idx = sample_index();
  std::string bytes = read_bytes(write_sample(dir, idx, sample_meta()));
  write_bytes(dir.file("long.bin"), bytes + std::string(13, '\x7F'));
  auto view = load_ok(dir.file("long.bin"));
  ASSERT_TRUE(view);
  expect_views_agree(*view, idx);
}

TEST(Persist, CountsBeyondTheFileAreTruncatedBeforeAnythingIsAllocated) {
  TempDir dir;
  std::string bytes = read_bytes(write_sample(dir, sample_index(), sample_meta()));
  Layout l = layout_of(bytes);
  const size_t x_at = 36 + 4 + (4 + 10) + (4 + 15);
  const size_t ld_at = l.display_at - 24;
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  };
  const Case cases[] = {
      {"root count", 36, 0xFFFFFFFF, 4},
      {"first root length", 40, 0xFFFFFFF0, 4},
      {"exclusion count", x_at, 0x40000000, 4},
      {"entry count", 8, 0xFFFFFFFF, 4},
      {"display arena length", ld_at, ~uint64_t{0}, 8},
      {"match arena length", ld_at + 8, uint64_t{1} << 62, 8},
      {"path pool length", ld_at + 16, ~uint64_t{0} - 3, 8},
  };
  for (const Case& c : cases) {
    std::string b = bytes;
    std::memcpy(b.data() + c.at, &c.value, c.width);
    if (c.at == 8) set_u32(b, 16, static_cast<uint32_t>(c.value));
    expect_refused<LoadError::Truncated>(dir, b, c.what);
  }
}

TEST(Persist, EntryTableThatPointsOutsideItsSectionsIsTruncated) {
  TempDir dir;
  std::string bytes = read_bytes(write_sample(dir, sample_index(), sample_meta()));
  const Layout l = layout_of(bytes);
  auto field = [&](uint32_t entry, int word) { return l.entries_at + 24 * entry + 4 * word; };
  auto seg = [&](uint32_t entry, int word) { return l.seg_at + 8 * entry + 4 * word; };
  const auto ld = static_cast<uint32_t>(l.ld), lm = static_cast<uint32_t>(l.lm), lp = static_cast<uint32_t>(l.lp);
  struct Patch {
    size_t at;
    uint32_t value;
  };
  struct Case {
    const char* what;
    std::vector<Patch> patches;
    bool loads;
  };
  const Case cases[] = {
      {"display start past the arena", {{field(2, 0), ld}}, false},
      {"display length past the arena", {{field(2, 1), ld}}, false},
      // Wraps to a small end in 32 bits.
      {"display range wrapping 32 bits", {{field(2, 0), 0xFFFFFFFF}, {field(2, 1), 2}}, false},
      {"match range wrapping 32 bits", {{field(3, 2), 0xFFFFFFF0}, {field(3, 3), 0x20}}, false},
      {"match length past the arena", {{field(3, 3), lm + 1}}, false},
      {"parent is the entry itself", {{field(4, 4), 4}}, false},
      {"parent after the entry", {{field(4, 4), 9}}, false},
      {"parent beyond the table", {{field(4, 4), 1000}}, false},
      {"first entry with a parent", {{field(0, 4), 0}}, false},
      {"flags with an undefined bit", {{field(5, 5), kFolder | 4}}, false},
      {"folder path past the pool", {{seg(1, 1), lp + 1}}, false},
      {"folder path wrapping 32 bits", {{seg(2, 0), 0xFFFFFFFF}, {seg(2, 1), 1}}, false},
      // Within bounds, merely unusual: still a usable view.
      {"name ending exactly at the arena end", {{field(2, 0), ld - 1}, {field(2, 1), 1}}, true},
      {"entry made a root", {{field(4, 4), kNoParent}}, true},
      {"live entry below a removed folder", {{field(14, 4), 9}}, true},
      {"padding bytes set", {{field(3, 5), 0xFFFFFF00}}, true},
  };
  for (const Case& c : cases) {
    std::string b = bytes;
    for (const Patch& p : c.patches) set_u32(b, p.at, p.value);
    if (c.loads) {
      write_bytes(dir.file("ok.bin"), b);
      auto v = load_mmap(dir.file("ok.bin"));
      ASSERT_TRUE(v.has_value()) << c.what << ": " << v.error().to_string();
      Index owned = (*v)->materialize();
      owned.compact();
      EXPECT_EQ(owned.removed(), 0u) << c.what;
    } else {
      expect_refused<LoadError::Truncated>(dir, b, c.what);
    }
  }
}

// A large table is checked in slices: a bad row is refused wherever it
// lies (first row of a slice, last row of a slice, inside the last and
// partial slice), and the name sums of all slices bound what materialising
// copies.
TEST(Persist, BadRowAnywhereInALargeTableIsTruncated) {
  Index idx;
  auto root = idx.insert("/r", kNoParent, kFolder);
  ASSERT_TRUE(root);
  constexpr uint32_t kRows = 3 * 65536 + 1000;
  for (uint32_t i = 1; i < kRows; ++i) ASSERT_TRUE(idx.insert("n" + std::to_string(i % 97), *root, i % 9 ? 0 : kFolder));
  TempDir dir;
  const std::string bytes = read_bytes(write_sample(dir, idx, IndexMeta{}));
  const Layout l = layout_of(bytes);
  auto view = load_ok(dir.file("index.bin"));
  ASSERT_TRUE(view);
  Index owned = view->materialize();
  EXPECT_EQ(owned.display_arena(), idx.display_arena());
  for (uint32_t row : {65536u, 2 * 65536u - 1, kRows - 1, 3 * 65536u + 7}) {
    std::string b = bytes;
    set_u32(b, l.entries_at + 24 * size_t{row} + 16, row);  // its own parent
    expect_refused<LoadError::Truncated>(dir, b, "row " + std::to_string(row));
  }
}

TEST(Persist, LoadFailuresOfTheFileItselfAreIo) {
  TempDir dir;
  auto missing = load_mmap(dir.file("nope.bin"));
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is<LoadError::Io>());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().to_error().os_code(), ENOENT);

  auto folder = load_mmap(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().is<LoadError::Io>()) << folder.error().to_string();

  // A pipe at the path must neither block the open nor be read.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = load_mmap(dir.file("fifo"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().is<LoadError::Io>()) << fifo.error().to_string();
}

TEST(Persist, ViewKeepsReadingItsFileAfterTheTargetIsReplaced) {
  TempDir dir;
  const Index idx = sample_index();
  std::string path = write_sample(dir, idx, sample_meta());
  auto view = load_ok(path);
  ASSERT_TRUE(view);
  ASSERT_TRUE(write_atomic(Index{}, IndexMeta{}, path).has_value());
  expect_views_agree(*view, idx);
  EXPECT_EQ(view->meta(), sample_meta());
}

uint64_t seq_of(const std::string& tmp) {
  // "<name>.<pid>.<seq>.tmp"
  std::string_view s = tmp;
  s.remove_suffix(4);
  return std::stoull(std::string(s.substr(s.rfind('.') + 1)));
}

TEST(Persist, TmpPathLiesBesideTheTargetWithPidAndSequence) {
  const std::string pid = std::to_string(::getpid());
  auto a = tmp_path_for("/data/tovalo/index.bin");
  auto b = tmp_path_for("config.toml");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const uint64_t first = seq_of(*a);
  EXPECT_EQ(*a, "/data/tovalo/index.bin." + pid + "." + std::to_string(first) + ".tmp");
  EXPECT_EQ(*b, "config.toml." + pid + "." + std::to_string(first + 1) + ".tmp");

  auto lossy = tmp_path_for("/d/\xFF.bin");
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(*lossy, "/d/\xEF\xBF\xBD.bin." + pid + "." + std::to_string(first + 2) + ".tmp");
}

TEST(Persist, TmpPathWithoutFileNameFailsWithoutTakingASequenceNumber) {
  auto before = tmp_path_for("/x/a");
  ASSERT_TRUE(before.has_value());
  for (const char* target : {"/", "", "//", "/x/.."}) {
    auto r = tmp_path_for(target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().to_string(), "路径无文件名,无法构造临时文件");
    EXPECT_EQ(r.error().kind(), util::ErrorKind::InvalidInput);
  }
  auto after = tmp_path_for("/x/a");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(seq_of(*after), seq_of(*before) + 1);
}

TEST(Persist, ConcurrentTmpPathsAreDistinct) {
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& out : got)
    threads.emplace_back([&out] {
      for (int i = 0; i < 200; ++i) out.push_back(tmp_path_for("/d/index.bin").value_or(""));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 8u * 200u);
}

TEST(Persist, RootAsTargetFailsBeforeAnythingIsCreated) {
  auto s = write_atomic(sample_index(), sample_meta(), "/");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "路径无文件名,无法构造临时文件");
}

TEST(Persist, WrittenFileIsPrivateToItsOwner) {
  TempDir dir;
  std::string path = write_sample(dir, sample_index(), sample_meta());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tmp_files_in(dir.path()).empty());
}

TEST(Persist, NameTakenByALeftoverOrALinkIsSkippedNotWrittenThrough) {
  TempDir dir;
  const std::string target = dir.file("index.bin");
  const std::string pid = std::to_string(::getpid());
  const uint64_t next = seq_of(tmp_path_for(target).value()) + 1;
  // The next two temporary names: a stale file, and a link to a file that
  // must never be written through it.
  const std::string stale = target + "." + pid + "." + std::to_string(next) + ".tmp";
  const std::string link = target + "." + pid + "." + std::to_string(next + 1) + ".tmp";
  write_bytes(stale, "stale");
  write_bytes(dir.file("victim"), "victim");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), link.c_str()), 0);

  const Index idx = sample_index();
  ASSERT_TRUE(write_atomic(idx, sample_meta(), target).has_value());
  EXPECT_EQ(read_bytes(stale), "stale");
  EXPECT_EQ(read_bytes(dir.file("victim")), "victim");
  auto view = load_ok(target);
  ASSERT_TRUE(view);
  expect_views_agree(*view, idx);
}

TEST(Persist, FailedWriteLeavesTargetAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::string (*setup)(const TempDir&);  // returns the target
    int errno_value;
  };
  const Case cases[] = {
      {"folder does not exist", [](const TempDir& d) { return d.file("missing/index.bin"); }, ENOENT},
      // The temporary file is written and flushed; only the rename fails.
      {"folder at the target",
       [](const TempDir& d) {
         std::string t = d.file("index.bin");
         ::mkdir(t.c_str(), 0700);
         write_bytes(t + "/keep", "x");
         return t;
       },
       EISDIR},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string target = c.setup(dir);
    auto s = write_atomic(sample_index(), sample_meta(), target);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().os_code(), c.errno_value) << c.what << ": " << s.error().to_string();
    EXPECT_TRUE(tmp_files_in(dir.path()).empty()) << c.what;
    EXPECT_EQ(read_bytes(dir.file("index.bin/keep")), c.errno_value == EISDIR ? "x" : "") << c.what;
  }
}

TEST(Persist, WriteThatFailsHalfwayLeavesTheOldFile) {
  TempDir dir;
  const std::string target = write_sample(dir, Index{}, IndexMeta{});
  const std::string before = read_bytes(target);
  // A file-size limit makes the write itself fail after the temporary file
  // exists.
  int rc = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    auto s = write_atomic(sample_index(), sample_meta(), target);
    if (s) return 3;
    return s.error().os_code() == EFBIG ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_bytes(target), before);
  EXPECT_TRUE(tmp_files_in(dir.path()).empty());
}

TEST(Persist, WriteIntoAFolderTheUserCannotWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string target = write_sample(dir, Index{}, IndexMeta{});
  const std::string before = read_bytes(target);
  const bool root = ::geteuid() == 0;
  if (!root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  }
  int rc = run_in_child([&] {
    // As root, become an unprivileged user for whom the 0700 folder of
    // another owner is closed.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    auto s = write_atomic(sample_index(), sample_meta(), target);
    if (s) return 3;
    return s.error().os_code() == EACCES ? 0 : 4;
  });
  if (!root) ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_bytes(target), before);
  EXPECT_TRUE(tmp_files_in(dir.path()).empty());
}

TEST(Persist, LoadErrorAsUtilErrorKeepsTheCause) {
  EXPECT_EQ(LoadError{LoadError::Truncated{}}.to_error().to_string(), "文件过短或布局损坏");
  LoadError io{LoadError::Io{util::Error::os(EACCES)}};
  EXPECT_EQ(io.to_string(), "Permission denied (os error 13)");
  EXPECT_EQ(io.to_error().os_code(), EACCES);
  EXPECT_EQ(fmt::format("{}", LoadError{LoadError::Version{7}}), "版本不识别: 7");
}

}  // namespace

namespace {

// A large index (every section past the writer's buffer, roots and
// exclusions included) is written byte for byte as the layout says: each
// section in order, the arenas as the index holds them, one pair per
// entry, the entry table 4-aligned after zero padding.
TEST(Persist, LargeIndexIsWrittenSectionBySectionExactlyAsLaidOut) {
  Index idx;
  auto root = idx.insert("/Large Root", kNoParent, kFolder);
  ASSERT_TRUE(root);
  std::vector<uint32_t> folders{*root};
  for (uint32_t i = 0; i < 60'000; ++i) {
    const std::string name = "Entry-" + std::to_string(i) + std::string(i % 23, 'Q') + (i % 5 ? ".TXT" : "");
    auto id = idx.insert(name, folders[i % folders.size()], i % 7 == 0 ? kFolder : 0);
    ASSERT_TRUE(id);
    if (i % 7 == 0) folders.push_back(*id);
  }
  idx.remove_many(std::vector<uint32_t>{folders[3]});
  IndexMeta meta;
  meta.roots = {"/Large Root", std::string(300'000, 'r')};
  meta.excludes = {"node_modules", "", std::string(5, 'e')};
  meta.built_at = 0x0102030405060708ull;
  meta.event_id = 42;

  std::string want;
  auto add = [&](const void* p, size_t n) { want.append(static_cast<const char*>(p), n); };
  auto add32 = [&](uint32_t v) { add(&v, 4); };
  auto add64 = [&](uint64_t v) { add(&v, 8); };
  const uint32_t n = idx.size();
  add("TVLI", 4);
  add32(1);
  add32(n);
  add32(idx.removed());
  add32(n);
  add64(meta.built_at);
  add64(meta.event_id);
  for (const auto* list : {&meta.roots, &meta.excludes}) {
    add32(static_cast<uint32_t>(list->size()));
    for (const std::string& s : *list) {
      add32(static_cast<uint32_t>(s.size()));
      add(s.data(), s.size());
    }
  }
  add64(idx.display_arena().size());
  add64(idx.match_arena().size());
  add64(idx.path_pool().size());
  add(idx.display_arena().data(), idx.display_arena().size());
  add(idx.match_arena().data(), idx.match_arena().size());
  add(idx.path_pool().data(), idx.path_pool().size());
  for (uint32_t i = 0; i < n; ++i) {
    const Seg s = idx.path_seg(i);
    add32(s.off);
    add32(s.len);
  }
  while (want.size() % 4) want.push_back('\0');
  for (const auto& e : idx.entries()) add(&e, sizeof e);
  ASSERT_GT(idx.display_arena().size(), size_t{1} << 20);

  TempDir dir;
  ASSERT_TRUE(write_atomic(idx, meta, dir.file("large.bin")).has_value());
  const std::string got = read_bytes(dir.file("large.bin"));
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  auto view = load_ok(dir.file("large.bin"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->meta(), meta);
  EXPECT_EQ(view->size(), n);
}

}  // namespace
