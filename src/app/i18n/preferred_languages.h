// The user's preferred display languages, most preferred first, as language
// tags ("zh-CN", "en-GB"). On Linux they come from the locale variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tovalo_app::platform::mac {

// LANGUAGE (a colon-separated list), then LC_ALL, LC_MESSAGES and LANG. A
// locale name loses its encoding and modifier and its "_" becomes "-"
// ("zh_CN.UTF-8" gives "zh-CN"); "C" and "POSIX" name no language and are
// skipped. Cannot fail on Linux; the result type leaves room for systems
// where reading them can.
util::Result<std::vector<std::string>> preferred_languages();

// The same, reading variables through `get` (nothing for an unset one).
std::vector<std::string> preferred_languages_from(
    const std::function<std::optional<std::string>(std::string_view)>& get);

}  // namespace tovalo_app::platform::mac
