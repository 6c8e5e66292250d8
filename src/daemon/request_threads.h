// The threads that answer requests, kept from one request to the next.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovalo::daemon {

// On a virtual machine starting a thread costs about as much as a small
// search, so a thread that has answered a request waits for the next one.
// A request never waits behind another: when every thread is busy, one
// more starts. A thread idle for `idle_for` ends, unless no more than
// `keep` threads are left.
class RequestThreads {
 public:
  using Job = std::move_only_function<void()>;

  RequestThreads(std::chrono::milliseconds idle_for, unsigned keep);
  // Waiting threads end; threads running a job end after it.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `job` on a waiting thread, or on a new one. False when no thread
  // could be started: the job is then dropped without running.
  bool run(Job job);

  // Threads alive now, and those among them waiting for a job.
  unsigned threads() const;
  unsigned waiting() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovalo::daemon
