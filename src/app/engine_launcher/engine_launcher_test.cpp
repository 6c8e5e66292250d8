#include "app/engine_launcher/engine_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/i18n/i18n.h"
#include "testing/app/test_support.h"
#include "client/app_calls.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/unix_socket.h"

namespace {

using namespace tovalo_app::engine_launcher;
using namespace std::chrono_literals;
using tovalo_app::i18n::Lang;

TEST(EngineLauncher, Candidates) {
  struct Case {
    std::optional<std::string> path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {"/opt/app/tovalo"}},
      {"/usr/bin::/usr/bin/", {"/opt/app/tovalo", "/usr/bin/tovalo"}},
      {"", {"/opt/app/tovalo"}},
      {"bin:./tools:../x:/usr/local/bin", {"/opt/app/tovalo", "/usr/local/bin/tovalo"}},
      {"/opt/app:/bin", {"/opt/app/tovalo", "/bin/tovalo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates("/opt/app/tovalo_app", c.path), c.want) << c.path.value_or("<unset>");
  EXPECT_EQ(candidates("tovalo_app", std::string("/bin")), std::vector<std::string>{"/bin/tovalo"});
}

TEST(EngineLauncher, OnlyExecutableRegularFilesQualify) {
  tvltest::TempDir dir("launch");
  auto make = [&](const std::string& name, unsigned mode) {
    std::ofstream(dir.file(name)) << "#!/bin/sh\n";
    ::chmod(dir.file(name).c_str(), mode);
    return dir.file(name);
  };
  std::string plain = make("plain", 0644);
  std::string exe = make("exe", 0700);
  std::string other_x = make("other_x", 0601);
  std::filesystem::create_directory(dir.file("folder"));
  ::chmod(dir.file("folder").c_str(), 0755);
  std::filesystem::create_symlink(exe, dir.file("link"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));

  EXPECT_EQ(first_executable({plain, dir.file("folder"), dir.file("dangling"), exe}), exe);
  EXPECT_EQ(first_executable({dir.file("missing"), dir.file("link")}), dir.file("link"));
  EXPECT_EQ(first_executable({other_x}), other_x);
  EXPECT_EQ(first_executable({plain, dir.file("folder")}), std::nullopt);
}

TEST(EngineLauncher, ErrorTexts) {
  uint8_t saved = tovalo_app::i18n::LANG_BITS.load();
  LaunchError nf{LaunchError::Kind::NotFound, {"/a/tovalo", "/b/tov\xffmalo"}, {}};
  LaunchError to{LaunchError::Kind::Timeout, {}, "/h/daemon.log"};
  tovalo_app::i18n::set_current(Lang::ZhHans);
  EXPECT_EQ(nf.display(),
            "未找到引擎可执行文件(tovalo),已搜索以下路径:\n/a/tovalo\n/b/tov\xEF\xBF\xBDmalo\n"
            "请将 tovalo 放到 App 同目录,或加入 PATH 后重试。");
  EXPECT_EQ(to.display(), "引擎进程已拉起,但未能连接引擎 socket: 请查看 /h/daemon.log 了解启动失败原因");
  tovalo_app::i18n::set_current(Lang::En);
  EXPECT_EQ(nf.display(),
            "Could not find the tovalo engine. Searched:\n/a/tovalo\n/b/tov\xEF\xBF\xBDmalo\n"
            "Place tovalo next to the app or add it to PATH, then try again.");
  EXPECT_EQ(to.display(), "The engine process started but did not accept connections: See /h/daemon.log for details");
  EXPECT_EQ(LaunchError{LaunchError::Kind::Start}.display(), "Failed to start the engine");
  EXPECT_EQ(LaunchError{LaunchError::Kind::LocateApp}.display(), "Could not locate the app executable");
  tovalo_app::i18n::LANG_BITS.store(saved);
  EXPECT_EQ(nf.debug(), "NotFound { tried: [\"/a/tovalo\", \"/b/tov\xEF\xBF\xBDmalo\"] }");
  EXPECT_EQ(to.debug(), "Timeout { log: \"/h/daemon.log\" }");
  EXPECT_EQ(LaunchError{LaunchError::Kind::Start}.debug(), "Start");
}

// A daemon of an older version: answers status with its version and, on
// stop, does what a real daemon does: removes its socket, answers, and ends
// a little later, when it lets go of "daemon.lock". Or, told to, one that
// answers the stop and goes on serving as an old build without the lock
// would.
struct OldDaemonOptions {
  bool hold_lock = true;
  // Between the stop's answer and the lock's release: a real daemon takes
  // 15-30 ms; longer here, so that a launcher that does not wait always
  // starts its daemon too early.
  std::chrono::milliseconds exit_delay{500};
  bool ignore_stop = false;
};

class OldDaemon {
 public:
  OldDaemon(const client::DaemonPaths& paths, std::string version, OldDaemonOptions o = {})
      : path_(paths.socket()), version_(std::move(version)), options_(o) {
    if (o.hold_lock) {
      lock_ = util::fs::Fd(::open(paths.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      // A real daemon stopped just before may still be letting go of it.
      bool taken = lock_ && tvltest::app::poll_until([&] { return ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0; }, 20s);
      if (!taken) throw std::runtime_error("cannot take daemon.lock");
    }
    auto addr = util::unix_socket::address(path_);
    auto l = util::unix_socket::bind_listen(*addr);
    if (!l) throw std::runtime_error(l.error().to_string());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~OldDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    if (!stopped_ || options_.ignore_stop) ::unlink(path_.c_str());
  }
  bool stopped() const { return stopped_; }

 private:
  void serve() {
    for (;;) {
      util::fs::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      auto req = protocol::read_request(c.get(), protocol::Clock::now() + 5s);
      if (!req) continue;
      protocol::Response resp;
      bool stop = std::holds_alternative<protocol::request::Stop>(*req);
      if (stop) {
        if (!options_.ignore_stop) ::unlink(path_.c_str());
        stopped_ = true;
        resp = protocol::response::Stop{true, 0};
      } else {
        protocol::response::Status s;
        s.state = "ready";
        s.daemon_version = version_;
        resp = s;
      }
      (void)protocol::write_response_body(c.get(), protocol::encode_response_body(resp), protocol::Clock::now() + 5s);
      if (stop && !options_.ignore_stop) {
        c.reset();
        std::this_thread::sleep_for(options_.exit_delay);  // stands for the daemon's own shutdown work
        lock_.reset();
        return;
      }
    }
  }

  std::string path_;
  std::string version_;
  OldDaemonOptions options_;
  util::fs::Fd lock_;
  util::fs::Fd listener_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A temporary HOME for the real daemon, stopped at the end; the launcher's
// children inherit HOME from this process.
class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    saved_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    ::setenv("HOME", home_.home().c_str(), 1);
    std::filesystem::create_directory(app_dir_.path() + "/app");
    std::filesystem::create_symlink(TOVALO_BIN, app_dir_.path() + "/app/tovalo");
    options_.app_exe = app_dir_.path() + "/app/tovalo_app";
    options_.path_env = std::optional<std::string>();  // PATH unset: only the app's folder
    options_.start_deadline = 30s;  // a loaded machine; the product waits 3 s
  }
  void TearDown() override {
    (void)client::stop(paths());
    tvltest::app::poll_until([&] { return !std::filesystem::exists(paths().socket()); }, 20s);
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  const client::DaemonPaths& paths() const { return home_.paths(); }

  tvltest::TempHome home_;
  tvltest::TempDir app_dir_{"launch-app"};
  Options options_;
  std::optional<std::string> saved_home_;
};

TEST_F(LauncherE2E, NoDaemonStartsOneThenTheSameVersionIsLeftAlone) {
  util::log::Capture cap;
  auto r = run(paths(), options_);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(client::daemon_version(paths()), "2.4.3");
  EXPECT_EQ(cap.count_containing("[INFO] 拉起引擎: \"" + app_dir_.path() + "/app/tovalo\""), 1u);
  EXPECT_EQ(cap.count_containing("[INFO] 引擎已就绪"), 1u);

  // Now even with no executable anywhere nothing is needed.
  Options none = options_;
  none.app_exe = app_dir_.path() + "/empty/tovalo_app";
  auto again = run(paths(), none);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(cap.count_containing("[INFO] 引擎已在运行,版本匹配(2.4.3),跳过拉起"), 1u);
  EXPECT_EQ(cap.count_containing("拉起引擎: "), 1u);
}

TEST_F(LauncherE2E, RunsAtTheSameTimeStartOneDaemonAndNoneStopsAnother) {
  // An old daemon: every run would want to replace it. Without one lock,
  // a later run stops the daemon an earlier one has just started.
  util::log::Capture cap;
  {
    OldDaemon daemon(paths(), "2.4.30");
    std::vector<std::thread> runs;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i)
      runs.emplace_back([&] {
        if (run(paths(), options_)) ++ok;
      });
    for (auto& t : runs) t.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_TRUE(daemon.stopped());
  }
  EXPECT_EQ(client::daemon_version(paths()), "2.4.3");
  EXPECT_EQ(cap.count_containing("拉起引擎: "), 1u);
  EXPECT_EQ(cap.count_containing("[INFO] 引擎已在运行,版本匹配(2.4.3),跳过拉起"), 2u);
}

TEST_F(LauncherE2E, AnotherVersionIsStoppedAndReplaced) {
  for (std::string old : {"2.4.30", "v2.4.3", ""}) {
    util::log::Capture cap;
    {
      OldDaemon daemon(paths(), old);
      auto r = run(paths(), options_);
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_TRUE(daemon.stopped()) << old;
    }
    EXPECT_EQ(client::daemon_version(paths()), "2.4.3") << old;
    std::string seen = old.empty() ? "None" : "Some(\"" + old + "\")";
    EXPECT_EQ(cap.count_containing("[WARN] 引擎版本偏差(运行 " + seen + ",App 2.4.3),自动重启引擎"), 1u) << old;
    ASSERT_TRUE(client::stop(paths()));
    ASSERT_TRUE(tvltest::app::poll_until([&] { return !std::filesystem::exists(paths().socket()); }, 20s));
  }
}

TEST_F(LauncherE2E, NoExecutableGivesTheTextAndLeavesTheOldDaemonRunning) {
  tovalo_app::i18n::set_current(Lang::En);
  Options none = options_;
  none.app_exe = app_dir_.path() + "/empty/tovalo_app";
  none.path_env = std::optional<std::string>(app_dir_.path() + "/bin1:relative:" + app_dir_.path() + "/bin1/");
  std::filesystem::create_directories(app_dir_.path() + "/bin1");
  std::ofstream(app_dir_.path() + "/bin1/tovalo") << "not executable";
  OldDaemon daemon(paths(), "2.4.2");
  util::log::Capture cap;
  auto r = run(paths(), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LaunchError::Kind::NotFound);
  EXPECT_EQ(r.error().display(), "Could not find the tovalo engine. Searched:\n" + app_dir_.path() +
                                     "/empty/tovalo\n" + app_dir_.path() +
                                     "/bin1/tovalo\nPlace tovalo next to the app or add it to PATH, then try again.");
  EXPECT_EQ(cap.count_containing("[ERROR] 未找到引擎可执行文件(tovalo),已搜索 2 个路径"), 1u);
  EXPECT_FALSE(daemon.stopped());
  EXPECT_EQ(client::daemon_version(paths()), "2.4.2");
  tovalo_app::i18n::set_current(Lang::ZhHans);
}

TEST_F(LauncherE2E, AChildThatNeverBindsTimesOutNamingTheLog) {
  std::filesystem::create_directories(app_dir_.path() + "/quiet");
  std::string fake = app_dir_.path() + "/quiet/tovalo";
  std::ofstream(fake) << "#!/bin/sh\nexit 3\n";
  ::chmod(fake.c_str(), 0755);
  Options o = options_;
  o.app_exe = app_dir_.path() + "/quiet/tovalo_app";
  o.start_deadline = 600ms;
  o.probe_interval = 100ms;
  util::log::Capture cap;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(paths(), o);
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_EQ(r.error(), (LaunchError{LaunchError::Kind::Timeout, {}, paths().log_file()}));
  EXPECT_EQ(cap.count_containing("但 0 秒内未能连接引擎 socket(\"" + paths().socket() + "\");请查看 \"" +
                                 paths().log_file() + "\""),
            1u);
  // The waiter reports the child's failing exit on its own.
  EXPECT_TRUE(tvltest::app::poll_until(
      [&] { return cap.count_containing("[WARN] 引擎 CLI 退出异常(exit status: 3),见数据目录 daemon.log") == 1; }, 10s));
}

TEST_F(LauncherE2E, AnOldDaemonThatKeepsServingIsAFailureNotReady) {
  OldDaemon daemon(paths(), "2.4.2", OldDaemonOptions{.hold_lock = false, .ignore_stop = true});
  // Ours would find the socket taken and give up, as this one does.
  std::filesystem::create_directories(app_dir_.path() + "/beaten");
  std::string fake = app_dir_.path() + "/beaten/tovalo";
  std::ofstream(fake) << "#!/bin/sh\nexit 1\n";
  ::chmod(fake.c_str(), 0755);
  Options o = options_;
  o.app_exe = app_dir_.path() + "/beaten/tovalo_app";
  util::log::Capture cap;
  auto r = run(paths(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (LaunchError{LaunchError::Kind::OldEngine, {}, {}, "2.4.2"}));
  EXPECT_TRUE(daemon.stopped());
  EXPECT_EQ(cap.count_containing("引擎已就绪"), 0u);
  EXPECT_EQ(cap.count_containing("[WARN] 引擎 socket 上应答的是另一版本(Some(\"2.4.2\")),不是 App 2.4.3"), 1u);
  EXPECT_EQ(client::daemon_version(paths()), "2.4.2");
  tovalo_app::i18n::set_current(Lang::ZhHans);
  EXPECT_EQ(r.error().display(), "另一版本的引擎(版本 \"2.4.2\")仍在运行,未能替换为 2.4.3");
  EXPECT_EQ(r.error().debug(), "OldEngine { version: Some(\"2.4.2\") }");
}

TEST_F(LauncherE2E, ADaemonThatNeverLetsGoOfItsLockIsNotRaced) {
  // Answers the stop and removes its socket, but holds the lock well past
  // the launcher's patience.
  OldDaemon daemon(paths(), "2.4.2", OldDaemonOptions{.exit_delay = 1s});
  Options o = options_;
  o.stop_wait = 300ms;
  util::log::Capture cap;
  auto r = run(paths(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (LaunchError{LaunchError::Kind::OldEngine, {}, {}, "2.4.2"}));
  EXPECT_EQ(cap.count_containing("拉起引擎: "), 0u);
  EXPECT_EQ(cap.count_containing("[WARN] 重启引擎:旧引擎 300 毫秒内未释放"), 1u);
}

// Accepts connections (the kernel's queue does) and never answers.
struct SilentDaemon {
  explicit SilentDaemon(const client::DaemonPaths& paths) : path(paths.socket()) {
    auto addr = util::unix_socket::address(path);
    auto l = util::unix_socket::bind_listen(*addr);
    if (!l) throw std::runtime_error(l.error().to_string());
    listener = std::move(*l);
  }
  ~SilentDaemon() { ::unlink(path.c_str()); }
  std::string path;
  util::fs::Fd listener;
};

TEST_F(LauncherE2E, ASilentDaemonHoldsTheCallerForSecondsNotMinutes) {
  SilentDaemon silent(paths());
  std::filesystem::create_directories(app_dir_.path() + "/quiet");
  std::string fake = app_dir_.path() + "/quiet/tovalo";
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  ::chmod(fake.c_str(), 0755);
  // The product's own time limits, but for the start deadline.
  Options o;
  o.app_exe = app_dir_.path() + "/quiet/tovalo_app";
  o.path_env = std::optional<std::string>();
  o.start_deadline = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(paths(), o);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (LaunchError{LaunchError::Kind::OldEngine, {}, {}, std::nullopt}));
  // Version, stop and one more version: 30 s each with the client's defaults.
  EXPECT_LT(took, 15s);
}

}  // namespace
