// Ending the daemon's own threads in a test that runs them in its process:
// cold start's loops, the volume monitor and their streams all hold the
// shared state, so the state's last owner being the test says they are done
// and its folders may go.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "daemon/state.h"
#include "testing/poll.h"

namespace tvltest {

inline void stop_loops(const std::shared_ptr<tovalo::daemon::EngineState>& state) {
  using namespace std::chrono_literals;
  state->request_shutdown();
  EXPECT_TRUE(tvltest::eventually([&] { return state.use_count() == 1; }, 60s, 5ms))
      << state.use_count() - 1 << " threads still hold the state";
}

// The same, when the scope that started them ends.
struct StopLoops {
  const std::shared_ptr<tovalo::daemon::EngineState>& state;
  ~StopLoops() { stop_loops(state); }
};

}  // namespace tvltest
