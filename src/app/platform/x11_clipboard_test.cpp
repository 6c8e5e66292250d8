#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/platform/clipboard.h"
#include "testing/app/test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tovalo_app::platform::clipboard {
namespace {

std::string capture(const std::string& cmd) { return tvltest::shell_output(cmd); }

bool have_tools() { return !capture("command -v xclip").empty() && !capture("command -v Xvfb").empty(); }

// An X server of the test's own: tests running at the same time must not
// share one clipboard.
using tvltest::app::PrivateDisplay;

struct ClipboardOwner : ::testing::Test {
  PrivateDisplay display;
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "no Xvfb or xclip";
    ASSERT_TRUE(display.start());
  }
  std::string read_target(const std::string& target) {
    return capture("DISPLAY=" + display.name + " timeout 5 xclip -o -selection clipboard -t '" + target + "'");
  }
  std::string xclip(const std::string& args) { return capture("DISPLAY=" + display.name + " " + args); }
  util::Result<std::unique_ptr<Owner>> owner() { return Owner::start(display.name.c_str()); }
};

TEST(ClipboardForms, UrisArePercentEncodedAndListedWithCrLf) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/a/b.txt", "file:///a/b.txt"},
      {"/tmp/with space", "file:///tmp/with%20space"},
      {"/报告/年度.pdf", "file:///%E6%8A%A5%E5%91%8A/%E5%B9%B4%E5%BA%A6.pdf"},
      {"/x/100%#?&\n", "file:///x/100%25%23%3F%26%0A"},
      {"/keep/-_.~", "file:///keep/-_.~"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
  EXPECT_EQ(uri_list({"/a", "/b c"}), "file:///a\r\nfile:///b%20c\r\n");
  EXPECT_EQ(gnome_copied_files({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
  EXPECT_EQ(gnome_copied_files({}), "copy");
}

TEST(ClipboardForms, Latin1KeepsWhatItCanAndMarksTheRest) {
  EXPECT_EQ(latin1_of("abc"), "abc");
  EXPECT_EQ(latin1_of("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(latin1_of("年a"), "?a");
  EXPECT_EQ(latin1_of("\xFF" "b"), "?b");
}

TEST_F(ClipboardOwner, TextIsReadBackUnderEveryTextTarget) {
  auto owner = this->owner();
  ASSERT_TRUE(owner) << owner.error().to_string();
  ASSERT_TRUE((*owner)->offer(Content{"/a/b.txt\n/c", {}}));
  EXPECT_EQ(read_target("UTF8_STRING"), "/a/b.txt\n/c");
  EXPECT_EQ(xclip("timeout 5 xclip -o -selection clipboard"), "/a/b.txt\n/c");
  EXPECT_EQ(read_target("STRING"), "/a/b.txt\n/c");
  std::string targets = read_target("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("text/uri-list"), std::string::npos) << targets;  // a text is no file
  // Files are refused for a text.
  EXPECT_EQ(read_target("text/uri-list"), "");
  // A newer offer replaces the old one.
  ASSERT_TRUE((*owner)->offer(Content{"年度报告.pdf", {}}));
  EXPECT_EQ(read_target("UTF8_STRING"), "年度报告.pdf");
}

TEST_F(ClipboardOwner, FilesAreOfferedAsUriListsAndAsTheirPaths) {
  auto owner = this->owner();
  ASSERT_TRUE(owner) << owner.error().to_string();
  std::vector<std::string> paths{"/tmp/a b.txt", "/tmp/报告"};
  ASSERT_TRUE((*owner)->offer(Content{"/tmp/a b.txt\n/tmp/报告", paths}));
  std::string targets = read_target("TARGETS");
  for (auto t : {"TARGETS", "UTF8_STRING", "STRING", "text/uri-list", "x-special/gnome-copied-files"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_EQ(read_target("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/%E6%8A%A5%E5%91%8A\r\n");
  EXPECT_EQ(read_target("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/%E6%8A%A5%E5%91%8A");
  EXPECT_EQ(read_target("UTF8_STRING"), "/tmp/a b.txt\n/tmp/报告");
}

TEST_F(ClipboardOwner, AnotherProgramsCopyTakesOverAndALargeTextFitsOneAnswer) {
  auto owner = this->owner();
  ASSERT_TRUE(owner);
  // A thousand long paths, as a large selection copies them.
  std::string big;
  for (int i = 0; i < 1000; ++i) big += (i ? "\n" : "") + std::string("/home/user/projects/some/deeper/folder/file-") + std::to_string(i) + ".txt";
  ASSERT_TRUE((*owner)->offer(Content{big, {}}));
  EXPECT_EQ(read_target("UTF8_STRING"), big);
  xclip("sh -c 'printf other | timeout 5 xclip -i -selection clipboard -loops 1' >/dev/null 2>&1 &");
  // Once xclip owns it, its text is what a reader gets.
  std::string got;
  for (int i = 0; i < 100 && got != "other"; ++i) got = read_target("UTF8_STRING");
  EXPECT_EQ(got, "other");
}

TEST(ClipboardRequests, RepeatsOfOneRequestorAreAnsweredOnceAndEachRequestorIsBounded) {
  auto k = [](uint32_t who, uint32_t target, uint32_t prop = 9) { return RequestKey{who, 1, target, prop}; };
  struct Case {
    std::vector<RequestKey> batch;
    size_t per;
    std::vector<size_t> want;
  } cases[] = {
      {{}, 16, {}},
      {{k(1, 5)}, 16, {0}},
      // The same question three times: answered once, at its last asking.
      {{k(1, 5), k(1, 5), k(1, 5)}, 16, {2}},
      // Another client's question behind a flood is answered in its place.
      {{k(1, 5), k(1, 5), k(2, 5), k(1, 5)}, 16, {3, 2}},
      // Different targets and properties are different questions.
      {{k(1, 5), k(1, 6), k(1, 5, 10)}, 16, {0, 1, 2}},
      // A requestor asking too many different questions gets the first few.
      {{k(1, 5), k(1, 6), k(1, 7), k(2, 5)}, 2, {0, 1, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(answered_requests(c.batch, c.per), c.want) << c.batch.size();
}

// Another client that asks for the clipboard as fast as it can for a while
// (never waiting for an answer, reading only to keep its connection going):
// the number of requests it sent.
size_t flood_requests(const std::string& display, std::chrono::milliseconds length) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!c || xcb_connection_has_error(c)) return 0;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  };
  xcb_atom_t clipboard = atom("CLIPBOARD"), utf8 = atom("UTF8_STRING"), prop = atom("FLOOD");
  size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end && sent < 400'000) {
    for (int i = 0; i < 1000; ++i) xcb_convert_selection(c, w, clipboard, utf8, prop, XCB_CURRENT_TIME);
    sent += 1000;
    xcb_flush(c);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) free(ev);
  }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has them all
  xcb_disconnect(c);
  return sent;
}

// A client that floods the owner with requests must not keep the others
// from pasting: repeated requests of one client are answered once, and the
// owner reads on past them to the next client's.
TEST_F(ClipboardOwner, AFloodOfRequestsFromOneClientLeavesTheOthersPasting) {
  auto owner = this->owner();
  ASSERT_TRUE(owner);
  ASSERT_TRUE((*owner)->offer(Content{"kept", {}}));
  size_t sent = flood_requests(display.name, std::chrono::seconds(3));
  ASSERT_GT(sent, 10'000u);
  // Right after the flood a paste comes back at once, not after the
  // owner has worked through the backlog (which took 5 to 10 s here). A
  // sanitized owner works several times slower, and gets a longer wait.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kPasteWait = std::chrono::seconds(15);
#else
  constexpr auto kPasteWait = std::chrono::seconds(3);
#endif
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(tvltest::app::poll_until([&] {
    got = xclip("timeout 1 xclip -o -selection clipboard");
    return got == "kept";
  }, kPasteWait)) << got;
  std::printf("flood of %zu requests; paste after %.0f ms\n", sent,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  // The owner still takes a new offer.
  ASSERT_TRUE((*owner)->offer(Content{"after", {}}));
  EXPECT_EQ(read_target("UTF8_STRING"), "after");
}

TEST(ClipboardCopyFiles, AnEmptyListSucceedsWithoutTheClipboard) {
  EXPECT_TRUE(mac::copy_files({}));
}

}  // namespace
}  // namespace tovalo_app::platform::clipboard
