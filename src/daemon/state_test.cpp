// The daemon's log as the README describes it.
#include "daemon/state.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "util/log.h"

namespace tovalo::daemon {
namespace {

// Whoever reads daemon.log must know that a line repeated fast is counted,
// not written, and how many get through: the README says so with the
// limiter's own numbers and the words the next line carries.
TEST(DaemonLog, TheReadmeSaysHowRepeatedLinesAreLimited) {
  const std::string readme = tvltest::slurp(TVL_README);
  ASSERT_FALSE(readme.empty());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(util::log::kDefaultWindow).count();
  for (const std::string& said :
       {fmt::format("at most {} lines per {} seconds", util::log::kDefaultBurst, seconds),
        std::string("此前另有 N 条同类日志未记录"),
        fmt::format("`daemon.log.1` once it holds {} MiB", util::log::kRotateBytes >> 20)})
    EXPECT_NE(readme.find(said), std::string::npos) << said;
}

}  // namespace
}  // namespace tovalo::daemon
