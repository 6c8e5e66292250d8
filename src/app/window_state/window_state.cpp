#include "app/window_state/window_state.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app/files.h"
#include "util/debug_form.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo_app::window_state {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number and nothing else: no unit, no hex, finite, above zero.
std::optional<float> positive_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;  // refuses "inf", "nan", "0x10", "800px"
  }
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::string file_path(const std::string& data_dir) { return util::paths::join(data_dir, "window-state.toml"); }

std::optional<Size> parse(std::string_view text) {
  std::optional<float> width, height;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key != "width" && key != "height") continue;
    auto v = positive_number(value);
    if (!v) return std::nullopt;
    (key == "width" ? width : height) = *v;
  }
  if (!width || !height) return std::nullopt;
  float w = std::round(*width), h = std::round(*height);  // halves away from zero
  return Size{std::clamp(w, kMinWidth, kMaxWidth), std::clamp(h, kMinHeight, kMaxHeight)};
}

std::optional<Size> load(const std::string& data_dir) {
  const std::string path = file_path(data_dir);
  auto text = util::fs::read_file(path, kMaxFileBytes);
  if (!text) {
    if (text.error().os_code() != ENOENT)
      util::log::warn("窗口尺寸读取失败（{}）：{}", util::debug_str(path), text.error().to_string());
    return std::nullopt;
  }
  if (!util::is_valid_utf8(*text)) {
    util::log::warn("窗口尺寸读取失败（{}）：{}", util::debug_str(path), "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  auto size = parse(*text);
  if (!size) util::log::warn("窗口尺寸文件无效，使用默认尺寸：{}", util::debug_str(path));
  return size;
}

std::string render(float width, float height) {
  // nearbyint rounds halves to even in the default rounding mode.
  return fmt::format("width={:.0f}\nheight={:.0f}\n", std::nearbyint(width), std::nearbyint(height));
}

void save(const std::string& data_dir, float width, float height) {
  if (auto d = util::fs::create_dirs(data_dir, 0700); !d) {
    util::log::warn("窗口尺寸目录创建失败（{}）：{}", util::debug_str(data_dir), d.error().to_string());
    return;
  }
  const std::string path = file_path(data_dir);
  util::fs::ReplaceStep step = util::fs::ReplaceStep::Write;
  if (auto w = files::write_whole(path, render(width, height), &step); !w) {
    if (step == util::fs::ReplaceStep::Rename)
      util::log::warn("窗口尺寸替换失败（{}）：{}", util::debug_str(path), w.error().to_string());
    else
      util::log::warn("窗口尺寸写入失败（{}）：{}", util::debug_str(files::tmp_path(path)), w.error().to_string());
    return;
  }
  util::log::info("窗口尺寸已保存：{:.0f}×{:.0f}", std::nearbyint(width), std::nearbyint(height));
}

}  // namespace tovalo_app::window_state
