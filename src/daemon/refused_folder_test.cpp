// A folder indexed while readable that its owner then hides from the
// daemon's user: the next diff of it leaves the index as a crawl would
// (the folder, none of its contents, one gap), and a diff that can read it
// again brings the names back and lifts the gap.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/change_loop.h"
#include "daemon/persistence.h"
#include "testing/as_nobody.h"
#include "testing/temp_dir.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;

// The live names of the held index, sorted, then the gaps.
std::string describe(EngineState& state) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(state.index_mu);
    const engine::index::IndexView* view = view_of(state.index);
    if (!view) return "no index";
    auto entries = view->entries();
    for (uint32_t i = 0; i < entries.size(); ++i)
      if (!entries[i].is_removed() && entries[i].parent != engine::entry::kNoParent)
        names.emplace_back(view->display_name(i));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  std::lock_guard lock(state.gaps_mu);
  for (const auto& g : state.gaps) out += "| gap " + g.path + ": " + g.reason;
  return out;
}

TEST(RefusedFolder, DiffLeavesWhatACrawlWouldAndAReadableDiffBringsTheNamesBack) {
  tvltest::TempDir tmp("refused");
  const std::string top = fs::canonical(tmp.path()).string();
  const std::string root = top + "/root";
  fs::create_directories(root + "/locked/sub");
  fs::create_directories(root + "/open");
  for (const char* f : {"locked/a.txt", "locked/sub/b.txt", "open/c.txt"}) std::ofstream(root + "/" + f) << "x";
  client::DaemonPaths paths;
  paths.data_dir = top + "/data";
  fs::create_directories(paths.data_dir);
  // The unprivileged child owns the tree: it hides the folder from itself
  // as an owner would from everyone else (mode 0 refuses its owner too).
  ::chmod(top.c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), tvltest::kNobody, tvltest::kNobody), 0);
  const std::string locked = root + "/locked";

  auto got = tvltest::as_nobody([&] {
    EngineState state;
    state.roots = {root};
    degrade_and_rescan(state, paths);
    std::string out = "crawled: " + describe(state) + "\n";
    const uint32_t io_before = state.io_errors.load();
    if (::chmod(locked.c_str(), 0) != 0) return std::string("chmod failed");
    apply_batch(state, {locked}, true);
    out += "refused: " + describe(state) + "\n";
    // Diffed again while still refused: still one gap.
    apply_batch(state, {locked}, true);
    out += "again: " + describe(state) + "\n";
    out += "io errors: " + std::to_string(state.io_errors.load() - io_before) + "\n";
    if (::chmod(locked.c_str(), 0755) != 0) return std::string("chmod failed");
    apply_batch(state, {locked}, true);
    out += "readable: " + describe(state) + "\n";
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  const std::string gap = "| gap " + locked + ": Permission denied (os error 13)";
  EXPECT_EQ(*got, "crawled: a.txt b.txt c.txt locked open sub \n"
                  "refused: c.txt locked open " + gap + "\n"
                  "again: c.txt locked open " + gap + "\n"
                  "io errors: 0\n"
                  "readable: a.txt b.txt c.txt locked open sub \n");
}

}  // namespace
}  // namespace tovalo::daemon
