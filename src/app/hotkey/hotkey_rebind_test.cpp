// Rebinding against a registry where other programs hold some keys: after
// every change, failed or not, the registry, `active` and the snapshot agree.
#include <gtest/gtest.h>

#include <functional>

#include "testing/app/fake_registrar.h"
#include "app/hotkey/hotkey_runtime.h"
#include "app/i18n/i18n.h"
#include "util/log.h"

namespace tovalo_app::hotkey {
namespace {

using fakes::FakeRegistrar;
using Kind = HotkeyNote::Kind;
using Ids = std::set<uint32_t>;

const HotkeySpec P0 = kPaletteDefaults[0];  // Alt+Space
const HotkeySpec P1 = kPaletteDefaults[1];  // Alt+Shift+Space
const HotkeySpec P2 = kPaletteDefaults[2];
const HotkeySpec W = kWindowDefault;  // Alt+Shift+F
const HotkeySpec K = HotkeySpec::make(kCommand, *key_index("KeyK"));
const HotkeySpec J = HotkeySpec::make(kCommand | kShift, *key_index("KeyJ"));

// A runtime installed on the fake with the given saved bindings and ids
// held elsewhere; the pump thread ends with the fixture.
struct Rig {
  std::shared_ptr<FakeRegistrar> reg = std::make_shared<FakeRegistrar>();
  HotkeyRuntime rt;
  explicit Rig(Ids taken = {}, std::optional<HotkeySpec> palette = {}, std::optional<HotkeySpec> window = {}) {
    reg->taken = std::move(taken);
    rt = install_with(reg, "", UiHooks{[](std::function<void()>) {}, [] {}}, palette, window);
  }
  ~Rig() { reg->tx.reset(); }
  ActiveKeys active() const {
    std::lock_guard lock(*rt.active_mu);
    return *rt.active;
  }
  // The registry and `active` hold the same pair, and so does the snapshot.
  void expect_agree(const ActiveKeys& want) const {
    ActiveKeys a = active();
    EXPECT_EQ(a.palette, want.palette);
    EXPECT_EQ(a.window, want.window);
    Ids ids;
    for (const auto& b : {want.palette, want.window})
      if (b) ids.insert(b->id);
    EXPECT_EQ(reg->registered, ids);
    EXPECT_EQ(rt.snapshot.palette, want.palette);
    EXPECT_EQ(rt.snapshot.window, want.window);
    EXPECT_EQ(rt.snapshot.palette_keys.empty(), !want.palette);
    EXPECT_EQ(rt.snapshot.window_keys.empty(), !want.window);
  }
};

class Rebind : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_current(i18n::Lang::En); }
  void TearDown() override { i18n::set_current(i18n::Lang::ZhHans); }
};

const HotkeyNote kSomePaletteNote{Kind::Fallback, "Alt+Space", "Alt+Shift+Space", {}};
const HotkeyNote kSomeWindowNote{Kind::SavedWindowDefault, "Alt+Shift+F", {}, "Ctrl+J"};

TEST_F(Rebind, SuspendLetsGoOfBothAndASecondSuspendChangesNothing) {
  Rig r;
  HotkeySnapshot before = r.rt.snapshot;
  EXPECT_TRUE(r.rt.suspend());
  EXPECT_TRUE(r.reg->registered.empty());
  EXPECT_FALSE(r.active().palette);
  EXPECT_FALSE(r.active().window);
  ASSERT_TRUE(r.rt.suspended);
  EXPECT_EQ(r.rt.suspended->palette, P0);
  EXPECT_EQ(r.rt.suspended->window, W);
  // The keycaps still show what recording started from.
  EXPECT_EQ(r.rt.snapshot.palette, before.palette);

  r.reg->registered.insert(K.id);  // would be let go by a real second suspend
  EXPECT_TRUE(r.rt.suspend());
  EXPECT_EQ(r.rt.suspended->palette, P0);
  EXPECT_EQ(r.reg->registered, Ids{K.id});
}

TEST_F(Rebind, SuspendGoesOnWhenTheRegistryWillNotLetGo) {
  Rig r;
  r.reg->unregister_fails = {P0.id};
  util::log::Capture cap;
  EXPECT_TRUE(r.rt.suspend());
  EXPECT_EQ(cap.count_containing("录制前注销快捷键 Alt+Space 失败(泵将忽略该键): stuck"), 1u);
  // The pump ignores it: `active` no longer lists it.
  EXPECT_FALSE(r.active().palette);
  ASSERT_TRUE(r.rt.suspended);
  EXPECT_EQ(r.rt.suspended->palette, P0);
}

TEST_F(Rebind, Resume) {
  struct Case {
    const char* name;
    bool suspend;
    Ids taken_meanwhile;
    HotkeyRuntime::ResumeResult want;
    ActiveKeys pair;
    std::optional<Kind> palette_note, window_note;
  };
  const Case cases[] = {
      {"not suspended", false, {}, {false, true, true}, {P0, W}, Kind::Fallback, Kind::SavedWindowDefault},
      {"suspended, keys free", true, {}, {true, true, true}, {P0, W}, Kind::Fallback, Kind::SavedWindowDefault},
      {"palette taken meanwhile", true, {P0.id}, {true, false, true}, {std::nullopt, W}, Kind::ResumeFailed,
       Kind::SavedWindowDefault},
      {"both taken meanwhile", true, {P0.id, W.id}, {true, false, false}, {}, Kind::ResumeFailed, Kind::ResumeFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.rt.snapshot.palette_note = kSomePaletteNote;
    r.rt.snapshot.window_note = kSomeWindowNote;
    if (c.suspend) { ASSERT_TRUE(r.rt.suspend()); }
    r.reg->taken.insert(c.taken_meanwhile.begin(), c.taken_meanwhile.end());
    EXPECT_EQ(r.rt.resume(), c.want);
    EXPECT_FALSE(r.rt.suspended);
    r.expect_agree(c.pair);
    EXPECT_EQ(r.rt.snapshot.palette_note ? std::optional(r.rt.snapshot.palette_note->kind) : std::nullopt, c.palette_note);
    EXPECT_EQ(r.rt.snapshot.window_note ? std::optional(r.rt.snapshot.window_note->kind) : std::nullopt, c.window_note);
  }
  Rig r;
  r.rt.suspend();
  r.reg->taken.insert(P0.id);
  r.rt.resume();
  EXPECT_EQ(r.rt.snapshot.palette_note->text(), "Failed to restore shortcut; please record it again");
}

TEST_F(Rebind, Commit) {
  std::optional<uint16_t> f13 = key_index("F13");
  ASSERT_TRUE(f13);
  struct Case {
    const char* name;
    bool recording;
    Ids taken_meanwhile;
    HotkeySlot slot;
    HotkeySpec binding;
    std::string error;  // "" for success
    ActiveKeys pair;
    // Register calls after the start (suspend and commit), in order.
    std::vector<uint32_t> calls;
  };
  const HotkeySlot Pal = HotkeySlot::Palette, Win = HotkeySlot::Window;
  const std::string in_use = "This shortcut is already used for another feature";
  const std::string refused = "Registration failed (it may be in use by the system or another app): taken";
  const Case cases[] = {
      {"own binding outside recording", false, {}, Pal, P0, "", {P0, W}, {}},
      {"new binding outside recording", false, {}, Pal, K, "", {K, W}, {K.id}},
      {"window slot outside recording", false, {}, Win, J, "", {P0, J}, {J.id}},
      {"other slot's binding outside recording", false, {}, Pal, W, in_use, {P0, W}, {}},
      {"refused outside recording", false, {K.id}, Pal, K, refused, {P0, W}, {K.id}},
      {"recorded while suspended", true, {}, Pal, K, "", {K, W}, {W.id, K.id}},
      {"recorded its own old binding", true, {}, Pal, P0, "", {P0, W}, {W.id, P0.id}},
      {"recorded the other slot's binding", true, {}, Pal, W, in_use, {P0, W}, {P0.id, W.id}},
      {"recording the window, the palette's binding", true, {}, Win, P0, in_use, {P0, W}, {P0.id, W.id}},
      {"refused while suspended", true, {P1.id}, Pal, P1, refused, {P0, W}, {W.id, P1.id, P0.id}},
      {"other slot taken meanwhile", true, {W.id}, Pal, K,
       "Failed to restore the other shortcut Alt+Shift+F (it may be in use): taken", {P0, std::nullopt},
       {W.id, P0.id, W.id}},
      {"no modifier", true, {}, Pal, HotkeySpec::make(0, *key_index("KeyK")), "A modifier key is required", {P0, W},
       {P0.id, W.id}},
      {"unsupported key", true, {}, Win, HotkeySpec::make(kAlt, *f13), "Unsupported key", {P0, W}, {P0.id, W.id}},
      {"unsupported key outside recording", false, {}, Win, HotkeySpec::make(kAlt, *f13), "Unsupported key", {P0, W}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.rt.snapshot.palette_note = kSomePaletteNote;
    r.rt.snapshot.window_note = kSomeWindowNote;
    r.reg->register_calls.clear();
    if (c.recording) { ASSERT_TRUE(r.rt.suspend()); }
    r.reg->taken.insert(c.taken_meanwhile.begin(), c.taken_meanwhile.end());
    auto got = r.rt.commit(c.slot, c.binding);
    EXPECT_FALSE(r.rt.suspended);
    r.expect_agree(c.pair);
    EXPECT_EQ(r.reg->register_calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->palette, c.pair.palette);
      EXPECT_EQ(got->window, c.pair.window);
      EXPECT_FALSE(r.rt.snapshot.palette_note);
      EXPECT_FALSE(r.rt.snapshot.window_note);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(r.rt.snapshot.palette_note, kSomePaletteNote);
      EXPECT_EQ(r.rt.snapshot.window_note, kSomeWindowNote);
    }
  }
}

TEST_F(Rebind, CommitLogsAnOldBindingTheRegistryKeeps) {
  Rig r;
  r.reg->unregister_fails = {P0.id};
  util::log::Capture cap;
  ASSERT_TRUE(r.rt.commit(HotkeySlot::Palette, K));
  EXPECT_EQ(cap.count_containing("注销旧快捷键 Alt+Space 失败: stuck"), 1u);
  EXPECT_EQ(r.active().palette, K);
}

TEST_F(Rebind, ErrorsFollowTheDisplayLanguage) {
  Rig r;
  i18n::set_current(i18n::Lang::ZhHans);
  EXPECT_EQ(r.rt.commit(HotkeySlot::Palette, W).error(), "该快捷键已用于另一个功能");
  r.reg->taken.insert(K.id);
  EXPECT_EQ(r.rt.commit(HotkeySlot::Palette, K).error(), "注册失败(可能被系统或其他应用占用): taken");
  HotkeyRuntime none = install_with(nullptr, "x", UiHooks{}, std::nullopt, std::nullopt);
  EXPECT_EQ(none.commit(HotkeySlot::Palette, K).error(), "全局热键不可用");
}

TEST_F(Rebind, Reset) {
  struct Case {
    const char* name;
    Ids taken_at_start;
    std::optional<HotkeySpec> saved_palette, saved_window;
    bool recording;
    Ids freed_meanwhile, taken_meanwhile;
    HotkeySlot slot;
    std::string error;
    ActiveKeys pair;
    std::optional<Kind> palette_note, window_note;  // on success
    std::vector<uint32_t> calls;                      // after the start
  };
  const HotkeySlot Pal = HotkeySlot::Palette, Win = HotkeySlot::Window;
  const std::string no_candidates =
      "Failed to restore the default shortcut (it may be in use by the system or another app): No shortcut candidates "
      "are available";
  const std::string window_refused =
      "Failed to restore the default shortcut (it may be in use by the system or another app): taken";
  const Case cases[] = {
      {"palette already the first default", {}, {}, {}, false, {}, {}, Pal, "", {P0, W}, {}, Kind::SavedWindowDefault, {}},
      {"palette back from a custom key", {}, K, {}, false, {}, {}, Pal, "", {P0, W}, {}, Kind::SavedWindowDefault, {P0.id}},
      {"first default free again", {P0.id}, {}, {}, false, {P0.id}, {}, Pal, "", {P0, W}, {}, Kind::SavedWindowDefault,
       {P0.id}},
      {"first default still taken keeps the second", {P0.id}, {}, {}, false, {}, {}, Pal, "", {P1, W}, Kind::Fallback,
       Kind::SavedWindowDefault, {P0.id}},
      {"no palette candidate", {P0.id, P1.id, P2.id}, {}, {}, false, {}, {}, Pal, no_candidates, {std::nullopt, W}, {}, {},
       {P0.id, P1.id, P2.id}},
      {"window back from a custom key", {}, {}, J, false, {}, {}, Win, "", {P0, W}, Kind::Fallback, {}, {W.id}},
      {"window already the default", {}, {}, {}, false, {}, {}, Win, "", {P0, W}, Kind::Fallback, {}, {}},
      {"window default held by the palette", {}, W, {}, false, {}, {}, Win, window_refused, {W, std::nullopt}, {}, {},
       {W.id}},
      {"recording the palette", {}, K, {}, true, {}, {}, Pal, "", {P0, W}, {}, Kind::SavedWindowDefault, {W.id, P0.id}},
      {"recording the window", {}, {}, J, true, {}, {}, Win, "", {P0, W}, Kind::Fallback, {}, {P0.id, W.id}},
      {"recording the window, default held by the palette", {}, W, {}, true, {}, {}, Win, window_refused,
       {W, std::nullopt}, {}, {}, {W.id, W.id}},
      {"recording the palette, no candidate", {}, K, {}, true, {}, {P0.id, P1.id, P2.id}, Pal, no_candidates, {K, W}, {},
       {}, {W.id, P0.id, P1.id, P2.id, K.id}},
      {"recording the palette, the window's key taken meanwhile", {}, {}, {}, true, {}, {W.id}, Pal,
       "Failed to restore the other shortcut Alt+Shift+F (it may be in use): taken", {P0, std::nullopt}, {}, {},
       {W.id, P0.id, W.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.taken_at_start, c.saved_palette, c.saved_window);
    r.rt.snapshot.palette_note = kSomePaletteNote;
    r.rt.snapshot.window_note = kSomeWindowNote;
    for (uint32_t id : c.freed_meanwhile) r.reg->taken.erase(id);
    r.reg->register_calls.clear();
    if (c.recording) { ASSERT_TRUE(r.rt.suspend()); }
    r.reg->taken.insert(c.taken_meanwhile.begin(), c.taken_meanwhile.end());
    util::log::Capture cap;
    auto got = r.rt.reset_slot(c.slot);
    EXPECT_FALSE(r.rt.suspended);
    r.expect_agree(c.pair);
    EXPECT_EQ(r.reg->register_calls, c.calls);
    auto kind = [](const std::optional<HotkeyNote>& n) { return n ? std::optional(n->kind) : std::nullopt; };
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(kind(r.rt.snapshot.palette_note), c.palette_note);
      EXPECT_EQ(kind(r.rt.snapshot.window_note), c.window_note);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(r.rt.snapshot.palette_note, kSomePaletteNote);
      EXPECT_EQ(r.rt.snapshot.window_note, kSomeWindowNote);
    }
    bool window_default_refused_while_recording = c.recording && c.slot == Win && !c.error.empty();
    EXPECT_EQ(cap.count_containing("恢复默认快捷键 Alt+Shift+F 失败: taken"), window_default_refused_while_recording ? 1u : 0u);
  }
}

TEST_F(Rebind, NoRegistry) {
  HotkeyRuntime rt = install_with(nullptr, "no display", UiHooks{}, std::nullopt, std::nullopt);
  EXPECT_FALSE(rt.suspend());
  EXPECT_EQ(rt.resume(), (HotkeyRuntime::ResumeResult{false, true, true}));
  EXPECT_EQ(rt.commit(HotkeySlot::Palette, K).error(), "Global shortcuts unavailable");
  EXPECT_EQ(rt.reset_slot(HotkeySlot::Window).error(), "Global shortcuts unavailable");
  ASSERT_TRUE(rt.snapshot.palette_note);
  EXPECT_EQ(rt.snapshot.palette_note->kind, Kind::Unavailable);
}

TEST_F(Rebind, RestoringASavedPairKeepsWhatIsRegisteredAndLogsWhatIsNot) {
  FakeRegistrar reg;
  reg.taken = {P0.id};
  reg.registered = {W.id};
  util::log::Capture cap;
  ActiveKeys got = restore_old_keys(reg, ActiveKeys{P0, W}, W);
  EXPECT_FALSE(got.palette);
  EXPECT_EQ(got.window, W);
  EXPECT_EQ(reg.register_calls, std::vector<uint32_t>{P0.id});
  EXPECT_EQ(cap.count_containing("恢复旧快捷键 Alt+Space 失败"), 1u);
  reg.tx.reset();
}

TEST_F(Rebind, PlanningACommitRegistersTheOtherSlotFirst) {
  FakeRegistrar reg;
  // The recorded key is the other slot's suspended one: the duplicate is
  // refused, and both old keys come back with the other one kept.
  CommitPlan plan = plan_commit(reg, ActiveKeys{P0, W}, HotkeySlot::Palette, W);
  ASSERT_TRUE(plan.error);
  EXPECT_EQ(*plan.error, "Registration failed (it may be in use by the system or another app): taken");
  EXPECT_EQ(plan.pair.palette, P0);
  EXPECT_EQ(plan.pair.window, W);
  EXPECT_EQ(reg.register_calls, (std::vector<uint32_t>{W.id, W.id, P0.id}));
  reg.tx.reset();
}

}  // namespace
}  // namespace tovalo_app::hotkey
