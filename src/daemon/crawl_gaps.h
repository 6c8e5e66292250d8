// The gaps a whole crawl reports: its roots that are not readable folders,
// said once each, then the crawl's own refusals.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/state.h"
#include "engine/scanner/scanner.h"
#include "protocol/messages.h"

namespace tovalo::daemon {

inline constexpr std::string_view kBadRootReason = "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)";

// One gap per root that is not a readable folder; logs them once.
std::vector<protocol::Gap> invalid_roots_gaps(const std::vector<std::string>& roots);
// Logs the roots found missing that this process has not said are missing
// yet (the line invalid_roots_gaps writes), and forgets those found there
// again, whose next absence is news. Takes gaps_mu.
void say_absent_roots(EngineState& state, const std::vector<std::string>& absent,
                      const std::vector<std::string>& present = {});

// What a whole crawl of `roots` reports: the invalid roots' gaps, then the
// crawl's own; its other read failures are added to the state's io_errors.
std::vector<protocol::Gap> crawl_gaps(EngineState& state, const std::vector<std::string>& roots,
                                      const engine::scanner::ScanGaps& found);

// Why a crawl is not the disk's whole picture (folders it could not finish
// for a fault of its own: memory ran out, a worker failed): how many, and
// the first. Nothing for a whole crawl.
std::optional<util::Error> unfinished_crawl(const engine::scanner::ScanGaps& found);

}  // namespace tovalo::daemon
