// The tests' own shell commands: their output, and a bound on a command
// that never ends it.
#include "testing/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/poll.h"
#include "testing/proc.h"

namespace {

using namespace std::chrono_literals;

TEST(ShellOutput, GivesWhatTheCommandPrintsAndDropsItsErrors) {
  EXPECT_EQ(tvltest::shell_output("printf 'one\\ntwo'; echo gone >&2"), "one\ntwo");
  EXPECT_EQ(tvltest::shell_output("exit 3"), "");
}

// A command that keeps its output open (itself, or what it started) is
// killed at the limit with what it started, and the test fails naming it;
// what it printed until then comes back.
TEST(ShellOutput, ACommandThatNeverEndsIsKilledAtTheLimitAndNamed) {
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(out = tvltest::shell_output("echo $$; sleep 1000 & echo $!; wait", 300ms),
                          "had not ended within 300 ms, and was killed: echo $$; sleep 1000 & echo $!; wait");
  // Well before the command would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100s);
  std::istringstream in(out);
  int shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(shell, 0) << out;
  ASSERT_GT(sleeper, 0) << out;
  EXPECT_EQ(tvltest::proc_stat(shell).state, 0);  // reaped
  EXPECT_TRUE(tvltest::eventually([&] {
    char st = tvltest::proc_stat(sleeper).state;
    return st == 0 || st == 'Z';
  })) << "the command's own child lives on: " << sleeper;
}

}  // namespace
