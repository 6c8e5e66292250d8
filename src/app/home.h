// Where the application's files live, from HOME, by the daemon's rule: an
// unset, empty or relative HOME is refused, since it would put app.sock,
// app.lock and the autostart entry under whatever folder the application
// happens to be started in.
#pragma once

#include <string>

#include "util/error.h"

namespace tovalo_app::home {

// The data directory for a HOME value (nullptr: unset).
util::Result<std::string> data_dir_for(const char* home);

}  // namespace tovalo_app::home
