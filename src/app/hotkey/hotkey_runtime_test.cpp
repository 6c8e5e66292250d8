#include "app/hotkey/hotkey_runtime.h"
#include "testing/app/fake_registrar.h"

#include <gtest/gtest.h>

#include <set>

#include "app/i18n/i18n.h"
#include "util/channel.h"
#include "util/log.h"

namespace tovalo_app::hotkey {
namespace {

using i18n::Text;
using fakes::FakeRegistrar;

struct Posted {
  std::mutex mu;
  std::vector<std::function<void()>> fns;
  int repaints = 0;
};

UiHooks hooks_into(std::shared_ptr<Posted> p) {
  return UiHooks{[p](std::function<void()> f) {
                   std::lock_guard l(p->mu);
                   p->fns.push_back(std::move(f));
                 },
                 [p] { p->repaints++; }};
}

TEST(HotkeyInstall, FreeSystemGivesBothDefaultsWithoutNotes) {
  auto reg = std::make_shared<FakeRegistrar>();
  util::log::Capture cap;
  auto rt = install_with(reg, "", hooks_into(std::make_shared<Posted>()), std::nullopt, std::nullopt);
  ASSERT_TRUE(rt.snapshot.palette);
  EXPECT_EQ(rt.snapshot.palette->id, 65598u);
  ASSERT_TRUE(rt.snapshot.window);
  EXPECT_EQ(rt.snapshot.window->id, 33619992u);
  EXPECT_FALSE(rt.snapshot.palette_note);
  EXPECT_FALSE(rt.snapshot.window_note);
  EXPECT_EQ(rt.snapshot.palette_keys, (std::vector<std::string>{"Alt", "Space"}));
  EXPECT_EQ(cap.count_containing("唤起快捷键注册成功:Alt+Space (id=65598)"), 1u);
  EXPECT_EQ(cap.count_containing("完整窗口快捷键注册成功:Alt+Shift+F (id=33619992)"), 1u);
  reg->tx.reset();
}

TEST(HotkeyInstall, TakenFirstDefaultFallsBackWithANote) {
  auto reg = std::make_shared<FakeRegistrar>();
  reg->taken = {kPaletteDefaults[0].id};
  auto rt = install_with(reg, "", hooks_into(std::make_shared<Posted>()), std::nullopt, std::nullopt);
  ASSERT_TRUE(rt.snapshot.palette);
  EXPECT_EQ(*rt.snapshot.palette, kPaletteDefaults[1]);
  ASSERT_TRUE(rt.snapshot.palette_note);
  i18n::set_current(i18n::Lang::En);
  EXPECT_EQ(rt.snapshot.palette_note->text(), "Alt+Space unavailable; using Alt+Shift+Space instead");
  i18n::set_current(i18n::Lang::ZhHans);
  EXPECT_EQ(rt.snapshot.palette_note->text(), "Alt+Space 不可用,已改用 Alt+Shift+Space");
  reg->tx.reset();
}

TEST(HotkeyInstall, AllCandidatesTakenLeavesNoPaletteBinding) {
  auto reg = std::make_shared<FakeRegistrar>();
  for (auto& c : kPaletteDefaults) reg->taken.insert(c.id);
  util::log::Capture cap;
  auto rt = install_with(reg, "", hooks_into(std::make_shared<Posted>()), std::nullopt, std::nullopt);
  EXPECT_FALSE(rt.snapshot.palette);
  ASSERT_TRUE(rt.snapshot.palette_note);
  EXPECT_EQ(rt.snapshot.palette_note->kind, HotkeyNote::Kind::Unavailable);
  EXPECT_EQ(cap.count_containing("全局热键不可用(Unavailable)"), 1u);
  EXPECT_EQ(cap.count_containing("候选热键全部注册失败(Alt+Space: taken;Alt+Shift+Space: taken;Super+Alt+Shift+Space: taken)"), 1u);
  reg->tx.reset();
}

TEST(HotkeyInstall, SavedWindowEqualToPaletteFallsBackToItsDefault) {
  auto reg = std::make_shared<FakeRegistrar>();
  HotkeySpec mine = HotkeySpec::make(kCommand, *key_index("KeyK"));
  auto rt = install_with(reg, "", hooks_into(std::make_shared<Posted>()), mine, mine);
  EXPECT_EQ(rt.snapshot.palette, mine);
  EXPECT_EQ(rt.snapshot.window, kWindowDefault);
  ASSERT_TRUE(rt.snapshot.window_note);
  EXPECT_EQ(rt.snapshot.window_note->kind, HotkeyNote::Kind::SavedWindowConflictDefault);
  reg->tx.reset();
}

TEST(HotkeyInstall, SavedBindingsWithoutModifierOrWithAnUnacceptedKeyAreRefused) {
  auto reg = std::make_shared<FakeRegistrar>();
  EXPECT_EQ(register_checked(*reg, HotkeySpec::make(0, *key_index("KeyA"))).error(),
            std::string(i18n::tr(Text::ModifierKeyRequired)));
  // A saved Shift+K would take capital K from the whole desktop.
  EXPECT_EQ(register_checked(*reg, HotkeySpec::make(kShift, *key_index("KeyK"))).error(),
            std::string(i18n::tr(Text::ModifierKeyRequired)));
  if (auto f13 = key_index("F13")) {
    EXPECT_EQ(register_checked(*reg, HotkeySpec::make(kAlt, *f13)).error(),
              std::string(i18n::tr(Text::UnsupportedKey)));
  }
  reg->tx.reset();
}

TEST(HotkeyInstall, NoRegistryMeansNoBindingsAndTheUnavailableNote) {
  auto rt = install_with(nullptr, "no display", hooks_into(std::make_shared<Posted>()), std::nullopt, std::nullopt);
  EXPECT_FALSE(rt.manager);
  EXPECT_FALSE(rt.snapshot.palette);
  ASSERT_TRUE(rt.snapshot.palette_note);
  EXPECT_EQ(rt.snapshot.palette_note->kind, HotkeyNote::Kind::Unavailable);
}

TEST(HotkeyPump, PressesBecomeActionsOnTheMainQueueReleasesDoNot) {
  auto reg = std::make_shared<FakeRegistrar>();
  auto posted = std::make_shared<Posted>();
  auto rt = install_with(reg, "", hooks_into(posted), std::nullopt, std::nullopt);
  std::vector<Action> done;
  rt.attach([&](Action a) {
    done.push_back(a);
    return true;
  });
  reg->tx.send({65598, false});           // a release
  reg->tx.send({12345, true});            // nobody's binding
  reg->tx.send({65598, true});            // palette
  reg->tx.send({33619992, true});         // window
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(posted->mu);
      if (posted->fns.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(posted->mu);
    fns = posted->fns;
  }
  ASSERT_EQ(fns.size(), 2u);
  for (auto& f : fns) f();
  EXPECT_EQ(done, (std::vector<Action>{Action::TogglePalette, Action::OpenResults}));
  reg->tx.reset();
  // The posted work holds the hooks, which hold `posted`: let go of it.
  std::lock_guard l(posted->mu);
  posted->fns.clear();
}

TEST(HotkeyDeliver, ADeclinedActionWaitsInTheQueueAndAsksForAFrame) {
  auto posted = std::make_shared<Posted>();
  auto rt = install_with(nullptr, "x", hooks_into(posted), std::nullopt, std::nullopt);
  deliver(rt, Action::TogglePalette, hooks_into(posted));  // no target yet
  rt.attach([](Action) { return false; });
  rt.attach([](Action) { return true; });  // ignored: the first one stays
  deliver(rt, Action::OpenResults, hooks_into(posted));
  EXPECT_EQ(posted->repaints, 2);
  EXPECT_EQ(rt.pop_queued(), Action::TogglePalette);
  EXPECT_EQ(rt.pop_queued(), Action::OpenResults);
  EXPECT_EQ(rt.pop_queued(), std::nullopt);
}

}  // namespace
}  // namespace tovalo_app::hotkey
