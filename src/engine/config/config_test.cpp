#include "engine/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/fs.h"
#include "util/log.h"
#include "testing/temp_dir.h"

namespace {

using engine::config::Config;

class ConfigFile : public ::testing::Test {
 protected:
  tvltest::TempDir tmp_{"config"};
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/data/config.toml";
  }

  void write_raw(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string read_raw(const std::string& path) {
    auto r = util::fs::read_file(path);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or("");
  }
  size_t files_in(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }

  std::string dir_;
  std::string path_;
};

const char* const kDefaultText =
    "excluded = [\n"
    "    \"~/Library\",\n"
    "    \"node_modules\",\n"
    "    \".git\",\n"
    "    \"~/.Trash\",\n"
    "    \".fseventsd\",\n"
    "    \".Trashes\",\n"
    "    \".Spotlight-V100\",\n"
    "    \".DocumentRevisions-V100\",\n"
    "]\n"
    "auto_index_volumes = true\n"
    "volumes_excluded = []\n";

TEST_F(ConfigFile, DefaultsAreWrittenAsTwelveLinesIntoANewPrivateDataDirectory) {
  ASSERT_TRUE(engine::config::save(engine::config::default_config(), path_));
  EXPECT_EQ(read_raw(path_), kDefaultText);

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files_in(dir_ + "/data"), 1u) << "no temporary file is left behind";
}

TEST(ConfigText, ShortListsStayOnTheKeyLine) {
  struct Case {
    Config config;
    std::string text;
  };
  const Case cases[] = {
      {{{}, false, {}}, "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n"},
      {{{"/x"}, true, {"Backup"}},
       "excluded = [\"/x\"]\nauto_index_volumes = true\nvolumes_excluded = [\"Backup\"]\n"},
      {{{"a", "b"}, true, {"V1", "V2"}},
       "excluded = [\n    \"a\",\n    \"b\",\n]\nauto_index_volumes = true\n"
       "volumes_excluded = [\n    \"V1\",\n    \"V2\",\n]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::config::to_toml(c.config), c.text);
}

TEST(ConfigText, EscapesEveryCharacterTomlForbidsRaw) {
  struct Case {
    std::string entry;
    std::string written;
  };
  const Case cases[] = {
      {"plain 中文 ~/x", "\"plain 中文 ~/x\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1F", 3), "\"\\u0000\\u0001\\u001F\""},
      {"\x7F", "\"\\u007F\""},
      {"\xC2\x85", "\"\\u0085\""},
      // Invalid UTF-8 would make the file unreadable as a whole.
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    Config config{{c.entry}, true, {}};
    EXPECT_EQ(engine::config::to_toml(config),
              "excluded = [" + c.written + "]\nauto_index_volumes = true\nvolumes_excluded = []\n");
  }
}

TEST_F(ConfigFile, SavedRecordsReadBackUnchanged) {
  const Config records[] = {
      engine::config::default_config(),
      {{}, false, {}},
      {{"~/Downloads"}, true, {"My Disk"}},
      {{"/a b/c", "名前", "x\"y", "back\\slash", std::string("ctl\x00\x01\x7F\t\n\r\b\f", 11), "\xC2\x9F"},
       false,
       {"Backup", "Archive", "Time Machine"}},
  };
  util::log::Capture log;
  for (const auto& r : records) {
    ASSERT_TRUE(engine::config::save(r, path_));
    EXPECT_EQ(engine::config::load(path_), r) << engine::config::to_toml(r);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(files_in(dir_ + "/data"), 1u);
}

struct LoadCase {
  const char* name;
  std::string bytes;
  Config expected;
  const char* warning;  // nullptr: no log line
};

TEST_F(ConfigFile, LoadFollowsTheReadingRules) {
  const Config defaults = engine::config::default_config();
  const LoadCase cases[] = {
      {"empty", "", {{}, true, {}}, nullptr},
      {"only auto", "auto_index_volumes = false\n", {{}, false, {}}, nullptr},
      {"extra key and table",
       "excluded = [\"/x\"]\nother = 3\nvolumes_excluded = [\"V\"]\n[section]\nexcluded = 5\n",
       {{"/x"}, true, {"V"}},
       nullptr},
      {"case matters", "Excluded = 1\nAUTO_INDEX_VOLUMES = \"no\"\n", {{}, true, {}}, nullptr},
      {"excluded as a string", "excluded = \"/x\"\nauto_index_volumes = false\n", defaults, "解析失败"},
      {"auto as a string", "excluded = [\"/x\"]\nauto_index_volumes = \"false\"\n", defaults, "解析失败"},
      {"array holding a number", "volumes_excluded = [\"a\", 1]\n", defaults, "解析失败"},
      {"excluded as a table", "[excluded]\na = \"b\"\n", defaults, "解析失败"},
      {"key given twice", "auto_index_volumes = true\nauto_index_volumes = false\n", defaults, "解析失败"},
      {"syntax error", "excluded = [\n", defaults, "解析失败"},
      {"not UTF-8", "excluded = [\"\xFF\"]\n", defaults, "读取失败"},
  };
  for (const auto& c : cases) {
    write_raw(path_, c.bytes);
    util::log::Capture log;
    EXPECT_EQ(engine::config::load(path_), c.expected) << c.name;
    if (c.warning) {
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_EQ(log.lines()[0].rfind("[WARN] " + path_ + " " + c.warning + ",用默认配置: ", 0), 0u)
          << log.lines()[0];
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
  }
}

TEST_F(ConfigFile, ParseWarningCarriesTheReadersPosition) {
  write_raw(path_, "auto_index_volumes = true\nexcluded = 7\n");
  util::log::Capture log;
  engine::config::load(path_);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("第 2 行"), std::string::npos) << log.lines()[0];
}

TEST_F(ConfigFile, MissingFileIsTheDefaultsSilently) {
  util::log::Capture log;
  EXPECT_EQ(engine::config::load(path_), engine::config::default_config());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigFile, SomethingOtherThanAFileIsAReadFailureAndNeverBlocks) {
  std::filesystem::create_directories(path_);
  {
    util::log::Capture log;
    EXPECT_EQ(engine::config::load(path_), engine::config::default_config());
    EXPECT_EQ(log.count_containing("读取失败,用默认配置: Is a directory (os error 21)"), 1u);
  }
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  util::log::Capture log;
  EXPECT_EQ(engine::config::load(path_), engine::config::default_config());
  EXPECT_EQ(log.count_containing("读取失败"), 1u);
}

TEST_F(ConfigFile, OversizeFileIsRefusedUnreadWithAWarning) {
  // Sparse: gigabytes on paper, nothing on the disk; read whole it would
  // cost as much memory.
  write_raw(path_, "auto_index_volumes = false\n");
  ASSERT_EQ(::truncate(path_.c_str(), off_t{3} << 30), 0);
  {
    util::log::Capture log;
    EXPECT_EQ(engine::config::load(path_), engine::config::default_config());
    EXPECT_EQ(log.count_containing("读取失败,用默认配置: 文件过大(3221225472 字节,上限 1048576 字节)"), 1u)
        << ::testing::PrintToString(log.lines());
  }
  // At the cap it is read; one byte past it is not.
  std::string text = "auto_index_volumes = false\n";
  text.resize(engine::config::kMaxConfigBytes, '\n');
  write_raw(path_, text);
  EXPECT_FALSE(engine::config::load(path_).auto_index_volumes);
  write_raw(path_, text + "\n");
  EXPECT_TRUE(engine::config::load(path_).auto_index_volumes);
}

TEST_F(ConfigFile, UnusableFileIsKeptBesideTheFirstSave) {
  const std::string original = "excluded = [\"/work\", \"node_modules\"\nauto_index_volumes = nope\n";
  write_raw(path_, original);
  Config running = engine::config::load(path_);
  ASSERT_EQ(running, engine::config::default_config());
  running.excluded.push_back("/big");

  {
    util::log::Capture log;
    ASSERT_TRUE(engine::config::save(running, path_));
    EXPECT_EQ(log.count_containing("原文件已另存为 " + path_ + ".invalid"), 1u);
  }
  EXPECT_EQ(read_raw(path_ + ".invalid"), original);
  EXPECT_EQ(engine::config::load(path_), running);

  // The file is ours now: later saves replace it without another copy.
  util::log::Capture log;
  ASSERT_TRUE(engine::config::save(engine::config::default_config(), path_));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(files_in(dir_ + "/data"), 2u);
}

TEST_F(ConfigFile, AnEarlierKeptCopyIsNeverOverwritten) {
  write_raw(path_ + ".invalid", "first");
  write_raw(path_, "second = [");
  ASSERT_TRUE(engine::config::save(engine::config::default_config(), path_));
  EXPECT_EQ(read_raw(path_ + ".invalid"), "first");
  EXPECT_EQ(read_raw(path_ + ".invalid.1"), "second = [");
  EXPECT_EQ(read_raw(path_), kDefaultText);
}

TEST_F(ConfigFile, UnreadableBytesAreKeptToo) {
  write_raw(path_, "excluded = [\"\xFF\"]\n");
  ASSERT_TRUE(engine::config::save(engine::config::default_config(), path_));
  EXPECT_EQ(read_raw(path_ + ".invalid"), "excluded = [\"\xFF\"]\n");
}

TEST_F(ConfigFile, FailedSaveLeavesNothingBehind) {
  // A folder in the file's place: the rename fails; the folder and its
  // contents stay and no temporary file is left.
  std::filesystem::create_directories(path_);
  write_raw(path_ + "/inside", "keep");
  EXPECT_FALSE(engine::config::save(engine::config::default_config(), path_));
  EXPECT_EQ(read_raw(path_ + "/inside"), "keep");
  EXPECT_EQ(files_in(dir_ + "/data"), 1u);

  // A file where the data directory should be.
  std::string blocked = dir_ + "/file/config.toml";
  write_raw(dir_ + "/file", "x");
  auto s = engine::config::save(engine::config::default_config(), blocked);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().os_code(), ENOTDIR);
}

TEST_F(ConfigFile, PathWithoutFileNameIsRefused) {
  auto s = engine::config::save(engine::config::default_config(), "/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outermost(), "路径无文件名,无法构造临时文件");
}

TEST(ConfigText, CharactersTheTomlReaderCannotTakeBareAreRefusedFirst) {
  // U+FE0F (a variation selector, common in emoji names) and its
  // neighbours: inside strings they are names like any other; outside,
  // the reader would reach undefined behaviour, so the text is refused.
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"excluded = [\"/a\xEF\xB8\x8F\"]\n", true},
      {"excluded = ['/a\xEF\xB8\x8F']\n", true},
      {"excluded = [\"\"\"/a\n\xEF\xBB\xB7\"\"\"]\n", true},
      {"# \xEF\xB8\x8F\nexcluded = [\"/a\"]\n", true},
      {"excluded = [\"/a\"] \xEF\xB8\x8F\n", false},
      {"exc=\xEF\xBB\xB7" "c", false},
      {"excluded = [\"/a\\\"\"] \xEF\xBB\xBE\n", false},
  };
  for (const auto& c : cases) {
    auto r = engine::config::from_toml(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_NE(r.error().to_string().find("不允许的字符"), std::string::npos) << r.error().to_string();
    }
  }
  auto r = engine::config::from_toml(cases[0].text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->excluded, std::vector<std::string>{"/a\xEF\xB8\x8F"});
}

}  // namespace
