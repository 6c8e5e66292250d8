#include "app/platform/folder_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "app/platform/folder_picker_backends.h"
#include "testing/app/test_support.h"
#include "testing/temp_dir.h"
#include "testing/tmpfs.h"
#include "util/log.h"

namespace {

using namespace tovalo_app::platform::mac;
using namespace std::chrono_literals;
using Kind = PickOutcome::Kind;
using tvltest::app::Child;
using tvltest::app::poll_until;

std::optional<PickOutcome> wait_outcome(FolderPick& pick, std::chrono::milliseconds limit = 20s) {
  std::optional<PickOutcome> out;
  poll_until([&] { return (out = pick.poll()).has_value(); }, limit);
  return out;
}

std::string read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileUri, DecodesToTheRawBytesAndRefusesWhatNamesNoLocalFolder) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/u/Docs", "/home/u/Docs"},
      {"file://localhost/home/u", "/home/u"},
      {"FILE:///x", "/x"},
      {"file:///tmp/caf%E9", "/tmp/caf\xE9"},  // not UTF-8: kept as the byte
      {"file:///a%20b/%25", "/a b/%"},
      {"file:///%e4%b8%ad", "/\xE4\xB8\xAD"},
      {"file:///", "/"},
      {"file://server/share", std::nullopt},
      {"sftp://host/home", std::nullopt},
      {"file:", std::nullopt},
      {"file://", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file:///q?x=1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(picker::path_of_file_uri(c.uri), c.path) << c.uri;
}

TEST(PortalResponse, CodesAndUrisAsOutcomes) {
  util::log::Capture logs;
  using V = std::optional<std::vector<std::string>>;
  struct Case {
    uint32_t code;
    V uris;
    Kind kind;
    std::string path, line;
  };
  const Case cases[] = {
      {0, V{{"file:///tmp/x", "file:///tmp/y"}}, Kind::Chosen, "/tmp/x", "目录选择器:选中 \"/tmp/x\""},
      {1, V{}, Kind::Cancelled, "", "目录选择器:用户取消(response=1)"},
      {2, V{}, Kind::Failed, "", "目录选择器:模态会话中止(response=2)"},
      {7, V{}, Kind::Failed, "", "目录选择器:未确认(response=7)"},
      {0, V{}, Kind::Failed, "", "目录选择器:已确认但未返回 URL"},
      {0, V{std::vector<std::string>{}}, Kind::Failed, "", "目录选择器:已确认但未返回 URL"},
      {0, V{{"https://example.invalid/x"}}, Kind::Failed, "", "目录选择器:所选 URL 无本地路径"},
  };
  for (const auto& c : cases) {
    const size_t before = logs.count_containing(c.line);
    auto o = picker::outcome_of_portal_response(c.code, c.uris);
    EXPECT_EQ(o.kind, c.kind) << c.line;
    EXPECT_EQ(o.path, c.path) << c.line;
    EXPECT_EQ(logs.count_containing(c.line), before + 1) << c.line;
  }
}

TEST(ZenityAnswer, ExitStatusAndOutputAsOutcomes) {
  struct Case {
    int status;
    std::string out;
    Kind kind;
    std::string path;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), "/home/u/Docs\n", Kind::Chosen, "/home/u/Docs"},
      // Only the one final line break is zenity's; the rest is the name's.
      {W_EXITCODE(0, 0), "/tmp/two\n\n", Kind::Chosen, "/tmp/two\n"},
      {W_EXITCODE(0, 0), "/tmp/ caf\xE9 \n", Kind::Chosen, "/tmp/ caf\xE9 "},
      {W_EXITCODE(0, 0), "/no-newline", Kind::Chosen, "/no-newline"},
      {W_EXITCODE(0, 0), "\n", Kind::Failed, ""},
      {W_EXITCODE(0, 0), "relative\n", Kind::Failed, ""},
      {W_EXITCODE(1, 0), "", Kind::Cancelled, ""},
      {W_EXITCODE(5, 0), "", Kind::Failed, ""},
      {W_EXITCODE(255, 0), "/tmp/x\n", Kind::Failed, ""},
      {SIGSEGV, "", Kind::Failed, ""},
  };
  for (const auto& c : cases) {
    auto o = picker::outcome_of_zenity(c.status, c.out);
    EXPECT_EQ(o.kind, c.kind) << c.out << " " << c.status;
    EXPECT_EQ(o.path, c.path) << c.out << " " << c.status;
  }
}

// A stand-in for the portal's file chooser: OpenFile records its arguments,
// makes the request object on the path the caller can predict and answers
// on it as the mode says (or never); Close is recorded.
constexpr const char* kFakeChooser = R"PY(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
mode, record = sys.argv[1], sys.argv[2]
# Started by the bus itself (activation), it is told the bus's address.
import os
if 'DBUS_STARTER_ADDRESS' in os.environ:
    bus = dbus.bus.BusConnection(os.environ['DBUS_STARTER_ADDRESS'])
    with open(record + '.pid', 'w') as f:
        f.write('%d\n' % os.getpid())
else:
    bus = dbus.SessionBus()
REQ = 'org.freedesktop.portal.Request'
def note(line):
    with open(record, 'a', encoding='utf-8', errors='surrogateescape') as f:
        f.write(line + '\n')
class Request(dbus.service.Object):
    @dbus.service.method(REQ, in_signature='', out_signature='')
    def Close(self):
        note('closed')
    @dbus.service.signal(REQ, signature='ua{sv}')
    def Response(self, code, results):
        pass
requests = []
class Chooser(dbus.service.Object):
    @dbus.service.method('org.freedesktop.portal.FileChooser', in_signature='ssa{sv}', out_signature='o',
                         sender_keyword='sender')
    def OpenFile(self, parent, title, options, sender):
        token = str(options['handle_token'])
        path = '/org/freedesktop/portal/desktop/request/%s/%s' % (sender[1:].replace('.', '_'), token)
        note('%s|%s|directory=%s|multiple=%s' % (parent, title, bool(options['directory']), bool(options['multiple'])))
        req = Request(bus, path)
        requests.append(req)
        def answer():
            if mode.startswith('chosen:'):
                req.Response(dbus.UInt32(0), dbus.Dictionary({'uris': dbus.Array([mode[7:]], signature='s')}, signature='sv'))
            elif mode == 'cancel':
                req.Response(dbus.UInt32(1), dbus.Dictionary({}, signature='sv'))
            elif mode == 'fail':
                req.Response(dbus.UInt32(2), dbus.Dictionary({}, signature='sv'))
            return False
        if mode != 'hang':
            GLib.idle_add(answer)
        return dbus.ObjectPath(path)
Chooser(bus, '/org/freedesktop/portal/desktop')
name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
print('ready', flush=True)
GLib.MainLoop().run()
)PY";

// zenity as the tests want it: records its arguments, then answers as the
// mode file says.
constexpr const char* kFakeZenity = R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/zenity.args"
case "$(cat "$dir/zenity.mode")" in
  chosen) printf '/tmp/pick\303\251d caf\351\n'; exit 0 ;;
  cancel) exit 1 ;;
  crash) kill -SEGV $$ ;;
  hang) echo $$ > "$dir/zenity.pid"; exec sleep 600 ;;
esac
exit 3
)SH";

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start(dir_)) << bus_.err();
    std::filesystem::create_directory(dir_.file("bin"));
    zenity_ = dir_.file("bin/zenity");
  }
  void TearDown() override {
    portal_.reset();
    bus_.daemon.reset();
  }
  void start_portal(const std::string& mode) {
    std::ofstream(dir_.file("chooser.py")) << kFakeChooser;
    portal_ = std::make_unique<Child>(
        "/usr/bin/python3", std::vector<std::string>{dir_.file("chooser.py"), mode, dir_.file("portal.record")},
        tvltest::app::environment_with({"DBUS_SESSION_BUS_ADDRESS=" + bus_.address}), dir_.file("portal.out"),
        dir_.file("portal.err"));
    ASSERT_TRUE(poll_until([&] { return portal_->out() == "ready\n"; }, 20s)) << portal_->err();
  }
  void install_zenity(const std::string& mode) {
    std::ofstream(zenity_) << kFakeZenity;
    ::chmod(zenity_.c_str(), 0755);
    std::ofstream(dir_.file("bin/zenity.mode")) << mode;
  }
  picker::ChainOptions options(bool with_zenity) {
    picker::ChainOptions o;
    o.bus_address = bus_.address;
    if (with_zenity) o.find_zenity = [z = zenity_] { return std::optional<std::string>(z); };
    return o;
  }
  std::unique_ptr<FolderPick> start(bool with_zenity, std::function<void()> on_done = {}) {
    return picker::start_chain(0x2a00007, "选择文件夹", options(with_zenity), std::move(on_done));
  }

  tvltest::TempDir dir_{"picker"};
  tvltest::app::PrivateBus bus_;
  std::unique_ptr<Child> portal_;
  std::string zenity_;
};

TEST_F(PickerTest, PortalChoiceArrivesAsRawBytesWithTheWindowAsParent) {
  start_portal("chosen:file:///tmp/tovalo%20pick/caf%E9");
  install_zenity("chosen");  // the portal comes first
  std::atomic<int> done{0};
  util::log::Capture logs;
  auto pick = start(true, [&] { ++done; });
  EXPECT_EQ(pick->poll(), std::nullopt);
  auto out = wait_outcome(*pick);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Chosen) << out->error;
  EXPECT_EQ(out->path, "/tmp/tovalo pick/caf\xE9");
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(read(dir_.file("portal.record")), "x11:2a00007|选择文件夹|directory=True|multiple=False\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("bin/zenity.args")));
  EXPECT_EQ(logs.count_containing("目录选择器:选中 \"/tmp/tovalo pick/caf\xEF\xBF\xBD\""), 1u);
}

TEST_F(PickerTest, PortalCancelAndFailure) {
  for (auto [mode, kind] : {std::pair{"cancel", Kind::Cancelled}, std::pair{"fail", Kind::Failed}}) {
    start_portal(mode);
    auto pick = start(false);
    auto out = wait_outcome(*pick);
    ASSERT_TRUE(out) << mode;
    EXPECT_EQ(out->kind, kind) << mode;
    EXPECT_EQ(out->path, "");
    // A fresh bus for the next stand-in, which takes the name at once.
    TearDown();
    SetUp();
  }
}

// A portal that is not running yet but that the bus starts on the first
// call counts as there.
TEST(PickerActivation, AnActivatablePortalIsStartedByTheCall) {
  tvltest::TempDir dir("picker");
  std::filesystem::create_directory(dir.file("services"));
  std::ofstream(dir.file("chooser.py")) << kFakeChooser;
  std::ofstream(dir.file("services/org.freedesktop.portal.Desktop.service"))
      << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/bin/python3 " << dir.file("chooser.py")
      << " chosen:file:///srv/started " << dir.file("portal.record") << "\n";
  std::ofstream(dir.file("bus.conf"))
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><servicedir>"
      << dir.file("services")
      << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  tvltest::app::PrivateBus bus;
  ASSERT_TRUE(bus.start(dir, "--config-file=" + dir.file("bus.conf"))) << bus.err();
  picker::ChainOptions o;
  o.bus_address = bus.address;
  auto pick = picker::start_chain(7, "t", o, {});
  auto out = wait_outcome(*pick);
  // The started stand-in goes with the test, whatever happened.
  if (std::string pid = read(dir.file("portal.record.pid")); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Chosen) << out->error;
  EXPECT_EQ(out->path, "/srv/started");
  EXPECT_EQ(read(dir.file("portal.record")), "x11:7|t|directory=True|multiple=False\n");
}

TEST_F(PickerTest, DroppingAPickClosesThePortalDialog) {
  start_portal("hang");
  std::atomic<int> done{0};
  auto pick = start(false, [&] { ++done; });
  ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(dir_.file("portal.record")); }, 20s));
  EXPECT_EQ(pick->poll(), std::nullopt);
  pick.reset();
  EXPECT_TRUE(poll_until([&] { return read(dir_.file("portal.record")).ends_with("closed\n"); }, 20s));
  EXPECT_EQ(done.load(), 0);
}

TEST_F(PickerTest, WithoutAPortalZenityAnswers) {
  struct Case {
    std::string mode;
    Kind kind;
    std::string path;
  };
  const Case cases[] = {
      {"chosen", Kind::Chosen, "/tmp/pick\xC3\xA9" "d caf\xE9"},
      {"cancel", Kind::Cancelled, ""},
      {"crash", Kind::Failed, ""},
      {"other", Kind::Failed, ""},
  };
  for (const auto& c : cases) {
    install_zenity(c.mode);
    auto pick = start(true);
    auto out = wait_outcome(*pick);
    ASSERT_TRUE(out) << c.mode;
    EXPECT_EQ(out->kind, c.kind) << c.mode;
    EXPECT_EQ(out->path, c.path) << c.mode;
  }
  // By absolute path, the window as zenity reads it, no shell between.
  EXPECT_EQ(read(dir_.file("bin/zenity.args")),
            "--file-selection\n--directory\n--attach=" + std::to_string(0x2a00007) + "\n--title=选择文件夹\n");
}

TEST_F(PickerTest, DroppingAPickEndsZenity) {
  install_zenity("hang");
  auto pick = start(true);
  const std::string pid_file = dir_.file("bin/zenity.pid");
  ASSERT_TRUE(poll_until([&] { return read(pid_file).ends_with("\n"); }, 20s));
  const pid_t pid = std::stoi(read(pid_file));
  EXPECT_EQ(pick->poll(), std::nullopt);
  EXPECT_EQ(::kill(pid, 0), 0);
  pick.reset();
  // Ended and reaped by the picker's thread.
  EXPECT_TRUE(poll_until([&] { return ::kill(pid, 0) != 0; }, 20s));
}

TEST_F(PickerTest, NeitherPortalNorZenityLeavesItToOurOwnBrowser) {
  auto pick = start(false);
  auto out = wait_outcome(*pick);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::OwnBrowser);
}

TEST_F(PickerTest, TheDefaultChainFindsZenityOnThePath) {
  install_zenity("chosen");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str(), 1);
  ::setenv("PATH", ("relative:" + dir_.file("bin") + ":/usr/bin:/bin").c_str(), 1);
  auto pick = start_pick_directory(0, "");
  auto out = wait_outcome(*pick);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Chosen);
  EXPECT_EQ(read(dir_.file("bin/zenity.args")), "--file-selection\n--directory\n");
}

TEST(LocalVolumeNames, TheMountedLocalVolumesByName) {
  tvltest::TempDir base("volnames");
  if (auto why = tvltest::mount_denied(base.path())) GTEST_SKIP() << *why;
  const std::string vols = base.file("Volumes");
  std::filesystem::create_directories(vols + "/Plain");
  tvltest::TmpfsMount beta(vols + "/Beta"), alpha(vols + "/Alpha"), dot(vols + "/.dot"), bad(vols + "/bad\xFF");
  ASSERT_TRUE(beta.mounted() && alpha.mounted() && dot.mounted() && bad.mounted());
  ::setenv("TVL_VOLUMES_DIR", vols.c_str(), 1);
  EXPECT_EQ(local_volume_names(), (std::vector<std::string>{"Alpha", "Beta"}));
  beta.unmount();
  EXPECT_EQ(local_volume_names(), (std::vector<std::string>{"Alpha"}));
  ::setenv("TVL_VOLUMES_DIR", base.file("missing").c_str(), 1);
  EXPECT_EQ(local_volume_names(), std::vector<std::string>{});
  ::unsetenv("TVL_VOLUMES_DIR");
}

}  // namespace
