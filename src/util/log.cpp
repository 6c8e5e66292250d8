#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_map>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/debug_form.h"
#include "util/escape.h"

namespace util::log {
namespace {

// spdlog's own level names ("warning", "critical") do not match ours, so the
// pattern uses a custom flag that prints our upper-case names.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

  static Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return Level::Trace;
      case spdlog::level::debug: return Level::Debug;
      case spdlog::level::info: return Level::Info;
      case spdlog::level::warn: return Level::Warn;
      default: return Level::Error;
    }
  }
};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: break;
  }
  return spdlog::level::err;
}

std::unique_ptr<spdlog::formatter> make_formatter();

template <typename It>
std::shared_ptr<spdlog::logger> make_logger(It begin, It end) {
  auto logger = std::make_shared<spdlog::logger>("tovalo", begin, end);
  logger->set_formatter(make_formatter());
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*').set_pattern("[%*] %v");
  return f;
}

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  Filter filter;
  std::atomic<int> max{static_cast<int>(Level::Info)};
};

State& state() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: threads may log during exit
    std::vector<SinkPtr> sinks{stderr_sink()};
    st->logger = make_logger(sinks.begin(), sinks.end());
    return st;
  }();
  return *s;
}

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Opens the log file for appending: never through a link, never anything
// but a plain file (O_NONBLOCK only keeps a FIFO from stalling the open).
util::Result<int> open_log(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return util::fail(util::Error::os(err).context(fmt::format("{} 是符号链接,拒绝写入", path)));
    return util::fail(util::Error::os(err).context(fmt::format("打开 {} 失败", path)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail("{} 不是普通文件,拒绝写入", path);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return fd;
}

// A sink over a descriptor it owns: one write-everything call per line.
// With a path and a size, the file is rotated once it reaches the size.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd, std::string path = {}, uint64_t rotate_at = 0, uint64_t size = 0)
      : fd_(fd), path_(std::move(path)), rotate_at_(rotate_at), size_(size) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the log never fails its caller
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<uint64_t>(n);
    }
    if (rotate_at_ > 0 && size_ >= rotate_at_) rotate();
  }
  void flush_() override {}

 private:
  void rotate() {
    // Whatever fails, the old file goes on taking the lines, and the next
    // try comes only after as many bytes again.
    size_ = 0;
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) != 0) return;
    uint64_t size = 0;
    auto fd = open_log(path_, &size);
    if (!fd) return;
    ::close(fd_);
    fd_ = *fd;
    size_ = size;
  }

  int fd_;
  std::string path_;
  uint64_t rotate_at_;
  uint64_t size_;
};

struct Limiter {
  struct Site {
    std::chrono::steady_clock::time_point window_start{};
    unsigned in_window = 0;
    uint64_t suppressed = 0;
  };
  std::mutex mu;
  unsigned burst = kDefaultBurst;
  std::chrono::milliseconds window = kDefaultWindow;
  std::unordered_map<const void*, Site> sites;
};

Limiter& limiter() {
  static Limiter* l = new Limiter;  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace

void set_rate_limit(unsigned burst, std::chrono::milliseconds window) {
  Limiter& l = limiter();
  std::lock_guard lock(l.mu);
  l.burst = burst;
  l.window = window;
  l.sites.clear();
}

namespace detail {

bool admit(const void* site, uint64_t& suppressed) {
  Limiter& l = limiter();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(l.mu);
  if (l.burst == 0) return true;
  Limiter::Site& s = l.sites[site];
  if (s.in_window == 0 || now - s.window_start >= l.window) {
    s.window_start = now;
    s.in_window = 0;
  }
  if (s.in_window >= l.burst) {
    ++s.suppressed;
    return false;
  }
  ++s.in_window;
  suppressed = s.suppressed;
  s.suppressed = 0;
  return true;
}

std::string with_suppressed(std::string message, uint64_t suppressed) {
  return fmt::format("{}(此前另有 {} 条同类日志未记录)", message, suppressed);
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "ERROR";
}

SinkPtr stderr_sink() { return std::make_shared<spdlog::sinks::stderr_sink_mt>(); }

util::Result<SinkPtr> file_sink(const std::string& path, uint64_t rotate_at) {
  // Opened once and handed to the sink: opening the name a second time
  // could follow a link planted in between.
  uint64_t size = 0;
  auto fd = open_log(path, &size);
  if (!fd) return util::fail(std::move(fd.error()));
  return SinkPtr(std::make_shared<FdSink>(*fd, path, rotate_at, size));
}

void install(std::vector<SinkPtr> sinks) {
  State& s = state();
  auto logger = make_logger(sinks.begin(), sinks.end());
  std::lock_guard lock(s.mu);
  s.logger = std::move(logger);
}

void set_max_level(Level level) { state().max.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(state().max.load(std::memory_order_relaxed)); }

void set_filter(Filter filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.filter) return s.filter(level, target);
  }
  return static_cast<int>(level) <= s.max.load(std::memory_order_relaxed);
}

// The writer applies the same filter as `enabled`, so a record written
// without asking first is still dropped when the program does not want it.
void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mu);
    if (s.filter ? !s.filter(level, target) : static_cast<int>(level) > s.max.load(std::memory_order_relaxed)) return;
    logger = s.logger;
  }
  // Names, peers' texts and error messages end up in records: whatever
  // they hold, a record is one line that drives no terminal it is shown on
  // and cannot pass for another record.
  std::string line = util::escaped(message, util::QuoteStyle::Line);
  if (line.size() > kMaxRecordBytes) line = util::cut_echo(line, kMaxRecordBytes);
  logger->log(to_spdlog(level), "{}", line);
}

// The logger is swapped, never changed in place, so threads that are logging
// meanwhile keep a consistent logger.
Capture::Capture() : sink_(std::make_shared<MemorySink>()) {
  {
    Limiter& l = limiter();
    std::lock_guard lock(l.mu);
    l.sites.clear();
  }
  sink_->set_formatter(make_formatter());
  State& s = state();
  std::lock_guard lock(s.mu);
  auto sinks = s.logger->sinks();
  sinks.push_back(sink_);
  auto logger = make_logger(sinks.begin(), sinks.end());
  s.logger = std::move(logger);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto sinks = s.logger->sinks();
  std::erase(sinks, sink_);
  auto logger = make_logger(sinks.begin(), sinks.end());
  s.logger = std::move(logger);
}

std::vector<std::string> Capture::lines() const { return static_cast<MemorySink*>(sink_.get())->lines(); }

size_t Capture::count_containing(std::string_view needle) const {
  size_t n = 0;
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace util::log
