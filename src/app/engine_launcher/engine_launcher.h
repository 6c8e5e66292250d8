// Makes sure a daemon of exactly the application's own version answers on
// "daemon.sock": probes it, asks a running daemon for its version, finds the
// `tovalo` executable (beside the application, else on PATH), stops a
// daemon of another version, starts the executable with "start" and waits
// for the socket.
//
// The replacement is found before anything is stopped, so a missing or
// unusable executable leaves the running daemon alone; PATH entries that
// are not absolute are never used; nothing goes through a shell. A stopped
// daemon is given a bounded moment to let go of "daemon.lock" before its
// successor starts, and whatever answers at the end is asked its version:
// only our own counts as ready.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "util/error.h"

namespace tovalo_app::engine_launcher {

struct LaunchError {
  // OldEngine: a daemon of another version still answers (it ignored the
  // stop, or never let go of its lock), so ours could not take its place.
  enum class Kind { NotFound, LocateApp, Start, Timeout, OldEngine };
  Kind kind = Kind::NotFound;
  std::vector<std::string> tried;  // NotFound: the examined candidates, in order
  std::string log;                 // Timeout: the daemon log to look at
  std::optional<std::string> version;  // OldEngine: what it reports, if anything

  // In the current display language.
  std::string display() const;
  // NotFound { tried: ["/a/tovalo"] }, LocateApp, Start, Timeout { log: "..." },
  // OldEngine { version: Some("2.4.2") }
  std::string debug() const;
  bool operator==(const LaunchError&) const = default;
};

struct Options {
  // The application's own executable; nothing: this process's.
  std::optional<std::string> app_exe;
  // PATH; nothing: this process's (unset stays unset).
  std::optional<std::optional<std::string>> path_env;
  std::chrono::milliseconds probe_interval{250};
  std::chrono::milliseconds start_deadline{3000};
  // A daemon answers the version and the stop in milliseconds; the stop's
  // read allows for the final index write. Start-up waits on these on the
  // main thread, so a daemon that accepts and stays silent costs seconds,
  // not the client's half-minute defaults.
  client::CallOptions call = short_calls(std::chrono::milliseconds(1500));
  client::CallOptions stop_call = short_calls(std::chrono::milliseconds(3000));
  // How long the old daemon's stop, until it has let go of "daemon.lock",
  // may take before the launcher gives up on replacing it.
  std::chrono::milliseconds stop_wait{5000};

  static client::CallOptions short_calls(std::chrono::milliseconds read) {
    client::CallOptions c;
    c.connect_timeout = std::chrono::milliseconds(1000);
    c.read_timeout = read;
    c.write_timeout = std::chrono::milliseconds(1000);
    return c;
  }
};

// The candidate list: the application's folder joined with "tovalo", then
// each absolute PATH entry joined with it, without repeats (paths compared
// as paths, so "/usr/bin/" names the same file as "/usr/bin").
std::vector<std::string> candidates(const std::string& app_exe, const std::optional<std::string>& path_env);

// The first regular file with an execute bit, links followed.
std::optional<std::string> first_executable(const std::vector<std::string>& candidates);

// One run at a time in the process: the tray's start item, the result
// window's restart and start-up may overlap, and a run that stops "the old
// daemon" must never stop the one another run has just started. run()
// holds it; a restart holds it across its stop and its run (it is
// recursive for that). A run that waited finds the right daemon and does
// nothing.
std::recursive_mutex& serial_lock();

std::expected<void, LaunchError> run(const client::DaemonPaths& paths, const Options& options = {});

// run() with the failure as an error value whose text is its display text.
// Its outcome is kept for last_failure().
util::Status ensure_engine(const client::DaemonPaths& paths);

// How the last ensure_engine() of this process failed; nothing when it
// succeeded or none ran. The windows and the tray say so beside "not
// running", so that a start that came to nothing is not silent.
std::optional<LaunchError> last_failure();

}  // namespace tovalo_app::engine_launcher
