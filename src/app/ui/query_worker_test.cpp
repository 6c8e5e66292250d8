#include "app/ui/query_worker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/paths.h"
#include "engine/persist/persist.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::query {
namespace {

// With no daemon the status comes from index.bin, whose header keeps the
// time of the last full crawl while the file is written again with every
// change saved since: the time shown is the file's.
TEST(EngineStatus, OfflineGivesTheTimeIndexBinWasWritten) {
  tvltest::TempDir dir("offline-time");
  client::DaemonPaths paths{dir.path()};
  engine::index::Index idx;
  uint32_t root = *idx.insert("/nowhere/root", engine::entry::kNoParent, engine::entry::kFolder);
  ASSERT_TRUE(idx.insert("made-later.txt", root, 0));
  engine::persist::IndexMeta meta;
  meta.built_at = 1718000000;  // the first build
  ASSERT_TRUE(engine::persist::write_atomic(idx, meta, paths.index_file()));
  const uint64_t written = 1718000000 + 14 * 60;
  struct timespec times[2] = {{time_t(written), 0}, {time_t(written), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, paths.index_file().c_str(), times, 0), 0);

  auto s = engine_status(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "offline");
  EXPECT_EQ(s->built_at, written);
}

}  // namespace
}  // namespace tovalo_app::ui::query
