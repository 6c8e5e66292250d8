#include "app/ui/standins.h"

namespace tovalo_app::ui {

}  // namespace tovalo_app::ui
