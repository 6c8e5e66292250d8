// What a rescan leaves the daemon with once its crawl is done.
#include "daemon/rescan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/folder_map.h"
#include "testing/temp_dir.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;

class RescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.data_dir = dir_.file("data");
    fs::create_directories(paths_.data_dir);
    ::chmod(paths_.data_dir.c_str(), 0700);
    root_ = dir_.file("root");
    fs::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/sub/alpha.txt") << "x";
    std::ofstream(root_ + "/beta.txt") << "yy";
  }

  tvltest::TempDir dir_{"rescan"};
  client::DaemonPaths paths_;
  std::string root_;
};

// A rescan takes its crawl's own folder map when the crawl's paths are the
// map's keys, and makes one otherwise: either way the map is the one a
// rebuild of the new index makes, names that are not UTF-8 included.
TEST_F(RescanTest, ARescanLeavesTheFolderMapARebuildWouldMake) {
  fs::create_directories(root_ + "/sub/deeper/deepest");
  fs::create_directories(root_ + "/caf\xff/inner");
  std::ofstream(root_ + "/caf\xff/inner/gamma.txt") << "z";
  const std::string link = dir_.file("link");
  fs::create_directory_symlink(root_, link);
  auto mapping = [](const engine::scanner::DirMap& map) {
    std::vector<std::pair<std::string, uint32_t>> out;
    map.for_each([&](std::string_view key, uint32_t entry) { out.emplace_back(std::string(key), entry); });
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const std::string& root : {root_, link}) {
    SCOPED_TRACE(root);
    EngineState state;
    state.roots = {root};
    degrade_and_rescan(state, paths_);
    std::shared_lock ilock(state.index_mu);
    engine::index::Index* idx = owned_of(state.index);
    ASSERT_NE(idx, nullptr);
    const auto built = mapping(build_dir_map(state, *idx));
    std::lock_guard mlock(state.dir_map_mu);
    EXPECT_EQ(mapping(state.dir_map), built);
    EXPECT_EQ(built.size(), 6u);  // the root and five folders below it
  }
}


}  // namespace
}  // namespace tovalo::daemon
