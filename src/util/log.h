// The process-wide leveled logger: one line per record, "[LEVEL] message",
// with no time stamp. Built on spdlog; the program installs its sinks once
// (standard error, a log file, or both) and sets the global maximum level.
//
// Every record has a target (the module it comes from, "tovalo" by default)
// so that a program can let one module's records through at a level the
// others do not get.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace spdlog::sinks {
class sink;
}

namespace util::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// Replaces the sinks of the process-wide logger. Until a program installs
// its own, records at Info and above go to standard error.
void install(std::vector<SinkPtr> sinks);
SinkPtr stderr_sink();
// Appends to the file, opened once with O_NOFOLLOW (a symbolic link at the
// path is refused, never followed) and created 0600 if it does not exist.
// Anything but a plain file is refused too: a FIFO would stall the writer.
// With `rotate_at`, once the file holds that many bytes it is renamed to
// "<path>.1" (replacing the one before) and a new file is begun at the
// path, so the log takes at most about twice that on the disk.
util::Result<SinkPtr> file_sink(const std::string& path, uint64_t rotate_at = 0);
// The daemon's log is rotated at this size.
inline constexpr uint64_t kRotateBytes = 10ull << 20;
// A record longer than this is cut (and ends in "…"): whatever one line
// echoes, it cannot grow the log by more.
inline constexpr size_t kMaxRecordBytes = 8192;

void set_max_level(Level level);
Level max_level();

// Decides per record whether it is written; the default lets through every
// record at or below the maximum level. A program that wants one module's
// records at any level installs its own filter.
using Filter = std::function<bool(Level, std::string_view target)>;
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target = "tovalo");
// Writes one record. Its control characters are escaped as a terminal's
// names are (util::QuoteStyle::Line) and invalid UTF-8 is replaced, so one
// record is always one line of text.
void write(Level level, std::string_view target, std::string_view message);

// Repeated lines are rate-limited per place in the code that writes them
// (its format text): at most `burst` lines per `window`; the lines beyond
// are counted, and the next line that place writes once its window has
// passed carries the count. A flood of the same failure thus costs a few
// lines, not one line per occurrence. A burst of 0 turns the limit off.
void set_rate_limit(unsigned burst, std::chrono::milliseconds window);
inline constexpr unsigned kDefaultBurst = 20;
inline constexpr std::chrono::milliseconds kDefaultWindow{10'000};

namespace detail {
// Whether the place `site` may write a line now; when lines of it were
// suppressed before, their count goes to `suppressed`.
bool admit(const void* site, uint64_t& suppressed);
std::string with_suppressed(std::string message, uint64_t suppressed);
}  // namespace detail

// A line under the repeat limit, with a target of its own: for a module
// whose line a peer can provoke at will.
template <typename... Args>
void log_limited(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  uint64_t suppressed = 0;
  if (!detail::admit(static_cast<fmt::string_view>(f).data(), suppressed)) return;
  std::string message = fmt::format(f, std::forward<Args>(args)...);
  if (suppressed) message = detail::with_suppressed(std::move(message), suppressed);
  write(level, target, message);
}

template <typename... Args>
void log(Level level, fmt::format_string<Args...> f, Args&&... args) {
  log_limited(level, "tovalo", f, std::forward<Args>(args)...);
}

template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) { log(Level::Error, f, std::forward<Args>(args)...); }
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) { log(Level::Warn, f, std::forward<Args>(args)...); }
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) { log(Level::Info, f, std::forward<Args>(args)...); }
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) { log(Level::Debug, f, std::forward<Args>(args)...); }
template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) { log(Level::Trace, f, std::forward<Args>(args)...); }

// For tests: while alive, every written line ("[LEVEL] message") is also kept
// in memory. Not for concurrent captures. Starting one forgets the rate
// limit's counts, so that each capture sees its own lines.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  size_t count_containing(std::string_view needle) const;

 private:
  SinkPtr sink_;
};

}  // namespace util::log
