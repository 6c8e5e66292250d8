// Paths are byte strings compared as paths, component by component:
// /a/b covers /a/b/c but not /a/bc, and doubled or trailing separators (and
// "." components) do not matter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util::paths {

// The components of a path, skipping empty and "." components.
std::vector<std::string_view> components(std::string_view path);
size_t component_count(std::string_view path);

// Whether `path` equals `prefix` or lies below it, component by component.
// An absolute prefix only covers absolute paths and vice versa.
bool starts_with(std::string_view path, std::string_view prefix);
bool same_path(std::string_view a, std::string_view b);

// The path with doubled separators, "." components and a trailing separator
// removed ("/" stays "/"). Used where paths are keys.
std::string normalize(std::string_view path);
// Whether normalize(path) would return the path unchanged.
bool is_normal(std::string_view path);

// folder + "/" + name, without doubling the separator after "/".
std::string join(std::string_view folder, std::string_view name);

// The last component ("" for "/" or an empty path).
std::string_view file_name(std::string_view path);
// Everything before the last component, without its trailing separator
// ("/" for "/a", "" for "a").
std::string_view parent(std::string_view path);

}  // namespace util::paths
