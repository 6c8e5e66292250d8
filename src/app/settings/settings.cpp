#include "app/settings/settings.h"

#include <cerrno>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/files.h"
#include "engine/config/toml_text.h"
#include "util/debug_form.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo_app::settings {
namespace {

using util::Error;

std::string_view word_of(FontSize size) {
  switch (size) {
    case FontSize::Small: return "small";
    case FontSize::Standard: return "standard";
    case FontSize::Large: return "large";
  }
  return "standard";
}

std::string_view word_of(i18n::LanguageSetting l) {
  switch (l) {
    case i18n::LanguageSetting::System: return "system";
    case i18n::LanguageSetting::ZhHans: return "zh-hans";
    case i18n::LanguageSetting::En: return "en";
  }
  return "system";
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The language never spoils the file: an odd value means "follow the
// system", with a warning naming what was found.
i18n::LanguageSetting read_language(const toml::node& node) {
  if (auto s = node.as_string()) {
    const std::string& v = s->get();
    if (v == "system") return i18n::LanguageSetting::System;
    if (v == "zh-hans") return i18n::LanguageSetting::ZhHans;
    if (v == "en") return i18n::LanguageSetting::En;
    util::log::warn("未知语言设置 {},按跟随系统处理", util::debug_str(v));
  } else if (auto b = node.as_boolean()) {
    util::log::warn("语言设置应为字符串,收到布尔值 {},按跟随系统处理", b->get() ? "true" : "false");
  } else if (auto i = node.as_integer()) {
    util::log::warn("语言设置应为字符串,收到整数 {},按跟随系统处理", i->get());
  } else if (auto f = node.as_floating_point()) {
    util::log::warn("语言设置应为字符串,收到浮点数 {},按跟随系统处理", f->get());
  } else if (node.is_array()) {
    util::log::warn("语言设置应为字符串,收到数组,按跟随系统处理");
  } else {
    // tables, inline tables, dates, times and date-times
    util::log::warn("语言设置应为字符串,收到映射,按跟随系统处理");
  }
  return i18n::LanguageSetting::System;
}

util::Result<std::optional<hotkey::HotkeySpec>> read_hotkey(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<hotkey::HotkeySpec>();
  auto s = n->as_string();
  if (!s) return util::fail("{}: 应为字符串", key);
  auto spec = hotkey::parse(s->get());
  if (!spec) return util::fail("{}: {}", key, spec.error());
  return std::optional<hotkey::HotkeySpec>(*spec);
}

}  // namespace

std::string_view debug_name(FontSize size) {
  switch (size) {
    case FontSize::Small: return "Small";
    case FontSize::Standard: return "Standard";
    case FontSize::Large: return "Large";
  }
  return "Standard";
}

float font_scale(FontSize size) {
  switch (size) {
    case FontSize::Small: return 0.9f;
    case FontSize::Standard: return 1.0f;
    case FontSize::Large: return 1.15f;
  }
  return 1.0f;
}

std::string file_path(const std::string& data_dir) { return util::paths::join(data_dir, "settings.toml"); }

util::Result<SettingsFile> parse(std::string_view text) {
  toml::table t;
  try {
    auto parsed = engine::config::parse_toml(text);
    if (!parsed) {
      const auto& where = parsed.error().source().begin;
      return util::fail("TOML 语法错误(第 {} 行第 {} 列): {}", where.line, where.column, parsed.error().description());
    }
    t = std::move(*parsed);
  } catch (const std::exception& e) {
    return util::fail("TOML 读取失败: {}", e.what());
  }

  SettingsFile s;
  if (const toml::node* n = t.get("font_size")) {
    auto v = n->as_string();
    if (!v) return util::fail("font_size: 应为 \"small\"、\"standard\" 或 \"large\"");
    const std::string& w = v->get();
    if (w == "small") s.font_size = FontSize::Small;
    else if (w == "standard") s.font_size = FontSize::Standard;
    else if (w == "large") s.font_size = FontSize::Large;
    else return util::fail("font_size: 未知字号 {}", util::debug_str(w));
  }
  auto palette = read_hotkey(t, "palette_hotkey");
  if (!palette) return util::fail(std::move(palette.error()));
  s.palette_hotkey = *palette;
  auto window = read_hotkey(t, "window_hotkey");
  if (!window) return util::fail(std::move(window.error()));
  s.window_hotkey = *window;
  if (const toml::node* n = t.get("check_updates")) {
    auto b = n->as_boolean();
    if (!b) return util::fail("check_updates: 应为布尔值");
    s.check_updates = b->get();
  }
  // Last, so that a file refused for another key warns only once.
  if (const toml::node* n = t.get("language")) s.language = read_language(*n);
  return s;
}

SettingsFile load(const std::string& data_dir) {
  const std::string path = file_path(data_dir);
  auto text = util::fs::read_file(path, kMaxFileBytes);
  if (!text) {
    if (text.error().os_code() == ENOENT) return SettingsFile{};
    util::log::warn("设置读取失败({}),用默认值: {}", util::debug_str(path), text.error().to_string());
    return SettingsFile{};
  }
  if (!util::is_valid_utf8(*text)) {
    util::log::warn("设置读取失败({}),用默认值: {}", util::debug_str(path), "stream did not contain valid UTF-8");
    return SettingsFile{};
  }
  auto s = parse(*text);
  if (!s) {
    util::log::warn("设置解析失败({}),用默认值: {}", util::debug_str(path), s.error().to_string());
    return SettingsFile{};
  }
  return *s;
}

std::string render(const SettingsFile& s) {
  std::string out;
  out += fmt::format("font_size = {}\n", basic_string(word_of(s.font_size)));
  out += fmt::format("language = {}\n", basic_string(word_of(s.language)));
  if (s.palette_hotkey) out += fmt::format("palette_hotkey = {}\n", basic_string(hotkey::to_text(*s.palette_hotkey)));
  if (s.window_hotkey) out += fmt::format("window_hotkey = {}\n", basic_string(hotkey::to_text(*s.window_hotkey)));
  out += fmt::format("check_updates = {}\n", s.check_updates ? "true" : "false");
  return out;
}

util::Status save(const std::string& data_dir, const SettingsFile& s) {
  if (auto d = util::fs::create_dirs(data_dir, 0700); !d)
    return util::fail(std::move(d.error()).context(fmt::format("创建设置目录失败({})", data_dir)));
  const std::string path = file_path(data_dir);
  util::fs::ReplaceStep step = util::fs::ReplaceStep::Write;
  if (auto w = files::write_whole(path, render(s), &step); !w) {
    if (step == util::fs::ReplaceStep::Rename)
      return util::fail(std::move(w.error()).context(fmt::format("替换设置文件失败({})", path)));
    return util::fail(std::move(w.error()).context(fmt::format("写入设置临时文件失败({})", files::tmp_path(path))));
  }
  return {};
}

}  // namespace tovalo_app::settings
