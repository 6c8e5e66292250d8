#include "daemon/gaps_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tovalo::daemon {
namespace {

TEST(GapsFile, WrittenPrivatelyAndReadBack) {
  tvltest::TempDir tmp("gapsfile");
  const std::string file = tmp.path() + "/index.gaps";
  const std::vector<protocol::Gap> gaps{{"/h/secret", "Permission denied"}, {"/h/中文", "扫描根不存在"}};
  ASSERT_TRUE(save_gaps(file, 1718000000, gaps));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_gaps(file);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, (SavedGaps{1718000000, gaps}));
  ASSERT_TRUE(save_gaps(file, 7, {}));
  EXPECT_EQ(load_gaps(file), (SavedGaps{7, {}}));
  EXPECT_EQ(load_gaps(tmp.path() + "/none").error().os_code(), ENOENT);
}

TEST(GapsFile, DamagedBytesAreRefused) {
  const std::string good = encode_gaps(5, std::vector<protocol::Gap>{{"/a", "r"}});
  ASSERT_TRUE(decode_gaps(good));
  std::string bad_utf8 = good;
  bad_utf8[bad_utf8.size() - 1] = '\xff';
  std::string many = good;
  many[8] = '\xff';
  many[9] = '\xff';
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"other magic", "TVLGAPS\x02" + good.substr(8)},
      {"header cut", good.substr(0, 12)},
      {"text cut", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"count past the bound", many},
      {"not UTF-8", bad_utf8},
      {"too large", std::string(kMaxGapsFileBytes + 1, 'x')},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_gaps(c.bytes)) << c.what;
}

TEST(GapsFile, WritingKeepsToTheBounds) {
  std::vector<protocol::Gap> gaps(kMaxSavedGaps + 5, protocol::Gap{"/p", "r"});
  auto capped = decode_gaps(encode_gaps(1, gaps));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->gaps.size(), kMaxSavedGaps);
  const std::vector<protocol::Gap> long_ones(3, protocol::Gap{std::string(kMaxGapsFileBytes / 2, 'a'), "r"});
  const std::string bytes = encode_gaps(1, long_ones);
  EXPECT_LE(bytes.size(), kMaxGapsFileBytes);
  auto back = decode_gaps(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gaps.size(), 1u);
}

}  // namespace
}  // namespace tovalo::daemon
