// The full result window's size between runs, in "window-state.toml": two
// lines "width=<n>" and "height=<n>". Read leniently (either order, blanks,
// carriage returns, comments), written whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo_app::window_state {

struct Size {
  float width = 0;
  float height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr float kMinWidth = 720, kMaxWidth = 3840, kMinHeight = 480, kMaxHeight = 2160;

std::string file_path(const std::string& data_dir);

// Two short lines as written here, with whatever comments a person adds;
// the bound only stops a runaway file, which is refused with the read
// warning naming the file before anything is read.
inline constexpr size_t kMaxFileBytes = 1024 * 1024;

// Nothing when the file is missing (silently) or unusable (one warning).
// Values are rounded, halves away from zero, then kept within the bounds.
std::optional<Size> load(const std::string& data_dir);

// The size read from a file's text, or nothing when the text is invalid.
std::optional<Size> parse(std::string_view text);

// The two lines, each value rounded with halves to even.
std::string render(float width, float height);

// Failures are only logged; the previous file stays as it was.
void save(const std::string& data_dir, float width, float height);

}  // namespace tovalo_app::window_state
