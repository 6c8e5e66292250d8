#include "testing/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "protocol/frame.h"
#include "protocol/json.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unix_socket.h"

namespace tvltest {

TempHome::TempHome() {
  char tmpl[] = "/tmp/tvl-client-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  paths_ = client::DaemonPaths::from_home(home_);
  if (!util::fs::create_dirs(paths_.data_dir, 0700)) throw std::runtime_error("cannot create data dir");
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

Reply Reply::response(const protocol::Response& resp) {
  std::string body = protocol::encode_response_body(resp);
  return Reply{Kind::Bytes, protocol::encode_length(static_cast<uint32_t>(body.size())) + body};
}

Reply Reply::frame(std::string_view body) {
  return Reply{Kind::Bytes, protocol::encode_length(static_cast<uint32_t>(body.size())) + std::string(body)};
}

Reply Reply::raw(std::string bytes) { return Reply{Kind::Bytes, std::move(bytes)}; }
Reply Reply::silent() { return Reply{Kind::Silent, {}}; }
Reply Reply::close() { return Reply{Kind::Close, {}}; }

namespace {

int bind_listener(const std::string& path, int backlog) {
  auto addr = util::unix_socket::address(path);
  if (!addr) throw std::runtime_error(addr.error().to_string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  ::unlink(path.c_str());
  if (::bind(fd, addr->get(), addr->len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed: " + util::last_os_error().to_string());
  }
  return fd;
}

}  // namespace

FakeDaemon::FakeDaemon(const client::DaemonPaths& paths, std::vector<Reply> replies)
    : socket_path_(paths.socket()), replies_(std::move(replies)) {
  start();
}

FakeDaemon::FakeDaemon(const client::DaemonPaths& paths, Handler answer, int)
    : socket_path_(paths.socket()), answer_(std::move(answer)) {
  start();
}

void FakeDaemon::start() {
  listen_fd_ = bind_listener(socket_path_, 16);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] {
    try {
      serve();
    } catch (const std::exception& e) {
      util::log::error("测试守护线程异常: {}", e.what());
    }
  });
}

FakeDaemon::~FakeDaemon() {
  char c = 0;
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &c, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDaemon::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd, accepted_.fetch_add(1));
    if (closing_) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      ::unlink(socket_path_.c_str());
      return;
    }
  }
}

void FakeDaemon::handle(int fd, size_t index) {
  auto body = protocol::read_frame(fd, protocol::Side::Daemon, protocol::Clock::now() + std::chrono::seconds(5));
  {
    std::lock_guard lock(mu_);
    requests_.push_back(body ? *body : "<" + body.error().to_string() + ">");
  }
  Reply handled;
  if (answer_) {
    handled = answer_(body ? *body : std::string());
  } else if (index >= replies_.size()) {
    ::close(fd);
    return;
  }
  const Reply& r = answer_ ? handled : replies_[index];
  closing_ = r.last;
  switch (r.kind) {
    case Reply::Kind::Bytes:
      // The client may already have given up; that is its business.
      (void)protocol::write_all(fd, r.bytes, protocol::Clock::now() + std::chrono::seconds(5));
      ::close(fd);
      return;
    case Reply::Kind::Silent: {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      return;
    }
    case Reply::Kind::Close:
      ::close(fd);
      return;
  }
}

StuckListener::StuckListener(const client::DaemonPaths& paths) : socket_path_(paths.socket()) {
  listen_fd_ = bind_listener(socket_path_, 0);
  auto addr = util::unix_socket::address(socket_path_);
  // Queue connections until the kernel refuses more.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (::connect(fd, addr->get(), addr->len) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EAGAIN) return;
      throw std::runtime_error("connect failed: " + util::Error::os(err).to_string());
    }
    queued_.push_back(fd);
  }
  throw std::runtime_error("listen queue never filled");
}

StuckListener::~StuckListener() {
  for (int fd : queued_) ::close(fd);
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
}

}  // namespace tvltest
