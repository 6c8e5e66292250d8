#include "app/hotkey/hotkey_runtime.h"

#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "util/debug_form.h"
#include "util/thread_name.h"

namespace tovalo_app::hotkey {
namespace {

constexpr std::string_view kTarget = "tovalo_app::hotkey";
using i18n::Text;
using util::log::Level;

const std::string kFirstDefaultName = "Alt+Space";
const std::string kWindowDefaultName = "Alt+Shift+F";

}  // namespace

std::string_view debug_name(HotkeySlot slot) { return slot == HotkeySlot::Palette ? "Palette" : "Window"; }
std::string_view debug_name(Action action) {
  return action == Action::TogglePalette ? "TogglePalette" : "OpenResults";
}

std::string HotkeyNote::text() const {
  using i18n::fill;
  using i18n::Text;
  using i18n::tr;
  switch (kind) {
    case Kind::Fallback:
      return fill(tr(Text::DefaultUnavailableUsingOther), {{"default", default_name}, {"name", used}});
    case Kind::Unavailable: return std::string(tr(Text::ShortcutUnavailableUseTray));
    case Kind::ResumeFailed: return std::string(tr(Text::ShortcutRestoreFailedRecordAgain));
    case Kind::SavedPaletteDefault:
      return fill(tr(Text::QuickSearchShortcutRevertedToDefault), {{"custom", custom}, {"name", default_name}});
    case Kind::SavedPaletteOther:
      return fill(tr(Text::QuickSearchShortcutUsingOther), {{"custom", custom}, {"name", used}});
    case Kind::SavedPaletteUnavailable:
      return fill(tr(Text::QuickSearchShortcutUnavailableReason),
                  {{"custom", custom}, {"reason", tr(Text::UseTrayInstead)}});
    case Kind::SavedWindowConflictDefault:
      return fill(tr(Text::FullWindowShortcutConflictRevertedToDefault), {{"custom", custom}, {"name", default_name}});
    case Kind::SavedWindowDefault:
      return fill(tr(Text::FullWindowShortcutRevertedToDefault), {{"custom", custom}, {"name", default_name}});
    case Kind::SavedWindowConflictUnavailable:
      return fill(tr(Text::FullWindowShortcutConflictReason), {{"custom", custom}, {"reason", tr(Text::OpenFromTray)}});
    case Kind::SavedWindowUnavailable:
      return fill(tr(Text::FullWindowShortcutUnavailableReason),
                  {{"custom", custom}, {"reason", tr(Text::OpenFromTray)}});
  }
  return {};
}

std::string HotkeyNote::debug() const {
  auto q = [](const std::string& s) { return util::debug_str(s); };
  switch (kind) {
    case Kind::Fallback: return fmt::format("Fallback {{ default: {}, used: {} }}", q(default_name), q(used));
    case Kind::Unavailable: return "Unavailable";
    case Kind::ResumeFailed: return "ResumeFailed";
    case Kind::SavedPaletteDefault:
      return fmt::format("SavedPaletteDefault {{ custom: {}, default: {} }}", q(custom), q(default_name));
    case Kind::SavedPaletteOther: return fmt::format("SavedPaletteOther {{ custom: {}, used: {} }}", q(custom), q(used));
    case Kind::SavedPaletteUnavailable: return fmt::format("SavedPaletteUnavailable {{ custom: {} }}", q(custom));
    case Kind::SavedWindowConflictDefault:
      return fmt::format("SavedWindowConflictDefault {{ custom: {}, default: {} }}", q(custom), q(default_name));
    case Kind::SavedWindowDefault:
      return fmt::format("SavedWindowDefault {{ custom: {}, default: {} }}", q(custom), q(default_name));
    case Kind::SavedWindowConflictUnavailable:
      return fmt::format("SavedWindowConflictUnavailable {{ custom: {} }}", q(custom));
    case Kind::SavedWindowUnavailable: return fmt::format("SavedWindowUnavailable {{ custom: {} }}", q(custom));
  }
  return {};
}

HotkeySnapshot HotkeySnapshot::from_active(const ActiveKeys& active, std::optional<HotkeyNote> palette_note,
                                           std::optional<HotkeyNote> window_note) {
  HotkeySnapshot s;
  s.palette_note = std::move(palette_note);
  s.window_note = std::move(window_note);
  s.palette = active.palette;
  s.window = active.window;
  if (active.palette) s.palette_keys = ui::hotkey_keys::display_keys(*active.palette);
  if (active.window) s.window_keys = ui::hotkey_keys::display_keys(*active.window);
  return s;
}

void HotkeyRuntime::attach(Target fn) {
  std::lock_guard lock(target->mu);
  if (target->fn) {
    log_to(Level::Warn, kTarget, "热键直调目标重复回填(忽略后填)");
    return;
  }
  target->fn = std::move(fn);
}

std::optional<Action> HotkeyRuntime::pop_queued() {
  std::lock_guard lock(queue->mu);
  if (queue->actions.empty()) return std::nullopt;
  Action a = queue->actions.front();
  queue->actions.pop_front();
  return a;
}

std::expected<void, std::string> register_checked(KeyRegistrar& registrar, const HotkeySpec& spec) {
  if (!modifiers_suffice(spec.modifiers, spec.key))
    return std::unexpected(std::string(i18n::tr(Text::ModifierKeyRequired)));
  if (!is_accepted_key(spec.key)) return std::unexpected(std::string(i18n::tr(Text::UnsupportedKey)));
  return registrar.register_key(spec);
}

std::optional<DefaultChoice> register_palette_default_with(KeyRegistrar& registrar, std::optional<HotkeySpec> keep) {
  std::vector<std::string> failures;
  for (const HotkeySpec& candidate : kPaletteDefaults) {
    std::string name = display_name(candidate);
    if (keep && *keep == candidate) return DefaultChoice{candidate, name};
    auto r = registrar.register_key(candidate);
    if (r) return DefaultChoice{candidate, name};
    failures.push_back(fmt::format("{}: {}", name, r.error()));
  }
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) joined += (i ? ";" : "") + failures[i];
  log_to(Level::Error, kTarget, "候选热键全部注册失败({})", joined);
  return std::nullopt;
}

std::optional<HotkeyNote> note_for(const std::optional<std::string>& taken_name) {
  if (!taken_name) return HotkeyNote{HotkeyNote::Kind::Unavailable};
  if (*taken_name == kFirstDefaultName) return std::nullopt;
  return HotkeyNote{HotkeyNote::Kind::Fallback, kFirstDefaultName, *taken_name, {}};
}

namespace {

struct WindowChoice {
  std::optional<HotkeySpec> spec;
  std::optional<HotkeyNote> note;
};

WindowChoice register_window_default(KeyRegistrar& registrar, std::optional<HotkeySpec> saved, bool conflict) {
  WindowChoice out;
  std::string custom = saved ? display_name(*saved) : "";
  auto r = registrar.register_key(kWindowDefault);
  if (r) {
    out.spec = kWindowDefault;
    if (saved)
      out.note = HotkeyNote{conflict ? HotkeyNote::Kind::SavedWindowConflictDefault : HotkeyNote::Kind::SavedWindowDefault,
                            kWindowDefaultName, {}, custom};
  } else {
    log_to(Level::Warn, kTarget, "完整窗口快捷键({})注册失败(入口仍有托盘与悬浮条 Alt+↵): {}", kWindowDefaultName,
           r.error());
    if (saved)
      out.note = HotkeyNote{
          conflict ? HotkeyNote::Kind::SavedWindowConflictUnavailable : HotkeyNote::Kind::SavedWindowUnavailable, {}, {},
          custom};
  }
  return out;
}

void spawn_event_pump(HotkeyRuntime rt, UiHooks hooks) {
  std::thread([rt, hooks] {
    util::set_current_thread_name("hotkey-pump");
    try {
      while (auto ev = rt.manager->next_event()) {
        ActiveKeys keys;
        {
          std::lock_guard lock(*rt.active_mu);
          keys = *rt.active;
        }
        std::optional<Action> action;
        if (ev->pressed && keys.palette && ev->id == keys.palette->id) action = Action::TogglePalette;
        else if (ev->pressed && keys.window && ev->id == keys.window->id) action = Action::OpenResults;
        if (!action) continue;
        hooks.post_main([rt, hooks, a = *action] { deliver(rt, a, hooks); });
      }
    } catch (const std::exception& e) {
      log_to(Level::Error, kTarget, "热键事件泵异常退出: {}", e.what());
    }
  }).detach();
}

}  // namespace

void deliver(const HotkeyRuntime& rt, Action action, const UiHooks& hooks) {
  std::optional<Target> fn;
  {
    std::lock_guard lock(rt.target->mu);
    fn = rt.target->fn;
  }
  if (fn && (*fn)(action)) {
    log_to(Level::Info, kTarget, "热键动作 {}:主队列直调完成", debug_name(action));
    return;
  }
  log_to(Level::Info, kTarget, "热键动作 {}:转帧内兜底队列", debug_name(action));
  {
    std::lock_guard lock(rt.queue->mu);
    rt.queue->actions.push_back(action);
  }
  if (hooks.repaint_root) hooks.repaint_root();
}

HotkeyRuntime install_with(std::shared_ptr<KeyRegistrar> registrar, const std::string& registrar_error, UiHooks hooks,
                           std::optional<HotkeySpec> saved_palette, std::optional<HotkeySpec> saved_window) {
  HotkeyRuntime rt;
  rt.active_mu = std::make_shared<std::mutex>();
  rt.active = std::make_shared<ActiveKeys>();
  rt.target = std::make_shared<HotkeyRuntime::TargetCell>();
  rt.queue = std::make_shared<HotkeyRuntime::Queue>();
  if (!registrar) {
    log_to(Level::Error, kTarget, "全局热键管理器创建失败(热键不可用):{}", registrar_error);
    rt.snapshot = HotkeySnapshot::from_active(*rt.active, HotkeyNote{HotkeyNote::Kind::Unavailable}, std::nullopt);
    return rt;
  }
  rt.manager = registrar;
  KeyRegistrar& reg = *registrar;

  std::optional<HotkeySpec> palette;
  std::optional<HotkeyNote> palette_note;
  if (!saved_palette) {
    auto choice = register_palette_default_with(reg, std::nullopt);
    if (choice) palette = choice->spec;
    palette_note = note_for(choice ? std::optional<std::string>(choice->name) : std::nullopt);
  } else if (auto r = register_checked(reg, *saved_palette); r) {
    palette = saved_palette;
  } else {
    std::string custom = display_name(*saved_palette);
    log_to(Level::Warn, kTarget, "保存的唤起快捷键 {} 不可用,回落默认键: {}", custom, r.error());
    auto choice = register_palette_default_with(reg, std::nullopt);
    if (!choice) {
      palette_note = HotkeyNote{HotkeyNote::Kind::SavedPaletteUnavailable, {}, {}, custom};
    } else {
      palette = choice->spec;
      if (choice->name == kFirstDefaultName)
        palette_note = HotkeyNote{HotkeyNote::Kind::SavedPaletteDefault, kFirstDefaultName, {}, custom};
      else
        palette_note = HotkeyNote{HotkeyNote::Kind::SavedPaletteOther, {}, choice->name, custom};
    }
  }

  WindowChoice window;
  if (!saved_window) {
    window = register_window_default(reg, std::nullopt, false);
  } else if (palette && *saved_window == *palette) {
    log_to(Level::Warn, kTarget, "保存的完整窗口快捷键 {} 与唤起键冲突,回落默认键", display_name(*saved_window));
    window = register_window_default(reg, saved_window, true);
  } else if (auto r = register_checked(reg, *saved_window); r) {
    window.spec = saved_window;
  } else {
    log_to(Level::Warn, kTarget, "保存的完整窗口快捷键 {} 不可用,回落默认键: {}", display_name(*saved_window), r.error());
    window = register_window_default(reg, saved_window, false);
  }

  if (!palette)
    log_to(Level::Error, kTarget, "全局热键不可用({})", "Unavailable");
  else
    log_to(Level::Info, kTarget, "唤起快捷键注册成功:{} (id={})", display_name(*palette), palette->id);
  if (!window.spec)
    log_to(Level::Warn, kTarget, "完整窗口快捷键未注册(入口仍有托盘与悬浮条 Alt+↵)");
  else
    log_to(Level::Info, kTarget, "完整窗口快捷键注册成功:{} (id={})", display_name(*window.spec), window.spec->id);
  if (palette_note) log_to(Level::Warn, kTarget, "唤起快捷键回退提示:{}", palette_note->debug());
  if (window.note) log_to(Level::Warn, kTarget, "完整窗口快捷键回退提示:{}", window.note->debug());

  {
    std::lock_guard lock(*rt.active_mu);
    rt.active->palette = palette;
    rt.active->window = window.spec;
  }
  rt.snapshot = HotkeySnapshot::from_active(*rt.active, palette_note, window.note);
  try {
    spawn_event_pump(rt, hooks);
    log_to(Level::Info, kTarget, "热键事件泵线程已启动(阻塞收事件,非轮询)");
  } catch (const std::system_error& e) {
    log_to(Level::Error, kTarget, "热键事件泵线程启动失败(热键将无响应):{}", e.what());
  }
  return rt;
}

HotkeyRuntime install(UiHooks hooks, std::optional<HotkeySpec> saved_palette, std::optional<HotkeySpec> saved_window) {
  auto reg = make_system_registrar();
  if (!reg) return install_with(nullptr, reg.error(), std::move(hooks), saved_palette, saved_window);
  return install_with(*reg, "", std::move(hooks), saved_palette, saved_window);
}

}  // namespace tovalo_app::hotkey
