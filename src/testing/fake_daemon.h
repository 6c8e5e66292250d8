// A stand-in for the daemon in client tests: binds "daemon.sock" in a
// temporary home and answers each connection with a scripted reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/paths.h"
#include "protocol/messages.h"

namespace tvltest {

// A fresh HOME under /tmp with its data directory (0700); removed with
// everything in it when dropped.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& home() const { return home_; }
  const client::DaemonPaths& paths() const { return paths_; }

 private:
  std::string home_;
  client::DaemonPaths paths_;
};

// What the fake daemon does once it has read a connection's request.
struct Reply {
  enum class Kind { Bytes, Silent, Close };
  Kind kind = Kind::Bytes;
  std::string bytes;
  // After this reply the fake stops listening and removes its socket, as a
  // daemon does once it has answered "stop".
  bool last = false;

  // A response as the daemon writes it (the protocol library's encoding).
  static Reply response(const protocol::Response& resp);
  // A frame around any body, valid JSON or not.
  static Reply frame(std::string_view body);
  // Exactly these bytes (a bare length field, a cut-off body).
  static Reply raw(std::string bytes);
  // Keeps the connection open and never answers.
  static Reply silent();
  // Closes the connection without answering.
  static Reply close();
};

class FakeDaemon {
 public:
  // Binds and listens before returning, so a client may connect at once.
  // Connection i gets replies[i]; connections beyond the script are closed.
  FakeDaemon(const client::DaemonPaths& paths, std::vector<Reply> replies);
  // Every connection gets what `answer` makes of its request body (JSON
  // text), for peers that connect an unknown number of times.
  using Handler = std::function<Reply(const std::string& request)>;
  template <typename F>
    requires std::is_invocable_r_v<Reply, F, const std::string&>
  FakeDaemon(const client::DaemonPaths& paths, F answer) : FakeDaemon(paths, Handler(std::move(answer)), 0) {}
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The request bodies received so far, as JSON text, in order.
  std::vector<std::string> requests() const;
  size_t connections() const { return accepted_.load(); }

 private:
  FakeDaemon(const client::DaemonPaths& paths, Handler answer, int);
  // Listens and starts the serving thread; both constructors end with it.
  void start();
  void serve();
  void handle(int fd, size_t index);

  std::string socket_path_;
  std::vector<Reply> replies_;
  Handler answer_;
  int listen_fd_ = -1;
  bool closing_ = false;  // serve thread only
  int stop_pipe_[2] = {-1, -1};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // silent connections, closed at the end
  std::thread thread_;
};

// A listener that never accepts and whose queue is full, so a connect to it
// can only wait. Holds the queued client ends itself.
class StuckListener {
 public:
  explicit StuckListener(const client::DaemonPaths& paths);
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;

 private:
  std::string socket_path_;
  int listen_fd_ = -1;
  std::vector<int> queued_;
};

}  // namespace tvltest
