// The login item: an XDG autostart entry, "com.velmar.tovalo.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), registered by
// default at every start unless the user switched it off, which the empty
// marker "autostart-off" in the data directory remembers.
//
// Statuses: 0 not registered (no entry, or one marked Hidden=true or
// X-GNOME-Autostart-enabled=false), 1 enabled, 2 requires approval (never
// on this desktop), 3 not found (the entry's program is missing).
//
// Only the installed product registers itself: a build run from a CMake
// build tree is a development build and skips all of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tovalo_app::autostart {

// Where to look; nothing in a field means this process's own.
struct Env {
  std::optional<std::string> exe;          // the application's executable
  std::optional<std::string> config_home;  // the folder holding autostart/
  std::optional<bool> product;             // the product, not a development build
};

// "未注册(已关闭)", "已启用(系统设置「登录项」可见)", ...; log lines only.
std::string_view status_label(int status);

std::string entry_path(const Env& env = {});
// The entry's text for an executable (Exec quoted as the Desktop Entry
// specification says); an error for a path no entry can hold.
util::Result<std::string> entry_text(const std::string& exe);
// The program an entry's Exec line names, unquoted.
std::optional<std::string> exec_program(std::string_view entry);

// Why a development build cannot switch the login item (the error's text).
inline constexpr std::string_view kNotInstalled = "未安装:开机自启仅对安装后的程序可用(从构建目录运行时不注册)";
// What a failed switch tells the user, in the display language: a known
// cause in its own words, else the error's text as it stands.
std::string user_reason(std::string_view error_text);

bool in_product_bundle(const Env& env = {});
util::Result<int> status(const Env& env = {});
util::Status set_enabled(bool on, const Env& env = {});
util::Result<int> apply_user_choice(const std::string& data_dir, bool on, const Env& env = {});
util::Status register_at_startup(const std::string& data_dir, const Env& env = {});

// "{word}登录项失败:{description}{hint}(code={code})".
util::Error sm_error(std::string_view word, const util::Error& cause);

}  // namespace tovalo_app::autostart
