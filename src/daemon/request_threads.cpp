#include "daemon/request_threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "util/log.h"
#include "util/thread_name.h"

namespace tovalo::daemon {

struct RequestThreads::Shared {
  std::chrono::milliseconds idle_for;
  unsigned keep;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  unsigned threads = 0;
  unsigned waiting = 0;
  bool stopping = false;
};

namespace {

void run_caught(RequestThreads::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    util::log::warn("连接处理失败: {}", e.what());
  } catch (...) {
    util::log::warn("连接处理失败: 未知异常");
  }
  // What the job holds (its connection) goes before the thread waits.
  job = nullptr;
}

void thread_body(const std::shared_ptr<RequestThreads::Shared>& s, RequestThreads::Job first) {
  run_caught(first);
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->waiting;
    const bool got = s->wake.wait_for(lock, s->idle_for, [&] { return s->stopping || !s->jobs.empty(); });
    --s->waiting;
    if (s->stopping) break;
    if (!got) {
      if (s->threads > s->keep) break;
      continue;
    }
    RequestThreads::Job job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    run_caught(job);
    lock.lock();
  }
  --s->threads;
}

}  // namespace

RequestThreads::RequestThreads(std::chrono::milliseconds idle_for, unsigned keep)
    : shared_(std::make_shared<Shared>()) {
  shared_->idle_for = idle_for;
  shared_->keep = keep;
}

RequestThreads::~RequestThreads() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

bool RequestThreads::run(Job job) {
  {
    std::lock_guard lock(shared_->mu);
    // Every queued job has a waiting thread of its own that has not taken
    // it yet; one more waiting thread means this job has one too.
    if (shared_->waiting > shared_->jobs.size()) {
      shared_->jobs.push_back(std::move(job));
      shared_->wake.notify_one();
      return true;
    }
    ++shared_->threads;
  }
  try {
    // The helper takes a copyable body; the job is move-only.
    auto first = std::make_shared<Job>(std::move(job));
    auto started = util::start_long_thread("request", [s = shared_, first] { thread_body(s, std::move(*first)); });
    if (started) return true;
  } catch (...) {
    // No memory for the job: as if no thread could start.
  }
  std::lock_guard lock(shared_->mu);
  --shared_->threads;
  return false;
}

unsigned RequestThreads::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

unsigned RequestThreads::waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiting;
}

}  // namespace tovalo::daemon
