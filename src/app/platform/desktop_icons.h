// File and type icons from the desktop: the content type of a name (from the
// name alone, never the disk), the type's icon from the freedesktop icon
// theme, and a per-path custom icon where the desktop keeps file metadata.
//
// Pixels are 64 × 64 RGBA, rows top to bottom, alpha-premultiplied (16,384
// bytes). The icon calls may block on the disk and belong on a loader
// thread; content_type_for is cheap and fine on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo_app::platform::mac {

inline constexpr int kIconSide = 64;
inline constexpr size_t kIconBytes = size_t(kIconSide) * kIconSide * 4;
// Pictures larger than this, on either side, or files larger than
// kMaxImageFileBytes, are not decoded: a custom icon can point anywhere.
inline constexpr int kMaxImageSide = 4096;
inline constexpr uint64_t kMaxImageFileBytes = 4u << 20;
// An icon file's decode is given up after this long (the row keeps its
// outline).
inline constexpr std::chrono::milliseconds kIconDecodeTime{2000};

using IconPixels = std::optional<std::vector<uint8_t>>;

// The MIME type of a name with this extension ("inode/directory" for a
// folder, "application/octet-stream" without an extension or when the
// database knows none).
std::string uti_for(std::optional<std::string_view> extension, bool is_folder);

// The theme icon of a MIME type; none when the theme has no picture for it.
IconPixels type_icon_rgba(std::string_view mime);

// The custom icon set on a path ("metadata::custom-icon"), asked only when
// the desktop's metadata store is present; none otherwise.
IconPixels custom_icon_rgba(std::string_view path);

// A PNG, JPEG or SVG picture file, scaled to 64 × 64; none for a file that
// is not a regular file, too large, of too many pixels, or not decodable.
IconPixels image_rgba(const std::string& file);

// Premultiplied RGBA of w × h scaled to 64 × 64 with a Lanczos filter of
// support 3 (for tests too).
std::vector<uint8_t> resample_to_icon(const uint8_t* premul, int w, int h);

// The icon file for one of `names` in the themes, nearest at or above 64
// pixels, a scalable one, else the largest smaller; "" when none.
std::string find_theme_icon(const std::vector<std::string>& names);

// The theme named by gtk-icon-theme-name in a GTK settings.ini text, or "".
std::string icon_theme_from_settings(std::string_view ini);

}  // namespace tovalo_app::platform::mac
