// Waiting for a state in tests: the condition is looked at again every few
// milliseconds until it holds or the limit passes. The limit is generous
// because the machine may be loaded; a test never waits for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace tvltest {

// `every` is how often: a few milliseconds for a condition that is cheap to
// look at, more for one that starts a process (an X client, the CLI).
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tvltest
