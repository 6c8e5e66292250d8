// FIFOs in tests of code that must never wait on one: an open of a FIFO
// for reading waits for a writer, so a fault would hang the test. Here the
// test gives the writer itself once its limit passes, and fails instead.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tvltest {

// Runs `body` on a thread of its own: true when it ends within `limit`.
// Otherwise every FIFO of `fifos` is opened for writing and closed again,
// over and over, which ends any wait in an open of one, until the body
// ends; then false.
inline bool ends_within(const std::function<void()>& body, const std::vector<std::string>& fifos,
                        std::chrono::milliseconds limit) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread thread(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    for (const std::string& f : fifos) {
      // Without a reader waiting, the open fails at once (ENXIO).
      int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  thread.join();
  return in_time;
}

}  // namespace tvltest
