#include "app/ui/results/menu_actions.h"

#include <sys/stat.h>

#include <fmt/ranges.h>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/clipboard.h"
#include "app/platform/opener.h"
#include "app/platform/reveal.h"
#include "util/debug_form.h"
#include "util/utf8.h"

namespace tovalo_app::ui::menu_actions {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui::menu_actions";
using i18n::Text;
using util::log::Level;
}  // namespace

std::string_view name(MenuAction a) {
  switch (a) {
    case MenuAction::Open: return "Open";
    case MenuAction::RevealInFinder: return "RevealInFinder";
    case MenuAction::QuickLook: return "QuickLook";
    case MenuAction::CopyFile: return "CopyFile";
    case MenuAction::CopyPaths: return "CopyPaths";
    case MenuAction::CopyFileName: return "CopyFileName";
  }
  return "?";
}

std::string_view name(ShellAction a) {
  switch (a) {
    case ShellAction::Open: return "Open";
    case ShellAction::RevealInFinder: return "RevealInFinder";
    case ShellAction::CopyPaths: return "CopyPaths";
    case ShellAction::CopyFileName: return "CopyFileName";
  }
  return "?";
}

std::optional<MenuAction> action_of_tag(int64_t tag) {
  switch (tag) {
    case 1: return MenuAction::Open;
    case 2: return MenuAction::RevealInFinder;
    case 3: return MenuAction::CopyPaths;
    case 4: return MenuAction::QuickLook;
    case 5: return MenuAction::CopyFile;
    case 6: return MenuAction::CopyFileName;
    default: return std::nullopt;
  }
}

std::vector<platform::mac::MenuEntry> menu_entries() {
  using platform::mac::KeyEquivalent;
  using platform::mac::MenuEntry;
  auto item = [](int64_t tag, Text text, std::optional<KeyEquivalent> key = std::nullopt) {
    return MenuEntry{false, true, tag, std::string(i18n::tr(text)), std::move(key)};
  };
  return {item(1, Text::Open),
          item(2, Text::ShowInFileManager),
          item(4, Text::Preview),
          MenuEntry{true, true, 0, "", std::nullopt},
          item(5, Text::CopyFile, KeyEquivalent{"c", true, false}),
          item(3, Text::CopyPath, KeyEquivalent{"c", true, true}),
          item(6, Text::CopyFileName)};
}

std::string file_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty()) return util::to_lossy_utf8(path);
  return util::to_lossy_utf8(last);
}

std::vector<Step> plan(ShellAction action, const std::vector<std::string>& paths) {
  std::vector<Step> steps;
  switch (action) {
    case ShellAction::Open:
      for (const auto& p : paths) steps.push_back(OpenStep{p});
      break;
    case ShellAction::RevealInFinder: steps.push_back(RevealStep{paths}); break;
    case ShellAction::CopyPaths: steps.push_back(ClipboardStep{fmt::to_string(fmt::join(paths, "\n"))}); break;
    case ShellAction::CopyFileName: {
      std::vector<std::string> names;
      for (const auto& p : paths) names.push_back(file_name(p));
      steps.push_back(ClipboardStep{fmt::to_string(fmt::join(names, "\n"))});
      break;
    }
  }
  return steps;
}

bool lossy_name(std::string_view path) { return path.find("\xEF\xBF\xBD") != std::string_view::npos; }

std::string lossy_name_text() {
  return std::string(i18n::tr(Text::NameNotValidUtf8));
}

std::optional<std::string> unusable_reason(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  if (lossy_name(path)) return lossy_name_text();
  return std::string(i18n::tr(Text::FileNotFoundIndexOutdated));
}

util::Status act_on_all(const std::vector<std::string>& paths,
                        const std::function<util::Status(const std::vector<std::string>&)>& act) {
  for (const auto& p : paths) {
    if (auto why = unusable_reason(p)) {
      log_to(Level::Warn, kTarget, "无法处理的项目 {}({}),动作未执行", util::debug_str(p),
             lossy_name(p) ? "名称不是有效的 UTF-8" : "取不到文件元数据");
      return util::fail(
          util::Error(i18n::fill(i18n::tr(Text::ItemCannotBeActedOn), {{"reason", *why}, {"name", file_name(p)}})));
    }
  }
  return act(paths);
}

Runner desktop_runner() {
  return Runner{[](const std::string& p) { return platform::opener::open_with_default_app(p); },
                [](std::vector<std::string> paths) { platform::reveal::show_items(std::move(paths)); },
                [](std::string text) { return platform::clipboard::copy_text(std::move(text)); }};
}

namespace {

util::Status run_steps(ShellAction action, const std::vector<std::string>& paths, const Runner& runner) {
  auto steps = plan(action, paths);
  for (const auto& step : steps) {
    if (auto* o = std::get_if<OpenStep>(&step)) {
      if (auto r = runner.open(o->path); !r)
        return util::fail("{}: {}", i18n::tr(Text::OpenFailed), r.error().to_string());
    } else if (auto* v = std::get_if<RevealStep>(&step)) {
      runner.reveal(v->paths);
    } else if (auto* c = std::get_if<ClipboardStep>(&step)) {
      if (auto r = runner.copy_text(c->text); !r)
        return util::fail(
            "{}: {}", i18n::tr(action == ShellAction::CopyFileName ? Text::CopyFileNameFailed : Text::CopyPathFailed),
            r.error().to_string());
    }
  }
  log_to(Level::Info, kTarget, "菜单动作 {}:{} 项 / {} 步已发起", name(action), paths.size(), steps.size());
  return {};
}

}  // namespace

util::Status execute(ShellAction action, const std::vector<std::string>& paths, const Runner& runner) {
  if (paths.empty()) {
    log_to(Level::Warn, kTarget, "菜单动作 {}:路径集为空,忽略", name(action));
    return {};
  }
  // The paths as text need no file; the rest need every item there.
  if (action == ShellAction::CopyPaths) return run_steps(action, paths, runner);
  return act_on_all(paths, [&](const std::vector<std::string>& all) { return run_steps(action, all, runner); });
}

}  // namespace tovalo_app::ui::menu_actions
