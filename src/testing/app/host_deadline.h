// A limit for a test that runs the host's frames until its own App closes
// the root window: the frames wait there for a state (a decode, a window's
// place, another window's frame), and a state that never comes would keep
// the host running until ctest kills it, saying nothing. When the limit
// passes, the root is closed from the main queue and the test reports
// what the frames were still waiting for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/ui/host/host.h"

namespace tvltest::app {

class HostDeadline {
 public:
  // `awaited` names what the frames wait for; it runs on the main thread,
  // between frames, when the limit passes, so it may read what the frames
  // write.
  explicit HostDeadline(std::function<std::string()> awaited, std::chrono::milliseconds limit = std::chrono::seconds(60))
      : awaited_(std::move(awaited)), limit_(limit) {}
  ~HostDeadline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  HostDeadline(const HostDeadline&) = delete;
  HostDeadline& operator=(const HostDeadline&) = delete;

  // From the App's factory, once the host has a context: the clock starts.
  void start(tovalo_app::ui::host::ContextPtr ctx) {
    watcher_ = std::thread([this, ctx = std::move(ctx)] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, limit_, [&] { return stop_; })) return;
      expired_ = true;
      never_came_ = "(the main thread took no task to say what)";
      lock.unlock();
      // (Weak: a task left in the queue of a host that has ended keeps
      // no context alive.)
      ctx->post_main([this, weak = std::weak_ptr(ctx)] {
        std::string what = awaited_ ? awaited_() : "";
        {
          std::lock_guard lock(mu_);
          never_came_ = std::move(what);
        }
        if (auto c = weak.lock()) c->send_command(tovalo_app::ui::host::kRoot, tovalo_app::ui::host::Command::close());
      });
    });
  }

  bool expired() const {
    std::lock_guard lock(mu_);
    return expired_;
  }
  // For the failure's message: what never came, and within what time.
  std::string report() const {
    std::lock_guard lock(mu_);
    if (!expired_) return "";
    return "never came within " + std::to_string(limit_.count()) + " ms: " + never_came_;
  }

 private:
  std::function<std::string()> awaited_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, expired_ = false;
  std::string never_came_;
  std::thread watcher_;
};

// host::run with its frames' wait bounded: the test fails naming what
// `awaited` says was never reached when `limit` passes first.
inline int run_host(tovalo_app::ui::host::HostOptions options,
                    std::function<std::unique_ptr<tovalo_app::ui::host::App>(tovalo_app::ui::host::ContextPtr)> create,
                    std::string* error, std::function<std::string()> awaited,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  HostDeadline deadline(std::move(awaited), limit);
  int rc = tovalo_app::ui::host::run(
      std::move(options),
      [&](tovalo_app::ui::host::ContextPtr ctx) {
        deadline.start(ctx);
        return create(std::move(ctx));
      },
      error);
  if (deadline.expired()) ADD_FAILURE() << deadline.report();
  return rc;
}

}  // namespace tvltest::app
