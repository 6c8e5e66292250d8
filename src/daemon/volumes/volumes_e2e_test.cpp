// External volumes end to end: the real `tovalo` daemon on a short
// temporary HOME, with tmpfs mounts in a temporary volume folder
// (TVL_VOLUMES_DIR) coming and going under it. Skipped where mounting is not
// permitted. Every daemon is killed and every mount undone in TearDown.
#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/process.h"
#include "client/client.h"
#include "testing/tmpfs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A volume mounted while the daemon runs is found by the next pass of the
// monitor (every 3 s) and crawled at once; its later changes arrive through
// its own stream within a fraction of a second. On a loaded machine a pass
// may come late, or find the index being written and try again at the next
// one, so the waits for something to happen allow much more: they end as
// soon as it has. How long nothing must happen is a few passes.
constexpr auto kVolumeDeadline = 30s;
constexpr auto kChangeDeadline = 15s;
constexpr auto kMonitorPasses = 4s + 2s;

using tvltest::slurp;

class VolumesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvv.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (auto why = tvltest::mount_denied(home_)) GTEST_SKIP() << *why;
    vols_ = home_ + "/v";
    tree_ = home_ + "/t";
    fs::create_directories(vols_);
    fs::create_directories(tree_ + "/docs");
    std::ofstream(tree_ + "/docs/notes.txt") << "x";
    roots_ = tree_;
    paths_ = client::DaemonPaths::from_home(home_);
    opt_.read_timeout = 5000ms;
  }

  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    mounts_.clear();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Mounts a tmpfs at `path` holding `files` (relative paths).
  std::string mount_at(const std::string& path, std::initializer_list<const char*> files) {
    auto m = std::make_unique<tvltest::TmpfsMount>(path);
    EXPECT_TRUE(m->mounted()) << m->error();
    for (const char* f : files) {
      fs::path p = path + "/" + f;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    mounts_.push_back(std::move(m));
    return path;
  }
  std::string mount(const std::string& name, std::initializer_list<const char*> files) {
    return mount_at(vols_ + "/" + name, files);
  }
  bool unmount(const std::string& path) {
    for (auto& m : mounts_)
      if (m->path() == path) return m->unmount();
    return false;
  }

  void start() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home_, "TVL_FOREGROUND=1", "TVL_ROOTS=" + roots_,
                                 "TVL_VOLUMES_DIR=" + vols_};
    pid_t pid = tvltest::spawn(TOVALO_BIN, {"start"}, env);
    ASSERT_GT(pid, 0);
    pids_.push_back(pid);
    ASSERT_TRUE(wait_ready()) << log();
  }

  void stop() {
    ASSERT_TRUE(client::stop(paths_, opt_));
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    pids_.clear();
  }

  bool wait_ready() {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      auto s = client::status(paths_, opt_);
      if (s && *s && !(*s)->offline && (*s)->state == "ready") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Matches of a live search; nothing without a daemon's answer.
  std::optional<uint32_t> total(const char* text) {
    auto r = client::query(paths_, text, 10, std::nullopt, false, opt_);
    if (!r || r->offline_built_at) return std::nullopt;
    return r->total;
  }

  bool wait_total(const char* text, uint32_t want, Clock::duration deadline) {
    const auto until = Clock::now() + deadline;
    do {
      if (total(text) == want) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    return false;
  }

  protocol::response::VolumesPrefs volumes_set(bool on, std::vector<std::string> names) {
    auto conn = client::connect(paths_, opt_);
    EXPECT_TRUE(conn && *conn);
    if (!conn || !*conn) return {};
    auto r = client::call(**conn, protocol::request::VolumesSet{1, on, std::move(names)});
    EXPECT_TRUE(r);
    if (!r) return {};
    auto* p = std::get_if<protocol::response::VolumesPrefs>(&*r);
    EXPECT_NE(p, nullptr);
    return p ? *p : protocol::response::VolumesPrefs{};
  }

  std::string log() const { return slurp(paths_.log_file()); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  // Lines written after the change they report is visible.
  bool wait_logged(const std::string& line) const {
    const auto until = Clock::now() + kVolumeDeadline;
    while (!logged(line)) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string home_, vols_, tree_, roots_;
  client::DaemonPaths paths_;
  client::CallOptions opt_;
  std::vector<pid_t> pids_;
  std::vector<std::unique_ptr<tvltest::TmpfsMount>> mounts_;
};

TEST_F(VolumesE2E, VolumeMountedWhileRunningIsIndexedFollowedAndDropped) {
  start();
  const std::string disk = mount("Disk", {"zqvol-alpha.txt"});
  EXPECT_TRUE(wait_total("zqvol", 1, kVolumeDeadline)) << log();
  std::ofstream(disk + "/zqvol-beta.txt") << "x";
  EXPECT_TRUE(wait_total("zqvol", 2, kChangeDeadline)) << log();
  fs::create_directories(disk + "/sub");
  std::ofstream(disk + "/sub/zqvol-gamma.txt") << "x";
  EXPECT_TRUE(wait_total("zqvol", 3, kChangeDeadline)) << log();
  ASSERT_TRUE(unmount(disk));
  EXPECT_TRUE(wait_total("zqvol", 0, kVolumeDeadline)) << log();
  EXPECT_TRUE(wait_total("notes", 1, 0s));
  for (const std::string& line :
       {"[INFO] 卷挂载,开始索引: " + disk, "[INFO] 卷索引完成: " + disk + " 条目 1 条(io_errors 0)",
        "[INFO] 卷卸载,清除索引: " + disk, "[INFO] 卷清除完成: " + disk + " 条目 "})
    EXPECT_TRUE(wait_logged(line)) << line << "\n" << log();
}

TEST_F(VolumesE2E, PreferencesUnmountAndMountAtTheNextPass) {
  const std::string disk = mount("Disk", {"zqvol.txt"});
  start();
  // With TVL_ROOTS set the wanted volume still joins the roots.
  EXPECT_TRUE(logged("[INFO] 启动挂载卷并入扫描根: " + disk)) << log();
  EXPECT_EQ(total("zqvol"), 1u);

  volumes_set(false, {});
  EXPECT_TRUE(wait_total("zqvol", 0, kVolumeDeadline)) << log();
  volumes_set(true, {});
  EXPECT_TRUE(wait_total("zqvol", 1, kVolumeDeadline)) << log();
  auto prefs = volumes_set(true, {"  Disk ", ""});
  EXPECT_EQ(prefs.excluded, std::vector<std::string>{"Disk"});
  EXPECT_TRUE(wait_total("zqvol", 0, kVolumeDeadline)) << log();
  // Names are compared with their case.
  volumes_set(true, {"disk"});
  EXPECT_TRUE(wait_total("zqvol", 1, kVolumeDeadline)) << log();
}

TEST_F(VolumesE2E, PlainFoldersDotNamesAndLinksAreNeverIndexed) {
  fs::create_directories(vols_ + "/Plain");
  std::ofstream(vols_ + "/Plain/zqplain.txt") << "x";
  mount(".dot", {"zqdot.txt"});
  const std::string outside = mount_at(home_ + "/outside", {"zqlink.txt"});
  fs::create_directory_symlink(outside, vols_ + "/Link");
  start();
  const std::string disk = mount("Disk", {"zqreal.txt"});
  // The pass that mounts the real volume saw the others too.
  EXPECT_TRUE(wait_total("zqreal", 1, kVolumeDeadline)) << log();
  for (const char* word : {"zqplain", "zqdot", "zqlink"}) EXPECT_EQ(total(word), 0u) << word;
  const std::string l = log();
  EXPECT_EQ(l.find("启动挂载卷并入扫描根"), std::string::npos) << l;
  for (const char* name : {"Plain", ".dot", "Link"})
    EXPECT_EQ(l.find("卷挂载,开始索引: " + vols_ + "/" + name), std::string::npos) << name;
}

TEST_F(VolumesE2E, ColdStartPurgesAVolumeNoLongerMounted) {
  const std::string disk = mount("Disk", {"zqvol.txt"});
  start();
  EXPECT_EQ(total("zqvol"), 1u);
  stop();
  ASSERT_TRUE(unmount(disk));
  // "index.bin" still holds the volume.
  auto offline = client::query(paths_, "zqvol", 10, std::nullopt, false, opt_);
  ASSERT_TRUE(offline && offline->offline_built_at);
  EXPECT_EQ(offline->total, 1u);
  start();
  // The start's crawl of the roots leaves the volume out.
  EXPECT_EQ(total("zqvol"), 0u);
  EXPECT_EQ(total("notes"), 1u);
  // Nor does the file the stop writes hold it any more.
  stop();
  auto after = client::query(paths_, "zqvol", 10, std::nullopt, false, opt_);
  ASSERT_TRUE(after && after->offline_built_at);
  EXPECT_EQ(after->total, 0u);
}

TEST_F(VolumesE2E, VolumeOfTheMainStreamGoesWithoutARescan) {
  const std::string disk = mount("Disk", {"zqvol.txt"});
  start();
  EXPECT_EQ(total("zqvol"), 1u);
  ASSERT_TRUE(unmount(disk));
  EXPECT_TRUE(wait_total("zqvol", 0, kVolumeDeadline)) << log();
  // The main stream still follows the other roots.
  std::ofstream(tree_ + "/docs/zqlater.txt") << "x";
  EXPECT_TRUE(wait_total("zqlater", 1, kChangeDeadline)) << log();
  auto s = client::status(paths_, opt_);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->state, "ready");
  // The main stream may already have diffed the emptied mount point, so
  // the count is not fixed; what matters is that no rescan followed.
  EXPECT_TRUE(wait_logged("[INFO] 卷清除完成: " + disk + " 条目 ")) << log();
  EXPECT_EQ(log().find("重扫"), std::string::npos) << log();
}

}  // namespace

namespace {

TEST_F(VolumesE2E, NoMonitorWhenTheEventStreamCannotStart) {
  // No root can be watched, so the stream fails and the daemon runs on its
  // rescanned index alone.
  roots_ = home_ + "/missing";
  start();
  ASSERT_TRUE(wait_logged("建流失败(")) << log();
  mount("Disk", {"zqvol.txt"});
  std::this_thread::sleep_for(kMonitorPasses);
  EXPECT_EQ(total("zqvol"), 0u);
  EXPECT_FALSE(logged("卷挂载")) << log();
}

TEST_F(VolumesE2E, AMountMadeOverAnIndexedFolderAfterReadyIsRescannedBelowIt) {
  const std::string covered = tree_ + "/docs/covered";
  fs::create_directories(covered);
  std::ofstream(covered + "/zqunder.txt") << "x";
  const std::string source = home_ + "/bound";
  fs::create_directories(source + "/deep");
  std::ofstream(source + "/zqbound-top.txt") << "x";
  std::ofstream(source + "/deep/zqbound-deep.txt") << "x";
  start();
  ASSERT_TRUE(wait_total("zqunder", 1, 0s));
  // A bind mount, as `mount --bind` makes it: no event reports it.
  if (::mount(source.c_str(), covered.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(errno);
  struct Unbind {
    std::string at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  } unbind{covered};
  EXPECT_TRUE(wait_total("zqbound", 2, kVolumeDeadline)) << log();
  EXPECT_TRUE(wait_total("zqunder", 0, 0s));
  // The entries are seen before the daemon has done with the mount: its
  // event stream is started anew over it and the folders below are diffed
  // once more, with folders there held open meanwhile. An unmount then
  // would be refused as busy, a user's as well as ours.
  ASSERT_TRUE(wait_logged("[INFO] 扫描根内挂载点变化,其下已重新监视并比对: " + covered)) << log();
  // And what it covered is back once it has gone.
  ASSERT_EQ(::umount2(covered.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_total("zqunder", 1, kVolumeDeadline)) << log();
  EXPECT_TRUE(wait_total("zqbound", 0, 0s));
}

}  // namespace
