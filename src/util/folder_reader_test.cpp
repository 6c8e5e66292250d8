#include "util/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace util::fs {
namespace {

class FolderReaderTest : public ::testing::Test {
 protected:
  tvltest::TempDir tmp_{"reader"};
  std::string at(std::string_view rel) const { return tmp_.path() + "/" + std::string(rel); }
  void mkdir(std::string_view rel) { ASSERT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void touch(std::string_view rel) {
    const int fd = ::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ::close(fd);
  }
  // name -> the listing's type, for every item of the open folder.
  static std::map<std::string, unsigned char> items(int fd) {
    std::map<std::string, unsigned char> out;
    ListBuffer buf;
    auto listed = list(disk(), fd, buf, [&](const FolderItem& it) {
      out.emplace(std::string(it.name), it.type);
      return true;
    });
    EXPECT_TRUE(listed);
    return out;
  }
};

TEST_F(FolderReaderTest, ListsRawNamesWithoutDotEntries) {
  mkdir("sub");
  touch("plain.txt");
  touch("bad-\xff\xfe-name");
  auto fd = disk().open(kNoFolder, tmp_.path(), Follow::No);
  ASSERT_TRUE(fd) << fd.error().to_string();
  auto got = items(fd->get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.contains("bad-\xff\xfe-name"));  // byte for byte, not made UTF-8
  EXPECT_TRUE(got.contains("plain.txt"));
  ASSERT_TRUE(got.contains("sub"));
  // The listing may leave the type unsaid; the item's own status says it.
  if (got["sub"] != DT_UNKNOWN) {
    EXPECT_EQ(got["sub"], DT_DIR);
  }
  auto st = disk().lstat(fd->get(), "sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  auto self = disk().lstat(fd->get(), {});
  ASSERT_TRUE(self);
  EXPECT_TRUE(S_ISDIR(self->st_mode));
}

TEST_F(FolderReaderTest, OpensRelativeToAParentAndFollowsALinkOnlyWhenAsked) {
  mkdir("real");
  touch("real/inside");
  touch("file");
  ASSERT_EQ(::symlink(at("real").c_str(), at("link").c_str()), 0);
  auto parent = disk().open(kNoFolder, tmp_.path(), Follow::No);
  ASSERT_TRUE(parent);

  auto real = disk().open(parent->get(), "real", Follow::No);
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_TRUE(items(real->get()).contains("inside"));

  struct Case {
    const char* name;
    Follow follow;
    int want;  // 0: opens
  };
  const Case cases[] = {{"link", Follow::Yes, 0}, {"link", Follow::No, ENOTDIR}, {"file", Follow::Yes, ENOTDIR},
                        {"missing", Follow::Yes, ENOENT}};
  for (const Case& c : cases) {
    auto fd = disk().open(parent->get(), c.name, c.follow);
    if (c.want == 0) {
      EXPECT_TRUE(fd) << c.name;
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().os_code(), c.want) << c.name;
      EXPECT_EQ(fd.error().kind(), ErrorKind::Io) << c.name;
    }
  }
  auto gone = disk().lstat(parent->get(), "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "No such file or directory (os error 2)");
}

TEST_F(FolderReaderTest, StopsWhenTheCallerSaysSo) {
  for (const char* n : {"a", "b", "c"}) touch(n);
  auto fd = disk().open(kNoFolder, tmp_.path(), Follow::Yes);
  ASSERT_TRUE(fd);
  ListBuffer buf;
  int seen = 0;
  EXPECT_TRUE(list(disk(), fd->get(), buf, [&](const FolderItem&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST_F(FolderReaderTest, APathLongerThanPathMaxIsOpenedInPieces) {
  // Made relative to an open folder, one level at a time.
  const std::string level(200, 'x');
  std::string rel;
  // Every level stays open, so that the chain can be removed bottom-up
  // (the temporary folder's own clean-up works with whole paths).
  std::vector<Fd> chain;
  auto top = disk().open(kNoFolder, tmp_.path(), Follow::No);
  ASSERT_TRUE(top);
  chain.push_back(std::move(*top));
  struct RemoveChain {
    std::vector<Fd>& chain;
    const std::string& level;
    ~RemoveChain() {
      for (size_t i = chain.size(); i-- > 0;) {
        ::unlinkat(chain[i].get(), "leaf", AT_REMOVEDIR);
        ::unlinkat(chain[i].get(), level.c_str(), AT_REMOVEDIR);
      }
    }
  } remove_chain{chain, level};
  while (rel.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(chain.back().get(), level.c_str(), 0755), 0);
    auto next = disk().open(chain.back().get(), level, Follow::No);
    ASSERT_TRUE(next);
    chain.push_back(std::move(*next));
    rel += (rel.empty() ? "" : "/") + level;
  }
  ASSERT_EQ(::mkdirat(chain.back().get(), "leaf", 0755), 0);
  auto whole = disk().open(kNoFolder, tmp_.path() + "/" + rel, Follow::No);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE(items(whole->get()).contains("leaf"));
  auto parent = disk().open(kNoFolder, tmp_.path(), Follow::No);
  ASSERT_TRUE(parent);
  auto relative = disk().open(parent->get(), rel, Follow::No);
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_TRUE(items(relative->get()).contains("leaf"));
}

// A reader that is not the disk fills the buffer in the disk's layout.
class TwoBatches final : public FolderReader {
 public:
  Result<Fd> open(int, std::string_view, Follow) override { return fail(Error::os(ENOSYS)); }
  Result<bool> read(int, ListBuffer& buffer) override {
    buffer.set_filled(0);
    switch (reads_++) {
      case 0:
        EXPECT_TRUE(buffer.append(".", DT_DIR));
        EXPECT_TRUE(buffer.append("first", DT_REG));
        EXPECT_TRUE(buffer.append("n\xff", DT_UNKNOWN));
        return true;
      case 1:
        EXPECT_TRUE(buffer.append("..", DT_DIR));
        return true;
      case 2:
        EXPECT_TRUE(buffer.append(std::string(300, 'x'), DT_DIR));
        return true;
      case 3:
        return fail(Error::os(EIO));
    }
    return false;
  }
  Result<struct stat> lstat(int, std::string_view) override { return fail(Error::os(ENOSYS)); }

 private:
  int reads_ = 0;
};

TEST(ListBufferTest, AStandInFillsBatchesAndItsErrorEndsTheListing) {
  TwoBatches reader;
  ListBuffer buf(1024);
  std::vector<std::pair<std::string, unsigned char>> got;
  auto listed = list(reader, 0, buf, [&](const FolderItem& it) {
    got.emplace_back(std::string(it.name), it.type);
    return true;
  });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().os_code(), EIO);
  using Items = std::vector<std::pair<std::string, unsigned char>>;
  EXPECT_EQ(got, (Items{{"first", DT_REG}, {"n\xff", DT_UNKNOWN}, {std::string(300, 'x'), DT_DIR}}));

  ListBuffer small(64);
  EXPECT_TRUE(small.append("fits", DT_REG));
  EXPECT_FALSE(small.append(std::string(64, 'y'), DT_REG));
  int items = 0;
  for (const FolderItem& it : small) items += it.name == "fits";
  EXPECT_EQ(items, 1);
}

}  // namespace
}  // namespace util::fs
