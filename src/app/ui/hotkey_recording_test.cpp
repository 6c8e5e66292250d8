// The frame loop's shortcut recording without a window: commands queued as
// the settings window queues them, a fake registry, a real settings file.
#include "app/ui/hotkey_recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/app/fake_registrar.h"
#include "app/ui/host/headless.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace tovalo_app::ui {
namespace {

using hotkey::HotkeySlot;
using hotkey::HotkeySpec;
using settings::HotkeyCommand;
using Ids = std::set<uint32_t>;
using Kind = HotkeyCommand::Kind;

const HotkeySpec P0 = hotkey::kPaletteDefaults[0];
const HotkeySpec W = hotkey::kWindowDefault;
const HotkeySpec K = HotkeySpec::make(hotkey::kCommand, *hotkey::key_index("KeyK"));
const HotkeySpec J = HotkeySpec::make(hotkey::kCommand | hotkey::kShift, *hotkey::key_index("KeyJ"));
const HotkeySlot Pal = HotkeySlot::Palette, Win = HotkeySlot::Window;

HotkeyCommand start(HotkeySlot s) { return {Kind::StartRecording, s, std::nullopt}; }
HotkeyCommand cancel_cmd() { return {Kind::CancelRecording, Pal, std::nullopt}; }
HotkeyCommand commit(HotkeySlot s, HotkeySpec b) { return {Kind::Commit, s, b}; }
HotkeyCommand reset(HotkeySlot s) { return {Kind::ResetDefault, s, std::nullopt}; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Rig {
  host::Headless h;
  tvltest::TempDir dir{"hkrec"};
  std::shared_ptr<hotkey::fakes::FakeRegistrar> reg = std::make_shared<hotkey::fakes::FakeRegistrar>();
  hotkey::HotkeyRuntime rt;
  SharedPtr shared = std::make_shared<std::pair<std::mutex, std::optional<Shared>>>();
  int repaints = 0;
  hotkey_recording::RepaintAll repaint_all = [this] { ++repaints; };

  Rig(bool registry, std::optional<HotkeySpec> saved_window, Ids taken, bool unwritable) {
    reg->taken = std::move(taken);
    rt = registry ? hotkey::install_with(reg, "", hotkey::UiHooks{[](std::function<void()>) {}, [] {}}, std::nullopt,
                                         saved_window)
                  : hotkey::install_with(nullptr, "no display", hotkey::UiHooks{}, std::nullopt, std::nullopt);
    tovalo_app::settings::SettingsFile record;
    record.window_hotkey = saved_window;
    std::string data_dir = dir.path();
    if (unwritable) {
      // A folder under a plain file: no one, root included, can write there.
      std::ofstream(dir.file("plain")) << "x";
      data_dir = dir.file("plain") + "/data";
    }
    shared->second.emplace(Shared{palette::PaletteState(h.ctx_ptr(), data_dir, kPaletteViewport, rt.snapshot.palette_note),
                                  results::ResultsState(h.ctx_ptr(), data_dir),
                                  settings::SettingsState{}, update::UpdateState{}, theme::ThemeFollow{}, false});
    settings::SettingsState& s = shared->second->settings;
    s.record = record;
    s.data_dir = data_dir;
    s.hotkeys = rt.snapshot;
  }
  ~Rig() { reg->tx.reset(); }
  settings::SettingsState& st() { return shared->second->settings; }
};

TEST(HotkeyRecording, Commands) {
  i18n::set_current(i18n::Lang::En);
  struct Case {
    const char* name;
    std::vector<HotkeyCommand> commands;
    bool closed = false;
    bool open = true;
    std::optional<bool> focused = true;
    bool registry = true;
    std::optional<HotkeySpec> saved_window = {};
    Ids taken = {};
    bool unwritable = false;
    // Expected afterwards.
    std::optional<HotkeySlot> recording = {};
    std::optional<std::pair<HotkeySlot, std::string>> note = {};
    Ids registered = {P0.id, W.id};
    std::vector<std::string> logs = {};
    int repaints = 0;
    std::optional<std::string> file_has = {};  // a line of settings.toml
    std::optional<std::string> file_lacks = {};
  };
  const Case cases[] = {
      {.name = "start while closed",
       .commands = {start(Pal)},
       .open = false,
       .logs = {"[INFO] 快捷键录制开始被忽略:设置窗口已关闭"}},
      {.name = "start while unfocused",
       .commands = {start(Pal)},
       .focused = false,
       .logs = {"[INFO] 快捷键录制开始被忽略:设置窗口当前未聚焦"}},
      {.name = "start",
       .commands = {start(Pal)},
       .recording = Pal,
       .registered = {},
       .logs = {"[INFO] 快捷键录制开始(Palette)", "[INFO] 全局热键已挂起(录制期不会触发旧动作)"},
       .repaints = 1},
      {.name = "repeated start cancels",
       .commands = {start(Pal), start(Pal)},
       .logs = {"[INFO] 重复开始录制(Palette):按取消处理", "[INFO] 重复开始录制:快捷键录制结束(Palette),旧热键已恢复"},
       .repaints = 2},
      {.name = "start of the other slot switches",
       .commands = {start(Pal), start(Win)},
       .recording = Win,
       .registered = {},
       .logs = {"[INFO] 快捷键录制切槽(Some(Palette) → Window)"},
       .repaints = 2},
      {.name = "commit for the wrong slot",
       .commands = {start(Win), commit(Pal, K)},
       .recording = Win,
       .registered = {},
       .logs = {"[WARN] 快捷键提交被忽略(Palette):当前录制槽为 Some(Window)"},
       .repaints = 1,
       .file_lacks = "palette_hotkey"},
      {.name = "commit while not recording",
       .commands = {commit(Pal, K)},
       .logs = {"[WARN] 快捷键提交被忽略(Palette):当前录制槽为 None"}},
      {.name = "commit",
       .commands = {start(Pal), commit(Pal, K)},
       .registered = {K.id, W.id},
       .logs = {"[INFO] 快捷键 Ctrl+K 已注册(Palette;设置已保存:是)"},
       .repaints = 2,
       .file_has = "palette_hotkey = \"super+KeyK\""},
      {.name = "commit refused",
       .commands = {start(Pal), commit(Pal, K)},
       .taken = {K.id},
       .note = std::pair(Pal, std::string("Registration failed (it may be in use by the system or another app): taken")),
       .logs = {"[WARN] 快捷键提交失败(Palette):Registration failed"},
       .repaints = 2,
       .file_lacks = "palette_hotkey"},
      {.name = "commit not saved",
       .commands = {start(Pal), commit(Pal, K)},
       .unwritable = true,
       .note = std::pair(Pal, std::string("Shortcut applied, but settings could not be saved")),
       .registered = {K.id, W.id},
       .logs = {"[WARN] 快捷键 Palette 已生效,但设置保存失败: ", "[INFO] 快捷键 Ctrl+K 已注册(Palette;设置已保存:否)"},
       .repaints = 2},
      {.name = "reset",
       .commands = {start(Win), reset(Win)},
       .saved_window = J,
       .logs = {"[INFO] 快捷键已恢复默认(Window;设置已保存:是)"},
       .repaints = 2,
       .file_lacks = "window_hotkey"},
      {.name = "reset not saved",
       .commands = {start(Win), reset(Win)},
       .saved_window = J,
       .unwritable = true,
       .note = std::pair(Win, std::string("Default shortcut restored, but settings could not be saved")),
       .logs = {"[WARN] 快捷键 Window 已恢复默认,但设置保存失败: ", "[INFO] 快捷键已恢复默认(Window;设置已保存:否)"},
       .repaints = 2},
      {.name = "reset for the wrong slot",
       .commands = {reset(Pal)},
       .logs = {"[WARN] 快捷键恢复默认被忽略(Palette):当前录制槽为 None"}},
      {.name = "cancel",
       .commands = {start(Win), cancel_cmd()},
       .logs = {"[INFO] 取消录制:快捷键录制结束(Window),旧热键已恢复"},
       .repaints = 2},
      {.name = "settings closed while recording",
       .commands = {start(Pal)},
       .closed = true,
       .logs = {"[INFO] 设置窗口关闭:快捷键录制结束(Palette),旧热键已恢复"},
       .repaints = 2},
      {.name = "no registry",
       .commands = {start(Pal), commit(Pal, K)},
       .registry = false,
       .note = std::pair(Pal, std::string("Global shortcuts unavailable")),
       .registered = {},
       .logs = {"[WARN] 全局热键运行时不可用,录制仍继续(提交将失败)", "[WARN] 快捷键提交失败(Palette):Global shortcuts unavailable"},
       .repaints = 2},
      {.name = "no registry, cancel",
       .commands = {start(Pal), cancel_cmd()},
       .registry = false,
       .registered = {},
       .logs = {"[INFO] 取消录制:快捷键录制结束(Palette),运行时无挂起旧键"},
       .repaints = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.registry, c.saved_window, c.taken, c.unwritable);
    r.st().window_open = c.open;
    r.st().window_focused = c.focused;
    for (const auto& cmd : c.commands) r.st().hotkey_commands.push_back(cmd);
    r.st().closed_this_frame = c.closed;
    util::log::Capture cap;
    hotkey_recording::run(r.rt, r.shared, r.repaint_all);
    EXPECT_TRUE(r.st().hotkey_commands.empty());
    EXPECT_FALSE(r.st().closed_this_frame);
    EXPECT_EQ(r.st().recording_slot, c.recording);
    EXPECT_EQ(r.st().recording_note, c.note);
    EXPECT_EQ(r.reg->registered, c.registry ? c.registered : Ids{});
    for (const auto& l : c.logs) EXPECT_EQ(cap.count_containing(l), 1u) << l;
    EXPECT_EQ(r.repaints, c.repaints);
    // What the settings window and the palette show is the runtime's.
    EXPECT_EQ(r.st().hotkeys.palette, r.rt.snapshot.palette);
    EXPECT_EQ(r.st().hotkeys.window, r.rt.snapshot.window);
    EXPECT_EQ(r.shared->second->palette.hotkey_note, r.rt.snapshot.palette_note);
    std::string file = read_file(tovalo_app::settings::file_path(r.st().data_dir));
    if (c.file_has) { EXPECT_NE(file.find(*c.file_has), std::string::npos) << file; }
    if (c.file_lacks) { EXPECT_EQ(file.find(*c.file_lacks), std::string::npos) << file; }
  }
  i18n::set_current(i18n::Lang::ZhHans);
}

TEST(HotkeyRecording, SwitchingSlotsWhileUnfocusedIsIgnored) {
  Rig r(true, std::nullopt, {}, false);
  r.st().window_open = true;
  r.st().window_focused = true;
  r.st().hotkey_commands.push_back(start(Pal));
  hotkey_recording::run(r.rt, r.shared, r.repaint_all);
  r.st().window_focused = false;
  r.st().hotkey_commands.push_back(start(Win));
  util::log::Capture cap;
  hotkey_recording::run(r.rt, r.shared, r.repaint_all);
  EXPECT_EQ(cap.count_containing("快捷键录制开始被忽略:设置窗口当前未聚焦"), 1u);
  EXPECT_EQ(r.st().recording_slot, Pal);
}

TEST(HotkeyRecording, ANewSaveKeepsTheOtherSettings) {
  Rig r(true, std::nullopt, {}, false);
  r.st().window_open = true;
  r.st().record.check_updates = false;
  r.st().hotkey_commands = {start(Win), commit(Win, J)};
  hotkey_recording::run(r.rt, r.shared, r.repaint_all);
  auto loaded = tovalo_app::settings::load(r.st().data_dir);
  EXPECT_EQ(loaded.window_hotkey, J);
  EXPECT_FALSE(loaded.palette_hotkey);
  EXPECT_FALSE(loaded.check_updates);
}

TEST(HotkeyRecording, CancellingWhenNotRecordingWritesOnlyADebugRecord) {
  Rig r(true, std::nullopt, {}, false);
  util::log::Level was = util::log::max_level();
  util::log::set_max_level(util::log::Level::Debug);
  util::log::Capture cap;
  hotkey_recording::cancel(r.rt, r.shared, "取消录制", r.repaint_all);
  util::log::set_max_level(was);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"[DEBUG] 取消录制:当前未录制快捷键(忽略)"});
  EXPECT_EQ(r.repaints, 0);
  EXPECT_EQ(r.reg->registered, (Ids{P0.id, W.id}));
}

TEST(HotkeyRecording, TheFrameEventsKeepQueueOrderAndEndWithTheClosing) {
  Rig r(true, std::nullopt, {}, false);
  r.st().hotkey_commands = {start(Win), reset(Pal)};
  r.st().closed_this_frame = true;
  auto events = hotkey_recording::take_events(r.shared);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<HotkeyCommand>(events[0]), start(Win));
  EXPECT_EQ(std::get<HotkeyCommand>(events[1]), reset(Pal));
  EXPECT_TRUE(std::holds_alternative<SettingsClosed>(events[2]));
  EXPECT_TRUE(hotkey_recording::take_events(r.shared).empty());
}

}  // namespace
}  // namespace tovalo_app::ui
