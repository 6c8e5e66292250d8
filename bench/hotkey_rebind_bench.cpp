// Times a recorded shortcut becoming the live one: from the frame loop's
// recording step taking the settings window's commit until a key press of
// the new binding, sent by a second X client, comes out of the hotkey pump.
// Also the step alone (grab plus settings.toml save), the registry's
// register call alone, and the floor: a press on a grab that already
// stands, through the same path.
//
// Needs an X display (scripts/with_display.sh bench/...).
//   hotkey_rebind_bench [tries]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "app/hotkey/hotkey_runtime.h"
#include "app/ui/host/headless.h"
#include "app/ui/hotkey_recording.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros (Status, None, True) would rename the project's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace hk = tovalo_app::hotkey;
namespace ui = tovalo_app::ui;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-52s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-52s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu tries)\n", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back(), v.size());
}

// What the pump posts to the main queue, counted.
struct Posts {
  std::mutex mu;
  std::condition_variable cv;
  size_t n = 0;
  bool wait_beyond(size_t seen, Clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return n > seen; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return n;
  }
};

// A second client pressing Ctrl+Alt+<key> as a keyboard would.
struct Presser {
  Display* dpy = XOpenDisplay(nullptr);
  void press(KeySym key) {
    KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), alt = XKeysymToKeycode(dpy, XK_Alt_L),
            k = XKeysymToKeycode(dpy, key);
    XTestFakeKeyEvent(dpy, ctrl, True, 0);
    XTestFakeKeyEvent(dpy, alt, True, 0);
    XTestFakeKeyEvent(dpy, k, True, 0);
    XTestFakeKeyEvent(dpy, k, False, 0);
    XTestFakeKeyEvent(dpy, alt, False, 0);
    XTestFakeKeyEvent(dpy, ctrl, False, 0);
    XFlush(dpy);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int tries = argc > 1 ? std::atoi(argv[1]) : 40;
  Presser presser;
  if (!presser.dpy) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  auto reg = hk::make_system_registrar();
  if (!reg) {
    std::fprintf(stderr, "no registry: %s\n", reg.error().c_str());
    return 1;
  }
  auto posts = std::make_shared<Posts>();
  hk::UiHooks hooks{[posts](std::function<void()>) {
                      {
                        std::lock_guard lock(posts->mu);
                        posts->n++;
                      }
                      posts->cv.notify_all();
                    },
                    [] {}};
  hk::HotkeyRuntime rt = hk::install_with(*reg, "", hooks, std::nullopt, std::nullopt);

  tvltest::TempDir dir("hkbench");
  tovalo_app::ui::host::Headless h;
  auto shared = std::make_shared<std::pair<std::mutex, std::optional<ui::Shared>>>();
  shared->second.emplace(ui::Shared{ui::palette::PaletteState(h.ctx_ptr(), dir.path(), ui::kPaletteViewport, std::nullopt),
                                    ui::results::ResultsState(h.ctx_ptr(), dir.path()), ui::settings::SettingsState{},
                                    tovalo_app::update::UpdateState{}, ui::theme::ThemeFollow{}, false});
  {
    auto& s = shared->second->settings;
    s.window_open = true;
    s.window_focused = true;
    s.data_dir = dir.path();
    s.hotkeys = rt.snapshot;
  }
  auto queue = [&](ui::settings::HotkeyCommand c) {
    std::lock_guard lock(shared->first);
    shared->second->settings.hotkey_commands.push_back(c);
  };
  auto nothing = [] {};

  using Kind = ui::settings::HotkeyCommand::Kind;
  const KeySym keys[] = {XK_k, XK_j};
  const hk::HotkeySpec bindings[] = {*hk::HotkeySpec::make(hk::kCommand | hk::kAlt, "KeyK"),
                                     *hk::HotkeySpec::make(hk::kCommand | hk::kAlt, "KeyJ")};
  std::vector<double> to_live, step, floor;
  int lost = 0;
  for (int i = 0; i < tries; ++i) {
    const int n = i % 2;
    queue({Kind::StartRecording, hk::HotkeySlot::Palette, std::nullopt});
    ui::hotkey_recording::run(rt, shared, nothing);
    queue({Kind::Commit, hk::HotkeySlot::Palette, bindings[n]});
    size_t seen = posts->count();
    Clock::time_point t0 = Clock::now();
    ui::hotkey_recording::run(rt, shared, nothing);
    Clock::time_point t1 = Clock::now();
    presser.press(keys[n]);
    if (!posts->wait_beyond(seen, 2s)) {
      ++lost;
      continue;
    }
    Clock::time_point t2 = Clock::now();
    step.push_back(ms(t1 - t0));
    to_live.push_back(ms(t2 - t0));
    // The same press again on the grab that now stands, a few milliseconds
    // on: a release and a press in the same server millisecond is how X
    // repeats a held key, and the pump drops those.
    std::this_thread::sleep_for(5ms);
    seen = posts->count();
    Clock::time_point f0 = Clock::now();
    presser.press(keys[n]);
    if (posts->wait_beyond(seen, 2s)) floor.push_back(ms(Clock::now() - f0));
  }
  // The grab alone: the registry's register call, four checked grabs (with
  // and without Caps Lock and Num Lock), each a round trip to the server.
  std::vector<double> grab;
  const hk::HotkeySpec spare = *hk::HotkeySpec::make(hk::kCommand | hk::kAlt, "KeyL");
  for (int i = 0; i < tries; ++i) {
    Clock::time_point g0 = Clock::now();
    bool ok = rt.manager->register_key(spare).has_value();
    Clock::time_point g1 = Clock::now();
    if (!ok) break;
    grab.push_back(ms(g1 - g0));
    (void)rt.manager->unregister_key(spare);
  }
  report("recorded key to a press reaching the new grab", to_live);
  report("the registry's register call (grab round trips)", grab);
  report("the recording step alone (grab + settings save)", step);
  report("floor: a press on a standing grab to the pump", floor);
  if (lost) std::printf("presses lost: %d\n", lost);
  {
    std::lock_guard lock(shared->first);
    auto note = shared->second->settings.recording_note;
    if (note) std::printf("note: %s\n", note->second.c_str());
  }
  std::sort(to_live.begin(), to_live.end());
  bool ok = !to_live.empty() && lost == 0 && to_live[std::min(to_live.size() - 1, to_live.size() * 9 / 10)] < 50.0;
  std::printf("target: p90 under 50 ms: %s\n", ok ? "met" : "NOT met");
  XCloseDisplay(presser.dpy);
  return ok ? 0 : 1;
}
