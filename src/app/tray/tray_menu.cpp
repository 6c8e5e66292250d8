#include "app/tray/tray_menu.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"

namespace tovalo_app::tray {

using i18n::Text;

MenuItem* Menu::find(std::string_view id) {
  for (auto& it : items)
    if (!it.separator() && it.id == id) return &it;
  return nullptr;
}
const MenuItem* Menu::find(std::string_view id) const { return const_cast<Menu*>(this)->find(id); }

util::Status Menu::append(MenuItem item) { return insert(items.size(), std::move(item)); }

util::Status Menu::insert(size_t pos, MenuItem item) {
  if (pos > items.size()) return util::fail("位置 {} 超出菜单({} 项)", pos, items.size());
  if (!item.separator() && find(item.id)) return util::fail("菜单项 id 重复: {}", item.id);
  items.insert(items.begin() + long(pos), std::move(item));
  return {};
}

util::Status Menu::remove(std::string_view id) {
  for (auto it = items.begin(); it != items.end(); ++it)
    if (!it->separator() && it->id == id) {
      items.erase(it);
      return {};
    }
  return util::fail("菜单无此项: {}", id);
}

Menu build_menu(bool autostart_ticked) {
  auto text = [](Text t) { return std::string(i18n::tr(t)); };
  Menu m;
  m.items = {
      {"engine-state", text(Text::EngineStateNotRunning)},
      {},
      {"open-search", text(Text::OpenQuickSearch)},
      {"open-window", text(Text::OpenFullWindow)},
      {},
      {"autostart", text(Text::LaunchAtLoginMenuItem), true, true, autostart_ticked},
      {"settings", text(Text::SettingsMenuItem)},
      {"check-update", text(Text::CheckForUpdatesMenuItem)},
      {},
      {"quit", text(Text::Quit)},
  };
  return m;
}

}  // namespace tovalo_app::tray

namespace tovalo_app::platform::mac {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::mac";
using util::log::Level;

struct Cell {
  std::mutex mu;
  std::optional<TrayMenuLink> link;
  std::thread::id main;
  MenuPresenter presenter;
};
Cell& cell() {
  static Cell c;
  return c;
}

}  // namespace

void set_menu_presenter(MenuPresenter presenter) {
  std::lock_guard lock(cell().mu);
  cell().presenter = std::move(presenter);
}

void register_tray_menu(TrayMenuLink link) {
  std::lock_guard lock(cell().mu);
  if (cell().link) {
    log_to(Level::Warn, kTarget, "托盘菜单重复注册:保留首个,忽略本次");
    return;
  }
  cell().link = std::move(link);
  cell().main = std::this_thread::get_id();
}

void popup_tray_menu() {
  TrayMenuLink* link;
  MenuPresenter presenter;
  {
    std::lock_guard lock(cell().mu);
    if (cell().link && cell().main != std::this_thread::get_id()) {
      log_to(Level::Warn, kTarget, "托盘菜单:非主线程调用,忽略");
      return;
    }
    if (!cell().link) {
      log_to(Level::Warn, kTarget, "托盘菜单:未注册(register_tray_menu 未执行),忽略");
      return;
    }
    // Set once and never changed: safe to use outside the lock.
    link = &*cell().link;
    presenter = cell().presenter;
  }
  if (link->before_show) link->before_show();
  if (!presenter) {
    log_to(Level::Warn, kTarget, "托盘菜单:无弹出实现,忽略");
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> choice = presenter(link->menu->items);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  log_to(Level::Info, kTarget, "托盘菜单弹出:阻塞 {}ms 返回={}(仅留痕)", ms, choice ? *choice : std::string("无"));
  if (!choice) return;
  tray::MenuItem* item = link->menu->find(*choice);
  // A separator, a disabled item or a stale identifier is nothing chosen.
  if (!item || !item->enabled) return;
  if (item->check) item->ticked = !item->ticked;
  (void)link->chosen.send(*choice);
}

}  // namespace tovalo_app::platform::mac
