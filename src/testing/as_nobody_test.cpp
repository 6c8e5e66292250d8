// Programs started as nobody from a build that nobody cannot reach: the
// checkout below a folder closed to other users, as a clone in a folder
// that mktemp -d made is.
#include "testing/as_nobody.h"

#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class SpawnAsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    if (!tvltest::as_nobody([] { return std::string(); })) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
    // The build's stand-in: root's, closed to everyone else.
    ASSERT_EQ(::chmod(closed_.path().c_str(), 0700), 0);
    // Where the child writes: open to it.
    ASSERT_EQ(::chmod(open_.path().c_str(), 0777), 0);
  }

  // Runs the program to its end; its exit status, -1 when it did not exit.
  int run(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto pid = tvltest::spawn_as_nobody(bin, args, env, open_.file("out"), open_.file("err"));
    EXPECT_TRUE(pid) << pid.error().to_string();
    if (!pid) return -1;
    int st = 0;
    if (::waitpid(*pid, &st, 0) != *pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  }

  std::string put_in_closed(const std::string& from) {
    const std::string to = closed_.file(fs::path(from).filename().string());
    fs::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
    return to;
  }

  tvltest::TempDir closed_{"closed"}, open_{"open"};
};

TEST_F(SpawnAsNobody, RunsAProgramOfAFolderOthersCannotEnter) {
  const std::string id = put_in_closed("/usr/bin/id");
  EXPECT_EQ(run(id, {"-u"}, {"PATH=/usr/bin:/bin"}), 0) << tvltest::slurp(open_.file("err"));
  EXPECT_EQ(tvltest::slurp(open_.file("out")), "65534\n");
}

// The name look-up check of such a build is loaded, and records what it
// refuses where the child may write.
TEST_F(SpawnAsNobody, LoadsThePreloadedCheckOfSuchAFolderAndKeepsItsRecord) {
  const std::string lib = put_in_closed(LOOPBACK_ONLY_LIB);
  const std::string record = closed_.file("record");
  EXPECT_EQ(run("/usr/bin/getent", {"ahosts", "example.invalid"},
                {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + lib, "TVL_NAME_LOOKUP_LOG=" + record,
                 "TVL_NAME_LOOKUP_TEST=Check.Case"}),
            2);
  EXPECT_EQ(tvltest::slurp(open_.file("err")), "");
  auto kept = tvltest::ForNobody::get().record_for(record);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_TRUE(tvltest::slurp(*kept).starts_with("example.invalid\tCheck.Case\tgetent[")) << tvltest::slurp(*kept);
}

// What cannot start says why at once, and leaves nothing running.
TEST_F(SpawnAsNobody, AProgramThatCannotStartSaysWhyAtOnce) {
  std::ofstream(closed_.file("text")) << "not a program\n";
  struct Case {
    std::string bin;
    std::string why;
  } cases[] = {
      {closed_.file("missing"), "cannot copy " + closed_.file("missing")},
      {closed_.file("text"), "as uid 65534: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    auto pid = tvltest::spawn_as_nobody(c.bin, {}, {"PATH=/usr/bin:/bin"});
    ASSERT_FALSE(pid) << c.bin;
    EXPECT_NE(pid.error().to_string().find(c.why), std::string::npos) << pid.error().to_string();
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left
}

}  // namespace
