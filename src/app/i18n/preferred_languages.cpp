#include "app/i18n/preferred_languages.h"

#include <cstdlib>

namespace tovalo_app::platform::mac {
namespace {

// "zh_CN.UTF-8@latin" -> "zh-CN"; nothing for a name that holds no language.
std::optional<std::string> tag_of_locale(std::string_view name) {
  if (size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::vector<std::string> preferred_languages_from(
    const std::function<std::optional<std::string>(std::string_view)>& get) {
  std::vector<std::string> out;
  if (auto list = get("LANGUAGE")) {
    std::string_view rest = *list;
    while (true) {
      size_t colon = rest.find(':');
      if (auto tag = tag_of_locale(rest.substr(0, colon))) out.push_back(std::move(*tag));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = get(var))
      if (auto tag = tag_of_locale(*v)) out.push_back(std::move(*tag));
  }
  return out;
}

util::Result<std::vector<std::string>> preferred_languages() {
  return preferred_languages_from([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace tovalo_app::platform::mac
