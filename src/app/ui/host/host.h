// host/ holds the layer every window stands on: the window host and its
// GLFW side (host_glfw.cpp), the modal popups and their surface
// (host_modal.h, modal_surface.h), the headless frames tests and benchmarks
// draw into (headless.h), the fonts and the text scale (fonts.h, with
// own_glyphs_gen.cpp listing the application's own characters at build
// time) and the window chrome every window draws (window_chrome.h).
//
// The application's window host: one GLFW window with its own ImGui context
// per viewport, all over one font atlas. The root viewport (the code's "root
// window", docs/glossary.md) is the full result window; other viewports are
// deferred: the root frame declares them every frame, a viewport left out of
// a frame is closed, and each draws in its own pass through the callback it
// was declared with.
//
// Context is the part every thread may touch: repaint requests (now or after
// a delay), the main queue, viewport commands and the theme. Host owns the
// windows and the loop; nothing above this module calls GLFW.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ui/host/fonts.h"

struct ImGuiContext;
struct ImFontAtlas;
struct ImFont;
struct ImDrawList;
struct ImGuiIO;

namespace tovalo_app::ui::host {

using Clock = std::chrono::steady_clock;

// Viewports are named by a 64-bit hash of a short text ("palette",
// "settings"), so any module can name a window without holding a handle.
using ViewportId = uint64_t;
ViewportId viewport_id(std::string_view text);
inline const ViewportId kRoot = viewport_id("root");

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// How a viewport's window is made. Changing it after creation has no effect,
// except through commands.
struct ViewportBuilder {
  std::string title;
  float width = 640, height = 480;
  float min_width = 0, min_height = 0;
  bool transparent = false;
  bool decorations = true;
  bool visible = false;
  bool resizable = true;
  bool always_on_top = false;
  bool shadow = true;
  // The window and its GL context are made when the viewport is first
  // shown, not when it is declared: until then its frames run their logic
  // without a window. For windows that may never be opened in a session;
  // one that must show at once (the palette) is made when declared.
  bool on_demand = false;
};

// A resize the window manager carries out from the pointer's place, by
// the edge or corner that was grabbed.
enum class Edge { TopLeft, Top, TopRight, Right, BottomRight, Bottom, BottomLeft, Left };

struct Command {
  enum class Kind {
    Visible, Focus, Close, CancelClose, InnerSize, Position,
    // The window manager moves or resizes the window with the pointer from
    // the press that is under way; for undecorated windows that draw their
    // own title bar and edges.
    StartDrag, StartResize,
    Title,
    Minimize,
    // Maximised when it is not, restored when it is.
    ToggleZoom,
    // As if the window manager's close had been asked for: the viewport's
    // next frame sees close_requested and decides.
    RequestClose,
  };
  Kind kind;
  bool flag = false;   // Visible
  float x = 0, y = 0;  // InnerSize (w, h), Position (x, y)
  Edge edge = Edge::BottomRight;  // StartResize
  std::string text;               // Title

  static Command visible(bool v) { return {Kind::Visible, v}; }
  static Command focus() { return {Kind::Focus}; }
  static Command close() { return {Kind::Close}; }
  static Command cancel_close() { return {Kind::CancelClose}; }
  static Command inner_size(float w, float h) { return {Kind::InnerSize, false, w, h}; }
  static Command position(float x, float y) { return {Kind::Position, false, x, y}; }
  static Command start_drag() { return {Kind::StartDrag}; }
  static Command start_resize(Edge e) { return {Kind::StartResize, false, 0, 0, e}; }
  static Command title(std::string t) { return {Kind::Title, false, 0, 0, Edge::BottomRight, std::move(t)}; }
  static Command minimize() { return {Kind::Minimize}; }
  static Command toggle_zoom() { return {Kind::ToggleZoom}; }
  static Command request_close() { return {Kind::RequestClose}; }
  bool operator==(const Command&) const = default;
};

// What a viewport's frame knows about its window, read just before the frame.
struct ViewportInfo {
  std::optional<Rect> inner_rect;  // screen coordinates, top-left origin
  std::optional<bool> focused;
  bool visible = false;
  bool fullscreen = false;
  bool maximized = false;
  bool close_requested = false;
  // Frames of this window drawn to the screen so far, and of those the
  // ones drawn because the screen had lost what the window showed (shown,
  // exposed by another window, resized), whatever they drew.
  uint64_t presented = 0;
  uint64_t presented_for_screen = 0;
};

// Every key a window acts on or a shortcut may use, named by its place on
// a US keyboard (as the window library reports them).
enum class Key {
  Other,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Enter, KeypadEnter, Escape, Tab, Space, Backspace, Delete, Insert,
  Up, Down, Left, Right, Home, End, PageUp, PageDown,
  Backquote, Backslash, BracketLeft, BracketRight, Comma, Period, Slash, Semicolon, Quote, Minus, Equal,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, SuperLeft, SuperRight,
};

// The key's code name ("KeyA", "Digit0", "ArrowUp", "Enter"; "Unidentified"
// for Other), as shortcut bindings store keys.
std::string_view code_name(Key key);
// The window library's key number to our key; Other for keys not listed.
Key key_of_glfw(int glfw_key);

struct Mods {
  bool ctrl = false, shift = false, alt = false, super = false;
  bool operator==(const Mods&) const = default;
  bool any() const { return ctrl || shift || alt || super; }
};

// How a key's modifiers are compared with the ones asked for.
enum class Match {
  IgnoreShift,  // Ctrl, Alt and Super equal; Shift either way
  Exact,        // all four equal
  AtLeast,      // the ones asked for are held; others may be too
};
bool mods_match(const Mods& held, const Mods& asked, Match match);

struct KeyEvent {
  Key key = Key::Other;
  int native = -1;  // the index ImGui's key state uses for this key
  Mods mods;
  bool pressed = true;  // press or repeat; false for a release
  bool repeat = false;  // a press the keyboard repeats while the key is held
  int scancode = 0;     // the X keycode, for mapping through the layout
};

// The key events the next frame gets out of those queued since the last
// one: up to and including the first press; the rest stay queued, in
// order. A frame reads its keys as "was this key pressed", so two presses
// of one key in one frame (a loaded machine draws few frames) would count
// as one, and presses of two keys would lose their order.
std::vector<KeyEvent> next_frame_keys(std::vector<KeyEvent>& queued);

// One input event of a window, in the order the window library reported it.
// What the input method told the window: a composition began or ended
// (the server shows the text being composed itself), or it committed text,
// which the frame's texts carry.
struct ImeEvent {
  enum class Kind { Composing, Commit };
  Kind kind = Kind::Commit;
  bool composing = false;  // Composing: whether one is under way now
  bool operator==(const ImeEvent&) const = default;
};

struct InputEvent {
  enum class Kind { Key, Char, Button, Move, Scroll, Enter, Leave, Focus, Blur, Composing, Commit, Taken };
  Kind kind = Kind::Move;
  KeyEvent key;            // Key; Taken: a press the input method took as a shortcut of its own
  unsigned codepoint = 0;  // Char
  int button = 0;          // Button: 0 is the primary one
  bool down = false;       // Button; Composing: whether one is under way
  Mods mods;               // Button: the modifiers the event carried
  float x = 0, y = 0;      // Move: window coordinates; Scroll: the offsets

  static InputEvent of_key(KeyEvent k) { return {Kind::Key, k}; }
  static InputEvent text(unsigned c) { return {Kind::Char, {}, c}; }
  static InputEvent press(int b, Mods m = {}) { return {Kind::Button, {}, 0, b, true, m}; }
  static InputEvent release(int b, Mods m = {}) { return {Kind::Button, {}, 0, b, false, m}; }
  static InputEvent move(float x, float y) { return {Kind::Move, {}, 0, 0, false, {}, x, y}; }
  static InputEvent scroll(float dx, float dy) { return {Kind::Scroll, {}, 0, 0, false, {}, dx, dy}; }
  static InputEvent simple(Kind k) { return {k}; }
  static InputEvent composing(bool on) { return {Kind::Composing, {}, 0, 0, on}; }
  static InputEvent commit() { return {Kind::Commit}; }
  static InputEvent taken(KeyEvent k) { return {Kind::Taken, k}; }
};

// The events the next frame applies, taken in order from the front of
// those queued since the last one; the rest stay queued. A frame reads the
// pointer and the keys as states, so a loaded machine that reads a whole
// gesture in one wake would show it a press and a release at the end
// point: no drag, and a Ctrl let go before the key it modified. Each frame
// therefore ends before an event that would blur what it holds: a button
// changing twice, the pointer moving after a button changed or a button
// changing after it moved, a wheel turn beside either, and, as for keys
// alone, after a key's press (with the text that press typed). A
// composition that began or ended is a frame's last event, so a key the
// input method gave back after it comes in a frame of its own; a commit
// keeps the text it carries.
std::vector<InputEvent> next_frame_input(std::deque<InputEvent>& queued);

// A window's input as its events have left it, fed to ImGui one frame's
// events at a time (the window library's own state is already at the end
// of everything it has read).
class InputState {
 public:
  static constexpr int kButtons = 5;
  // Applies a frame's events to `io` and to this state; the frame's key
  // events, typed texts, input-method events and the presses the input
  // method took are appended to `keys`, `texts`, `ime` and `taken`.
  void apply(const std::vector<InputEvent>& events, ImGuiIO& io, std::vector<KeyEvent>& keys,
             std::vector<std::string>& texts, std::vector<ImeEvent>* ime = nullptr,
             std::vector<KeyEvent>* taken = nullptr);
  // The pointer's place and buttons into `io`, over what the backend read.
  void to_io(ImGuiIO& io) const;

  bool down(int b) const { return b >= 0 && b < kButtons && down_[size_t(b)]; }
  void set_down(int b, bool d) {
    if (b >= 0 && b < kButtons) down_[size_t(b)] = d;
  }
  // Where the pointer is, in window coordinates; valid while it is inside
  // the window or a button holds it.
  float x() const { return x_; }
  float y() const { return y_; }
  void set_pointer(float x, float y) { x_ = x, y_ = y; }
  bool pointer_valid() const;
  // Where the last press of `b` was.
  std::pair<float, float> press_at(int b) const { return press_at_[size_t(std::clamp(b, 0, kButtons - 1))]; }
  // The modifiers of the last press and those held after the events applied.
  const Mods& press_mods() const { return press_mods_; }
  const Mods& held() const { return held_; }

 private:
  std::array<bool, kButtons> down_{};
  std::array<std::pair<float, float>, kButtons> press_at_{};
  float x_ = 0, y_ = 0;
  bool inside_ = false;
  Mods press_mods_, held_;
  // Left and right of Ctrl, Shift, Alt and Super.
  std::array<bool, 8> modifier_keys_{};
};

// The window's rectangle once the pointer has moved it (no edge) or pulled
// `edge` by (dx, dy), kept at least min_w × min_h.
Rect dragged_rect(Rect r, std::optional<Edge> edge, float dx, float dy, float min_w, float min_h);

// One frame of one viewport, handed to the drawing code.
class Frame {
 public:
  Frame(ViewportId id, ViewportInfo info, std::vector<KeyEvent> keys, double time)
      : id_(id), info_(std::move(info)), keys_(std::move(keys)), time_(time) {}

  ViewportId id() const { return id_; }
  const ViewportInfo& info() const { return info_; }
  // Seconds since the host started, as the animations want it.
  double time() const { return time_; }
  // Presses, repeats and releases, in the order they came.
  const std::vector<KeyEvent>& keys() const { return keys_; }
  // Text typed since the last frame, one entry per character (UTF-8).
  const std::vector<std::string>& texts() const { return texts_; }
  // The modifiers held when the frame began.
  const Mods& held() const { return held_; }
  void set_texts(std::vector<std::string> t) { texts_ = std::move(t); }
  // What the input method told the window since the last frame, in order.
  const std::vector<ImeEvent>& ime() const { return ime_; }
  void set_ime(std::vector<ImeEvent> e) { ime_ = std::move(e); }
  // Presses the input method took as shortcuts of its own since the last
  // frame: no widget sees them (they never reached the window), but a
  // shortcut recorder can say that the combination is taken.
  const std::vector<KeyEvent>& taken() const { return taken_; }
  void set_taken(std::vector<KeyEvent> k) { taken_ = std::move(k); }
  void set_held(Mods m) { held_ = m; }
  // The modifiers the last mouse-button press carried.
  const Mods& press_mods() const { return press_mods_; }
  void set_press_mods(Mods m) { press_mods_ = m; }

  // Takes the presses (repeats included) of `key` whose modifiers match
  // `mods` out of this frame, so that the widgets drawn afterwards never see
  // them. True when there was one.
  bool take_key(Key key, Mods mods = {}, Match match = Match::IgnoreShift);
  bool take_key_exact(Key key, Mods mods = {}) { return take_key(key, mods, Match::Exact); }
  // Takes every event `pred` accepts, hiding the presses among them from
  // the widgets; the number taken.
  size_t take_keys_if(const std::function<bool(const KeyEvent&)>& pred);
  // Whether this frame holds a press of `key` with these modifiers (not
  // taken); `repeats` false counts only the first press.
  bool pressed(Key key, Mods mods = {}, Match match = Match::Exact, bool repeats = true) const;
  // Whether this frame holds a release of `key`, whatever the modifiers.
  bool released(Key key) const;

 private:
  ViewportId id_;
  ViewportInfo info_;
  std::vector<KeyEvent> keys_;
  std::vector<std::string> texts_;
  std::vector<ImeEvent> ime_;
  std::vector<KeyEvent> taken_;
  Mods held_;
  Mods press_mods_;
  double time_;
};

// ImGui's text field drops what is typed in the frame it takes the
// keyboard (a focus asked for the frame before): a user who types at once,
// or a loaded machine that reads the first key with the focus, would lose
// the first character. Kept here and handed to the field a frame later.
class FieldTextCarry {
 public:
  // Just before the field: what was kept goes to ImGui's input queue.
  void before_field();
  // Just after it: keeps the frame's text when the field was activated in
  // this frame and took none of it; true when it did, and a next frame must
  // come to hand it over.
  bool after_field(const Frame& frame, bool field_changed);

 private:
  std::vector<unsigned> kept_;      // code points
  std::vector<unsigned> inserted_;  // what before_field handed over this frame
  // Frames handed-over text waits for a field that has not taken the
  // keyboard yet.
  static constexpr int kWaitFrames = 4;
  int waited_ = 0;
};

using DrawFn = std::function<void(Frame&)>;

// A modal popup (context menu, alert): a window of its own above all others
// that holds the pointer and the keyboard until it ends. While it runs,
// nothing else of the application runs: no other viewport draws and the
// main queue waits, so a caller may hold its locks across the call.
struct ModalSpec {
  std::string title = "popup";
  // Top-left corner in screen coordinates and the size; the popup is kept
  // inside the work area of the monitor under its corner.
  float x = 0, y = 0, w = 200, h = 100;
  // When set: the popup is transient for this window and centred on it.
  unsigned long centre_on = 0;
};
// Draws one frame of the popup; true ends it.
using ModalDrawFn = std::function<bool(Frame&)>;
// Finished: the drawing ended it. Dismissed: Escape or a click outside.
// Unavailable: no popup could be shown (no display, already in one).
enum class ModalEnd { Finished, Dismissed, Unavailable };
using ModalRunner = std::function<ModalEnd(const ModalSpec&, const ModalDrawFn&)>;

class Context {
 public:
  // `wake` is called after every request from another thread so that a loop
  // waiting for events looks again; the GLFW host posts an empty event.
  explicit Context(std::function<void()> wake = {});
  // The host clears it when it shuts down; requests afterwards only queue.
  void set_wake(std::function<void()> wake);

  // Any thread.
  void request_repaint(ViewportId id, std::source_location where = std::source_location::current());
  void request_repaint_after(ViewportId id, std::chrono::nanoseconds delay,
                             std::source_location where = std::source_location::current());
  // Why the viewport was asked to repaint since the last call, oldest first,
  // each "file:line reason" (the last few kept), for the diagnostics.
  std::vector<std::string> take_repaint_causes(ViewportId id);
  void post_main(std::function<void()> fn);
  void send_command(ViewportId id, Command command);
  void set_dark(bool dark);
  bool dark() const;
  // Whether the first full font atlas is in place (true without system
  // fonts); until then the palette holds a summons rather than draw its
  // names in a font that lacks them.
  bool fonts_ready() const { return fonts_ready_.load(std::memory_order_acquire); }
  void set_fonts_ready(bool ready) { fonts_ready_.store(ready, std::memory_order_release); }

  // Main thread, while the root frame draws: declares a deferred viewport for
  // this frame.
  void show_viewport_deferred(ViewportId id, ViewportBuilder builder, DrawFn draw);

  // Main thread: what the host read about a viewport before this frame;
  // nothing for a viewport without a window.
  std::optional<ViewportInfo> info(ViewportId id) const;

  // Native handles of the windows (X11 window ids); 0 when there is none.
  unsigned long native_window(ViewportId id) const;
  // Main thread: the viewport's window, made now when it has none yet (an
  // on-demand viewport about to be shown); 0 for a viewport the host does
  // not know. The caller's GL and ImGui contexts stay current.
  unsigned long make_window(ViewportId id);
  void set_window_maker(std::function<unsigned long(ViewportId)> maker) { window_maker_ = std::move(maker); }
  void* native_display() const { return display_; }

  // Main thread: a texture from straight-alpha RGBA bytes, usable in every
  // viewport; a dummy id without a GL host (tests). The GL context current
  // before the call is current again after it, so a frame that uploads goes
  // on drawing into its own window.
  void* create_texture(const uint8_t* rgba, int width, int height, std::string_view name);
  // Main thread: frees a texture made by create_texture; nothing for null.
  void destroy_texture(void* texture);
  void set_texture_factory(std::function<void*(const uint8_t*, int, int)> make,
                           std::function<void(void*)> destroy = {}) {
    texture_factory_ = std::move(make);
    texture_destroyer_ = std::move(destroy);
  }
  // Textures alive (made and not destroyed), for tests and leak checks.
  size_t live_textures() const { return live_textures_; }

  // Main thread: runs a modal popup and returns when it ends, with the
  // caller's GL and ImGui contexts current again. Unavailable without a
  // runner (tests install their own).
  ModalEnd run_modal(const ModalSpec& spec, const ModalDrawFn& draw);
  // Installed by the host (or a test) on the thread that runs the frames.
  void set_modal_runner(ModalRunner runner);
  // Whether the caller is on that thread (false before a runner exists).
  bool on_modal_thread() const;

  // ---- the host's side (also used by tests) ----
  struct Declared {
    ViewportBuilder builder;
    DrawFn draw;
  };
  std::optional<Clock::time_point> earliest_deadline() const;
  // Removes and returns the viewports whose repaint time has come.
  std::vector<ViewportId> take_due(Clock::time_point now);
  std::vector<std::function<void()>> take_main_queue();
  std::vector<Command> take_commands(ViewportId id);
  std::map<ViewportId, Declared> take_declared();
  void set_info(ViewportId id, std::optional<ViewportInfo> info);
  void set_native(ViewportId id, unsigned long window);
  void set_display(void* display) { display_ = display; }

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::map<ViewportId, Clock::time_point> deadlines_;
  std::vector<std::function<void()>> main_queue_;
  std::map<ViewportId, std::vector<Command>> commands_;
  bool dark_ = false;
  std::atomic<bool> fonts_ready_{true};
  struct Cause {
    const char* file;
    uint32_t line;
    int64_t delay_ms;
  };
  std::map<ViewportId, std::vector<Cause>> causes_;
  // Main thread only.
  std::map<ViewportId, Declared> declared_;
  std::map<ViewportId, ViewportInfo> infos_;
  std::map<ViewportId, unsigned long> natives_;
  void* display_ = nullptr;
  std::function<void*(const uint8_t*, int, int)> texture_factory_;
  std::function<void(void*)> texture_destroyer_;
  uintptr_t fake_textures_ = 0;
  size_t live_textures_ = 0;
  ModalRunner modal_runner_;
  std::optional<std::thread::id> modal_thread_;
  std::function<unsigned long(ViewportId)> window_maker_;
};

using ContextPtr = std::shared_ptr<Context>;

// Colours and widgets of ImGui follow the theme: applied to the current
// context.
void apply_style(bool dark);

// What the host drives.
class App {
 public:
  virtual ~App() = default;
  // Each root frame, before the drawing.
  virtual void logic(Context& ctx, Frame& frame) = 0;
  // Each root frame: draws the root window and declares deferred viewports.
  virtual void draw_root(Context& ctx, Frame& frame) = 0;
  // The root window's close was not cancelled: the loop ends after this.
  virtual void on_exit() {}
  // The clear colour of a viewport's window, straight RGBA 0..1.
  virtual std::array<float, 4> clear_color(ViewportId) const { return {0, 0, 0, 0}; }
};

struct HostOptions {
  std::string app_name = "tovalo";
  ViewportBuilder root;
  bool system_fonts = true;
};

// Creates the root window (hidden when the builder says so) and the GL
// state, then runs frames on demand until the root window really closes.
// `create` runs once, when the root window exists, and builds the App.
// The error text is the toolkit's own.
class Host;
int run(HostOptions options, std::function<std::unique_ptr<App>(ContextPtr)> create, std::string* error);

}  // namespace tovalo_app::ui::host
