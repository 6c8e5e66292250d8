#include "engine/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/config/toml_text.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace engine::config {
namespace {

using util::Error;
using util::fail;

constexpr const char* kNotUtf8 = "内容不是有效的 UTF-8";

// What is at the path: nothing, something that cannot be read as text, or
// the text.
struct FileText {
  bool missing = false;
  std::optional<Error> error;
  std::string text;
};

// Reads the whole file, refusing anything but a regular file: a FIFO left in
// the file's place would otherwise block the daemon's start forever.
FileText read_text(const std::string& path) {
  FileText out;
  auto text = util::fs::read_file(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().os_code() == ENOENT) {
      out.missing = true;
    } else {
      out.error = std::move(text.error());
    }
    return out;
  }
  out.text = std::move(*text);
  if (!util::is_valid_utf8(out.text)) out.error = Error(kNotUtf8, util::ErrorKind::Io);
  return out;
}

Error wrong_type(std::string_view key, std::string_view wanted, const toml::node& node) {
  const auto& at = node.source().begin;
  return Error(fmt::format("键 {} 的值须为{}\n\t(位于第 {} 行, 第 {} 列)", key, wanted, at.line, at.column));
}

util::Result<std::vector<std::string>> string_list(std::string_view key, const toml::node& node) {
  const toml::array* array = node.as_array();
  if (!array) return fail(wrong_type(key, "字符串数组", node));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& item : *array) {
    const auto* s = item.as_string();
    if (!s) return fail(wrong_type(key, "字符串数组", item));
    out.push_back(s->get());
  }
  return out;
}

void append_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  out += " = [";
  if (items.size() <= 1) {
    if (!items.empty()) util::append_quoted(out, items.front(), util::QuoteStyle::Toml);
    out += "]\n";
    return;
  }
  out += "\n";
  for (const auto& item : items) {
    out += "    ";
    util::append_quoted(out, item, util::QuoteStyle::Toml);
    out += ",\n";
  }
  out += "]\n";
}

// Whether the file now at `path` is one the user wrote that we could not
// use, and so must not be overwritten without a copy.
bool unusable_file_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;  // nothing there (or the write fails anyway)
  if (S_ISDIR(st.st_mode)) return false;             // the rename will refuse it
  FileText f = read_text(path);
  if (f.missing) return false;
  if (f.error) return true;
  return !from_toml(f.text).has_value();
}

struct Kept {
  std::string name;
  bool linked = false;  // a second name for the file; otherwise it was moved
};

// Keeps the file under a name of its own, never over another file. A hard
// link leaves "config.toml" in place until the rename replaces it, so no
// moment passes without a file; where links are not possible the file is
// moved instead.
util::Result<Kept> keep_aside(const std::string& path) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? path + ".invalid" : fmt::format("{}.invalid.{}", path, n);
    if (::link(path.c_str(), name.c_str()) == 0) return Kept{name, true};
    int link_err = errno;
    if (link_err == EEXIST) continue;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return Kept{name, false};
    if (errno == EEXIST) continue;
    return fail(Error::os(link_err));
  }
  return fail(Error::os(EEXIST));
}


}  // namespace

Config default_config() {
  Config c;
  c.excluded = {"~/Library", "node_modules", ".git", "~/.Trash",
                ".fseventsd", ".Trashes", ".Spotlight-V100", ".DocumentRevisions-V100"};
  c.auto_index_volumes = true;
  c.volumes_excluded = {};
  return c;
}

std::string to_toml(const Config& config) {
  std::string out;
  append_list(out, "excluded", config.excluded);
  out += config.auto_index_volumes ? "auto_index_volumes = true\n" : "auto_index_volumes = false\n";
  append_list(out, "volumes_excluded", config.volumes_excluded);
  return out;
}

util::Result<Config> from_toml(std::string_view text) {
  toml::table table;
  try {
    auto parsed = parse_toml(text);
    if (!parsed) {
      std::ostringstream s;
      s << parsed.error();
      return fail(Error(s.str()));
    }
    table = std::move(*parsed);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  Config c;
  c.auto_index_volumes = true;
  if (const toml::node* node = table.get("excluded")) {
    auto list = string_list("excluded", *node);
    if (!list) return fail(std::move(list.error()));
    c.excluded = std::move(*list);
  }
  if (const toml::node* node = table.get("auto_index_volumes")) {
    const auto* b = node->as_boolean();
    if (!b) return fail(wrong_type("auto_index_volumes", "布尔值", *node));
    c.auto_index_volumes = b->get();
  }
  if (const toml::node* node = table.get("volumes_excluded")) {
    auto list = string_list("volumes_excluded", *node);
    if (!list) return fail(std::move(list.error()));
    c.volumes_excluded = std::move(*list);
  }
  return c;
}

Config load(const std::string& path) {
  try {
    FileText f = read_text(path);
    if (f.missing) return default_config();
    if (f.error) {
      util::log::warn("{} 读取失败,用默认配置: {}", util::to_lossy_utf8(path), f.error->to_string());
      return default_config();
    }
    auto parsed = from_toml(f.text);
    if (!parsed) {
      util::log::warn("{} 解析失败,用默认配置: {}", util::to_lossy_utf8(path), parsed.error().to_string());
      return default_config();
    }
    return std::move(*parsed);
  } catch (const std::exception& e) {
    util::log::warn("{} 读取失败,用默认配置: {}", util::to_lossy_utf8(path), e.what());
    return default_config();
  }
}

util::Status save(const Config& config, const std::string& path) {
  std::string parent(util::paths::parent(path));
  if (!parent.empty()) {
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(util::last_os_error());
      if (auto s = util::fs::create_dirs(parent, 0700); !s) return s;
    }
  }
  auto tmp = util::fs::tmp_path_for(path);
  if (!tmp) return fail(std::move(tmp.error()));

  std::string text = to_toml(config);
  if (auto s = util::fs::write_new_file(*tmp, text); !s) {
    ::unlink(tmp->c_str());
    return s;
  }

  std::optional<Kept> kept;
  if (unusable_file_at(path)) {
    auto k = keep_aside(path);
    if (!k) {
      ::unlink(tmp->c_str());
      return fail(std::move(k.error()).context(fmt::format("无法另存无法使用的 {}", util::to_lossy_utf8(path))));
    }
    kept = std::move(*k);
  }

  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    Error e = util::last_os_error();
    ::unlink(tmp->c_str());
    if (kept) {
      if (kept->linked) {
        ::unlink(kept->name.c_str());
      } else {
        ::rename(kept->name.c_str(), path.c_str());
      }
    }
    return fail(std::move(e));
  }
  if (kept) {
    util::log::warn("{} 无法读取或解析,原文件已另存为 {}", util::to_lossy_utf8(path),
                    util::to_lossy_utf8(kept->name));
  }
  return {};
}

}  // namespace engine::config
