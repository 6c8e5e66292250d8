// One running instance per user and data directory. The first instance
// holds "app.lock" for its whole life and listens on "app.sock" from the
// thread "app-sock"; a later launch connects, sends the line "show" and
// exits, and the first instance's listener turns that into a wake-up
// message for the frame loop.
//
// The data folder must pass the daemon's private-folder check. "app.sock"
// is bound under umask 077 and set to 0600; connections from another user
// are refused; a leftover socket is removed only when it is a socket and a
// connect to it is refused. A launch hands over only to a socket file of
// its own user (never through a link) whose listener runs as that user.
// Connections are served side by side, each with one line of at most
// 8 KiB and a few seconds in all, so a slow one delays no other.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "util/channel.h"
#include "util/error.h"

namespace tovalo_app::single_instance {

// The wake-up message; it carries nothing, so wake-ups that arrive before
// the frame loop takes one fold into it.
struct Incoming {
  bool operator==(const Incoming&) const = default;
};

// Set once by the creation step with the GUI context's repaint request;
// until then a wake-up waits in the channel for the first frame.
class ContextCell {
 public:
  // Only the first call takes effect; returns whether it did.
  bool set(std::function<void()> request_repaint);
  // Asks for a repaint when the cell is set; returns whether it was.
  bool request_repaint() const;

 private:
  mutable std::mutex mu_;
  std::function<void()> repaint_;
};

struct SingleInstance {
  std::shared_ptr<ContextCell> ctx;
  std::thread::id listener;  // the detached "app-sock" thread
};

struct Acquired {
  SingleInstance guard;
  util::Receiver<Incoming> incoming;
};

// Another instance runs and was sent "show".
struct HandedOver {};

// Limits of one connection; tests shorten them.
struct ConnLimits {
  std::chrono::milliseconds idle{1000};   // between two reads
  std::chrono::milliseconds total{3000};  // for the whole line
  size_t max_line = 8192;
};

// Creates the data directory, takes the lock, binds the socket and starts
// the listener; or, when another instance holds the lock or answers on the
// socket, sends it "show" and reports that.
util::Result<std::variant<Acquired, HandedOver>> acquire_or_hand_over(const std::string& data_dir,
                                                                      const std::string& socket_path);

// The same, ending the process with status 0 after a hand-over.
util::Result<Acquired> acquire(const std::string& data_dir, const std::string& socket_path);

// Handles one accepted connection: true when a wake-up was delivered. The
// connection is closed in every case; nothing after the first line is read.
bool handle_conn(int fd, const util::Sender<Incoming>& sender, const ConnLimits& limits = {});

}  // namespace tovalo_app::single_instance
