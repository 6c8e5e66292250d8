// Answers from the persisted "index.bin" when no daemon runs, and the
// metadata reads that fill search hits (the daemon uses them too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/outcomes.h"
#include "client/paths.h"
#include "protocol/messages.h"
#include "util/error.h"

namespace client {

// The searches over the mapped file, with the engine's own parser and
// relevance execution. `limit` is already capped by the caller. Fails with
// "daemon 未运行,且落盘索引不可用(<why>);先执行 tovalo start" when the file
// cannot be used, and with "空查询" for a text without words.
util::Result<QueryOutcome> offline_query(const DaemonPaths& paths, std::string_view text, uint32_t limit);

// State "offline", the live entries of the file and its build time; nothing
// when the file cannot be used. Never fails.
std::optional<StatusReport> offline_status(const DaemonPaths& paths);

// What a hit shows besides its name and path, following symbolic links.
// Everything unavailable (and not a folder) when the path cannot be read.
struct Meta {
  std::optional<uint64_t> size;   // bytes
  std::optional<uint64_t> mtime;  // whole seconds since the Unix epoch; absent before it
  bool is_dir = false;
  bool operator==(const Meta&) const = default;
};

Meta stat_meta(std::string_view path);
// The same, for the daemon's per-query metadata cache; a whole string is
// read in place, without a copy to end it with a NUL.
Meta stat_of(std::string_view path);
Meta stat_of(const std::string& path);

// A search hit before its metadata.
struct Row {
  std::string name;
  std::string path;
};

struct StatRows {
  std::vector<protocol::HitEntry> hits;  // in the order of the rows
  double stat_ms = 0.0;
};

// Reads every row's metadata in parallel on the process-wide pool.
StatRows stat_rows(std::vector<Row> rows);

}  // namespace client
