// The record every daemon thread shares: the index and its holder, the
// state word, the roots and configuration, gaps, the folder map, event ids
// and counters.
//
// Lock order: config_lock, then persist_lock, then index; while holding
// index a thread may take config, roots, last_flush or dir_map one at a
// time; state, gaps and volume_streams are taken alone.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.h"
#include "engine/fsevents/fsevents.h"
#include "engine/index/index.h"
#include "engine/persist/persist.h"
#include "engine/scanner/scanner.h"
#include "protocol/messages.h"
#include "util/folder_reader.h"
#include "util/shared_mutex.h"
#include "protocol/state_word.h"

namespace tovalo::daemon {

struct Building {};
using SharedIndex = std::unique_ptr<engine::persist::SharedView>;
using OwnedIndex = std::unique_ptr<engine::index::Index>;

// Runs a job that outlives the request that started it.
using BackgroundRunner = std::function<void(std::function<void()> job)>;
// The daemon's runner: a detached thread of the job's own, or the calling
// thread when none can be started (the job still runs, only later answered).
void run_detached(std::function<void()> job);

// Building: no index yet. SharedIndex: the mapped "index.bin", read-only.
// OwnedIndex: the owned index, the only form that changes or is written.
using IndexHolder = std::variant<Building, SharedIndex, OwnedIndex>;

// The view to search, or null while building.
const engine::index::IndexView* view_of(const IndexHolder& holder);
engine::index::Index* owned_of(IndexHolder& holder);
// Entries whose removed bit is clear.
uint32_t live_count(const IndexHolder& holder);

inline constexpr std::chrono::seconds kFirstPersistBackoff{1};
inline constexpr std::chrono::seconds kMaxPersistBackoff{60};

struct EngineState {
  // --- index, guarded by index_mu
  mutable util::SharedMutex index_mu;
  IndexHolder index = Building{};
  // False while the first build is still applying its crawl: such an index
  // is searchable but must never be written as if it were whole.
  bool index_complete = false;
  // The start number of the rescan whose index is held (0: none), so that a
  // rescan that started earlier never replaces a later one's result.
  uint64_t swapped_rescan = 0;
  // The exclusion entries, as configured, that the held index's entries
  // reflect: what the crawl that made it excluded (or, after a load, what
  // the file says). "index.bin" stores these, not the configuration, so an
  // exclusion change whose rescan never finished is seen at the next start.
  std::vector<std::string> reflected_excludes;

  mutable std::mutex state_mu;
  protocol::State state = protocol::State::Building;
  void set_state(protocol::State now);
  protocol::State current_state() const;
  // The current state's wire text.
  std::string state_word() const;

  mutable std::mutex gaps_mu;
  std::vector<protocol::Gap> gaps;

  std::mutex last_flush_mu;
  std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
  // After a failed write of "index.bin" (a full disk, say) the next try
  // waits: the wait doubles with every failure, up to kMaxPersistBackoff,
  // and a success clears it. Guarded by last_flush_mu.
  std::chrono::steady_clock::duration persist_backoff{0};
  std::chrono::steady_clock::time_point persist_retry_at{};

  std::mutex persist_lock;

  // The map reads most keys from the held owned index: it is taken after
  // index_mu (shared at least), and rebuilt whenever the index is replaced
  // or compacted.
  std::mutex dir_map_mu;
  engine::scanner::DirMap dir_map;

  mutable std::mutex roots_mu;
  std::vector<std::string> roots;

  mutable std::mutex config_mu;
  engine::config::Config config{{}, false, {}};

  // Volume root -> the event stream the volume monitor started for it.
  // A volume indexed at cold start rides on the main stream and has none.
  // Taken alone; a stream is stopped while it is held.
  std::mutex volume_streams_mu;
  std::map<std::string, engine::fsevents::FseStream> volume_streams;

  // Serialises exclusion changes with their rescans. A semaphore rather
  // than a mutex because the rescan that finishes a change runs on a
  // thread of its own and releases it there.
  std::binary_semaphore config_lock{1};
  // Where the rescan that finishes an exclusion change runs. With
  // run_detached the answer goes out once the change is saved; a runner
  // that calls the job in line makes the answer wait for the rescan.
  BackgroundRunner background = run_detached;
  // What the daemon's crawls read folders through.
  util::fs::FolderReader* disk = &util::fs::disk();
  // Told each step a volume mount reaches: "stream" once its stream is up
  // (before the second check of the index) and "chunk" after each chunk of
  // records went in. Empty in the daemon; tests use it to act mid-mount.
  std::function<void(std::string_view step)> on_mount_step;
  // How long one search may hold the index read lock before it gives up.
  std::chrono::milliseconds query_budget{50};

  std::atomic<uint64_t> built_at{0};
  std::atomic<uint64_t> seen_event_id{0};
  std::atomic<uint64_t> applied_event_id{0};
  std::atomic<uint64_t> barrier_event_id{0};
  std::atomic<uint64_t> pending_changes{0};
  std::atomic<uint64_t> volume_generation{0};
  std::atomic<uint64_t> rescan_counter{0};
  std::atomic<uint32_t> io_errors{0};
  std::atomic<bool> shutdown{false};

  std::vector<std::string> roots_copy() const;
  engine::config::Config config_copy() const;
};

void fetch_max(std::atomic<uint64_t>& a, uint64_t v);

// Whole seconds since the Unix epoch, 0 before it.
uint64_t now_secs();


// Installs the daemon's logger: every line to standard error and, when it
// can be opened, appended to "daemon.log".
void init_logger(const std::string& log_file);

}  // namespace tovalo::daemon
