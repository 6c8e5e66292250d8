#include "app/autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/files.h"
#include "app/i18n/i18n.h"
#include "util/debug_form.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalo_app::autostart {
namespace {

constexpr std::string_view kEntryName = "com.velmar.tovalo.desktop";

std::string own_exe(const Env& env) {
  if (env.exe) return *env.exe;
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) == buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string config_home(const Env& env) {
  if (env.config_home) return *env.config_home;
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && x[0] == '/') return x;  // a relative value is to be ignored
  const char* h = std::getenv("HOME");
  return util::paths::join(h ? h : "", ".config");
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `key` in the [Desktop Entry] group; the last one counts.
std::optional<std::string> value_of(std::string_view entry, std::string_view key) {
  std::optional<std::string> found;
  bool in_group = false;
  while (!entry.empty()) {
    size_t nl = entry.find('\n');
    std::string_view line = trim(entry.substr(0, nl));
    entry = nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) found = std::string(trim(line.substr(eq + 1)));
  }
  return found;
}

void warn_marker(const std::string& path, const util::Error& e) {
  util::log::warn("开机自启:用户意图标记写入失败({}):{}", util::debug_str(path), e.to_string());
}

// A desktop entry is a few lines; a larger one is not ours to read whole.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// The desktop's own switch, set by its session settings on our entry.
bool switched_off(std::string_view entry) {
  auto hidden = value_of(entry, "Hidden");
  auto enabled = value_of(entry, "X-GNOME-Autostart-enabled");
  return (hidden && *hidden == "true") || (enabled && *enabled == "false");
}

}  // namespace

std::string_view status_label(int status) {
  switch (status) {
    case 0: return "未注册(已关闭)";
    case 1: return "已启用(系统设置「登录项」可见)";
    case 2: return "已注册,待用户在系统设置「登录项」中允许";
    case 3: return "未找到条目(注册尚未生效)";
  }
  return "未知";
}

std::string entry_path(const Env& env) {
  return util::paths::join(util::paths::join(config_home(env), "autostart"), kEntryName);
}

util::Result<std::string> entry_text(const std::string& exe) {
  if (exe.empty() || exe.front() != '/') return util::fail(util::Error::invalid_input("开机自启:可执行文件路径须为绝对路径"));
  // Quoted argument: \ " ` $ escaped inside double quotes, % doubled for
  // field codes; then the value level escapes each backslash once more.
  std::string arg = "\"";
  for (char c : exe) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return util::fail(util::Error::invalid_input("开机自启:可执行文件路径含控制字符,无法写入登录项"));
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
    if (c == '%') arg.push_back('%');
    arg.push_back(c);
  }
  arg.push_back('"');
  std::string value;
  for (char c : arg) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=tovalo\nComment=Instant file name search\nExec={}\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\n",
      value);
}

std::optional<std::string> exec_program(std::string_view entry) {
  auto v = value_of(entry, "Exec");
  if (!v) return std::nullopt;
  // Undo the value level's escapes.
  std::string s;
  for (size_t i = 0; i < v->size(); ++i) {
    char c = (*v)[i];
    if (c == '\\' && i + 1 < v->size()) {
      char n = (*v)[++i];
      s.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
    } else {
      s.push_back(c);
    }
  }
  // The first argument, quoted or not.
  std::string out;
  size_t i = 0;
  if (!s.empty() && s[0] == '"') {
    for (i = 1; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out.push_back(s[i]);
    }
  } else {
    for (; i < s.size() && s[i] != ' ' && s[i] != '\t'; ++i) out.push_back(s[i]);
  }
  std::string unpercent;
  for (size_t k = 0; k < out.size(); ++k) {
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
    unpercent.push_back(out[k]);
  }
  if (unpercent.empty()) return std::nullopt;
  return unpercent;
}

bool in_product_bundle(const Env& env) {
  if (env.product) return *env.product;
  std::string exe = own_exe(env);
  if (exe.empty() || util::paths::file_name(exe) != "tovalo_app") return false;
  // A build tree holds a CMakeCache.txt in one of the executable's folders.
  for (std::string_view dir = util::paths::parent(exe); !dir.empty() && dir != "/"; dir = util::paths::parent(dir))
    if (exists(util::paths::join(dir, "CMakeCache.txt"))) return false;
  return true;
}

namespace {
// The entry's text; nothing when there is none.
util::Result<std::optional<std::string>> read_entry(const Env& env) {
  auto text = util::fs::read_file(entry_path(env), kMaxEntryBytes);
  if (!text) {
    if (text.error().os_code() == ENOENT || text.error().os_code() == ENOTDIR) return std::nullopt;
    return util::fail(std::move(text.error()).context("读取登录项失败"));
  }
  return std::move(*text);
}
}  // namespace

util::Result<int> status(const Env& env) {
  auto text = read_entry(env);
  if (!text) return util::fail(std::move(text.error()));
  if (!*text) return 0;
  if (switched_off(**text)) return 0;
  auto prog = exec_program(**text);
  if (!prog || !exists(*prog)) return 3;
  return 1;
}

util::Error sm_error(std::string_view word, const util::Error& cause) {
  int code = cause.os_code();
  std::string code_text = code > 0 ? fmt::format("Some({})", code) : std::string("None");
  return util::Error(fmt::format("{}登录项失败:{}{}(code={})", word, cause.to_string(), "", code_text));
}

std::string user_reason(std::string_view error_text) {
  if (error_text.find(kNotInstalled) != std::string_view::npos)
    return std::string(i18n::tr(i18n::Text::AutostartNeedsInstalledCopy));
  return i18n::system_errors_shown(error_text);
}

util::Status set_enabled(bool on, const Env& env) {
  if (!in_product_bundle(env)) return util::fail(util::Error(std::string(kNotInstalled)));
  auto st = status(env);
  if (!st) return util::fail(std::move(st.error()));
  bool registered = *st == 1 || *st == 2;
  const std::string path = entry_path(env);
  if (on && !registered) {
    auto text = entry_text(own_exe(env));
    if (!text) return util::fail(sm_error("注册", text.error()));
    if (auto d = util::fs::create_dirs(std::string(util::paths::parent(path)), 0700); !d)
      return util::fail(sm_error("注册", d.error()));
    if (auto w = files::write_whole(path, *text, nullptr); !w) return util::fail(sm_error("注册", w.error()));
  } else if (!on && registered) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(sm_error("注销", util::last_os_error()));
  }
  return {};
}

util::Result<int> apply_user_choice(const std::string& data_dir, bool on, const Env& env) {
  if (auto s = set_enabled(on, env); !s) return util::fail(std::move(s.error()));
  const std::string marker = util::paths::join(data_dir, "autostart-off");
  if (on) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) warn_marker(marker, util::last_os_error());
  } else if (auto d = util::fs::create_dirs(data_dir, 0700); !d) {
    warn_marker(marker, d.error());
  } else if (auto w = files::write_whole(marker, "", nullptr); !w) {
    warn_marker(marker, w.error());
  }
  auto st = status(env);
  if (!st) return util::fail(std::move(st.error()).context("开机自启:操作后状态查询失败"));
  util::log::info("开机自启:操作后状态 —— {}", status_label(*st));
  return *st;
}

util::Status register_at_startup(const std::string& data_dir, const Env& env) {
  const bool product = in_product_bundle(env);
  bool registered = false;
  std::optional<int> first;
  if (product) {
    auto st = status(env);
    if (!st) {
      util::log::warn("开机自启:状态查询失败,按未注册处理: {}", st.error().to_string());
    } else {
      first = *st;
      registered = *st == 1 || *st == 2;
    }
  }
  struct stat mst {};
  const bool marker = ::lstat(util::paths::join(data_dir, "autostart-off").c_str(), &mst) == 0;
  if (marker) {
    if (product)
      util::log::info("开机自启:用户曾主动关闭,尊重用户意图不默认注册");
    else
      util::log::info("开机自启:开发形态(构建目录),跳过默认注册");
    return {};
  }
  if (!product) {
    util::log::info("开机自启:开发形态(构建目录),跳过默认注册");
    return {};
  }
  if (registered) {
    util::log::info("开机自启:已在登录项中注册 —— {}", status_label(*first));
    return {};
  }
  // An entry the desktop switched off is the user's off as much as the
  // marker is: rewriting it as enabled would undo their choice.
  if (auto text = read_entry(env); text && *text && switched_off(**text)) {
    util::log::info("开机自启:登录项已被桌面关闭(Hidden=true 或 X-GNOME-Autostart-enabled=false),尊重用户意图不默认注册");
    return {};
  }
  if (auto s = set_enabled(true, env); !s) return util::fail(std::move(s.error()));
  auto after = status(env);
  util::log::info("开机自启:默认注册完成 —— {}", after ? status_label(*after) : std::string_view("已注册"));
  return {};
}

}  // namespace tovalo_app::autostart
