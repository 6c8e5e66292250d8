// The user's choices in "settings.toml": text size, display language, the
// two global hotkeys and whether to check for updates.
//
// Reading never fails: a missing file gives the defaults silently, an
// unusable one gives the defaults and one warning, and no field of a file
// with an error is used. Writing is whole-file and atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/hotkey/hotkey_spec.h"
#include "app/i18n/i18n.h"
#include "util/error.h"

namespace tovalo_app::settings {

enum class FontSize : uint8_t { Small, Standard, Large };

// "Small", "Standard", "Large".
std::string_view debug_name(FontSize size);
// The text scale each size stands for: 0.9, 1.0, 1.15.
float font_scale(FontSize size);

struct SettingsFile {
  FontSize font_size = FontSize::Standard;
  i18n::LanguageSetting language = i18n::LanguageSetting::System;
  // Absent: the slot's default binding applies; not written to the file.
  std::optional<hotkey::HotkeySpec> palette_hotkey;
  std::optional<hotkey::HotkeySpec> window_hotkey;
  bool check_updates = true;

  bool operator==(const SettingsFile&) const = default;
};

std::string file_path(const std::string& data_dir);

// Five short lines as written here; a person may keep notes in it as long
// as they like, so the bound only stops a runaway file (a sparse giant, a
// log written there by mistake), which is refused with the read warning
// naming the file before anything is read.
inline constexpr size_t kMaxFileBytes = 1024 * 1024;

SettingsFile load(const std::string& data_dir);

// The record read from a file's text; the error is the reader's message.
// Language values it cannot use are reported through the warning lines.
util::Result<SettingsFile> parse(std::string_view text);

// One line per key in field order: font_size, language, the hotkeys that are
// set, check_updates.
std::string render(const SettingsFile& s);

util::Status save(const std::string& data_dir, const SettingsFile& s);

}  // namespace tovalo_app::settings
