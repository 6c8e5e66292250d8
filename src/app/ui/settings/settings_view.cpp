#include "app/ui/settings/settings_view.h"

namespace tovalo_app::ui::settings_view {

SettingsData SettingsData::from_state(const settings::SettingsState&, const update::UpdateState&) { return {}; }

std::vector<SettingsAction> draw_body(host::Frame&, const SettingsData&) { return {}; }

}  // namespace tovalo_app::ui::settings_view
