#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>

#include "app/ui/host/headless.h"
#include "app/ui/palette/mascot.h"
#include "app/ui/widgets/theme.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace tovalo_app::ui {
namespace {

using K = session::SessionStatus::Kind;

TEST(Mascot, BuiltInPictureDecodesToTheBoxTwiceItsSize) {
  auto img = mascot::decode_premultiplied(mascot::builtin_png());
  ASSERT_TRUE(img) << img.error().to_string();
  EXPECT_EQ(img->width, 901);
  EXPECT_EQ(img->height, 762);
  auto small = mascot::resample(*img, mascot::kTexWidth, mascot::kTexHeight);
  EXPECT_EQ(small.width, 236);
  EXPECT_EQ(small.height, 200);
  for (float v : small.rgba) ASSERT_TRUE(v >= 0 && v <= 1);
}

TEST(Mascot, ResamplingKeepsAFlatPictureFlatAndCopiesTheSameSize) {
  mascot::Image flat{40, 30, std::vector<float>(40 * 30 * 4, 0.5f)};
  auto out = mascot::resample(flat, 13, 9);
  for (float v : out.rgba) EXPECT_NEAR(v, 0.5f, 1e-4f);
  auto same = mascot::resample(flat, 40, 30);
  EXPECT_EQ(same.rgba, flat.rgba);
  EXPECT_EQ(mascot::to_bytes(mascot::Image{1, 1, {1.0f, 0.5f, 0.0f, 1.0f}}), (std::vector<uint8_t>{255, 128, 0, 255}));
}

TEST(Mascot, PosesByStatusThenTypingThenBob) {
  auto st = [](K k) { return session::SessionStatus::of(k); };
  EXPECT_FLOAT_EQ(mascot::pose_for(st(K::Done), true, 0.3).dy, 4);
  auto wiggle = mascot::pose_for(st(K::NoEngine), true, 0.4);
  EXPECT_NEAR(wiggle.angle, 3 * std::numbers::pi / 180, 1e-6);  // sin(π/2) at t = 0.4 of 1.6
  EXPECT_FLOAT_EQ(mascot::pose_for(st(K::Searching), true, 0).angle, 0.04363323f);
  auto bob = mascot::pose_for(st(K::Idle), false, 0.6);
  EXPECT_NEAR(bob.dy, 1.5, 1e-5);
  EXPECT_EQ(bob.angle, 0);
}

TEST(Mascot, ACorruptPictureWarnsOnceAndIsNotRetried) {
  host::Headless h;
  mascot::Mascot m;
  static const uint8_t junk[] = {1, 2, 3, 4};
  m.png_override = junk;
  util::log::Capture cap;
  EXPECT_FALSE(m.texture(h.ctx()));
  EXPECT_FALSE(m.texture(h.ctx()));
  EXPECT_TRUE(m.failed());
  EXPECT_EQ(cap.count_containing("吉祥物纹理加载失败"), 1u);
}

TEST(Mascot, DrawsItsTextureOverThePanel) {
  host::Headless h;
  mascot::Mascot m;
  void* tex = nullptr;
  h.frame([&](host::Frame&) {
    m.draw(h.ctx(), ImGui::GetForegroundDrawList(), session::SessionStatus{}, false, 0, 70, 700, 0.0);
    tex = *m.texture(h.ctx());
  });
  EXPECT_EQ(h.draws_with_texture(tex), 1u);
}

TEST(Theme, AppearanceVariableThenGtkThemeThenSettingsFile) {
  using theme::Theme;
  struct Case {
    const char *appearance, *gtk, *ini;
    Theme want;
  } cases[] = {
      {"dark", "", "", Theme::Dark},
      {"light", "Adwaita:dark", "gtk-application-prefer-dark-theme=1", Theme::Light},
      {"", "Adwaita:dark", "", Theme::Dark},
      {"", "", "[Settings]\ngtk-application-prefer-dark-theme = true\n", Theme::Dark},
      {"", "", "[Settings]\ngtk-application-prefer-dark-theme=0\n", Theme::Light},
      {"", "", "", Theme::Light},
  };
  for (const auto& c : cases) EXPECT_EQ(theme::theme_from(c.appearance, c.gtk, c.ini), c.want) << c.appearance << c.gtk;
}

TEST(Theme, ThePortalsSchemeComesBeforeGtkUnlessItHasNoPreference) {
  using theme::Theme;
  const char* dark_ini = "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  EXPECT_EQ(theme::theme_from("", "", "", 1u), Theme::Dark);
  EXPECT_EQ(theme::theme_from("", "Adwaita:dark", dark_ini, 2u), Theme::Light);
  EXPECT_EQ(theme::theme_from("", "", dark_ini, 0u), Theme::Dark);  // no preference
  EXPECT_EQ(theme::theme_from("", "", "", 0u), Theme::Light);
  EXPECT_EQ(theme::theme_from("light", "", "", 1u), Theme::Light);  // the test override first
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Theme, GtkSettingsAreReadOnlyFromASmallRegularFile) {
  tvltest::TempDir dir("gtk");
  ScopedEnv config("XDG_CONFIG_HOME", dir.path());
  const std::string ini = dir.path() + "/gtk-3.0/settings.ini";
  std::filesystem::create_directories(dir.path() + "/gtk-3.0");
  EXPECT_EQ(theme::gtk_settings_ini(), "");  // missing
  std::ofstream(ini) << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  EXPECT_EQ(theme::gtk_settings_ini(), "[Settings]\ngtk-application-prefer-dark-theme=1\n");

  // A FIFO with no writer would hang the GUI thread for good; a link to
  // /dev/zero would be read for ever; a sparse giant, whole.
  std::filesystem::remove(ini);
  ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
  EXPECT_EQ(theme::gtk_settings_ini(), "");
  std::filesystem::remove(ini);
  std::filesystem::create_symlink("/dev/zero", ini);
  EXPECT_EQ(theme::gtk_settings_ini(), "");
  std::filesystem::remove(ini);
  std::ofstream(ini) << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  ASSERT_EQ(::truncate(ini.c_str(), off_t(3) << 30), 0);
  EXPECT_EQ(theme::gtk_settings_ini(), "");

  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative");
  ScopedEnv home("HOME", dir.path() + "/home");
  std::filesystem::create_directories(dir.path() + "/home/.config/gtk-3.0");
  std::ofstream(dir.path() + "/home/.config/gtk-3.0/settings.ini") << "x=1\n";
  EXPECT_EQ(theme::gtk_settings_ini(), "x=1\n");
}

theme::Theme g_fake = theme::Theme::Light;
int g_reads = 0;
theme::Theme fake_read() {
  g_reads++;
  return g_fake;
}

TEST(Theme, FollowerAsksAtMostEveryTwoSecondsAndShowingAsksAtOnce) {
  host::Context ctx;
  theme::ThemeFollow f;
  f.read = fake_read;
  f.last = theme::Theme::Light;
  auto t0 = host::Clock::now();
  g_fake = theme::Theme::Dark;
  EXPECT_TRUE(f.maybe_apply(ctx, t0));
  EXPECT_TRUE(ctx.dark());
  EXPECT_FALSE(f.maybe_apply(ctx, t0 + std::chrono::milliseconds(500)));
  EXPECT_EQ(g_reads, 1);
  f.check_now_with(ctx, theme::Theme::Light);
  EXPECT_FALSE(ctx.dark());
  EXPECT_FALSE(f.last_check);  // the next maybe_apply looks again at once
}

}  // namespace
}  // namespace tovalo_app::ui
