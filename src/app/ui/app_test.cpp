// The application's window switching without a display: a summons before
// the palette or the settings window can be shown is held, not lost.
#include "app/ui/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/engine_launcher/engine_launcher.h"
#include "app/ui/host/headless.h"

namespace tovalo_app::ui {
namespace {

SharedPtr bare_shared(host::Headless& h) {
  auto shared = std::make_shared<std::pair<std::mutex, std::optional<Shared>>>();
  shared->second.emplace(Shared{palette::PaletteState(h.ctx_ptr(), "/nonexistent", kPaletteViewport, std::nullopt),
                                results::ResultsState(h.ctx_ptr(), "/nonexistent"), settings::SettingsState{}, update::UpdateState{},
                                theme::ThemeFollow{}, false});
  return shared;
}

// Run from the build tree, as scripts/run.sh does, the application finds
// the engine the build placed beside it, without PATH.
TEST(EngineBesideTheApplication, TheBuildTreeHasOneTheLauncherFinds) {
  namespace fs = std::filesystem;
  auto found = engine_launcher::first_executable(engine_launcher::candidates(TOVALO_APP_BIN, std::nullopt));
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(*found).parent_path(), fs::path(TOVALO_APP_BIN).parent_path());
  EXPECT_TRUE(fs::equivalent(*found, TOVALO_BIN));
}

TEST(PaletteSummons, ASummonsBeforeTheFirstAtlasOrWindowIsHeld) {
  host::Headless h;
  SharedPtr shared = bare_shared(h);
  h.ctx().set_fonts_ready(false);
  EXPECT_TRUE(palette_show(shared, h.ctx()));
  EXPECT_TRUE(shared->second->palette_show_pending);
  EXPECT_FALSE(shared->second->palette_visible);
  // A second press meanwhile (a toggle) keeps the one summons.
  EXPECT_TRUE(palette_toggle(shared, h.ctx(), "热键"));
  EXPECT_TRUE(shared->second->palette_show_pending);
  // The atlas is there but the window not yet: still held.
  h.ctx().set_fonts_ready(true);
  EXPECT_FALSE(take_pending_show(shared, h.ctx()));
  EXPECT_TRUE(shared->second->palette_show_pending);
}

TEST(SettingsOpening, AnOpeningBeforeTheFirstAtlasIsHeldUntilItIsThere) {
  host::Headless h;
  SharedPtr shared = bare_shared(h);
  h.ctx().set_fonts_ready(false);
  open_settings(shared, h.ctx_ptr());
  EXPECT_TRUE(shared->second->settings_open_pending);
  EXPECT_FALSE(shared->second->settings.window_open);
  EXPECT_FALSE(take_pending_settings(shared, h.ctx_ptr()));
  h.ctx().set_fonts_ready(true);
  EXPECT_TRUE(take_pending_settings(shared, h.ctx_ptr()));
  EXPECT_FALSE(shared->second->settings_open_pending);
  EXPECT_TRUE(shared->second->settings.window_open);
  EXPECT_FALSE(take_pending_settings(shared, h.ctx_ptr()));
}

// The tray's menu asked for before the first full atlas (a panel's click
// in the first moments after start) would draw every label in the stand-in
// font, each character a "?": it waits, once, and pops up when the atlas is in.
TEST(TrayMenu, AMenuAskedForBeforeTheFirstAtlasIsHeldUntilItIsThere) {
  host::Headless h;
  SharedPtr shared = bare_shared(h);
  h.ctx().set_fonts_ready(false);
  EXPECT_TRUE(hold_tray_menu(shared, h.ctx()));
  EXPECT_TRUE(hold_tray_menu(shared, h.ctx()));  // asked again meanwhile: still one menu
  EXPECT_TRUE(shared->second->tray_menu_pending);
  EXPECT_FALSE(take_pending_tray_menu(shared, h.ctx()));
  h.ctx().set_fonts_ready(true);
  EXPECT_TRUE(take_pending_tray_menu(shared, h.ctx()));
  EXPECT_FALSE(take_pending_tray_menu(shared, h.ctx()));
  // With the atlas there a menu shows at once.
  EXPECT_FALSE(hold_tray_menu(shared, h.ctx()));
  EXPECT_FALSE(shared->second->tray_menu_pending);
}

}  // namespace
}  // namespace tovalo_app::ui
