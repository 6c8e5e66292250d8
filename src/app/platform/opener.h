// Opening files and folders with the desktop's default application: the
// `xdg-open` found in an absolute entry of PATH (a relative or empty entry
// would make the search depend on the working folder), given one absolute
// path, started without a shell. It returns once the program has started; a
// waiter thread logs how it ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tovalo_app::platform::opener {

// Where a program of a name is; process::find_in_path by default.
using Finder = std::function<std::optional<std::string>(std::string_view)>;

// Errors: the path is not absolute, no xdg-open was found, the start failed
// (with the system's error).
util::Status open_with_default_app(const std::string& path, const Finder& find = {});

}  // namespace tovalo_app::platform::opener
