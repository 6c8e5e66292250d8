// The tray's menu as data: text items, check items and separators, each
// text item named by an identifier. It stands in the role of a native menu
// package: the tray builds and edits it on the main thread, a pop-up shows
// it, and a chosen item comes back as its identifier on a channel (a check
// item flips its tick first, as a native menu does).
//
// register_tray_menu() and popup_tray_menu() are the native layer's side:
// the pop-up itself is drawn by whoever installed the presenter (the
// window host's modal popup).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.h"
#include "util/error.h"

namespace tovalo_app::tray {

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool check = false;  // a check item
  bool ticked = false;

  bool separator() const { return id.empty(); }
  bool operator==(const MenuItem&) const = default;
};

class Menu {
 public:
  std::vector<MenuItem> items;

  MenuItem* find(std::string_view id);
  const MenuItem* find(std::string_view id) const;
  util::Status append(MenuItem item);
  util::Status insert(size_t pos, MenuItem item);
  util::Status remove(std::string_view id);
};

// The ten entries in their order, texts in the current language; the
// engine-state item reads "not running" until the first status.
Menu build_menu(bool autostart_ticked);

}  // namespace tovalo_app::tray

namespace tovalo_app::platform::mac {

// Shows `items` at the pointer and returns the chosen item's identifier, or
// nothing when the pop-up was dismissed. Main thread; modal.
using MenuPresenter = std::function<std::optional<std::string>(const std::vector<tray::MenuItem>& items)>;
void set_menu_presenter(MenuPresenter presenter);

struct TrayMenuLink {
  tray::Menu* menu = nullptr;
  std::function<void()> before_show;  // brings the texts up to date
  util::Sender<std::string> chosen;
};
// Keeps the first registration; a second one is refused with a warning.
void register_tray_menu(TrayMenuLink link);
// Main thread, posted after a right click: shows the registered menu.
void popup_tray_menu();

}  // namespace tovalo_app::platform::mac
