#include "app/ui/standins.h"

namespace tovalo_app::ui {

namespace quicklook {
void dismiss() {}
}  // namespace quicklook

}  // namespace tovalo_app::ui
