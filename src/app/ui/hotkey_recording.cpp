#include "app/ui/hotkey_recording.h"

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/settings/settings.h"

namespace tovalo_app::ui {
namespace hotkey_recording {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui";
using i18n::Text;
using util::log::Level;
using hotkey::HotkeySlot;
using settings::HotkeyCommand;

std::string_view name(HotkeySlot slot) { return hotkey::debug_name(slot); }

std::string opt_name(std::optional<HotkeySlot> slot) {
  return slot ? fmt::format("Some({})", name(*slot)) : std::string("None");
}

// Under the lock.
void publish(Shared& s, const hotkey::HotkeySnapshot& snap) {
  s.settings.hotkeys = snap;
  s.palette.hotkey_note = snap.palette_note;
}

struct Guarded {
  std::unique_lock<std::mutex> lock;
  Shared& s;
};
Guarded locked(const SharedPtr& shared) {
  std::unique_lock lock(shared->first);
  return Guarded{std::move(lock), *shared->second};
}

void start(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, HotkeySlot slot, const RepaintAll& repaint_all) {
  bool open;
  std::optional<HotkeySlot> recording;
  std::optional<bool> focused;
  {
    auto g = locked(shared);
    open = g.s.settings.window_open;
    recording = g.s.settings.recording_slot;
    focused = g.s.settings.window_focused;
  }
  if (!open) {
    log_to(Level::Info, kTarget, "快捷键录制开始被忽略:设置窗口已关闭");
    return;
  }
  if (recording == slot) {
    log_to(Level::Info, kTarget, "重复开始录制({}):按取消处理", name(slot));
    cancel(rt, shared, "重复开始录制", repaint_all);
    return;
  }
  // Only a window known to have lost the focus refuses: one that has not
  // reported its focus yet was just clicked into, which is how a recording
  // starts.
  if (focused == false) {
    log_to(Level::Info, kTarget, "快捷键录制开始被忽略:设置窗口当前未聚焦");
    return;
  }
  bool ok = rt.suspend();
  if (!recording)
    log_to(Level::Info, kTarget, "快捷键录制开始({})", name(slot));
  else
    log_to(Level::Info, kTarget, "快捷键录制切槽({} → {})", opt_name(recording), name(slot));
  if (ok)
    log_to(Level::Info, kTarget, "全局热键已挂起(录制期不会触发旧动作)");
  else
    log_to(Level::Warn, kTarget, "全局热键运行时不可用,录制仍继续(提交将失败)");
  hotkey::HotkeySnapshot snap = rt.snapshot;
  {
    auto g = locked(shared);
    g.s.settings.recording_slot = slot;
    g.s.settings.recording_note.reset();
    publish(g.s, snap);
  }
  repaint_all();
}

// Commit and reset end alike: the runtime's answer, the record written (or
// the error shown next to the slot), the log and the repaint.
void finish(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, HotkeySlot slot,
            const std::expected<hotkey::HotkeySnapshot, std::string>& result,
            std::optional<hotkey::HotkeySpec> stored, bool is_commit, const std::string& keys,
            const RepaintAll& repaint_all) {
  if (!result) {
    hotkey::HotkeySnapshot snap = rt.snapshot;
    {
      auto g = locked(shared);
      g.s.settings.recording_slot.reset();
      g.s.settings.recording_note = std::make_pair(slot, result.error());
      publish(g.s, snap);
    }
    if (is_commit)
      log_to(Level::Warn, kTarget, "快捷键提交失败({}):{}", name(slot), result.error());
    else
      log_to(Level::Warn, kTarget, "快捷键恢复默认失败({}):{}", name(slot), result.error());
    repaint_all();
    return;
  }
  tovalo_app::settings::SettingsFile record;
  std::string data_dir;
  {
    auto g = locked(shared);
    g.s.settings.recording_slot.reset();
    g.s.settings.recording_note.reset();
    publish(g.s, *result);
    (slot == HotkeySlot::Palette ? g.s.settings.record.palette_hotkey : g.s.settings.record.window_hotkey) = stored;
    record = g.s.settings.record;
    data_dir = g.s.settings.data_dir;
  }
  util::Status saved = tovalo_app::settings::save(data_dir, record);
  if (!saved) {
    if (is_commit)
      log_to(Level::Warn, kTarget, "快捷键 {} 已生效,但设置保存失败: {}", name(slot), saved.error().to_string());
    else
      log_to(Level::Warn, kTarget, "快捷键 {} 已恢复默认,但设置保存失败: {}", name(slot), saved.error().to_string());
    auto g = locked(shared);
    g.s.settings.recording_note = std::make_pair(
        slot,
        std::string(i18n::tr(is_commit ? Text::ShortcutAppliedSaveFailed : Text::DefaultShortcutRestoredSaveFailed)));
  }
  std::string_view yes_no = saved ? "是" : "否";
  if (is_commit)
    log_to(Level::Info, kTarget, "快捷键 {} 已注册({};设置已保存:{})", keys, name(slot), yes_no);
  else
    log_to(Level::Info, kTarget, "快捷键已恢复默认({};设置已保存:{})", name(slot), yes_no);
  repaint_all();
}

std::optional<HotkeySlot> recording_slot(const SharedPtr& shared) {
  auto g = locked(shared);
  return g.s.settings.recording_slot;
}

void commit(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, HotkeySlot slot, const hotkey::HotkeySpec& binding,
            const RepaintAll& repaint_all) {
  std::optional<HotkeySlot> recording = recording_slot(shared);
  if (recording != slot) {
    log_to(Level::Warn, kTarget, "快捷键提交被忽略({}):当前录制槽为 {}", name(slot), opt_name(recording));
    return;
  }
  // Keycaps that are words on this desktop ("Ctrl", "Shift") read joined
  // by "+" in running text.
  std::string keys = hotkey::display_name(binding);
  auto result = rt.commit(slot, binding);
  finish(rt, shared, slot, result, binding, true, keys, repaint_all);
}

void reset(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, HotkeySlot slot, const RepaintAll& repaint_all) {
  std::optional<HotkeySlot> recording = recording_slot(shared);
  if (recording != slot) {
    log_to(Level::Warn, kTarget, "快捷键恢复默认被忽略({}):当前录制槽为 {}", name(slot), opt_name(recording));
    return;
  }
  auto result = rt.reset_slot(slot);
  finish(rt, shared, slot, result, std::nullopt, false, "", repaint_all);
}

}  // namespace

std::vector<HotkeyFrameEvent> take_events(const SharedPtr& shared) {
  std::vector<HotkeyFrameEvent> out;
  bool closed;
  {
    auto g = locked(shared);
    for (auto& c : g.s.settings.hotkey_commands) out.emplace_back(std::move(c));
    g.s.settings.hotkey_commands.clear();
    closed = std::exchange(g.s.settings.closed_this_frame, false);
  }
  if (closed) out.emplace_back(SettingsClosed{});
  return out;
}

void handle(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, const HotkeyFrameEvent& event,
            const RepaintAll& repaint_all) {
  if (std::holds_alternative<SettingsClosed>(event)) {
    cancel(rt, shared, "设置窗口关闭", repaint_all);
    return;
  }
  const HotkeyCommand& c = std::get<HotkeyCommand>(event);
  switch (c.kind) {
    case HotkeyCommand::Kind::StartRecording: start(rt, shared, c.slot, repaint_all); break;
    case HotkeyCommand::Kind::CancelRecording: cancel(rt, shared, "取消录制", repaint_all); break;
    case HotkeyCommand::Kind::Commit:
      if (c.binding) {
        commit(rt, shared, c.slot, *c.binding, repaint_all);
      } else {
        // A commit without its key cannot be carried out; it ends the
        // recording like a cancel rather than leaving the shortcuts off.
        log_to(Level::Warn, kTarget, "快捷键提交缺少按键({}):按取消处理", name(c.slot));
        cancel(rt, shared, "取消录制", repaint_all);
      }
      break;
    case HotkeyCommand::Kind::ResetDefault: reset(rt, shared, c.slot, repaint_all); break;
  }
}

void run(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, const RepaintAll& repaint_all) {
  for (const HotkeyFrameEvent& e : take_events(shared)) handle(rt, shared, e, repaint_all);
}

void cancel(hotkey::HotkeyRuntime& rt, const SharedPtr& shared, std::string_view reason, const RepaintAll& repaint_all) {
  std::optional<HotkeySlot> recording = recording_slot(shared);
  if (!recording) {
    log_to(Level::Debug, kTarget, "{}:当前未录制快捷键(忽略)", reason);
    return;
  }
  auto [had, palette_ok, window_ok] = rt.resume();
  hotkey::HotkeySnapshot snap = rt.snapshot;
  {
    auto g = locked(shared);
    g.s.settings.recording_slot.reset();
    g.s.settings.recording_note.reset();
    publish(g.s, snap);
  }
  std::string_view slot = name(*recording);
  if (had && palette_ok && window_ok)
    log_to(Level::Info, kTarget, "{}:快捷键录制结束({}),旧热键已恢复", reason, slot);
  else if (had)
    log_to(Level::Warn, kTarget, "{}:快捷键录制结束({}),旧热键部分恢复失败(palette_ok={}, window_ok={})", reason, slot,
           palette_ok, window_ok);
  else
    log_to(Level::Info, kTarget, "{}:快捷键录制结束({}),运行时无挂起旧键", reason, slot);
  repaint_all();
}

}  // namespace hotkey_recording

namespace {
hotkey_recording::RepaintAll repaint_all(host::Context& ctx) {
  return [&ctx] {
    ctx.request_repaint(kSettingsViewport);
    ctx.request_repaint(host::kRoot);
    ctx.request_repaint(kPaletteViewport);
  };
}
}  // namespace

void App::drain_hotkey_commands(host::Context& ctx) { hotkey_recording::run(hotkeys_, shared_, repaint_all(ctx)); }

}  // namespace tovalo_app::ui
