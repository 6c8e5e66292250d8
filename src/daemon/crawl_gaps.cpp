#include "daemon/crawl_gaps.h"

#include <sys/stat.h>

#include "util/debug_form.h"
#include "util/log.h"
#include "util/utf8.h"

namespace tovalo::daemon {
namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void log_bad_roots(const std::vector<std::string>& names) {
  if (!names.empty()) util::log::error("扫描根无效: {}", util::debug_list(names));
}

// The gaps of the roots that are not folders, unlogged; the roots that
// are go to `present`.
std::vector<protocol::Gap> bad_roots(const std::vector<std::string>& roots, std::vector<std::string>* absent,
                                     std::vector<std::string>* present) {
  std::vector<protocol::Gap> gaps;
  for (const auto& r : roots) {
    if (is_folder(r)) {
      if (present) present->push_back(r);
      continue;
    }
    gaps.push_back({util::to_lossy_utf8(r), std::string(kBadRootReason)});
    if (absent) absent->push_back(r);
  }
  return gaps;
}

}  // namespace

std::vector<protocol::Gap> invalid_roots_gaps(const std::vector<std::string>& roots) {
  std::vector<protocol::Gap> gaps = bad_roots(roots, nullptr, nullptr);
  std::vector<std::string> names;
  for (const auto& g : gaps) names.push_back(g.path);
  log_bad_roots(names);
  return gaps;
}

void say_absent_roots(EngineState& state, const std::vector<std::string>& absent,
                      const std::vector<std::string>& present) {
  std::vector<std::string> news;
  {
    std::lock_guard lock(state.gaps_mu);
    for (const std::string& r : present) state.absent_roots_said.erase(r);
    for (const std::string& r : absent)
      if (state.absent_roots_said.insert(r).second) news.push_back(util::to_lossy_utf8(r));
  }
  log_bad_roots(news);
}

std::vector<protocol::Gap> crawl_gaps(EngineState& state, const std::vector<std::string>& roots,
                                      const engine::scanner::ScanGaps& found) {
  std::vector<std::string> absent, present;
  std::vector<protocol::Gap> gaps = bad_roots(roots, &absent, &present);
  // Said once, not at every rescan.
  say_absent_roots(state, absent, present);
  for (const auto& g : found.gaps) gaps.push_back({util::to_lossy_utf8(g.path), g.reason});
  state.io_errors.fetch_add(found.io_errors, std::memory_order_relaxed);
  return gaps;
}

std::optional<util::Error> unfinished_crawl(const engine::scanner::ScanGaps& found) {
  if (found.whole()) return std::nullopt;
  const std::string first = found.failed.empty() ? std::string()
                                                 : fmt::format(",首个 {}: {}", util::to_lossy_utf8(found.failed[0].path),
                                                               found.failed[0].reason);
  return util::Error(fmt::format("{} 个文件夹未能读完{}", found.failures, first));
}

}  // namespace tovalo::daemon
