// What can be done with selected results: the entries of the result
// window's context menu, the names of the actions, and `execute`, which runs
// the ones that go outside the process: opening with the default
// application, showing in the file manager, and putting paths or names on
// the clipboard as text. Opening and showing return at once; the clipboard
// is this process's own (no child to wait for).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ui/widgets/popup_menu.h"
#include "util/error.h"

namespace tovalo_app::ui::menu_actions {

enum class MenuAction { Open, RevealInFinder, QuickLook, CopyFile, CopyPaths, CopyFileName };
enum class ShellAction : uint8_t { Open = 0, RevealInFinder = 1, CopyPaths = 2, CopyFileName = 3 };
std::string_view name(MenuAction a);
std::string_view name(ShellAction a);

// The result-window action of a menu tag (1 Open, 2 Reveal, 3 Copy Path,
// 4 Quick Look, 5 Copy File, 6 Copy File Name); none for another tag.
std::optional<MenuAction> action_of_tag(int64_t tag);

// One planned step: open the paths (one program per path), show them in
// the file manager (one call for all), or put a text on the clipboard.
struct OpenStep {
  std::string path;
};
struct RevealStep {
  std::vector<std::string> paths;
};
struct ClipboardStep {
  std::string text;
};
using Step = std::variant<OpenStep, RevealStep, ClipboardStep>;

// The seven entries, labels in the display language at the time of the call.
std::vector<platform::mac::MenuEntry> menu_entries();

// The last component of a path (invalid UTF-8 replaced), or the whole path
// when it has none ("/").
std::string file_name(std::string_view path);

// The steps of an action on existing paths.
std::vector<Step> plan(ShellAction action, const std::vector<std::string>& paths);

// A name that is not valid UTF-8 reaches the application as text with
// U+FFFD in place of its bytes: a path no file has, when it gives no file
// metadata. The text that says so, in the display language.
bool lossy_name(std::string_view path);
std::string lossy_name_text();

// Why the application cannot act on a listed path, in the display
// language: it gives no file metadata (links followed), either because it
// has gone or because the name is not valid UTF-8 and reached the
// application only as text with replacement characters. Nothing when it
// can be acted on.
std::optional<std::string> unusable_reason(const std::string& path);

// Runs `act` on the paths when every one of them can be acted on. When one
// cannot, nothing runs: the error says why and names the first such item
// (an action on the others would leave the user unsure what happened).
util::Status act_on_all(const std::vector<std::string>& paths,
                        const std::function<util::Status(const std::vector<std::string>&)>& act);

// How steps are carried out; tests stand in for the desktop.
struct Runner {
  std::function<util::Status(const std::string&)> open;
  std::function<void(std::vector<std::string>)> reveal;
  std::function<util::Status(std::string)> copy_text;
};
Runner desktop_runner();

util::Status execute(ShellAction action, const std::vector<std::string>& paths, const Runner& runner = desktop_runner());

}  // namespace tovalo_app::ui::menu_actions
