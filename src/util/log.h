// The process-wide leveled logger: one line per record, "[LEVEL] message",
// with no time stamp. Built on spdlog; the program installs its sinks once
// (standard error, a log file, or both) and sets the global maximum level.
//
// Every record has a target (the module it comes from, "tovalo" by default)
// so that a program can let one module's records through at a level the
// others do not get.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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
// Appends to the file; the file is created 0600 if it does not exist.
SinkPtr file_sink(const std::string& path);

void set_max_level(Level level);
Level max_level();

// Decides per record whether it is written; the default lets through every
// record at or below the maximum level. A program that wants one module's
// records at any level installs its own filter.
using Filter = std::function<bool(Level, std::string_view target)>;
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target = "tovalo");
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, "tovalo", fmt::format(f, std::forward<Args>(args)...));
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
// in memory. Not for concurrent captures.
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
