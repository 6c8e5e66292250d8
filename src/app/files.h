// Whole-file writes of the application's own small files ("settings.toml",
// "window-state.toml", the autostart entry).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fs.h"

namespace tovalo_app::files {

// Writes `data` to `target` + ".tmp" (a fresh file, O_EXCL, mode 0600,
// flushed) and renames it over `target`; the temporary file is removed on
// every failure. A temporary file left by a crash is removed first: the
// exclusive create would otherwise refuse every later write. `failed_step`
// says which step failed.
util::Status write_whole(const std::string& target, std::string_view data, util::fs::ReplaceStep* failed_step);

inline std::string tmp_path(const std::string& target) { return target + ".tmp"; }

}  // namespace tovalo_app::files
