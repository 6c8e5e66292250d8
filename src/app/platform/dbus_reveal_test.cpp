#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "app/platform/reveal.h"
#include "testing/app/test_support.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace tovalo_app::platform::reveal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const std::string& p) { return tvltest::slurp(p); }

TEST(RevealFolders, EachParentOnceInTheOrderMet) {
  EXPECT_EQ(parent_folders({"/a/b.txt", "/c", "/a/d", "/x/y/z", "/a/b.txt"}),
            (std::vector<std::string>{"/a", "/", "/x/y"}));
  EXPECT_TRUE(parent_folders({}).empty());
}

// A private session bus with a stand-in file manager on it, for the life of
// the fixture; the process talks to that bus only.
struct FakeBus {
  tvltest::TempDir dir{"reveal"};
  std::string record = dir.file("shown.txt");
  pid_t session = -1, fake = -1;
  std::string address;
  std::string saved;

  bool start(std::string mode = "") {
    std::string ready = dir.file("ready");
    std::vector<std::string> args{"--", "/usr/bin/python3", FAKE_FILE_MANAGER_PY, record, ready};
    if (!mode.empty()) args.push_back(mode);
    auto env = tvltest::app::environment_with({}, {"DBUS_SESSION_BUS_ADDRESS"});
    child.emplace("/usr/bin/dbus-run-session", args, env, dir.file("out"), dir.file("err"));
    if (!tvltest::app::poll_until([&] { return fs::exists(ready); }, 20s)) return false;
    std::istringstream in(read_all(ready));
    in >> fake >> address;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved = old ? old : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }
  ~FakeBus() {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    // The session ends with the program it runs, and takes its bus along.
    if (fake > 0) kill(fake, SIGTERM);
    if (child) child->wait(10s);
  }
  std::optional<tvltest::app::Child> child;
};

bool have_bus_tools() { return fs::exists("/usr/bin/dbus-run-session") && fs::exists("/usr/bin/python3"); }

TEST(Reveal, OneCallCarriesEveryUri) {
  if (!have_bus_tools()) GTEST_SKIP() << "no dbus-run-session or python3";
  FakeBus bus;
  ASSERT_TRUE(bus.start()) << read_all(bus.dir.file("err"));
  ASSERT_TRUE(show_items_blocking({"/tmp/a b.txt", "/tmp/报告"}, 5s));
  EXPECT_EQ(read_all(bus.record), "file:///tmp/a%20b.txt\nfile:///tmp/%E6%8A%A5%E5%91%8A\n");

  // The thread's way: no folder is opened when the file manager answers.
  std::promise<bool> done;
  std::vector<std::string> opened;
  show_items({"/tmp/c"}, Hooks{[&](const std::string& f) { opened.push_back(f); return util::Status{}; },
                               [&](bool ok) { done.set_value(ok); }});
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(opened.empty());
}

TEST(Reveal, WithoutAFileManagerTheFoldersOpen) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  std::promise<bool> done;
  std::mutex mu;
  std::vector<std::string> opened;
  show_items({"/a/b", "/a/c", "/d/e"},
             Hooks{[&](const std::string& f) {
                     std::lock_guard lock(mu);
                     opened.push_back(f);
                     return util::Status{};
                   },
                   [&](bool ok) { done.set_value(ok); }});
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_FALSE(f.get());
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{"/a", "/d"}));
}

TEST(Reveal, AFileManagerThatNeverAnswersIsGivenUpOnInTime) {
  if (!have_bus_tools()) GTEST_SKIP() << "no dbus-run-session or python3";
  FakeBus bus;
  ASSERT_TRUE(bus.start("hang")) << read_all(bus.dir.file("err"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = show_items_blocking({"/tmp/a"}, 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r);
  EXPECT_LT(took, 3s);
  EXPECT_NE(read_all(bus.record).find("file:///tmp/a"), std::string::npos);  // it was asked
}

TEST(Reveal, AFileManagersErrorTextReachesTheLogPrintable) {
  if (!have_bus_tools()) GTEST_SKIP() << "no dbus-run-session or python3";
  FakeBus bus;
  ASSERT_TRUE(bus.start("forge")) << read_all(bus.dir.file("err"));
  util::log::Capture cap;
  std::promise<bool> done;
  show_items({"/tmp/a"}, Hooks{[](const std::string&) { return util::Status{}; }, [&](bool ok) { done.set_value(ok); }});
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(cap.count_containing("gone\\u{1b}[2J\\n[ERROR] forged line"), 1u);
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("[ERROR] forged")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tovalo_app::platform::reveal
