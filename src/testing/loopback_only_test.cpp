// The name look-up check the suites run with, preloaded into a child with a
// record of the test's own (so that what it refuses here never reaches the
// suite's record): refused names are recorded with the test and program,
// loopback is answered as the C library answers it.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

struct Lookup {
  int rc = -1;
  std::string out;
};

// getent asks getaddrinfo for "ahosts" and the gethostbyname family for
// "hosts".
Lookup getent(const tvltest::TempDir& dir, const std::string& database, const std::string& name) {
  std::string out = dir.file("out");
  pid_t pid = tvltest::spawn("/usr/bin/getent", {database, name},
                             {"PATH=/usr/bin:/bin", "LD_PRELOAD=" LOOPBACK_ONLY_LIB,
                              "TVL_NAME_LOOKUP_LOG=" + dir.file("record"), "TVL_NAME_LOOKUP_TEST=Check.Case"},
                             out, dir.file("err"));
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, tvltest::slurp(out)};
}

TEST(LoopbackOnly, RefusesAndRecordsEveryNameButLoopback) {
  struct Case {
    const char* database;
    const char* name;
    bool answered;
  } cases[] = {
      {"ahosts", "localhost", true},      {"ahosts", "127.0.0.1", true}, {"ahosts", "127.8.9.10", true},
      {"ahosts", "::1", true},            {"hosts", "localhost", true},  {"ahosts", "tovalo.velmar.com", false},
      {"ahosts", "example.invalid", false}, {"hosts", "example.invalid", false}, {"ahosts", "10.1.2.3", false},
      {"ahosts", "::ffff:10.1.2.3", false},
  };
  for (const auto& c : cases) {
    tvltest::TempDir dir("lookup");
    Lookup r = getent(dir, c.database, c.name);
    std::string record = tvltest::slurp(dir.file("record"));
    if (c.answered) {
      EXPECT_EQ(r.rc, 0) << c.database << " " << c.name;
      EXPECT_NE(r.out, "") << c.name;
      EXPECT_EQ(record, "") << c.name;
    } else {
      EXPECT_EQ(r.rc, 2) << c.database << " " << c.name;  // getent: not found
      EXPECT_EQ(r.out, "") << c.name;
      ASSERT_NE(record, "") << c.name;
      EXPECT_TRUE(record.starts_with(std::string(c.name) + "\tCheck.Case\tgetent[")) << record;
      EXPECT_EQ(record.back(), '\n');
    }
  }
}

}  // namespace
