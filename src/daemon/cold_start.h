// The cold-start thread: settings and roots, then the index from
// "index.bin" or from a first crawl, then the event stream.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "daemon/state.h"
#include "client/paths.h"
#include "util/error.h"

namespace tovalo::daemon {

// HOME, then "/Applications" where it exists. Fails without HOME.
util::Result<std::vector<std::string>> default_roots();

util::Status cold_start(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths);

}  // namespace tovalo::daemon
