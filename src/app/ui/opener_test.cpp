// The palette's opener with stand-in programs on PATH: a reveal that can
// reach neither a file manager nor xdg-open says so, and no child's output
// ends up on our standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/ui/palette/palette.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::palette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& p) { return tvltest::slurp(p); }

// PATH and the session bus replaced for one test, our stderr sent to a file.
struct Sandbox {
  tvltest::TempDir dir{"opener"};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  int saved_err = -1;
  std::string err_file, file;

  Sandbox() {
    fs::create_directories(dir.path() + "/bin");
    fs::create_directories(dir.path() + "/docs");
    file = dir.path() + "/docs/a.txt";
    std::ofstream(file) << "x";
    setenv("PATH", (dir.path() + "/bin").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    err_file = dir.path() + "/stderr";
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_err = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~Sandbox() {
    ::dup2(saved_err, 2);
    ::close(saved_err);
    setenv("PATH", old_path.c_str(), 1);
    if (old_bus.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  }
  void stub(const std::string& name, const std::string& body) {
    std::string p = dir.path() + "/bin/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
};

TEST(Opener, RevealWithNeitherFileManagerNorXdgOpenFails) {
  i18n::set_current(i18n::Lang::En);
  {
    Sandbox box;
    OpenResult r = open_path(box.file, true);
    EXPECT_EQ(r.kind, OpenResult::Kind::Failed);
    EXPECT_EQ(r.message, "no file manager service and no xdg-open");
    r = open_path(box.file, false);
    EXPECT_EQ(r.kind, OpenResult::Kind::Failed);
    EXPECT_NE(r.message.find("xdg-open"), std::string::npos);
    // A gdbus that cannot reach the service (and complains about it).
    box.stub("gdbus", "echo gdbus-noise >&2\nexit 1");
    EXPECT_EQ(open_path(box.file, true).kind, OpenResult::Kind::Failed);
    EXPECT_EQ(slurp(box.err_file).find("noise"), std::string::npos) << slurp(box.err_file);
    EXPECT_EQ(open_path(box.dir.path() + "/gone", true).kind, OpenResult::Kind::Missing);
  }
  i18n::set_current(i18n::Lang::ZhHans);
}

TEST(Opener, RevealFallsBackToTheFolderAndChildrenStayQuiet) {
  Sandbox box;
  std::string marker = box.dir.path() + "/opened";
  box.stub("gdbus", "echo gdbus-noise >&2\nexit 1");
  box.stub("xdg-open", "echo open-noise >&2\nprintf '%s\\n' \"$1\" >> '" + marker + "'");
  EXPECT_EQ(open_path(box.file, true).kind, OpenResult::Kind::Ok);
  EXPECT_EQ(open_path(box.file, false).kind, OpenResult::Kind::Ok);
  auto end = std::chrono::steady_clock::now() + 10s;
  auto lines = [&] {
    std::string m = slurp(marker);
    return std::count(m.begin(), m.end(), '\n');
  };
  while (lines() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  std::string got = slurp(marker);
  EXPECT_NE(got.find(box.dir.path() + "/docs\n"), std::string::npos) << got;
  EXPECT_NE(got.find(box.file + "\n"), std::string::npos) << got;
  EXPECT_EQ(slurp(box.err_file).find("noise"), std::string::npos) << slurp(box.err_file);
}

}  // namespace
}  // namespace tovalo_app::ui::palette
