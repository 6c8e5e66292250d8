// The debounced query state of one search box. The view drives it from its
// per-frame update: each change of the text goes to on_input, and
// pending_at hands out the query once the user has paused for `debounce`.
// Every dispatch gets a new generation; an answer is current only while its
// generation is still the newest, so late answers to older queries are
// dropped. No timer and no thread: main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/query/sorted.h"

namespace tovalo_app::session {

using Clock = std::chrono::steady_clock;

struct SessionStatus {
  enum class Kind { Idle, Searching, NoEngine, Offline, Done, Warming, Error };
  Kind kind = Kind::Idle;
  std::string error;  // the failure text, for Error only

  static SessionStatus idle() { return {}; }
  static SessionStatus of(Kind k) { return {k, {}}; }
  bool operator==(const SessionStatus&) const = default;
};

struct Dispatch {
  std::string text;
  uint64_t generation = 0;
  bool descending = false;
  engine::query::SortKey sort_key = engine::query::SortKey::Relevance;
  bool operator==(const Dispatch&) const = default;
};

struct Session {
  std::optional<std::string> pending;
  Clock::time_point pending_since{};
  std::optional<std::pair<std::string, engine::query::SortKey>> last_query;
  SessionStatus status;
  std::chrono::milliseconds debounce{60};
  uint64_t generation = 0;
  bool descending = false;
  engine::query::SortKey sort_key = engine::query::SortKey::Relevance;

  Session() = default;
  explicit Session(std::chrono::milliseconds d) : debounce(d) {}

  void on_input(std::string_view text, Clock::time_point now);
  std::optional<Dispatch> pending_at(Clock::time_point now);
  // "warming" exactly (the daemon's code) gives Warming; anything else Error.
  void mark_error(std::string_view text);
  // Whether an answer tagged with `gen` belongs to the newest query.
  bool is_current(uint64_t gen) const { return gen == generation; }
};

}  // namespace tovalo_app::session
