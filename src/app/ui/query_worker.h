// The palette's and the result window's background work: a query thread
// per search, which sends back one answer with the engine's status, and the
// opener of a chosen item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/session/session.h"
#include "app/ui/host/host.h"
#include "client/outcomes.h"
#include "protocol/messages.h"
#include "util/channel.h"

namespace tovalo_app::ui::query {

struct EngineStatus {
  std::string state;
  uint32_t count = 0;
  std::vector<protocol::Gap> gaps;
  uint64_t built_at = 0;
  // Folders indexed whose changes go unseen, also those `gaps` leaves out.
  uint64_t unfollowed_count = 0;
  client::GapCounts gap_counts() const { return client::count_gaps(gaps, unfollowed_count); }
};

struct OkPayload {
  std::vector<protocol::HitEntry> hits;
  uint32_t total = 0;
  bool offline = false;
  double elapsed_ms = 0, stat_ms = 0;
  std::string sort_echo;
  std::optional<std::string> requested_sort;
};
struct ErrPayload {
  std::optional<std::string> code;
  bool engine_down = false;
  // The failure's text; with a code it is the daemon's own answer.
  std::string message;
};
using Payload = std::variant<OkPayload, ErrPayload>;

struct QueryResult {
  Payload payload;
  std::optional<EngineStatus> status;
  uint64_t seq = 0;
};

// One query thread: the search, then the engine status, then one answer and
// one repaint of `viewport`.
void spawn_query_worker(std::string data_dir, host::ContextPtr ctx, host::ViewportId viewport,
                        util::Sender<QueryResult> tx, session::Dispatch request, uint32_t limit);
std::optional<EngineStatus> engine_status(const std::string& data_dir);

struct OpenResult {
  enum class Kind { Ok, Missing, Failed };
  Kind kind = Kind::Ok;
  std::string message;
};
// Opens with the desktop's default application (`xdg-open` from PATH's
// absolute entries), or shows the item in the file manager (FileManager1
// over D-Bus from a thread, else the parent folder opened). Never through a
// shell; does not wait for the program.
OpenResult open_path(const std::string& path, bool reveal);

}  // namespace tovalo_app::ui::query
