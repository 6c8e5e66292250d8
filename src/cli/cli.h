// The `tovalo` command line: one executable that either becomes the daemon
// (`start` with TVL_FOREGROUND present) or sends one request and prints the
// answer for a person at a terminal.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/outcomes.h"
#include "client/paths.h"
#include "protocol/state_word.h"
#include "util/error.h"

namespace tovalo {

// The nine lines printed on standard error for a missing or unknown subcommand.
std::string_view usage_text();

// "未知" for 0, otherwise "YYYY-MM-DD hh:mm:ss UTC".
std::string fmt_time(uint64_t secs);

// "-" when absent; "{} B", "{:.1} KB", "{:.1} MB", "{:.1} GB".
std::string size_text(std::optional<uint64_t> size);

// The state as a person reads it (Ready -> "就绪"); a word outside the
// state table is shown as it came.
std::string_view state_text(protocol::State state);
std::string_view state_text(std::string_view word);

// What the subcommands print on standard output. With `terminal` (standard
// output is a terminal) the names and paths they list show their
// control characters as escapes, so a file name can neither drive the
// terminal nor break a line; through a pipe or into a file they stay the
// bytes they are, since scripts read them.
std::string format_query(const client::QueryOutcome& outcome, bool terminal = false);
std::string format_status(const std::optional<client::StatusReport>& report, bool terminal = false);
std::string format_exclude_list(const client::ExcludeOutcome& outcome, bool terminal = false);

// Starts this executable again as the background daemon and returns, with
// the text to print, once its socket answers; an error with its exit status
// when it ends first (naming what is in the way when the socket's path
// holds something other than a socket), or when neither happens within
// kStartDeadline.
util::Result<std::string> spawn_background(const client::DaemonPaths& paths);
// The descriptor the daemon finds its start pipe on (named to it by
// TVL_START_FD), and how long a start waits for it.
inline constexpr int kStartFd = 3;
inline constexpr std::chrono::milliseconds kStartDeadline{30000};

// Runs the daemon in this process (`start` with TVL_FOREGROUND present).
// The entry point passes it in, so the command line links no daemon code.
using ServeFn = std::function<util::Status(const client::DaemonPaths&)>;

// The whole run; returns the exit status.
int main(int argc, char** argv, const ServeFn& serve);

}  // namespace tovalo
