// Rebinding the two shortcuts from the settings window: suspend while a key
// is recorded, commit the recorded binding, reset a slot to its default, or
// resume the old pair. The pump reads `active` under its lock, so it sees
// the old pair or the new one, and both slots empty while recording.
#include "app/hotkey/hotkey_runtime.h"

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"

namespace tovalo_app::hotkey {
namespace {

constexpr std::string_view kTarget = "tovalo_app::hotkey";
using i18n::Text;
using util::log::Level;

std::optional<HotkeySpec>& slot_of(ActiveKeys& keys, HotkeySlot slot) {
  return slot == HotkeySlot::Palette ? keys.palette : keys.window;
}
const std::optional<HotkeySpec>& other_of(const ActiveKeys& keys, HotkeySlot slot) {
  return slot == HotkeySlot::Palette ? keys.window : keys.palette;
}

std::string joined(std::string_view head, std::string_view tail) { return fmt::format("{}: {}", head, tail); }

std::string restore_other_failed(const HotkeySpec& other, const std::string& error) {
  return joined(i18n::fill(i18n::tr(Text::RestoreOtherShortcutFailed), {{"name", display_name(other)}}), error);
}

ActiveKeys read_active(const HotkeyRuntime& rt) {
  std::lock_guard lock(*rt.active_mu);
  return *rt.active;
}

void write_active(HotkeyRuntime& rt, const ActiveKeys& keys) {
  std::lock_guard lock(*rt.active_mu);
  *rt.active = keys;
}

// Letting go of a binding that is being replaced: a failure only means the
// registry keeps a grab nobody listens to, since `active` no longer has it.
void unregister_old(KeyRegistrar& reg, const HotkeySpec& old) {
  if (auto r = reg.unregister_key(old); !r)
    log_to(Level::Warn, kTarget, "注销旧快捷键 {} 失败: {}", display_name(old), r.error());
}

std::optional<std::string> invalid(const HotkeySpec& b) {
  if (!modifiers_suffice(b.modifiers, b.key)) return std::string(i18n::tr(Text::ModifierKeyRequired));
  if (!is_accepted_key(b.key)) return std::string(i18n::tr(Text::UnsupportedKey));
  return std::nullopt;
}

}  // namespace

ActiveKeys restore_old_keys(KeyRegistrar& registrar, const ActiveKeys& saved, std::optional<HotkeySpec> keep) {
  auto again = [&](const std::optional<HotkeySpec>& b) -> std::optional<HotkeySpec> {
    if (!b) return std::nullopt;
    if (keep && *keep == *b) return b;
    if (registrar.register_key(*b)) return b;
    log_to(Level::Warn, kTarget, "恢复旧快捷键 {} 失败", display_name(*b));
    return std::nullopt;
  };
  ActiveKeys out;
  out.palette = again(saved.palette);
  out.window = again(saved.window);
  return out;
}

CommitPlan plan_commit(KeyRegistrar& registrar, const ActiveKeys& suspended, HotkeySlot slot, const HotkeySpec& binding) {
  const std::optional<HotkeySpec>& other = other_of(suspended, slot);
  if (other) {
    if (auto r = registrar.register_key(*other); !r)
      return CommitPlan{restore_old_keys(registrar, suspended, std::nullopt), restore_other_failed(*other, r.error())};
  }
  if (auto r = registrar.register_key(binding); !r)
    return CommitPlan{restore_old_keys(registrar, suspended, other),
                      joined(i18n::tr(Text::ShortcutRegistrationFailed), r.error())};
  CommitPlan plan{suspended, std::nullopt};
  slot_of(plan.pair, slot) = binding;
  return plan;
}

bool HotkeyRuntime::suspend() {
  if (!manager) return false;
  if (suspended) return true;
  ActiveKeys was;
  {
    std::lock_guard lock(*active_mu);
    was = *active;
    *active = ActiveKeys{};
  }
  for (const auto* b : {&was.palette, &was.window}) {
    if (!*b) continue;
    if (auto r = manager->unregister_key(**b); !r)
      log_to(Level::Warn, kTarget, "录制前注销快捷键 {} 失败(泵将忽略该键): {}", display_name(**b), r.error());
  }
  suspended = was;
  return true;
}

HotkeyRuntime::ResumeResult HotkeyRuntime::resume() {
  if (!manager) return ResumeResult{false, true, true};
  std::optional<ActiveKeys> was = std::exchange(suspended, std::nullopt);
  ResumeResult out{was.has_value(), true, true};
  ActiveKeys pair;
  if (was) {
    auto again = [&](const std::optional<HotkeySpec>& b, bool& ok) -> std::optional<HotkeySpec> {
      if (!b) return std::nullopt;
      if (auto r = manager->register_key(*b); !r) {
        log_to(Level::Warn, kTarget, "恢复快捷键 {} 失败: {}", display_name(*b), r.error());
        ok = false;
        return std::nullopt;
      }
      return b;
    };
    pair.palette = again(was->palette, out.palette_ok);
    pair.window = again(was->window, out.window_ok);
  } else {
    pair = read_active(*this);
  }
  write_active(*this, pair);
  HotkeyNote failed{HotkeyNote::Kind::ResumeFailed};
  snapshot = HotkeySnapshot::from_active(pair, out.palette_ok ? snapshot.palette_note : failed,
                                         out.window_ok ? snapshot.window_note : failed);
  return out;
}

std::expected<HotkeySnapshot, std::string> HotkeyRuntime::commit(HotkeySlot slot, const HotkeySpec& binding) {
  if (!manager) return std::unexpected(std::string(i18n::tr(Text::GlobalShortcutsUnavailable)));
  KeyRegistrar& reg = *manager;
  ActiveKeys current = read_active(*this);
  std::optional<ActiveKeys> was = std::exchange(suspended, std::nullopt);
  const ActiveKeys& base = was ? *was : current;

  std::optional<std::string> error = invalid(binding);
  if (!error && other_of(base, slot) == binding) error = std::string(i18n::tr(Text::ShortcutUsedElsewhere));
  ActiveKeys pair = current;
  if (error) {
    if (was) pair = restore_old_keys(reg, *was, std::nullopt);
  } else if (!was) {
    std::optional<HotkeySpec>& mine = slot_of(pair, slot);
    if (mine != binding) {
      if (auto r = reg.register_key(binding); !r) {
        error = joined(i18n::tr(Text::ShortcutRegistrationFailed), r.error());
      } else {
        std::optional<HotkeySpec> old = std::exchange(mine, binding);
        if (old) unregister_old(reg, *old);
      }
    }
  } else {
    CommitPlan plan = plan_commit(reg, *was, slot, binding);
    pair = plan.pair;
    error = plan.error;
  }

  write_active(*this, pair);
  if (error) {
    snapshot = HotkeySnapshot::from_active(pair, snapshot.palette_note, snapshot.window_note);
    return std::unexpected(*error);
  }
  snapshot = HotkeySnapshot::from_active(pair, std::nullopt, std::nullopt);
  return snapshot;
}

std::expected<HotkeySnapshot, std::string> HotkeyRuntime::reset_slot(HotkeySlot slot) {
  if (!manager) return std::unexpected(std::string(i18n::tr(Text::GlobalShortcutsUnavailable)));
  KeyRegistrar& reg = *manager;
  ActiveKeys current = read_active(*this);
  std::optional<HotkeyNote> palette_note = snapshot.palette_note, window_note = snapshot.window_note;
  std::optional<ActiveKeys> was = std::exchange(suspended, std::nullopt);
  const bool palette = slot == HotkeySlot::Palette;
  const std::string no_default =
      joined(i18n::tr(Text::RestoreDefaultShortcutFailed), i18n::tr(Text::NoShortcutCandidates));

  ActiveKeys pair = current;
  std::optional<std::string> error;
  if (!was) {
    std::optional<HotkeySpec> old = slot_of(current, slot);
    if (palette) {
      auto choice = register_palette_default_with(reg, current.palette);
      if (!choice) {
        error = no_default;
      } else {
        pair.palette = choice->spec;
        palette_note = note_for(choice->name);
      }
    } else if (current.window != kWindowDefault) {
      if (auto r = reg.register_key(kWindowDefault); !r)
        error = joined(i18n::tr(Text::RestoreDefaultShortcutFailed), r.error());
      else pair.window = kWindowDefault;
    }
    if (!palette && !error) window_note.reset();
    if (!error && old && old != slot_of(pair, slot)) unregister_old(reg, *old);
  } else {
    const std::optional<HotkeySpec>& other = other_of(*was, slot);
    if (other) {
      if (auto r = reg.register_key(*other); !r) {
        pair = restore_old_keys(reg, *was, std::nullopt);
        error = restore_other_failed(*other, r.error());
      }
    }
    if (!error && palette) {
      auto choice = register_palette_default_with(reg, std::nullopt);
      if (!choice) {
        pair = restore_old_keys(reg, *was, other);
        error = no_default;
      } else {
        pair = ActiveKeys{choice->spec, was->window};
        palette_note = note_for(choice->name);
      }
    } else if (!error) {
      if (auto r = reg.register_key(kWindowDefault); !r) {
        log_to(Level::Warn, kTarget, "恢复默认快捷键 {} 失败: {}", display_name(kWindowDefault), r.error());
        pair = restore_old_keys(reg, *was, other);
        error = joined(i18n::tr(Text::RestoreDefaultShortcutFailed), r.error());
      } else {
        pair = ActiveKeys{was->palette, kWindowDefault};
        window_note.reset();
      }
    }
  }

  write_active(*this, pair);
  if (error) {
    snapshot = HotkeySnapshot::from_active(pair, snapshot.palette_note, snapshot.window_note);
    return std::unexpected(*error);
  }
  snapshot = HotkeySnapshot::from_active(pair, palette_note, window_note);
  return snapshot;
}

}  // namespace tovalo_app::hotkey
