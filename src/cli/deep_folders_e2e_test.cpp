// Folders whose paths are longer than PATH_MAX: watched through
// descriptors and read piece by piece, so their changes are found live and
// after a restart like any other folder's.
#include "testing/cli/e2e_fixture.h"

#include <fcntl.h>
#include <limits.h>

#include <fmt/format.h>

#include "testing/poll.h"

namespace {

using namespace tvle2e;
using namespace std::chrono_literals;

// A chain of folders made one level at a time, each relative to the last
// (no path that long can be passed at once), removed bottom-up through the
// same descriptors: removals by path stop at PATH_MAX.
class DeepChain {
 public:
  DeepChain(const std::string& top, int levels) {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    path_ = top;
    for (int i = 0; i < levels && fds_.back() >= 0; ++i) {
      // 32 bytes a level, as deep build trees name theirs.
      names_.push_back(fmt::format("level{:03d}-{}", i, std::string(23, 'x')));
      if (::mkdirat(fds_.back(), names_.back().c_str(), 0755) != 0) break;
      fds_.push_back(::openat(fds_.back(), names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      path_ += "/" + names_.back();
    }
  }
  ~DeepChain() {
    for (size_t i = fds_.size(); i-- > 0;) {
      if (fds_[i] < 0) continue;
      for (const std::string& f : files_) ::unlinkat(fds_[i], f.c_str(), 0);
      if (i < names_.size()) ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
      ::close(fds_[i]);
    }
  }
  bool whole(int levels) const { return static_cast<int>(fds_.size()) == levels + 1 && fds_.back() >= 0; }
  const std::string& bottom_path() const { return path_; }
  const std::string& bottom_name() const { return names_.back(); }
  // A file in the bottom folder.
  bool add_file(const std::string& name) {
    int fd = ::openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    files_.push_back(name);
    return true;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
  std::vector<std::string> files_;
  std::string path_;
};

class DeepFoldersE2E : public E2E {
 protected:
  bool found(const std::string& text) {
    return tvltest::eventually([&] {
      auto r = client::query(paths_, text, 10, std::nullopt, false);
      return r && !r->offline_built_at && r->total == 1;
    }, 20s, 5ms);
  }
};

TEST_F(DeepFoldersE2E, ChangesPastPathMaxAreFoundLiveAndAfterARestart) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  constexpr int kLevels = 140;
  DeepChain chain(tree_, kLevels);
  ASSERT_TRUE(chain.whole(kLevels));
  ASSERT_GT(chain.bottom_path().size(), size_t{PATH_MAX} + 200);
  ASSERT_TRUE(found(chain.bottom_name()));

  ASSERT_TRUE(chain.add_file("made-past-path-max.txt"));
  EXPECT_TRUE(found("made-past-path-max.txt"));

  ASSERT_EQ(run({"stop"}).rc, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));
  ASSERT_TRUE(chain.add_file("made-while-stopped.txt"));
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_TRUE(found("made-while-stopped.txt"));
  // And followed live again after the restart's walk.
  ASSERT_TRUE(chain.add_file("made-after-restart.txt"));
  EXPECT_TRUE(found("made-after-restart.txt"));
}

}  // namespace
