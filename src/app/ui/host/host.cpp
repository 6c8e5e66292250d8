#include "app/ui/host/host.h"

#include <imgui.h>
#include <imgui_internal.h>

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

std::vector<InputEvent> next_frame_input(std::deque<InputEvent>& queued) {
  using K = InputEvent::Kind;
  unsigned buttons_changed = 0;
  bool moved = false, scrolled = false, pressed = false;
  // The keys this frame changes: ImGui reads each as a state, so a key let
  // go and pressed again in one frame would look held, its second press
  // lost (BackSpace twice, a letter typed twice).
  std::vector<int> keys_changed;
  size_t n = 0;
  for (; n < queued.size(); ++n) {
    const InputEvent& e = queued[n];
    // After a key's press only the text it typed joins it.
    if (pressed && e.kind != K::Char) break;
    if (n > 0 && queued[n - 1].kind == K::Composing) break;
    bool stop = false;
    switch (e.kind) {
      case K::Key:
        stop = buttons_changed != 0 || scrolled ||
               std::find(keys_changed.begin(), keys_changed.end(), e.key.native) != keys_changed.end();
        keys_changed.push_back(e.key.native);
        pressed = e.key.pressed;
        break;
      case K::Char: break;
      case K::Button: {
        unsigned bit = 1u << unsigned(std::clamp(e.button, 0, 31));
        stop = (buttons_changed & bit) != 0 || moved || scrolled;
        buttons_changed |= bit;
        break;
      }
      case K::Move:
      case K::Enter:
      case K::Leave:
        stop = buttons_changed != 0 || scrolled;
        moved = true;
        break;
      case K::Scroll:
        stop = buttons_changed != 0 || moved;
        scrolled = true;
        break;
      case K::Focus:
      case K::Blur:
      case K::Composing:
      case K::Commit: break;
      case K::Taken: pressed = true; break;
    }
    if (stop) break;
  }
  std::vector<InputEvent> now(queued.begin(), queued.begin() + std::ptrdiff_t(n));
  queued.erase(queued.begin(), queued.begin() + std::ptrdiff_t(n));
  return now;
}

namespace {

std::string utf8_of(unsigned int c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return {};
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// The place of a modifier key among InputState's eight; -1 for other keys.
int modifier_index(Key k) {
  switch (k) {
    case Key::ControlLeft: return 0;
    case Key::ControlRight: return 1;
    case Key::ShiftLeft: return 2;
    case Key::ShiftRight: return 3;
    case Key::AltLeft: return 4;
    case Key::AltRight: return 5;
    case Key::SuperLeft: return 6;
    case Key::SuperRight: return 7;
    default: return -1;
  }
}

}  // namespace

void InputState::apply(const std::vector<InputEvent>& events, ImGuiIO& io, std::vector<KeyEvent>& keys,
                       std::vector<std::string>& texts, std::vector<ImeEvent>* ime, std::vector<KeyEvent>* taken) {
  using K = InputEvent::Kind;
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case K::Key: {
        const KeyEvent& k = e.key;
        keys.push_back(k);
        // As the window library's backend does it: a repeat changes nothing
        // of what is held.
        if (k.native >= 0 && k.native < IM_ARRAYSIZE(io.KeysDown) && !k.repeat) io.KeysDown[k.native] = k.pressed;
        if (int m = modifier_index(k.key); m >= 0 && !k.repeat) modifier_keys_[size_t(m)] = k.pressed;
        break;
      }
      case K::Char:
        if (std::string t = utf8_of(e.codepoint); !t.empty()) {
          texts.push_back(std::move(t));
          io.AddInputCharacter(e.codepoint);
        }
        break;
      case K::Button:
        if (e.button < 0 || e.button >= kButtons) break;
        down_[size_t(e.button)] = e.down;
        if (e.down) {
          press_mods_ = e.mods;
          press_at_[size_t(e.button)] = {x_, y_};
        }
        break;
      case K::Move:
        x_ = e.x, y_ = e.y;
        break;
      case K::Scroll:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        break;
      case K::Enter: inside_ = true; break;
      case K::Leave: inside_ = false; break;
      case K::Focus: io.AddFocusEvent(true); break;
      case K::Blur:
        // ImGui lets go of every key when the window loses the keyboard.
        io.AddFocusEvent(false);
        modifier_keys_ = {};
        break;
      case K::Composing:
        if (ime) ime->push_back(ImeEvent{ImeEvent::Kind::Composing, e.down});
        break;
      case K::Commit:
        if (ime) ime->push_back(ImeEvent{ImeEvent::Kind::Commit, false});
        break;
      case K::Taken:
        if (taken) taken->push_back(e.key);
        break;
    }
  }
  auto either = [&](int a) { return modifier_keys_[size_t(a)] || modifier_keys_[size_t(a + 1)]; };
  held_ = Mods{either(0), either(2), either(4), either(6)};
  io.KeyCtrl = held_.ctrl;
  io.KeyShift = held_.shift;
  io.KeyAlt = held_.alt;
  io.KeySuper = held_.super;
}

bool InputState::pointer_valid() const {
  return inside_ || std::any_of(down_.begin(), down_.end(), [](bool d) { return d; });
}

void InputState::to_io(ImGuiIO& io) const {
  io.MousePos = pointer_valid() ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
  for (int b = 0; b < kButtons && b < IM_ARRAYSIZE(io.MouseDown); ++b) io.MouseDown[b] = down_[size_t(b)];
}

void FieldTextCarry::before_field() {
  inserted_.clear();
  if (kept_.empty() || !ImGui::GetCurrentContext()) return;
  // Ahead of what this frame brought: it was typed first.
  auto& queue = ImGui::GetIO().InputQueueCharacters;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
    if (*it <= IM_UNICODE_CODEPOINT_MAX) queue.insert(queue.begin(), ImWchar(*it));
  inserted_ = std::exchange(kept_, {});
}


bool FieldTextCarry::after_field(const Frame& frame, bool field_changed) {
  if (field_changed) {
    inserted_.clear();
    return false;
  }
  if (!ImGui::IsItemActivated()) {
    // Not the field's yet: what was handed over waits a few frames for the
    // field to take the keyboard, then goes.
    if (inserted_.empty() || ImGui::IsItemActive() || ++waited_ > kWaitFrames) {
      inserted_.clear();
      waited_ = 0;
      return false;
    }
    kept_ = std::exchange(inserted_, {});
    return true;
  }
  waited_ = 0;
  // Activated in this frame, the field took nothing: what was handed over
  // comes again, ahead of what was typed in the frame.
  kept_ = std::exchange(inserted_, {});
  if (frame.texts().empty()) return !kept_.empty();
  for (const std::string& t : frame.texts()) {
    unsigned c = 0;
    if (ImTextCharFromUtf8(&c, t.c_str(), t.c_str() + t.size()) > 0) kept_.push_back(c);
  }
  return true;
}

Rect dragged_rect(Rect r, std::optional<Edge> edge, float dx, float dy, float min_w, float min_h) {
  min_w = std::max(min_w, 1.0f), min_h = std::max(min_h, 1.0f);
  if (!edge) return Rect{r.x + dx, r.y + dy, r.w, r.h};
  bool left = *edge == Edge::Left || *edge == Edge::TopLeft || *edge == Edge::BottomLeft;
  bool right = *edge == Edge::Right || *edge == Edge::TopRight || *edge == Edge::BottomRight;
  bool top = *edge == Edge::Top || *edge == Edge::TopLeft || *edge == Edge::TopRight;
  bool bottom = *edge == Edge::Bottom || *edge == Edge::BottomLeft || *edge == Edge::BottomRight;
  Rect out = r;
  if (right) out.w = std::max(r.w + dx, min_w);
  if (bottom) out.h = std::max(r.h + dy, min_h);
  // A pulled left or top edge moves while the opposite one stays.
  if (left) {
    out.w = std::max(r.w - dx, min_w);
    out.x = r.x + r.w - out.w;
  }
  if (top) {
    out.h = std::max(r.h - dy, min_h);
    out.y = r.y + r.h - out.h;
  }
  return out;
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

unsigned long Context::make_window(ViewportId id) {
  if (unsigned long w = native_window(id)) return w;
  return window_maker_ ? window_maker_(id) : 0;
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

void Context::set_modal_runner(ModalRunner runner) {
  modal_runner_ = std::move(runner);
  modal_thread_ = std::this_thread::get_id();
}

bool Context::on_modal_thread() const { return modal_runner_ && modal_thread_ == std::this_thread::get_id(); }

ModalEnd Context::run_modal(const ModalSpec& spec, const ModalDrawFn& draw) {
  if (!on_modal_thread()) return ModalEnd::Unavailable;
  return modal_runner_(spec, draw);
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
