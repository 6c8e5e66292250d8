#include "engine/reconcile/reconcile.h"
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace engine::reconcile {
namespace {

namespace fs = std::filesystem;

// Sets or clears HOME for one test and restores it afterwards.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    if (const char* h = ::getenv("HOME")) old_ = h;
    value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
  }
  ~HomeGuard() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

TEST(ExpandOne, HomeAndTildeForms) {
  const std::optional<std::string> ann = "/Users/ann";
  struct Case {
    const char* entry;
    const char* with_home;
  };
  const Case cases[] = {
      {"~", "/Users/ann"},
      {"~/Library", "/Users/ann/Library"},
      {"~/", "/Users/ann/"},
      {"~//etc", "/etc"},  // an absolute rest replaces the home folder
      {".git", ".git"},
      {"node_modules", "node_modules"},
      {"~ann/x", "~ann/x"},
      {"/opt/x", "/opt/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_one(c.entry, ann), c.with_home) << c.entry;
    EXPECT_EQ(expand_one(c.entry, std::nullopt), c.entry) << c.entry;
  }
  EXPECT_EQ(expand_one("~/x", std::string("/home/ann/")), "/home/ann/x");
}

TEST(ExpandExcludes, ReadsHomeAndKeepsTheOrder) {
  const std::vector<std::string> entries{"~/Library", "node_modules", "~", "~/.Trash"};
  {
    HomeGuard home("/Users/ann");
    EXPECT_EQ(expand_excludes(entries),
              (std::vector<std::string>{"/Users/ann/Library", "node_modules", "/Users/ann", "/Users/ann/.Trash"}));
  }
  {
    HomeGuard home(nullptr);
    EXPECT_EQ(expand_excludes(entries), entries);
  }
  {
    // An empty HOME must not turn "~/Library" into the relative "Library",
    // which would exclude every folder of that name.
    HomeGuard home("");
    EXPECT_EQ(expand_excludes(entries), entries);
  }
}

TEST(FullRescan, IsAWholeCrawl) {
  tvltest::TempDir tmp("rescan");
  const std::string root = tmp.path();
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/node_modules/x");
  std::ofstream(root + "/a/b/f.txt") << "x";
  const std::vector<std::string> roots{root}, excludes{"node_modules"};

  auto scan = full_rescan(roots, excludes, 2);
  ASSERT_TRUE(scan) << scan.error().to_string();
  auto same = scanner::scan_roots(roots, excludes, 2);
  ASSERT_TRUE(same);
  auto paths = [](const index::Index& idx) {
    std::set<std::pair<std::string, bool>> out;
    for (uint32_t i = 0; i < idx.size(); ++i)
      if (!idx.entries()[i].is_removed()) out.emplace(idx.full_path(i), idx.entries()[i].is_dir());
    return out;
  };
  EXPECT_EQ(paths(scan->index), paths(same->index));
  EXPECT_EQ(paths(scan->index), (std::set<std::pair<std::string, bool>>{
                                    {root, true}, {root + "/a", true}, {root + "/a/b", true},
                                    {root + "/a/b/f.txt", false}}));
}

}  // namespace
}  // namespace engine::reconcile
