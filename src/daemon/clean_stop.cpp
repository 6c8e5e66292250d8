#include "daemon/clean_stop.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalo::daemon {
namespace {

constexpr std::string_view kMagic = "tovalo-clean-stop 1";
constexpr size_t kMaxBytes = 128;

bool parse_u64(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::string clean_stop_file(const client::DaemonPaths& paths) {
  return util::paths::join(paths.data_dir, "index.stop");
}

util::Status save_clean_stop(const client::DaemonPaths& paths, uint64_t built_at, uint64_t event_id) {
  const std::string file = clean_stop_file(paths);
  auto tmp = util::fs::tmp_path_for(file);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  return util::fs::replace_file(file, *tmp, fmt::format("{}\n{}\n{}\n", kMagic, built_at, event_id), {.mode = 0600});
}

bool take_clean_stop(const client::DaemonPaths& paths, uint64_t built_at, uint64_t event_id) {
  const std::string file = clean_stop_file(paths);
  auto bytes = util::fs::read_file(file, kMaxBytes);
  if (!bytes) {
    if (bytes.error().os_code() != ENOENT)
      util::log::warn("停止标记不可用({}),按常规重放", bytes.error().to_string());
    return false;
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    util::log::warn("删除停止标记失败: {}", util::last_os_error().to_string());
  // Three lines: the mark, the build time, the event id.
  std::string_view rest = *bytes;
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  uint64_t built = 0, id = 0;
  if (!rest.empty() || lines[0] != kMagic || !parse_u64(lines[1], &built) || !parse_u64(lines[2], &id)) return false;
  return built == built_at && id == event_id;
}

}  // namespace tovalo::daemon
