#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

TEST(ClipboardCopyFiles, AnEmptyListSucceedsWithoutTheClipboard) {
  EXPECT_TRUE(mac::copy_files({}));
}

}  // namespace
}  // namespace tovalo_app::platform::clipboard
