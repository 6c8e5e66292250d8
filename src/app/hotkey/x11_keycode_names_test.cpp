// Naming keys by keycode on a real X server: on its own Xvfb, since
// switching the layout there must not reach tests running beside it.
#include "app/hotkey/x11_keycode_names.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/hotkey/hotkey_runtime.h"
#include "app/hotkey/x11_keysyms.h"
#include "testing/app/test_support.h"
#include "testing/process.h"

namespace tovalo_app::hotkey {
namespace {


// Keycodes of Xvfb's evdev keyboard.
struct Named {
  int keycode;
  const char* code;
};

// The registry made on `display` ($DISPLAY set for the call only).
std::shared_ptr<KeyRegistrar> registrar_on(const std::string& display) {
  const char* was = std::getenv("DISPLAY");
  std::string saved = was ? was : "";
  setenv("DISPLAY", display.c_str(), 1);
  auto r = make_system_registrar();
  if (was) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
  return r ? *r : nullptr;
}

TEST(KeysymRule, EveryAcceptedKeyHasAKeysymThatNamesItBack) {
  int accepted = 0;
  auto codes = key_codes();
  for (size_t i = 0; i < codes.size(); ++i) {
    uint32_t sym = x11::keysym_for_code(codes[i]);
    if (!is_accepted_key(static_cast<uint16_t>(i))) {
      EXPECT_EQ(sym, 0u) << codes[i];
      continue;
    }
    ++accepted;
    EXPECT_NE(sym, 0u) << codes[i];
    EXPECT_EQ(x11::code_for_keysym(sym), codes[i]);
  }
  EXPECT_EQ(accepted, 70);
  EXPECT_EQ(x11::code_for_keysym(0), "");
  EXPECT_EQ(x11::code_for_keysym(0xff1b), "");  // Escape
  EXPECT_EQ(x11::code_for_keysym(0x41), "");    // "A": letters sit lower-case on the first level
}

TEST(KeycodeNames, NoDisplayGivesNothing) {
  EXPECT_EQ(KeyboardLayout::open(":4242"), nullptr);
}

TEST(KeycodeNames, TheProcessWideNamingReadsTheDisplay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  auto layout = KeyboardLayout::open(nullptr);
  ASSERT_NE(layout, nullptr);
  for (int kc : {9, 38, 65}) {
    auto got = code_for_keycode(kc);
    ASSERT_TRUE(got) << kc;
    EXPECT_EQ(*got, layout->code_for(kc)) << kc;
  }
  EXPECT_EQ(code_for_keycode(65), std::optional<std::string>("Space"));
}

TEST(KeycodeNames, KeysAreNamedByTheirFirstLevelOnTheLayoutInUse) {
  if (!tvltest::have_tool("Xvfb")) GTEST_SKIP() << "no Xvfb";
  tvltest::app::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  auto layout = KeyboardLayout::open(display.name.c_str());
  ASSERT_NE(layout, nullptr);
  const Named us[] = {
      {38, "KeyA"},  {29, "KeyY"},     {52, "KeyZ"},      {10, "Digit1"},  {19, "Digit0"},    {65, "Space"},
      {36, "Enter"}, {23, "Tab"},      {67, "F1"},        {96, "F12"},     {20, "Minus"},     {21, "Equal"},
      {49, "Backquote"}, {51, "Backslash"}, {34, "BracketLeft"}, {47, "Semicolon"}, {48, "Quote"}, {61, "Slash"},
      {111, "ArrowUp"}, {113, "ArrowLeft"}, {110, "Home"}, {117, "PageDown"},
      {9, ""},    // Escape
      {22, ""},   // BackSpace
      {37, ""},   // Control_L
      {50, ""},   // Shift_L
      {104, ""},  // KP_Enter
      {87, ""},   // KP_End
      {191, ""},  // F13
      {3, ""},    // below the server's keycodes
      {300, ""},
  };
  for (const Named& n : us) EXPECT_EQ(layout->code_for(n.keycode), n.code) << n.keycode;

  if (!tvltest::have_tool("setxkbmap")) GTEST_SKIP() << "no setxkbmap: the layout switch is not tested";
  ASSERT_EQ(std::system(("DISPLAY=" + display.name + " setxkbmap de").c_str()), 0);
  // The same connection learns of the change from the server's notice.
  ASSERT_TRUE(tvltest::app::poll_until([&] { return layout->code_for(29) == "KeyZ"; }, std::chrono::seconds(10)));
  const Named de[] = {
      {29, "KeyZ"}, {52, "KeyY"}, {38, "KeyA"}, {10, "Digit1"}, {65, "Space"},
      {20, ""},  // ß
      {49, ""},  // dead circumflex
      {47, ""},  // ö
  };
  for (const Named& n : de) EXPECT_EQ(layout->code_for(n.keycode), n.code) << n.keycode;

  // The registry grabs the key the name was read from: with Ctrl on keycode
  // 29 held by another client, Ctrl+KeyZ is refused and Ctrl+KeyY is not.
  xcb_connection_t* other = xcb_connect(display.name.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL, 29, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC)),
            nullptr);
  auto registrar = registrar_on(display.name);
  ASSERT_NE(registrar, nullptr);
  EXPECT_FALSE(registrar->register_key(HotkeySpec::make(kCommand, "KeyZ").value()));
  EXPECT_TRUE(registrar->register_key(HotkeySpec::make(kCommand, "KeyY").value()));
  xcb_disconnect(other);
}

TEST(KeycodeNames, AGrabMovesWithItsKeyWhenTheLayoutChanges) {
  if (!tvltest::have_tool("Xvfb") || !tvltest::have_tool("setxkbmap") || !tvltest::have_tool("xdotool")) GTEST_SKIP() << "no Xvfb, setxkbmap or xdotool";
  tvltest::app::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  auto registrar = registrar_on(display.name);
  ASSERT_NE(registrar, nullptr);
  HotkeySpec ctrl_z = HotkeySpec::make(kCommand, "KeyZ").value();
  ASSERT_TRUE(registrar->register_key(ctrl_z));  // on keycode 52, a US Z
  std::promise<std::optional<RegistryEvent>> got;
  auto event = got.get_future();
  std::thread pump([&] { got.set_value(registrar->next_event()); });
  auto x = [&](const std::string& cmd) { return std::system(("DISPLAY=" + display.name + " " + cmd).c_str()); };
  ASSERT_EQ(x("setxkbmap de"), 0);
  // Z is now keycode 29; pressed until the pump has moved the grab there.
  bool moved = tvltest::app::poll_until([&] {
    x("xdotool key ctrl+z");
    return event.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  }, std::chrono::seconds(10));
  if (!moved) {
    // Let the pump go: Z is back where the grab stayed.
    x("setxkbmap us");
    x("xdotool key ctrl+z");
  }
  pump.join();
  EXPECT_TRUE(moved);
  auto ev = event.get();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->id, ctrl_z.id);
  EXPECT_TRUE(ev->pressed);
}

}  // namespace
}  // namespace tovalo_app::hotkey
