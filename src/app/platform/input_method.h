// The input method of the application's windows on X11: one X connection of
// our own holds the connection to the input-method server (XIM) and one
// input context per window, reads the windows' keys, lets the server see
// each key first and hands on only what the server gives back or commits.
//
// The window library opens an input method of its own that it never lets
// go of: a server that restarts leaves it with a dead connection that the
// next key crashes on. Here the connection is followed: a server that goes
// away leaves the windows with the local input method (plain keys, compose
// sequences) until one appears again, which is then taken at once, also
// when none was running at start. A server that is there but answers
// nothing (stopped, hung) is treated the same way while it stays silent:
// the keys it holds, and the text it was composing of them, are typed as if
// it did not run, nothing waits on it until it answers again, and then it
// is told to forget them before it is given another key.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo_app::platform::ime {

using Clock = std::chrono::steady_clock;

// What the input method tells of one window's keys: whether it is in the
// middle of composing text, and which keys the window is to have. The
// server draws the text being composed in a window of its own and says
// nothing of it; it takes each key it acts on and gives back each key it has
// no use for, in the order it was sent them. So a press it took, followed by
// a later answer (a release it gave back), means a composition is under
// way; a press given back or a commit ends it. A press carrying Ctrl, Alt
// or Super that it takes is none of that: a shortcut of its own (switching
// input methods, its hint modes), which the window never sees. Silence
// tells nothing of a composition: a server that answers nothing at all is
// stuck, and the keys it holds are then the window's own (stall).
class CompositionTracker {
 public:
  // A key event the server was sent. `handed_on`: the window has it
  // already (a modifier's press goes on at once, the server may keep it).
  struct Sent {
    uint64_t id = 0;  // the caller's, rising
    bool press = true;
    bool modifier = false;
    unsigned keycode = 0;
    unsigned long time = 0;
    bool handed_on = false;
    // A press with Ctrl, Alt or Super held, of a key that is no modifier.
    bool command = false;
    // Handed on by stall: a press the server kept for its composition,
    // whose release it has answered already.
    bool composed = false;
  };
  struct Answer {
    bool hand_on = true;   // the window is to have the event
    bool changed = false;  // `composing` changed
    // Command presses the server turned out to have taken for itself.
    std::vector<Sent> taken;
  };

  void sent(const Sent& k);
  // An event that came through the server (one it gave back) or past it
  // (no input context, a server not asked).
  Answer given_back(bool press, bool modifier, unsigned keycode, unsigned long time);
  // Text the server committed. True when `composing` changed.
  bool committed();
  // The server answers no more: the presses of the composition under way,
  // then every event it was sent and did not answer, oldest first, that the
  // window has not had yet. They are the window's now, as without an input
  // method (the server is to drop them: see X11InputMethod); copies the
  // server gives back later are dropped. Nothing composes.
  std::vector<Sent> stall(bool* changed);
  // The window lost the keyboard or the server went away: nothing composes,
  // and answers still on their way are dropped. True when `composing`
  // changed.
  bool reset();

  // Whether the event was among the last kRemembered the server was sent,
  // answered or not: a copy of it that comes through the filter is the
  // server's answer, any other key is new.
  bool was_sent(bool press, unsigned keycode, unsigned long time) const;

  bool composing() const { return composing_; }
  // Whether an event the server was sent is unanswered.
  bool waiting() const { return !sent_.empty(); }
  // The id of the oldest event stall may still hand on: unanswered, or a
  // press of the composition under way.
  std::optional<uint64_t> oldest() const;

  // Copies of events that were handed on without the server's answer, kept
  // to drop the answer when it comes after all.
  static constexpr size_t kRemembered = 64;

 private:
  bool set(bool composing);
  void remember(const Sent& k);
  std::deque<Sent> sent_;
  // The presses the server kept for the composition under way.
  std::deque<Sent> composed_;
  std::deque<Sent> answered_here_;
  std::deque<Sent> history_;
  bool composing_ = false;
};

// A key of one window as the application sees it.
struct KeyReport {
  unsigned long window = 0;
  unsigned keycode = 0;  // the X keycode
  unsigned state = 0;    // the X modifier state the event carried
  bool press = true;
  bool repeat = false;   // a press of a key already down
  // The modifiers the event carried (held before it).
  bool ctrl = false, shift = false, alt = false, super = false;
};

// Where the input method's findings go; called on the thread that pumps.
struct Listener {
  std::function<void(const KeyReport&)> key;
  // Text typed or committed, as Unicode code points.
  std::function<void(unsigned long window, char32_t c)> text;
  // The composition started or ended.
  std::function<void(unsigned long window, bool composing)> composing;
  // The server committed text: the `text` calls that carry it follow.
  std::function<void(unsigned long window)> commit;
  // A press with Ctrl, Alt or Super that the server took as a shortcut of
  // its own: the window never has it (see CompositionTracker).
  std::function<void(const KeyReport&)> taken;
};

class InputMethod {
 public:
  // Its own connection to the display named by DISPLAY, the server named by
  // the user's XMODIFIERS when one runs, else the local input method. Null,
  // with the reason, when the display cannot be opened or the locale has no
  // input method at all.
  static std::unique_ptr<InputMethod> open(Listener listener, std::string* error);
  virtual ~InputMethod() = default;

  // The connection's descriptor, to wait on with the window library's own.
  virtual int fd() const = 0;
  // Reads the window's keys and focus through this connection and gives it
  // an input context. The window's own client must stop reading its keys
  // (see stop_reading_keys).
  virtual void attach(unsigned long window) = 0;
  // Before the window is destroyed.
  virtual void detach(unsigned long window) = 0;
  // The window took or lost the keyboard (or was hidden): the server is told.
  virtual void focus(unsigned long window, bool focused) = 0;
  // Where the text caret is, in window coordinates (its baseline's left
  // end): the server puts its candidate list beside it.
  virtual void set_caret(unsigned long window, int x, int y) = 0;
  // Reads and handles every event that has arrived, and hands on the keys
  // of a server that has been silent too long.
  virtual void pump() = 0;
  // When pump must run again even if nothing arrives (a server asked
  // whether it is alive); none while nothing waits.
  virtual std::optional<Clock::time_point> deadline() const = 0;
  // Whether a server (not the local input method) is connected.
  virtual bool server() const = 0;
  // Sleeps until this connection or `display` (an Xlib Display*, the
  // window library's) has something to read, `wake` was called, or
  // `timeout` (none: no limit) has passed. Events either has already read
  // return at once.
  virtual void wait(void* display, std::optional<std::chrono::nanoseconds> timeout) = 0;
  // Any thread: ends a wait (the window library's own wake-up reaches only
  // its own wait).
  virtual void wake() = 0;
};

// The input method the windows use, for the window layer that shows and
// focuses them (main thread; null: none).
void set_current(InputMethod* im);
// `window` is about to take the keyboard: the current input method is told
// before the window manager hands it over, so that the first keys typed
// after it go to the input method too.
void will_focus(unsigned long window);

// Removes key presses and releases from what `display` (an Xlib Display*,
// the window library's) reads of `window`, so that only the input method's
// connection hears them.
void stop_reading_keys(void* display, unsigned long window);

}  // namespace tovalo_app::platform::ime
