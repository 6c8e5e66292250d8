#include "app/ui/host/host.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <cstdlib>
#include <thread>

#include "app/ui/host/headless.h"
#include "testing/app/host_deadline.h"
#include "testing/process.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
// Xlib's macros would rename what the headers above declare: it comes last.
#include <X11/Xlib.h>

namespace tovalo_app::ui::host {
namespace {

using namespace std::chrono_literals;

TEST(ViewportId, DerivedFromTextStablyAndDistinctly) {
  EXPECT_EQ(viewport_id("palette"), viewport_id("palette"));
  EXPECT_NE(viewport_id("palette"), viewport_id("settings"));
  EXPECT_NE(viewport_id("palette"), kRoot);
  // FNV-1a of the empty text is its offset basis: the derivation is fixed.
  EXPECT_EQ(viewport_id(""), 0xcbf29ce484222325ull);
}

TEST(Context, RepaintDeadlinesKeepTheEarliestAndFallDue) {
  Context ctx;
  ViewportId p = viewport_id("palette");
  EXPECT_FALSE(ctx.earliest_deadline());
  ctx.request_repaint_after(p, 10s);
  ctx.request_repaint_after(p, 50ms);
  ctx.request_repaint_after(p, 5s);  // a later request never delays an earlier one
  auto d = ctx.earliest_deadline();
  ASSERT_TRUE(d);
  EXPECT_LT(*d - Clock::now(), 1s);
  EXPECT_TRUE(ctx.take_due(Clock::now()).empty());
  auto due = ctx.take_due(Clock::now() + 100ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], p);
  EXPECT_FALSE(ctx.earliest_deadline());  // taken once
}

TEST(Context, RepaintRequestsSayWhereTheyCameFrom) {
  Context ctx;
  ViewportId a = viewport_id("a");
  ctx.request_repaint(a);
  int line = __LINE__ + 1;
  ctx.request_repaint_after(a, std::chrono::milliseconds(33));
  auto causes = ctx.take_repaint_causes(a);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0], "host_test.cpp:" + std::to_string(line - 2) + " 立即重绘");
  EXPECT_EQ(causes[1], "host_test.cpp:" + std::to_string(line) + " 33ms 后重绘");
  EXPECT_TRUE(ctx.take_repaint_causes(a).empty());
  // Only the last few are kept.
  for (int i = 0; i < 40; ++i) ctx.request_repaint(a);
  EXPECT_EQ(ctx.take_repaint_causes(a).size(), 16u);
}

TEST(Context, RequestsFromOtherThreadsWakeTheLoop) {
  std::atomic<int> wakes{0};
  Context ctx([&] { wakes++; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      ctx.request_repaint(kRoot);
      ctx.post_main([i] { (void)i; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), 8);
  EXPECT_EQ(ctx.take_main_queue().size(), 4u);
  EXPECT_TRUE(ctx.take_main_queue().empty());
  EXPECT_EQ(ctx.take_due(Clock::now()).size(), 1u);
}

TEST(Context, MainQueueKeepsOrderAndAsksForALookAtOnce) {
  Context ctx;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) ctx.post_main([&order, i] { order.push_back(i); });
  EXPECT_TRUE(ctx.earliest_deadline());  // the loop must not wait
  for (auto& fn : ctx.take_main_queue()) fn();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(ctx.earliest_deadline());
}

TEST(Context, CommandsArePerViewportAndAskForAFrame) {
  Context ctx;
  ViewportId p = viewport_id("palette");
  ctx.send_command(p, Command::visible(false));
  ctx.send_command(p, Command::inner_size(700, 246));
  ctx.send_command(kRoot, Command::cancel_close());
  EXPECT_EQ(ctx.take_commands(p), (std::vector<Command>{Command::visible(false), Command::inner_size(700, 246)}));
  EXPECT_TRUE(ctx.take_commands(p).empty());
  EXPECT_EQ(ctx.take_commands(kRoot).size(), 1u);
  EXPECT_EQ(ctx.take_due(Clock::now()).size(), 2u);
}

TEST(Context, DeclaredViewportsLastOneFrame) {
  Context ctx;
  int drawn = 0;
  ctx.show_viewport_deferred(viewport_id("palette"), ViewportBuilder{.title = "palette"}, [&](Frame&) { drawn++; });
  auto declared = ctx.take_declared();
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared.begin()->second.builder.title, "palette");
  EXPECT_TRUE(ctx.take_declared().empty());  // not declared again: closed by the host
}

TEST(Context, InfoOnlyForViewportsWithAWindow) {
  Context ctx;
  EXPECT_FALSE(ctx.info(kRoot));
  ctx.set_info(kRoot, ViewportInfo{.focused = false, .visible = true});
  ASSERT_TRUE(ctx.info(kRoot));
  EXPECT_EQ(ctx.info(kRoot)->focused, false);
  ctx.set_info(kRoot, std::nullopt);
  EXPECT_FALSE(ctx.info(kRoot));
}

TEST(FrameKeys, EachPressGetsAFrameOfItsOwnInTheOrderTyped) {
  // Down, Down, Up, Down arriving between two frames: four frames, one
  // press each, so that each one counts and Up comes third.
  std::vector<KeyEvent> queued;
  for (Key k : {Key::Down, Key::Down, Key::Up, Key::Down}) queued.push_back(KeyEvent{k, 0, {}, true});
  std::vector<Key> frames;
  while (!queued.empty()) {
    auto keys = next_frame_keys(queued);
    ASSERT_EQ(keys.size(), 1u);
    frames.push_back(keys[0].key);
  }
  EXPECT_EQ(frames, (std::vector<Key>{Key::Down, Key::Down, Key::Up, Key::Down}));
  // Releases before a press go with it; nothing queued is an empty frame.
  queued = {KeyEvent{Key::Up, 0, {}, false}, KeyEvent{Key::Enter, 0, {}, true}, KeyEvent{Key::Escape, 0, {}, true}};
  auto first = next_frame_keys(queued);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].key, Key::Enter);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].key, Key::Escape);
  std::vector<KeyEvent> none;
  EXPECT_TRUE(next_frame_keys(none).empty());
}

// What a whole gesture read in one wake becomes: the frames it is split
// into, each written as the kinds of its events.
TEST(InputFrames, AGestureReadInOneWakeKeepsItsStepsApart) {
  using E = InputEvent;
  using K = InputEvent::Kind;
  auto key = [](Key k, bool down) { return E::of_key(KeyEvent{k, int(k), {}, down}); };
  struct Case {
    const char* what;
    std::vector<E> queued;
    std::vector<std::vector<K>> frames;
  } cases[] = {
      {"a drag: the pointer's place, the press, the way, the release",
       {E::move(10, 10), E::press(0), E::move(12, 10), E::move(40, 30), E::release(0)},
       {{K::Move}, {K::Button}, {K::Move, K::Move}, {K::Button}}},
      {"a click: its release in a frame of its own", {E::press(0), E::release(0)}, {{K::Button}, {K::Button}}},
      {"two buttons at once change together", {E::press(0), E::press(1), E::release(0)}, {{K::Button, K::Button}, {K::Button}}},
      {"Ctrl+A: A is pressed while Ctrl is held, with the text it typed",
       {key(Key::ControlLeft, true), key(Key::A, true), E::text('a'), key(Key::A, false), key(Key::ControlLeft, false)},
       {{K::Key}, {K::Key, K::Char}, {K::Key, K::Key}}},
      {"a key after a click waits for the click's frame",
       {E::press(0), key(Key::Escape, true), E::release(0)},
       {{K::Button}, {K::Key}, {K::Button}}},
      {"the wheel apart from the moves around it",
       {E::move(1, 1), E::scroll(0, 1), E::scroll(0, 1), E::move(2, 2)},
       {{K::Move}, {K::Scroll, K::Scroll}, {K::Move}}},
      {"focus goes with whatever is there", {E::simple(K::Focus), E::simple(K::Enter), E::move(3, 3)},
       {{K::Focus, K::Enter, K::Move}}},
      {"a composition's end is a frame's last event: Escape given back after it acts apart",
       {E::composing(false), key(Key::Escape, true), key(Key::Escape, false)},
       {{K::Composing}, {K::Key}, {K::Key}}},
      {"a commit keeps the text it carries", {E::commit(), E::text(0x4F60), E::text(0x597D)},
       {{K::Commit, K::Char, K::Char}}},
      {"BackSpace twice: the first one's release and the second press are apart",
       {key(Key::Backspace, true), key(Key::Backspace, false), key(Key::Backspace, true), key(Key::Backspace, false)},
       {{K::Key}, {K::Key}, {K::Key}, {K::Key}}},
      {"releases of two keys go together", {key(Key::A, false), key(Key::B, false)}, {{K::Key, K::Key}}},
  };
  for (const Case& c : cases) {
    std::deque<E> q(c.queued.begin(), c.queued.end());
    std::vector<std::vector<K>> got;
    while (!q.empty() && got.size() < 20) {
      std::vector<K> kinds;
      for (const E& e : next_frame_input(q)) kinds.push_back(e.kind);
      got.push_back(kinds);
    }
    EXPECT_EQ(got, c.frames) << c.what;
  }
  std::deque<E> none;
  EXPECT_TRUE(next_frame_input(none).empty());
}

// Feeds `queued` to the headless window one frame's share at a time, as
// the host does, drawing `draw` in a full-size window each frame.
void run_input(Headless& h, std::deque<InputEvent> queued, const std::function<void()>& draw) {
  InputState state;
  for (int i = 0; i < 20 && (!queued.empty() || i < 2); ++i) {
    ImGui::SetCurrentContext(h.imgui());
    std::vector<KeyEvent> keys;
    std::vector<std::string> texts;
    state.apply(next_frame_input(queued), ImGui::GetIO(), keys, texts);
    state.to_io(ImGui::GetIO());
    h.frame([&](Frame&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("input", nullptr, ImGuiWindowFlags_NoDecoration);
      draw();
      ImGui::End();
    });
  }
}

TEST(InputFrames, InputMethodEventsReachTheFrameInOrder) {
  Headless h(400, 300);
  InputState state;
  std::vector<KeyEvent> keys;
  std::vector<std::string> texts;
  std::vector<ImeEvent> ime;
  ImGui::SetCurrentContext(h.imgui());
  state.apply({InputEvent::composing(true), InputEvent::commit(), InputEvent::text(0x4F60)}, ImGui::GetIO(), keys, texts,
              &ime);
  EXPECT_EQ(ime, (std::vector<ImeEvent>{{ImeEvent::Kind::Composing, true}, {ImeEvent::Kind::Commit, false}}));
  EXPECT_EQ(texts, std::vector<std::string>{"你"});
  EXPECT_TRUE(keys.empty());
}

TEST(InputFrames, ADragReadInOneWakeIsADragForTheWidgets) {
  Headless h(400, 300);
  bool dragged = false;
  float widest = 0;
  run_input(h,
            {InputEvent::simple(InputEvent::Kind::Enter), InputEvent::move(100, 10), InputEvent::press(0),
             InputEvent::move(110, 12), InputEvent::move(160, 40), InputEvent::release(0)},
            [&] {
              ImGui::SetCursorScreenPos(ImVec2(80, 0));
              ImGui::InvisibleButton("title", ImVec2(200, 30));
              if (ImGui::IsItemActive() && ImGui::IsMouseDragging(0, 3.0f)) {
                dragged = true;
                widest = std::max(widest, ImGui::GetMouseDragDelta(0).x);
              }
            });
  EXPECT_TRUE(dragged);
  // Measured from the press, where it was.
  EXPECT_EQ(widest, 60);
}

TEST(InputFrames, CtrlAReadInOneWakeSelectsTheFieldsText) {
  Headless h(400, 300);
  std::string text = "report";
  ImGui::SetCurrentContext(h.imgui());
  int a = ImGui::GetIO().KeyMap[ImGuiKey_A];
  auto key = [](Key k, int native, bool down) { return InputEvent::of_key(KeyEvent{k, native, {}, down}); };
  bool focus = true;
  // Ctrl+A, then "x", which replaces what is selected.
  run_input(h,
            {key(Key::ControlLeft, 341, true), key(Key::A, a, true), key(Key::A, a, false), key(Key::ControlLeft, 341, false),
             key(Key::X, -1, true), InputEvent::text('x'), key(Key::X, -1, false)},
            [&] {
              if (std::exchange(focus, false)) ImGui::SetKeyboardFocusHere();
              ImGui::InputText("##field", &text);
            });
  EXPECT_EQ(text, "x");
}

TEST(FieldTextCarry, WhatIsTypedInTheFrameTheFieldTakesTheKeyboardReachesIt) {
  // The field is asked for the keyboard in the first frame and takes it in
  // the second, which is when "a" comes; "b" comes a frame later.
  for (bool carry : {false, true}) {
    Headless h(400, 300);
    std::string text;
    FieldTextCarry kept;
    int frame = 0;
    for (int i = 0; i < 5; ++i) {
      if (i == 1) h.type("a");
      if (i == 2) h.type("b");
      h.frame([&](Frame& f) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("input", nullptr, ImGuiWindowFlags_NoDecoration);
        if (frame++ == 0) ImGui::SetKeyboardFocusHere();
        if (carry) kept.before_field();
        bool changed = ImGui::InputText("##q", &text);
        if (carry) kept.after_field(f, changed);
        ImGui::End();
      });
    }
    // Without the carry ImGui drops the "a", which is what it mends.
    EXPECT_EQ(text, carry ? "ab" : "b");
  }
}

TEST(DraggedRect, TheGrabbedEdgeFollowsThePointerAndTheOtherStays) {
  const Rect r{100, 100, 400, 300};
  struct Case {
    std::optional<Edge> edge;
    float dx, dy;
    Rect want;
  } cases[] = {
      {std::nullopt, 40, -20, {140, 80, 400, 300}},
      {Edge::Right, 50, 99, {100, 100, 450, 300}},
      {Edge::Bottom, 99, -50, {100, 100, 400, 250}},
      {Edge::Left, 30, 0, {130, 100, 370, 300}},
      {Edge::TopLeft, -10, -20, {90, 80, 410, 320}},
      {Edge::BottomRight, -390, -290, {100, 100, 200, 150}},  // held at the smallest size
      {Edge::Top, 0, 290, {100, 250, 400, 150}},
  };
  for (const Case& c : cases) EXPECT_EQ(dragged_rect(r, c.edge, c.dx, c.dy, 200, 150), c.want) << c.dx << "," << c.dy;
}

TEST(Headless, TakenKeysNeverReachTheWidgets) {
  Headless h;
  bool enter_seen_by_imgui = true, taken = false, escape_left = false;
  h.press(Key::Enter, 257);
  h.press(Key::Escape, 256);
  h.frame([&](Frame& f) {
    taken = f.take_key(Key::Enter);
    enter_seen_by_imgui = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    escape_left = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
    EXPECT_EQ(f.keys().size(), 1u);
  });
  EXPECT_TRUE(taken);
  EXPECT_FALSE(enter_seen_by_imgui);
  EXPECT_TRUE(escape_left);
}

TEST(Headless, TakeKeyComparesCtrlAltSuperButNotShift) {
  Headless h;
  struct Case {
    Mods pressed, asked;
    bool taken;
  } cases[] = {
      {{}, {}, true},
      {{.shift = true}, {}, true},
      {{.ctrl = true}, {}, false},
      {{.ctrl = true}, {.ctrl = true}, true},
      {{.alt = true}, {.ctrl = true}, false},
      {{.alt = true}, {.alt = true}, true},
  };
  for (const auto& c : cases) {
    h.press(Key::Enter, 257, c.pressed);
    bool got = false;
    h.frame([&](Frame& f) { got = f.take_key(Key::Enter, c.asked); });
    EXPECT_EQ(got, c.taken);
  }
}

TEST(Keys, ModifierMatchingTable) {
  struct Case {
    Mods held, asked;
    Match match;
    bool matches;
  } cases[] = {
      {{}, {}, Match::Exact, true},
      {{.shift = true}, {}, Match::Exact, false},
      {{.shift = true}, {}, Match::IgnoreShift, true},
      {{.ctrl = true, .shift = true}, {.ctrl = true, .shift = true}, Match::Exact, true},
      {{.ctrl = true, .shift = true}, {.ctrl = true}, Match::Exact, false},
      {{.ctrl = true, .shift = true}, {.ctrl = true}, Match::AtLeast, true},
      {{.ctrl = true, .alt = true}, {.ctrl = true}, Match::AtLeast, true},
      {{.alt = true}, {.ctrl = true}, Match::AtLeast, false},
      {{.super = true}, {}, Match::IgnoreShift, false},
      {{.ctrl = true, .super = true}, {.ctrl = true, .super = true}, Match::Exact, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mods_match(c.held, c.asked, c.match), c.matches)
        << c.held.ctrl << c.held.shift << c.held.alt << c.held.super << " match " << int(c.match);
}

TEST(Keys, EveryNamedKeyHasItsCodeNameAndComesFromTheWindowLibrary) {
  struct Case {
    int glfw;
    Key key;
    std::string_view name;
  } cases[] = {
      {65, Key::A, "KeyA"},         {67, Key::C, "KeyC"},           {90, Key::Z, "KeyZ"},
      {48, Key::Digit0, "Digit0"},  {57, Key::Digit9, "Digit9"},    {290, Key::F1, "F1"},
      {301, Key::F12, "F12"},       {257, Key::Enter, "Enter"},     {335, Key::KeypadEnter, "NumpadEnter"},
      {256, Key::Escape, "Escape"}, {32, Key::Space, "Space"},      {265, Key::Up, "ArrowUp"},
      {263, Key::Left, "ArrowLeft"}, {268, Key::Home, "Home"},      {267, Key::PageDown, "PageDown"},
      {96, Key::Backquote, "Backquote"}, {39, Key::Quote, "Quote"}, {61, Key::Equal, "Equal"},
      {341, Key::ControlLeft, "ControlLeft"}, {347, Key::SuperRight, "MetaRight"},
      {302, Key::Other, "Unidentified"},  // F13: no binding uses it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_of_glfw(c.glfw), c.key) << c.name;
    EXPECT_EQ(code_name(c.key), c.name);
  }
}

TEST(Headless, ReleasesRepeatsAndTextReachTheFrame) {
  Headless h;
  h.press(Key::C, 67, {.ctrl = true});
  h.repeat(Key::C, 67, {.ctrl = true});
  h.release(Key::C, 67, {.ctrl = true});
  h.type("a文");
  h.frame([&](Frame& f) {
    ASSERT_EQ(f.keys().size(), 3u);
    EXPECT_FALSE(f.keys()[0].repeat);
    EXPECT_TRUE(f.keys()[1].repeat);
    EXPECT_FALSE(f.keys()[2].pressed);
    EXPECT_TRUE(f.held().ctrl);
    EXPECT_TRUE(f.pressed(Key::C, {.ctrl = true}));
    EXPECT_TRUE(f.pressed(Key::C, {.ctrl = true}, Match::Exact, false));
    EXPECT_FALSE(f.pressed(Key::C, {.ctrl = true, .shift = true}));
    EXPECT_TRUE(f.released(Key::C));
    EXPECT_FALSE(f.released(Key::A));
    EXPECT_EQ(f.texts(), (std::vector<std::string>{"a", "文"}));
    // Taking the presses leaves the release, which no widget acts on.
    EXPECT_TRUE(f.take_key_exact(Key::C, {.ctrl = true}));
    ASSERT_EQ(f.keys().size(), 1u);
    EXPECT_TRUE(f.released(Key::C));
  });
  h.frame([&](Frame& f) {
    EXPECT_TRUE(f.keys().empty());
    EXPECT_TRUE(f.texts().empty());
    EXPECT_FALSE(f.held().ctrl);
  });
}

TEST(Headless, ExactTakeLeavesShiftedPressesAlone) {
  Headless h;
  h.press(Key::Down, 264, {.shift = true});
  h.frame([&](Frame& f) {
    EXPECT_FALSE(f.take_key_exact(Key::Down));
    EXPECT_TRUE(f.take_key(Key::Down));  // the older rule does not look at Shift
  });
}

TEST(Context, TexturesAreCountedUntilDestroyed) {
  Context ctx;
  std::vector<void*> freed;
  uint8_t px[4] = {1, 2, 3, 4};
  void* a = ctx.create_texture(px, 1, 1, "a");
  void* b = ctx.create_texture(px, 1, 1, "b");
  EXPECT_NE(a, b);
  EXPECT_EQ(ctx.live_textures(), 2u);
  ctx.destroy_texture(a);
  ctx.destroy_texture(nullptr);
  EXPECT_EQ(ctx.live_textures(), 1u);
  int made = 0;
  ctx.set_texture_factory([&](const uint8_t*, int, int) { return reinterpret_cast<void*>(uintptr_t(++made)); },
                          [&](void* t) { freed.push_back(t); });
  void* c = ctx.create_texture(px, 1, 1, "c");
  ctx.destroy_texture(c);
  EXPECT_EQ(freed, (std::vector<void*>{c}));
}

TEST(Context, WindowCommandsCarryTheirValues) {
  Context ctx;
  ctx.send_command(kRoot, Command::start_drag());
  ctx.send_command(kRoot, Command::start_resize(Edge::Left));
  ctx.send_command(kRoot, Command::title("设置"));
  auto got = ctx.take_commands(kRoot);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, Command::Kind::StartDrag);
  EXPECT_EQ(got[1].edge, Edge::Left);
  EXPECT_EQ(got[2].text, "设置");
}

TEST(Headless, DrawTextIsRecordedAndMeasured) {
  Headless h;
  h.frame([&](Frame&) {
    ImGui::Begin("w");
    draw_text(ImGui::GetWindowDrawList(), 15, 0, 0, 0xffffffff, "report.pdf");
    ImGui::End();
  });
  EXPECT_TRUE(h.drew_text("report"));
  auto [w, hgt] = measure_text(15, "report.pdf");
  EXPECT_GT(w, 30);
  EXPECT_GT(hgt, 10);
  EXPECT_LT(measure_text(11, "report.pdf").first, w);
}

// ---- the GLFW host, on a real display (CI runs these under Xvfb) ----

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

TEST(GlfwHost, FramesRunWhileTheRootIsHiddenAndThreadsCanAskForThem) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  struct A : App {
    std::atomic<int>* frames;
    void logic(Context& ctx, Frame& f) override {
      if (++*frames == 1) ctx.send_command(kRoot, Command::visible(false));
      EXPECT_FALSE(f.info().visible);  // the root stays hidden all along
    }
    void draw_root(Context& ctx, Frame&) override {
      if (*frames >= 4) ctx.send_command(kRoot, Command::close());
    }
  };
  std::atomic<int> frames{0};
  std::atomic<bool> done{false};
  std::thread poker;
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  std::string error;
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr ctx) {
        // Repaints from another thread, each waking the waiting loop, until
        // the root has drawn enough frames to close.
        poker = std::thread([ctx, &done] {
          while (!done) {
            std::this_thread::sleep_for(30ms);
            ctx->request_repaint(kRoot);
          }
        });
        auto a = std::make_unique<A>();
        a->frames = &frames;
        return a;
      },
      &error, [&] { return "4 frames of the hidden root, asked for from another thread; " + std::to_string(frames) + " came"; });
  done = true;
  poker.join();
  EXPECT_EQ(rc, 0) << error;
  EXPECT_EQ(frames.load(), 4);
}

TEST(GlfwHost, DeferredViewportGetsItsOwnFramesAndInfo) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  std::atomic<int> palette_frames{0}, root_frames{0};
  std::string error;
  struct A : App {
    std::atomic<int>* pf;
    std::atomic<int>* rf;
    ContextPtr ctx;
    void logic(Context&, Frame&) override { (*rf)++; }
    void draw_root(Context& c, Frame&) override {
      c.show_viewport_deferred(viewport_id("palette"), ViewportBuilder{.title = "palette", .width = 300, .height = 100},
                               [this](Frame& f) {
                                 (*pf)++;
                                 EXPECT_EQ(f.id(), viewport_id("palette"));
                                 EXPECT_TRUE(f.info().inner_rect);
                                 if (*pf < 3) ctx->request_repaint_after(viewport_id("palette"), 5ms);
                                 else ctx->send_command(kRoot, Command::close());
                               });
    }
  };
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr ctx) {
        auto a = std::make_unique<A>();
        a->pf = &palette_frames;
        a->rf = &root_frames;
        a->ctx = ctx;
        return a;
      },
      &error, [&] { return "3 frames of the palette's own; " + std::to_string(palette_frames) + " came"; });
  EXPECT_EQ(rc, 0) << error;
  EXPECT_GE(palette_frames.load(), 3);
  // The palette's own repaints ran its pass without running the root's.
  EXPECT_LT(root_frames.load(), palette_frames.load() + 2);
}

TEST(GlfwHost, MainQueueRunsBetweenFrames) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  std::atomic<bool> ran{false};
  std::thread t;
  struct A : App {
    void logic(Context&, Frame&) override {}
    void draw_root(Context&, Frame&) override {}
  };
  std::string error;
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr ctx) {
        t = std::thread([ctx, &ran] {
          std::this_thread::sleep_for(50ms);
          ctx->post_main([ctx, &ran] {
            ran = true;
            ctx->send_command(kRoot, Command::close());
          });
        });
        return std::make_unique<A>();
      },
      &error, [] { return std::string("the run of a task posted to the main queue from another thread"); });
  t.join();
  EXPECT_EQ(rc, 0) << error;
  EXPECT_TRUE(ran);
}

TEST(GlfwHost, ATextureMadeInAPaletteFrameLeavesThatWindowsContextCurrent) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  struct A : App {
    ContextPtr ctx;
    bool checked = false;
    bool* same_context;
    bool* freed;
    void logic(Context&, Frame&) override {}
    void draw_root(Context& c, Frame&) override {
      c.show_viewport_deferred(viewport_id("palette"), ViewportBuilder{.title = "palette", .width = 300, .height = 100, .visible = true},
                               [this](Frame&) {
                                 if (checked) return;
                                 checked = true;
                                 GLFWwindow* before = glfwGetCurrentContext();
                                 uint8_t px[16 * 16 * 4] = {};
                                 void* tex = ctx->create_texture(px, 16, 16, "icon");
                                 *same_context = tex && glfwGetCurrentContext() == before;
                                 ctx->destroy_texture(tex);
                                 *freed = glfwGetCurrentContext() == before && ctx->live_textures() == 0;
                                 ctx->send_command(kRoot, Command::close());
                               });
    }
  };
  bool same_context = false, freed = false;
  std::string error;
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr ctx) {
        auto a = std::make_unique<A>();
        a->ctx = ctx;
        a->same_context = &same_context;
        a->freed = &freed;
        return a;
      },
      &error, [] { return std::string("a frame of the shown palette, which makes a texture"); });
  EXPECT_EQ(rc, 0) << error;
  EXPECT_TRUE(same_context);
  EXPECT_TRUE(freed);
}

TEST(GlfwHost, ARequestedCloseReachesTheNextFrameAndTheTitleChanges) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  struct A : App {
    int frames = 0;
    bool* saw_close;
    void logic(Context&, Frame&) override {}
    void draw_root(Context& c, Frame& f) override {
      frames++;
      if (frames == 1) {
        c.send_command(kRoot, Command::title("tovalo 结果"));
        c.send_command(kRoot, Command::request_close());
        c.send_command(kRoot, Command::cancel_close());
      } else if (f.info().close_requested) {
        *saw_close = true;
        c.send_command(kRoot, Command::close());
      } else if (frames > 20) {
        c.send_command(kRoot, Command::close());
      } else {
        c.request_repaint(kRoot);
      }
    }
  };
  bool saw_close = false;
  std::string error;
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr) {
        auto a = std::make_unique<A>();
        a->saw_close = &saw_close;
        return a;
      },
      &error, [] { return std::string("the requested close, or 20 frames of the root without it"); });
  EXPECT_EQ(rc, 0) << error;
  EXPECT_TRUE(saw_close);
}

TEST(GlfwHost, OnDemandWindowsAreMadeWhenShownAndLetGoWhenHidden) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false, .on_demand = true};
  opts.system_fonts = false;
  const ViewportId palette = viewport_id("palette"), sheet = viewport_id("sheet");
  // What the frames saw; the application object is gone when run returns.
  struct Seen {
    int phase = 0;
    bool root_windowless = true;  // every root frame until the end
    bool palette_first = false;   // the palette had a window before the sheet had one
    bool sheet_waited = false;    // no window for the sheet until it was shown
    bool released = false;
    bool made_again = false;
    bool same_place = false;
    bool state_kept = false;
  };
  struct A : App {
    Seen* seen;
    int& phase = seen->phase;
    bool& root_windowless = seen->root_windowless;
    bool& palette_first = seen->palette_first;
    bool& sheet_waited = seen->sheet_waited;
    bool& released = seen->released;
    bool& made_again = seen->made_again;
    bool& same_place = seen->same_place;
    bool& state_kept = seen->state_kept;
    explicit A(Seen* s) : seen(s) {}
    int root_frames = 0;
    int same_rect_frames = 0;
    int sheet_count_at_release = 0;
    int sheet_count = 0;
    std::optional<Rect> first_rect;
    ViewportId palette, sheet;
    void logic(Context& c, Frame& f) override {
      root_frames++;
      root_windowless = root_windowless && c.native_window(kRoot) == 0 && !f.info().visible;
    }
    void draw_root(Context& c, Frame&) override {
      c.show_viewport_deferred(palette, ViewportBuilder{.title = "palette", .width = 300, .height = 100},
                               [](Frame&) {});
      c.show_viewport_deferred(sheet,
                               ViewportBuilder{.title = "sheet", .width = 320, .height = 200, .decorations = false,
                                               .on_demand = true},
                               [this, &c](Frame&) {
                                 // Its frames go on while the test waits for its place.
                                 if (phase == 1 || phase == 3) c.request_repaint_after(sheet, 5ms);
                                 // Kept in the window's ImGui state, which outlives its window.
                                 ImGuiStorage* st = ImGui::GetStateStorage();
                                 sheet_count = st->GetInt(ImGui::GetID("count")) + 1;
                                 st->SetInt(ImGui::GetID("count"), sheet_count);
                                 ImGui::Begin("sheet body");
                                 ImGui::TextUnformatted("sheet");
                                 ImGui::End();
                               });
      auto info = c.info(sheet);
      bool shown = c.native_window(sheet) != 0 && info && info->visible;
      switch (phase) {
        case 0:
          if (c.native_window(palette) != 0) {
            palette_first = true;
            sheet_waited = c.native_window(sheet) == 0;
            c.send_command(sheet, Command::visible(true));
            phase = 1;
          }
          break;
        case 1:
          // The window manager places a window after it is mapped: the
          // place is read once it has stayed the same over a few frames.
          if (shown && info->inner_rect && info->inner_rect == first_rect) {
            if (++same_rect_frames >= 10) {
              sheet_count_at_release = sheet_count;
              c.send_command(sheet, Command::visible(false));
              phase = 2;
            }
          } else {
            first_rect = shown ? info->inner_rect : std::nullopt;
            same_rect_frames = 0;
          }
          break;
        case 2:
          if (c.native_window(sheet) == 0) {
            released = true;
            c.send_command(sheet, Command::visible(true));
            phase = 3;
          }
          break;
        case 3:
          if (shown) {
            made_again = true;
            state_kept = sheet_count > sheet_count_at_release;
            if (info->inner_rect && first_rect && info->inner_rect->x == first_rect->x &&
                info->inner_rect->y == first_rect->y && info->inner_rect->w == first_rect->w) {
              same_place = true;
              phase = 4;
            }
          }
          break;
        default: break;
      }
      if (phase == 4 || root_frames > 10000) c.send_command(kRoot, Command::close());
      else c.request_repaint_after(kRoot, 5ms);
    }
  };
  std::string error;
  Seen seen;
  static constexpr const char* kAwaited[] = {
      "the palette's window", "the shown sheet's place, the same over 10 frames", "the hidden sheet's window let go",
      "the sheet made again in its place", "the end"};
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr) {
        auto a = std::make_unique<A>(&seen);
        a->palette = palette;
        a->sheet = sheet;
        return a;
      },
      &error, [&] { return std::string(kAwaited[std::clamp(seen.phase, 0, 4)]); });
  EXPECT_EQ(rc, 0) << error;
  EXPECT_TRUE(seen.root_windowless);
  EXPECT_TRUE(seen.palette_first);
  EXPECT_TRUE(seen.sheet_waited);
  EXPECT_TRUE(seen.released);
  EXPECT_TRUE(seen.made_again);
  EXPECT_TRUE(seen.state_kept);
  EXPECT_TRUE(seen.same_place);
  EXPECT_EQ(seen.phase, 4);
}

// A click read in one wake is shown to the widgets as its steps, one frame
// each; only the last of those frames is drawn to the screen.
TEST(GlfwHost, AClickReadInOneWakeDrawsOnlyItsLastFrame) {
  if (!have_display() || !tvltest::have_tool("xdotool")) GTEST_SKIP() << "no X display or xdotool";
  HostOptions opts;
  opts.root = ViewportBuilder{
      .title = "tovalo-click-frames", .width = 400, .height = 300, .visible = true, .always_on_top = true};
  opts.system_fonts = false;
  struct Seen {
    int frames = 0;     // the click's frames, the release's included
    uint64_t drawn = 99;  // of those, the ones drawn to the screen
    bool released = false;
    bool missed = false;  // the click never reached the window
  };
  struct A : App {
    Seen* seen;
    int phase = 0, root_frames = 0;
    uint64_t mark = 0;
    void logic(Context&, Frame&) override {}
    void draw_root(Context& c, Frame& f) override {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 300));
      ImGui::Begin("body");
      // Hovered, held and let go, it looks different each time.
      ImGui::Button("button", ImVec2(200, 100));
      ImGui::End();
      ImGuiIO& io = ImGui::GetIO();
      ++root_frames;
      std::string xid = std::to_string(c.native_window(kRoot));
      if (phase == 0 && f.info().visible && f.info().focused.value_or(false) && root_frames > 5) {
        // The pointer away from the button first (where an earlier run may
        // have left it), and a few frames for it to be seen there.
        (void)tvltest::shell_output("xdotool mousemove --window " + xid + " 350 250");
        phase = -1, root_frames = 0;
      } else if (phase == -1 && root_frames > 5) {
        // The main thread waits while the pointer moves, presses and
        // releases: the loop's next look at the display finds all three.
        (void)tvltest::shell_output("xdotool mousemove --window " + xid + " 60 60 mousedown 1 mouseup 1");
        // Until the release has come in from the server (read, not yet
        // handled), and so everything before it: the window manager may
        // hold the press a while before it lets the window have it. The
        // look takes nothing out of the queue (the test never matches).
        auto* dpy = static_cast<Display*>(c.native_display());
        bool in = false;
        auto look = [](Display*, XEvent* e, XPointer arg) -> Bool {
          if (e->type == ButtonRelease) *reinterpret_cast<bool*>(arg) = true;
          return False;
        };
        for (auto until = Clock::now() + 10s; !in && Clock::now() < until; std::this_thread::sleep_for(1ms)) {
          XEvent ev;
          XCheckIfEvent(dpy, &ev, look, reinterpret_cast<XPointer>(&in));
        }
        // Another program's window over this one's (a display shared by
        // tests run side by side) took the click.
        seen->missed = !in;
        phase = in ? 1 : 3;
      } else if (phase == 1) {
        // The first of the click's frames: this one's frame was drawn or
        // not before it.
        if (seen->frames++ == 0) mark = f.info().presented;
        if (io.MouseReleased[0]) phase = 2;
      } else if (phase == 2) {
        seen->released = true;
        seen->drawn = f.info().presented - mark;
        phase = 3;
      }
      if (phase == 3 || root_frames > 2000) c.send_command(kRoot, Command::close());
      else c.request_repaint_after(kRoot, phase <= 0 ? 20ms : 200ms);
    }
  };
  Seen seen;
  std::string error;
  A* app = nullptr;
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr) {
        auto a = std::make_unique<A>();
        a->seen = &seen;
        app = a.get();
        return a;
      },
      &error, [&] {
        switch (app->phase) {
          case 0: return std::string("the root shown and focused");
          case -1: return std::string("the pointer's move away from the button");
          case 1: return "the click's release in the frames (" + std::to_string(seen.frames) + " frames of it)";
          default: return std::string("the frame after the release");
        }
      });
  EXPECT_EQ(rc, 0) << error;
  if (seen.missed) GTEST_SKIP() << "the click went to another window on the display";
  ASSERT_TRUE(seen.released);
  // The move, the press and the release, each its own frame for the widgets.
  EXPECT_GE(seen.frames, 3);
  EXPECT_EQ(seen.drawn, 1u) << seen.frames << " frames for the click";
}

// Frames asked for that draw what the window shows already (a heartbeat, a
// poll) leave the screen alone; the first that draws something else is
// drawn.
TEST(GlfwHost, AFrameThatWouldDrawWhatTheWindowShowsIsNotDrawnAgain) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo-same-frames", .width = 300, .height = 200, .visible = true};
  opts.system_fonts = false;
  struct Seen {
    uint64_t same_drawn = 99, changed_drawn = 99;
  };
  struct A : App {
    Seen* seen;
    int phase = 0, root_frames = 0, phase_frames = 0;
    uint64_t mark = 0, last_drawn = 0;
    int still = 0;  // frames since one was last drawn
    std::string label = "the same";
    void logic(Context&, Frame&) override {}
    void draw_root(Context& c, Frame& f) override {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 200));
      ImGui::Begin("body", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::TextUnformatted(label.c_str());
      ImGui::End();
      ++root_frames;
      ++phase_frames;
      // Frames another window's exposure made the host draw again (the
      // display is shared with other tests) are the screen's, not a
      // picture drawn twice.
      uint64_t drawn = f.info().presented - f.info().presented_for_screen;
      still = drawn == last_drawn ? still + 1 : 0;
      last_drawn = drawn;
      // Once the window has settled (mapped, placed and exposed by the
      // window manager: ten frames in a row left the screen alone).
      if (phase == 0 && f.info().visible && still >= 10) {
        phase = 1, phase_frames = 0, mark = drawn;
      } else if (phase == 1 && phase_frames == 20) {
        // Twenty frames that drew the same: none went to the screen (one
        // allowed for an exposure the window manager sends late).
        seen->same_drawn = drawn - mark;
        label = "another";
        phase = 2, phase_frames = 0, mark = drawn;
      } else if (phase == 2 && phase_frames == 5) {
        seen->changed_drawn = drawn - mark;
        phase = 3;
      }
      if (phase == 3 || root_frames > 2000) c.send_command(kRoot, Command::close());
      else c.request_repaint_after(kRoot, 5ms);
    }
  };
  Seen seen;
  std::string error;
  A* app = nullptr;
  int rc = tvltest::app::run_host(
      opts,
      [&](ContextPtr) {
        auto a = std::make_unique<A>();
        a->seen = &seen;
        app = a.get();
        return a;
      },
      &error, [&] {
        return app->phase == 0 ? std::string("the shown root settled: 10 frames in a row that left the screen alone")
                               : "frames of phase " + std::to_string(app->phase) + " (" +
                                     std::to_string(app->phase_frames) + " came)";
      });
  EXPECT_EQ(rc, 0) << error;
  EXPECT_LE(seen.same_drawn, 1u);
  EXPECT_GE(seen.changed_drawn, 1u);
}

}  // namespace
}  // namespace tovalo_app::ui::host
