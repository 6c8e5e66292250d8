// The update check: fetch a small JSON manifest, compare its version with
// ours, and tell the user interface the phase. Nothing is downloaded or
// installed; the download page opens in the browser.
//
// Calling protocol: under the shared record's lock call begin(); when it
// gives a sender, release the lock and start the "update-check" thread
// (spawn_check_thread); if that fails, call spawn_failed() under the lock.
// Every frame, call tick() under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/fetch_url.h"
#include "util/channel.h"
#include "util/error.h"

namespace tovalo_app::update {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kFetchTimeout{10000};
inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr std::chrono::seconds kGiveUpAfter{15};

// The update endpoint; it serves "/version.json" and the download pages.
inline constexpr std::string_view kEndpoint = "https://tovalo.velmar.com";

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  // One leading lower-case "v" allowed; three parts of digits only.
  static std::expected<Version, std::string> parse(std::string_view text);
  std::string to_string() const;
  auto operator<=>(const Version&) const = default;
};

struct Manifest {
  std::string version;
  // A JSON object with a string member "version"; other members ignored.
  static std::expected<Manifest, std::string> parse(std::string_view bytes);
};

struct CheckOutcome {
  enum class Kind { UpToDate, Available, Failed };
  Kind kind = Kind::UpToDate;
  std::string version;  // Available
  std::string message;  // Failed
  bool operator==(const CheckOutcome&) const = default;
};

struct UpdatePhase {
  enum class Kind { Idle, Checking, UpToDate, Available, Failed };
  Kind kind = Kind::Idle;
  std::string version;  // Available
  bool operator==(const UpdatePhase&) const = default;
};

// "Idle", "Checking", "UpToDate", "Available", "Failed".
std::string_view debug_name(UpdatePhase::Kind kind);

// TOVALLO_UPDATE_URL when set and valid UTF-8 (even empty), else the
// endpoint's "/version.json".
std::string manifest_url();

// The outcome for a fetched body (or the fetch's error).
CheckOutcome evaluate(const std::expected<std::string, std::string>& fetched);

// One check on the calling thread.
CheckOutcome fetch_and_evaluate(const platform::mac::FetchOptions& options = {});

struct UpdateState {
  std::optional<util::Receiver<CheckOutcome>> rx;
  UpdatePhase phase;
  std::optional<Clock::time_point> started;

  // Nothing while a check runs.
  std::optional<util::Sender<CheckOutcome>> begin(Clock::time_point now = Clock::now());
  // Whether the phase changed.
  bool tick(Clock::time_point now = Clock::now());
  void spawn_failed(std::string_view error);
};

// Starts "update-check": fetch_and_evaluate, send (a gone receiver is
// fine), then `repaint`. The error is the thread start's.
util::Status spawn_check_thread(util::Sender<CheckOutcome> tx, std::function<void()> repaint,
                                platform::mac::FetchOptions options = {});

// The settings window's line and the tray item's label for a phase.
std::string status_text(const UpdatePhase& phase);
std::string tray_text(const UpdatePhase& phase);

// The page for the current display language.
std::string download_page();

// Opens the download page with xdg-open; the error text when it cannot be
// started. A waiter thread reports how it ended.
std::expected<void, std::string> open_download_page();

}  // namespace tovalo_app::update
