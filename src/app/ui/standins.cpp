#include "app/ui/standins.h"

#include "app/logger/logger.h"

namespace tovalo_app::ui {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;
}  // namespace

namespace tray {
std::optional<TrayRuntime> install() {
  log_to(Level::Info, kTarget, "菜单栏托盘尚未接入:以无托盘方式运行");
  return std::nullopt;
}
}  // namespace tray

}  // namespace tovalo_app::ui
