// The result window's selection, keys and actions: clicks and the keyboard
// change the selection and move the keyboard between the search field and
// the table; Space previews, Ctrl+C copies the items, Ctrl+Shift+C their
// paths; a double click opens a row, a right click shows the context menu.
//
// While an input method composes text, the keys it takes never reach the
// window (the host hands on only what it gives back); `composing` and
// `ime_event` also keep the table's keys and the copy shortcuts away from
// the frames around a composition.
#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/clipboard.h"
#include "app/ui/quicklook.h"
#include "app/ui/results/results.h"
#include "app/ui/results/selection.h"
#include "app/ui/widgets/popup_menu.h"

namespace tovalo_app::ui::results {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::results";
using i18n::Text;
using util::log::Level;
using host::Key;
using host::KeyEvent;
using menu_actions::MenuAction;
using menu_actions::ShellAction;

bool is_copy_press(const KeyEvent& k) {
  return k.pressed && k.key == Key::C && k.mods.ctrl && !k.mods.alt && !k.mods.super;
}

}  // namespace

// Every press of C with Ctrl held and neither Alt nor Super, Shift either
// way, repeats included.
void consume_copy_shortcuts(host::Frame& f) { f.take_keys_if(is_copy_press); }

void consume_unmodified_space_presses(host::Frame& f) { f.take_key_exact(Key::Space); }

std::vector<std::string> ResultsState::selected_paths() const { return paths_of(selection, hits); }

void ResultsState::fail_note(std::string text) {
  note = StatusNote::message(i18n::system_errors_shown(text));
  note_error = true;
}

void ResultsState::track_ime(const host::Frame& f) {
  ime_event = false;
  for (const host::ImeEvent& e : f.ime()) {
    composing = e.kind == host::ImeEvent::Kind::Composing && e.composing;
    ime_event = true;
  }
}

void ResultsState::handle_keys(host::Frame& f) {
  const bool typing = composing || ime_event;
  if (!search_focused && !typing &&
      f.take_keys_if([](const KeyEvent& k) { return k.pressed && k.key == Key::A && k.mods.ctrl; }) > 0) {
    select_all(selection, hits.size());
    list_focus = true;
    log_to(Level::Info, kTarget, "⌘A 全选 {} 行", selection.size());
  }
  bool find = f.take_keys_if([](const KeyEvent& k) { return k.pressed && k.key == Key::F && k.mods.ctrl; }) > 0;
  if (find) {
    want_focus = true;
    select_all_text = true;
    list_focus = false;
    release_key.reset();
  }
  if (!find && list_focus && !typing && f.take_key_exact(Key::Escape)) release_key = Key::Escape;

  std::optional<size_t> new_row;
  if (search_focused && !typing && !hits.empty() && f.take_key_exact(Key::Down)) {
    surrender_focus = true;
    release_key.reset();
    new_row = 0;
  } else if (list_focus && !typing) {
    bool down = f.take_key_exact(Key::Down);
    bool up = !down && f.take_key_exact(Key::Up);
    if ((down || up) && !hits.empty()) {
      ArrowMove m = arrow(current_row(selection, anchor), hits.size(), down);
      if (m.back_to_field) release_key = Key::Up;
      new_row = m.row;
    }
  }
  if (new_row) {
    selection = {*new_row};
    anchor = *new_row;
    list_focus = true;
    scroll_to = *new_row;
  }
  // Escape in the table and Up on its first row send the keyboard back to
  // the field when the key is let go.
  if (release_key && f.released(*release_key)) {
    want_focus = true;
    list_focus = false;
    release_key.reset();
  }
  // Escape never takes the keyboard away from the field: the field does
  // not get to see it.
  if (search_focused && !typing) f.take_key_exact(Key::Escape);

  bool eligible = !ime_event && !search_focused && !composing && list_focus && !selection.empty();
  if (!eligible) {
    copy_latch = false;
    return;
  }
  bool space = f.pressed(Key::Space, {}, host::Match::Exact, false);
  std::optional<MenuAction> copy;
  for (const auto& k : f.keys())
    if (is_copy_press(k) && !k.repeat) {
      copy = k.mods.shift ? MenuAction::CopyPaths : MenuAction::CopyFile;
      break;
    }
  // One press of Ctrl+C copies once, however long it is held.
  if (!f.held().ctrl || f.released(Key::C)) copy_latch = false;
  bool fire = copy && !copy_latch;
  if (fire) copy_latch = true;
  consume_unmodified_space_presses(f);
  consume_copy_shortcuts(f);
  if (space) preview_selection();
  if (fire) copy_selection(*copy);
}

void ResultsState::preview_selection() {
  auto paths = selected_paths();
  unsigned long root = ctx ? ctx->native_window(host::kRoot) : 0;
  util::Status r;
  // An open preview closes even when its items have gone.
  if (quicklook::visible())
    r = quicklook::toggle(paths, root);
  else
    r = menu_actions::act_on_all(paths, [&](const auto& all) { return quicklook::toggle(all, root); });
  if (!r) fail_note(r.error().to_string());
}

void ResultsState::copy_selection(MenuAction action) {
  auto paths = selected_paths();
  util::Status r;
  if (action == MenuAction::CopyPaths) {
    r = menu_actions::execute(ShellAction::CopyPaths, paths, runner);
  } else {
    r = menu_actions::act_on_all(paths, [&](const auto& all) { return copy_files(all); });
  }
  if (r) log_to(Level::Info, kTarget, "快捷键 {}:{} 项", menu_actions::name(action), paths.size());
  else fail_note(r.error().to_string());
}

util::Status ResultsState::copy_files(const std::vector<std::string>& paths) {
  return file_copier ? file_copier(paths) : platform::mac::copy_files(paths);
}

void ResultsState::row_click(size_t row, bool shift, bool ctrl) {
  click_row(selection, anchor, row, shift, ctrl);
  list_focus = true;
}

void ResultsState::open_row(size_t row) {
  if (row >= hits.size()) return;
  query::OpenResult r = opener(hits[row].path, false);
  if (r.kind == query::OpenResult::Kind::Missing)
    fail_note(std::string(i18n::tr(Text::FileNotFoundIndexOutdated)));
  else if (r.kind == query::OpenResult::Kind::Failed)
    fail_note(fmt::format("{}: {}", i18n::tr(Text::OpenFailed), r.message));
}

void ResultsState::menu_row(host::Context& c, size_t row, float x, float y) {
  if (!selection.contains(row)) {
    selection = {row};
    anchor = row;
  }
  list_focus = true;
  auto paths = selected_paths();
  if (paths.empty()) return;
  log_to(Level::Info, kTarget, "右键菜单:选中 {} 行,弹出于 ({:.0f},{:.0f})", paths.size(), x, y);
  auto entries = menu_actions::menu_entries();
  auto tag = menu_popup ? menu_popup(entries, x, y)
                        : platform::mac::popup_menu(c, entries, c.native_window(host::kRoot), x, y);
  c.request_repaint(host::kRoot);
  if (!tag) {
    log_to(Level::Info, kTarget, "右键菜单:取消(未选择)");
    return;
  }
  auto action = menu_actions::action_of_tag(*tag);
  if (!action) {
    log_to(Level::Warn, kTarget, "右键菜单:未知 tag {},忽略", *tag);
    return;
  }
  util::Status r;
  switch (*action) {
    case MenuAction::Open: r = menu_actions::execute(ShellAction::Open, paths, runner); break;
    case MenuAction::RevealInFinder: r = menu_actions::execute(ShellAction::RevealInFinder, paths, runner); break;
    case MenuAction::CopyPaths: r = menu_actions::execute(ShellAction::CopyPaths, paths, runner); break;
    case MenuAction::CopyFileName: r = menu_actions::execute(ShellAction::CopyFileName, paths, runner); break;
    case MenuAction::QuickLook:
      r = menu_actions::act_on_all(paths, [](const auto& all) { return quicklook::show(all); });
      break;
    case MenuAction::CopyFile:
      r = menu_actions::act_on_all(paths, [&](const auto& all) { return copy_files(all); });
      break;
  }
  if (r) log_to(Level::Info, kTarget, "右键菜单:执行 {}({} 项)", menu_actions::name(*action), paths.size());
  else fail_note(r.error().to_string());
}

}  // namespace tovalo_app::ui::results
