// A multi-producer channel between threads, unbounded unless its senders
// fold repeats (send_folded).
//
// Receiving blocks, waits with a time limit, or polls; each tells the caller
// when every sender is gone (Disconnected), so a consumer loop ends by
// itself. A send tells the sender when the receiver is gone, so producers
// stop working for nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace util {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  size_t receivers = 1;
  bool interrupted = false;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receivers == 0) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  // The same, except that a value equal to one still waiting is dropped
  // (and counts as sent): a peer that repeats a request as fast as it can
  // leaves one copy waiting, not a queue that grows without end.
  bool send_folded(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receivers == 0) return false;
      for (const T& waiting : s_->queue)
        if (waiting == value) return true;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receivers == 0;
  }

  // Drops this sender now; the last one gone disconnects the receiver.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a value arrives or every sender is gone. Values sent before
  // the last sender left are still delivered first.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, d, [&] { return !s_->queue.empty() || s_->senders == 0 || s_->interrupted; }))
      return std::unexpected(RecvError::Timeout);
    if (s_->queue.empty() && s_->senders > 0) {
      s_->interrupted = false;
      return std::unexpected(RecvError::Timeout);
    }
    return pop_locked();
  }

  // A callable, for any thread, that ends a wait of recv_timeout at once
  // (or the next one, when none is waiting) as if its time had run out: a
  // consumer that waits long on a quiet channel is told to look up.
  std::function<void()> interrupter() const {
    std::weak_ptr<detail::ChannelState<T>> weak = s_;
    return [weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        s->interrupted = true;
      }
      s->cv.notify_all();
    };
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(s_->mu);
    if (s_->queue.empty())
      return std::unexpected(s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    return pop_locked();
  }

  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receivers = 0;
    s_->queue.clear();
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  std::expected<T, RecvError> pop_locked() {
    if (s_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace util
