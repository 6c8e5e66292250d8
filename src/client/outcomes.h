// What the client calls hand back to the command line and the application.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "protocol/messages.h"

namespace client {

struct QueryOutcome {
  // Present only for an answer from "index.bin": that file's build time.
  std::optional<uint64_t> offline_built_at;
  std::vector<protocol::HitEntry> entries;  // best first
  uint32_t total = 0;
  double elapsed_ms = 0.0;
  double stat_ms = 0.0;
  std::string sort_echo;
  bool operator==(const QueryOutcome&) const = default;
};

// Why a search failed. `code` is the daemon's error code, as sent (the words
// of protocol::ErrorCode: "version", "parse", "warming", "limit"); it is
// absent for failures of the client, the transport and the answer from
// "index.bin".
struct QueryError {
  std::optional<std::string> code;
  std::string message;

  // The printed form: the message alone.
  const std::string& to_string() const { return message; }
  // QueryError { code: Some("warming"), message: "索引构建中,暂不可查" }
  std::string debug() const;

  bool operator==(const QueryError&) const = default;
};

struct StatusReport {
  std::string state;  // a protocol::State's word, kept as sent
  std::vector<protocol::Gap> gaps;
  std::string index_file;
  uint64_t built_at = 0;
  uint32_t entry_count = 0;
  uint32_t io_error_count = 0;
  bool offline = false;  // answered from "index.bin"
  // Folders indexed whose changes are not followed, also those beyond the
  // ones `gaps` lists (protocol::Gap::indexed).
  uint64_t unfollowed_count = 0;
  bool operator==(const StatusReport&) const = default;
};

// The two kinds of gap a status reports, each counted whole: folders whose
// contents the index lacks (every one listed), and folders indexed whose
// changes go unseen (a few listed of all counted, `unfollowed_count`).
struct GapCounts {
  uint64_t not_indexed = 0;
  uint64_t unfollowed = 0;
  uint64_t total() const { return not_indexed + unfollowed; }
  bool operator==(const GapCounts&) const = default;
};
inline bool unfollowed(const protocol::Gap& g) { return g.indexed.value_or(false); }
inline GapCounts count_gaps(const std::vector<protocol::Gap>& gaps, uint64_t unfollowed_count) {
  GapCounts c;
  uint64_t listed = 0;
  for (const auto& g : gaps) (unfollowed(g) ? listed : c.not_indexed)++;
  c.unfollowed = std::max(unfollowed_count, listed);
  return c;
}

struct ExcludeOutcome {
  bool ok = false;  // false is an answer, not an error: the caller reports it
  std::vector<std::string> excluded;
  std::optional<std::string> message;
  bool operator==(const ExcludeOutcome&) const = default;
};

}  // namespace client

template <>
struct fmt::formatter<client::QueryError> : fmt::formatter<std::string_view> {
  auto format(const client::QueryError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
