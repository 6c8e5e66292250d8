#include "app/ui/host.h"

#include <imgui.h>

#include <algorithm>
#include <utility>
#include <cfloat>

#include <fmt/format.h>

#include "util/log.h"

namespace tovalo_app::ui::host {

ViewportId viewport_id(std::string_view text) {
  // FNV-1a: stable across runs and processes, which a pointer or a counter
  // would not be.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<KeyEvent> next_frame_keys(std::vector<KeyEvent>& queued) {
  auto end = std::find_if(queued.begin(), queued.end(), [](const KeyEvent& k) { return k.pressed; });
  if (end != queued.end()) ++end;
  std::vector<KeyEvent> now(std::make_move_iterator(queued.begin()), std::make_move_iterator(end));
  queued.erase(queued.begin(), end);
  return now;
}

std::string_view code_name(Key key) {
  static constexpr std::string_view kLetters[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                                  "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                                  "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  static constexpr std::string_view kDigits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                                 "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  static constexpr std::string_view kF[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  int k = int(key);
  if (k >= int(Key::A) && k <= int(Key::Z)) return kLetters[k - int(Key::A)];
  if (k >= int(Key::Digit0) && k <= int(Key::Digit9)) return kDigits[k - int(Key::Digit0)];
  if (k >= int(Key::F1) && k <= int(Key::F12)) return kF[k - int(Key::F1)];
  switch (key) {
    case Key::Enter: return "Enter";
    case Key::KeypadEnter: return "NumpadEnter";
    case Key::Escape: return "Escape";
    case Key::Tab: return "Tab";
    case Key::Space: return "Space";
    case Key::Backspace: return "Backspace";
    case Key::Delete: return "Delete";
    case Key::Insert: return "Insert";
    case Key::Up: return "ArrowUp";
    case Key::Down: return "ArrowDown";
    case Key::Left: return "ArrowLeft";
    case Key::Right: return "ArrowRight";
    case Key::Home: return "Home";
    case Key::End: return "End";
    case Key::PageUp: return "PageUp";
    case Key::PageDown: return "PageDown";
    case Key::Backquote: return "Backquote";
    case Key::Backslash: return "Backslash";
    case Key::BracketLeft: return "BracketLeft";
    case Key::BracketRight: return "BracketRight";
    case Key::Comma: return "Comma";
    case Key::Period: return "Period";
    case Key::Slash: return "Slash";
    case Key::Semicolon: return "Semicolon";
    case Key::Quote: return "Quote";
    case Key::Minus: return "Minus";
    case Key::Equal: return "Equal";
    case Key::ShiftLeft: return "ShiftLeft";
    case Key::ShiftRight: return "ShiftRight";
    case Key::ControlLeft: return "ControlLeft";
    case Key::ControlRight: return "ControlRight";
    case Key::AltLeft: return "AltLeft";
    case Key::AltRight: return "AltRight";
    case Key::SuperLeft: return "MetaLeft";
    case Key::SuperRight: return "MetaRight";
    default: return "Unidentified";
  }
}

bool mods_match(const Mods& held, const Mods& asked, Match match) {
  switch (match) {
    case Match::Exact: return held == asked;
    case Match::IgnoreShift: return held.ctrl == asked.ctrl && held.alt == asked.alt && held.super == asked.super;
    case Match::AtLeast:
      return (!asked.ctrl || held.ctrl) && (!asked.shift || held.shift) && (!asked.alt || held.alt) &&
             (!asked.super || held.super);
  }
  return false;
}

namespace {
// ImGui already saw the key go down in this frame's NewFrame; making it look
// up and never pressed hides it from every widget after the caller.
void hide_from_widgets(const KeyEvent& k) {
  if (!k.pressed || !ImGui::GetCurrentContext() || k.native < 0 || k.native >= IM_ARRAYSIZE(ImGuiIO::KeysDown)) return;
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[k.native] = false;
  io.KeysDownDuration[k.native] = -1.0f;
  io.KeysDownDurationPrev[k.native] = -1.0f;
}
}  // namespace

bool Frame::take_key(Key key, Mods mods, Match match) {
  return take_keys_if([&](const KeyEvent& k) { return k.pressed && k.key == key && mods_match(k.mods, mods, match); }) > 0;
}

size_t Frame::take_keys_if(const std::function<bool(const KeyEvent&)>& pred) {
  size_t n = 0;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (pred(*it)) {
      hide_from_widgets(*it);
      it = keys_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

bool Frame::pressed(Key key, Mods mods, Match match, bool repeats) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const KeyEvent& k) {
    return k.pressed && k.key == key && (repeats || !k.repeat) && mods_match(k.mods, mods, match);
  });
}

bool Frame::released(Key key) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const KeyEvent& k) { return !k.pressed && k.key == key; });
}

Context::Context(std::function<void()> wake) : wake_(std::move(wake)) {}

void Context::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void Context::request_repaint(ViewportId id, std::source_location where) {
  request_repaint_after(id, std::chrono::nanoseconds(0), where);
}

void Context::request_repaint_after(ViewportId id, std::chrono::nanoseconds delay, std::source_location where) {
  auto when = Clock::now() + delay;
  {
    std::lock_guard lock(mu_);
    auto& causes = causes_[id];
    if (causes.size() >= 16) causes.erase(causes.begin());
    causes.push_back(Cause{where.file_name(), where.line(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()});
    auto [it, inserted] = deadlines_.try_emplace(id, when);
    if (!inserted && when < it->second) it->second = when;
    if (wake_) wake_();
  }
}

std::vector<std::string> Context::take_repaint_causes(ViewportId id) {
  std::vector<Cause> causes;
  {
    std::lock_guard lock(mu_);
    auto it = causes_.find(id);
    if (it == causes_.end()) return {};
    causes = std::exchange(it->second, {});
  }
  std::vector<std::string> out;
  for (const Cause& c : causes) {
    std::string_view file(c.file);
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    out.push_back(c.delay_ms == 0 ? fmt::format("{}:{} 立即重绘", file, c.line)
                                  : fmt::format("{}:{} {}ms 后重绘", file, c.line, c.delay_ms));
  }
  return out;
}

void Context::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    main_queue_.push_back(std::move(fn));
    if (wake_) wake_();
  }
}

void Context::send_command(ViewportId id, Command command) {
  {
    std::lock_guard lock(mu_);
    commands_[id].push_back(command);
    // A command is carried out after that viewport's frame (or the root's),
    // so one must come.
    deadlines_[id] = std::min(deadlines_.contains(id) ? deadlines_[id] : Clock::now(), Clock::now());
    if (wake_) wake_();
  }
}

void Context::set_dark(bool dark) {
  std::lock_guard lock(mu_);
  dark_ = dark;
}

bool Context::dark() const {
  std::lock_guard lock(mu_);
  return dark_;
}


void Context::show_viewport_deferred(ViewportId id, ViewportBuilder builder, DrawFn draw) {
  declared_[id] = Declared{std::move(builder), std::move(draw)};
}

std::optional<ViewportInfo> Context::info(ViewportId id) const {
  auto it = infos_.find(id);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}

unsigned long Context::native_window(ViewportId id) const {
  auto it = natives_.find(id);
  return it == natives_.end() ? 0 : it->second;
}

std::optional<Clock::time_point> Context::earliest_deadline() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> best;
  for (auto& [id, t] : deadlines_)
    if (!best || t < *best) best = t;
  if (!main_queue_.empty()) best = Clock::time_point::min();
  return best;
}

std::vector<ViewportId> Context::take_due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<ViewportId> due;
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second <= now) {
      due.push_back(it->first);
      it = deadlines_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<std::function<void()>> Context::take_main_queue() {
  std::lock_guard lock(mu_);
  return std::exchange(main_queue_, {});
}

std::vector<Command> Context::take_commands(ViewportId id) {
  std::lock_guard lock(mu_);
  auto it = commands_.find(id);
  if (it == commands_.end()) return {};
  auto out = std::move(it->second);
  commands_.erase(it);
  return out;
}

std::map<ViewportId, Context::Declared> Context::take_declared() { return std::exchange(declared_, {}); }

void Context::set_info(ViewportId id, std::optional<ViewportInfo> info) {
  if (info)
    infos_[id] = *info;
  else
    infos_.erase(id);
}

void Context::set_native(ViewportId id, unsigned long window) {
  if (window)
    natives_[id] = window;
  else
    natives_.erase(id);
}

void* Context::create_texture(const uint8_t* rgba, int width, int height, std::string_view name) {
  (void)name;
  void* tex = texture_factory_ ? texture_factory_(rgba, width, height) : reinterpret_cast<void*>(++fake_textures_ + 0x1000);
  if (tex) live_textures_++;
  return tex;
}

void Context::destroy_texture(void* texture) {
  if (!texture) return;
  if (texture_destroyer_) texture_destroyer_(texture);
  if (live_textures_ > 0) live_textures_--;
}

void apply_style(bool dark) {
  if (dark)
    ImGui::StyleColorsDark();
  else
    ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowBorderSize = 0;
  style.WindowPadding = ImVec2(0, 0);
  style.FrameRounding = 4;
}

}  // namespace tovalo_app::ui::host
