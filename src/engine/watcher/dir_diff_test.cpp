#include "engine/watcher/dir_diff.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/reconcile/reconcile.h"
#include "testing/disk_fakes.h"
#include "testing/temp_dir.h"

namespace engine::watcher {
namespace {

namespace fs = std::filesystem;
using entry::kFolder;
using entry::kNoParent;

class DirDiffTest : public ::testing::Test {
 protected:
  tvltest::TempDir tmp_{"diff"};
  void SetUp() override { dir_ = fs::canonical(tmp_.path()).string(); }
  static void touch(const std::string& p) { std::ofstream(p) << "x"; }

  // The live children of `folder` as (name, is-folder).
  static std::set<std::pair<std::string, bool>> children(const index::Index& idx, uint32_t folder) {
    std::set<std::pair<std::string, bool>> out;
    for (uint32_t c : idx.children_of(folder)) out.emplace(std::string(idx.display_name_of(c)), idx.entries()[c].is_dir());
    return out;
  }

  std::string dir_;
};

TEST_F(DirDiffTest, LinksAndExcludedFoldersLeaveTheIndex) {
  const std::string f = dir_ + "/f";
  fs::create_directories(f + "/sub/inner");
  fs::create_directories(f + "/node_modules/pkg");
  fs::create_directories(f + "/private");
  touch(f + "/a.txt");
  touch(f + "/bad\xff");
  fs::create_directory_symlink(f + "/sub", f + "/link_dir");
  fs::create_symlink(f + "/a.txt", f + "/link_file");
  fs::create_symlink(f + "/nowhere", f + "/dangling");

  // The index as it was before links were made and exclusions added.
  index::Index idx;
  const uint32_t root = *idx.insert(f, kNoParent, kFolder);
  ASSERT_TRUE(idx.insert("a.txt", root, 0));
  ASSERT_TRUE(idx.insert("link_dir", root, kFolder));
  const uint32_t nm = *idx.insert("node_modules", root, kFolder);
  ASSERT_TRUE(idx.insert("pkg", nm, kFolder));
  ASSERT_TRUE(idx.insert("private", root, kFolder));
  ASSERT_TRUE(idx.insert("gone.txt", root, 0));

  const std::vector<std::string> excludes{"node_modules", f + "/private"};
  auto counts = apply_dir_diff(idx, root, f, excludes);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (DiffCounts{.added = 2, .removed = 4}));
  EXPECT_EQ(children(idx, root), (std::set<std::pair<std::string, bool>>{
                                     {"a.txt", false}, {"bad\xEF\xBF\xBD", false}, {"sub", true}}));
  EXPECT_TRUE(idx.entries()[nm + 1].is_removed());  // pkg went with its folder

  // Nothing differs now.
  EXPECT_EQ(*apply_dir_diff(idx, root, f, excludes), (DiffCounts{}));
}

TEST_F(DirDiffTest, FolderThatVanishedIsAnErrorAndTheIndexStays) {
  index::Index idx;
  const uint32_t root = *idx.insert(dir_ + "/gone", kNoParent, kFolder);
  ASSERT_TRUE(idx.insert("child", root, 0));
  auto r = apply_dir_diff(idx, root, dir_ + "/gone", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(children(idx, root), (std::set<std::pair<std::string, bool>>{{"child", false}}));

  touch(dir_ + "/file");
  EXPECT_EQ(list_dir(dir_ + "/file", {}).error().os_code(), ENOTDIR);
}

TEST_F(DirDiffTest, FolderWhosePathIsNotUtf8IsListedByItsBytes) {
  const std::string odd = dir_ + "/caf\xe9-\xff";
  fs::create_directories(odd + "/inner");
  touch(odd + "/n\xfe");
  auto listing = list_dir(odd, {});
  ASSERT_TRUE(listing) << listing.error().to_string();
  EXPECT_EQ(*listing, (index::Listing{{"inner", true}, {"n\xef\xbf\xbd", false}}));
}

TEST_F(DirDiffTest, ReadFailureIsReturnedAndTheIndexIsLeftAlone) {
  touch(dir_ + "/one");
  touch(dir_ + "/two");
  tvltest::HookedDisk disk;
  disk.failing_list = dir_;
  auto listing = list_dir(dir_, {}, nullptr, disk);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().os_code(), EIO);

  index::Index idx;
  const uint32_t root = *idx.insert(dir_, kNoParent, kFolder);
  ASSERT_TRUE(idx.insert("kept", root, 0));
  EXPECT_FALSE(apply_dir_diff(idx, root, dir_, {}, disk));
  EXPECT_EQ(children(idx, root), (std::set<std::pair<std::string, bool>>{{"kept", false}}));
}

TEST_F(DirDiffTest, ItemWhoseTypeMustBeLookedUp) {
  fs::create_directory(dir_ + "/d");
  fs::create_symlink(dir_ + "/d", dir_ + "/l");
  touch(dir_ + "/f");
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  index::Listing listing;
  for (const char* name : {"d", "l", "f", "vanished"})
    EXPECT_TRUE(add_listing_item(listing, scanner::DirItem{fd, dir_, name, DT_UNKNOWN}, {})) << name;
  ::close(fd);
  // The item that disappeared before its look-up is simply absent.
  EXPECT_EQ(listing, (index::Listing{{"d", true}, {"f", false}}));
}

TEST_F(DirDiffTest, HomeThroughALinkKeepsItsExclusionsForCanonicalPaths) {
  const std::string real = dir_ + "/real", link = dir_ + "/link";
  fs::create_directories(real + "/Library/Caches");
  fs::create_directories(real + "/docs");
  fs::create_directory_symlink(real, link);

  const char* old = ::getenv("HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", link.c_str(), 1);
  const std::vector<std::string> excludes = reconcile::expand_excludes(std::vector<std::string>{"~/Library"});
  saved ? ::setenv("HOME", saved->c_str(), 1) : ::unsetenv("HOME");
  ASSERT_EQ(excludes, (std::vector<std::string>{link + "/Library"}));

  const index::Listing want{{"docs", true}};
  EXPECT_EQ(*list_dir(real, excludes), want);
  EXPECT_EQ(*list_dir(link, excludes), want);
  // An exclusion whose folder does not exist yet resolves as far as it can.
  EXPECT_EQ(with_canonical_excludes(std::vector<std::string>{link + "/NotYet", "rel"}),
            (std::vector<std::string>{link + "/NotYet", "rel", real + "/NotYet"}));
}

}  // namespace
}  // namespace engine::watcher
