#include "app/ui/confirm_alert.h"

namespace tovalo_app::platform::mac {

bool confirm_action(ui::host::Context&, unsigned long, std::string_view, std::string_view, std::string_view) {
  return false;
}

}  // namespace tovalo_app::platform::mac
