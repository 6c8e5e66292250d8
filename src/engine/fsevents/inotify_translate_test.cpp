#include "engine/fsevents/inotify_translate.h"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/fsevents/flags.h"

namespace engine::fsevents::inotify {
namespace {

constexpr uint32_t kCreated = kFSEventStreamEventFlagItemCreated;
constexpr uint32_t kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr uint32_t kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr uint32_t kFile = kFSEventStreamEventFlagItemIsFile;
constexpr uint32_t kDir = kFSEventStreamEventFlagItemIsDir;
constexpr uint32_t kLost = kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped;
constexpr uint32_t kAttr = kFSEventStreamEventFlagItemChangeOwner | kFSEventStreamEventFlagItemIsDir;

struct Ev {
  std::string path;
  uint32_t flags;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.path << ", 0x" << std::hex << e.flags << std::dec << "}";
}

class FakeHost final : public Host {
 public:
  explicit FakeHost(WatchTable& table) : table_(table) {}
  void emit(std::string path, uint32_t flags) override { events.push_back({std::move(path), flags}); }
  void adopt(const std::string& path) override { adopted.push_back(path); }
  void permissions_changed(const std::string& path) override { retried.push_back(path); }
  void unwatch(WatchKey wd) override { unwatched.push_back(wd); }
  void resync() override {
    ++resyncs;
    table_.clear();
  }
  bool is_folder_at(const std::string& path, uint64_t dev, uint64_t ino) override {
    auto it = disk.find(path);
    return dev == 1 && it != disk.end() && it->second == ino;
  }

  // Path -> inode number of the folder there now (device 1).
  std::map<std::string, uint64_t> disk;
  std::vector<Ev> events;
  std::vector<std::string> adopted;
  std::vector<std::string> retried;
  std::vector<WatchKey> unwatched;
  int resyncs = 0;

 private:
  WatchTable& table_;
};

// /r (root, wd 1), /r/a (2), /r/a/b (3), /r/c (4).
void seed(WatchTable& t) {
  t.add(1, "/r", true);
  t.add(2, "/r/a");
  t.add(3, "/r/a/b");
  t.add(4, "/r/c");
}

std::map<int, std::string> snapshot(const WatchTable& t) {
  std::map<int, std::string> out;
  for (int wd = 0; wd < 16; ++wd)
    if (auto p = t.path_of(wd)) out[wd] = *p;
  return out;
}

Record rec(int wd, uint32_t mask, std::string name = {}, uint32_t cookie = 0) {
  return Record{wd, mask, cookie, std::move(name)};
}

struct Case {
  const char* what;
  std::vector<Record> records;
  bool end_pairing;  // the pairing window ends after the records
  std::vector<Ev> events;
  std::vector<std::string> adopted;
  std::vector<WatchKey> unwatched;
  int resyncs;
  std::map<int, std::string> table;
};

TEST(InotifyTranslate, HandMadeRecords) {
  const std::map<int, std::string> seeded{{1, "/r"}, {2, "/r/a"}, {3, "/r/a/b"}, {4, "/r/c"}};
  const Case cases[] = {
      {"folder renamed within the tree: paths below rewritten, new place reported",
       {rec(1, IN_MOVED_FROM | IN_ISDIR, "a", 7), rec(4, IN_MOVED_TO | IN_ISDIR, "z", 7)},
       true,
       {{"/r/a", kRenamed | kDir}, {"/r/c/z", kRenamed | kDir}},
       {"/r/c/z"},
       {},
       0,
       {{1, "/r"}, {2, "/r/c/z"}, {3, "/r/c/z/b"}, {4, "/r/c"}}},
      {"file renamed within the tree",
       {rec(2, IN_MOVED_FROM, "f", 9), rec(1, IN_MOVED_TO, "g", 9)},
       true,
       {{"/r/a/f", kRenamed | kFile}, {"/r/g", kRenamed | kFile}},
       {},
       {},
       0,
       seeded},
      {"folder moved out, noticed by the next record: its watches dropped",
       {rec(1, IN_MOVED_FROM | IN_ISDIR, "a", 5), rec(2, IN_MOVE_SELF), rec(4, IN_CREATE, "n")},
       false,
       {{"/r/a", kRenamed | kDir}, {"/r/c/n", kCreated | kFile}},
       {},
       {2, 3},
       0,
       {{1, "/r"}, {4, "/r/c"}}},
      {"file moved out, noticed when the pairing window ends",
       {rec(4, IN_MOVED_FROM, "f", 5)},
       true,
       {{"/r/c/f", kRenamed | kFile}},
       {},
       {},
       0,
       seeded},
      {"halves with different cookies: a move out and a move in",
       {rec(1, IN_MOVED_FROM | IN_ISDIR, "a", 1), rec(4, IN_MOVED_TO | IN_ISDIR, "x", 2)},
       true,
       {{"/r/a", kRenamed | kDir}, {"/r/c/x", kRenamed | kDir}},
       {"/r/c/x"},
       {2, 3},
       0,
       {{1, "/r"}, {4, "/r/c"}}},
      {"folder moved in from outside: watched and reported",
       {rec(4, IN_MOVED_TO | IN_ISDIR, "in", 3)},
       true,
       {{"/r/c/in", kRenamed | kDir}},
       {"/r/c/in"},
       {},
       0,
       seeded},
      {"overflow: a waiting half reported, watches rebuilt, then the loss",
       {rec(1, IN_MOVED_FROM | IN_ISDIR, "a", 4), rec(-1, IN_Q_OVERFLOW)},
       false,
       {{"/r/a", kRenamed | kDir}, {"/r", kLost}},
       {},
       {},
       1,
       {}},
      {"created and deleted items; a deleted folder leaves the table",
       {rec(1, IN_CREATE | IN_ISDIR, "d"), rec(4, IN_CREATE, "f"), rec(2, IN_DELETE | IN_ISDIR, "b"),
        rec(4, IN_DELETE, "f")},
       false,
       {{"/r/d", kCreated | kDir}, {"/r/c/f", kCreated | kFile}, {"/r/a/b", kRemoved | kDir},
        {"/r/c/f", kRemoved | kFile}},
       {"/r/d"},
       {},
       0,
       {{1, "/r"}, {2, "/r/a"}, {4, "/r/c"}}},
      {"a dropped watch forgets its folder; its late records mean nothing",
       {rec(3, IN_IGNORED), rec(3, IN_CREATE, "late"), rec(9, IN_CREATE, "unknown")},
       false,
       {},
       {},
       {},
       0,
       {{1, "/r"}, {2, "/r/a"}, {4, "/r/c"}}},
      {"a folder below a root reports its own move through its parent only",
       {rec(2, IN_MOVE_SELF), rec(3, IN_DELETE_SELF)},
       false,
       {},
       {},
       {},
       0,
       seeded},
      {"root deleted",
       {rec(1, IN_DELETE_SELF)},
       false,
       {{"/r", kRemoved | kDir}},
       {},
       {},
       0,
       {}},
      {"a watched folder's permissions changed: the folder itself is to be read again",
       {rec(1, IN_ATTRIB | IN_ISDIR, "a"), rec(2, IN_ATTRIB)},
       false,
       {{"/r/a/.", kAttr}},
       {},
       {},
       0,
       seeded},
      {"a folder without a watch (refused when the tree was walked) made readable: watched and read",
       {rec(4, IN_ATTRIB | IN_ISDIR, "locked")},
       false,
       {{"/r/c/locked/.", kAttr}},
       {"/r/c/locked"},
       {},
       0,
       seeded},
      {"a file's metadata, or a folder's own record below a watched parent, mean nothing",
       {rec(4, IN_ATTRIB, "f"), rec(3, IN_ATTRIB)},
       false,
       {},
       {},
       {},
       0,
       seeded},
      {"a root reports its own permissions: nothing above it is watched",
       {rec(1, IN_ATTRIB)},
       false,
       {{"/r/.", kAttr}},
       {},
       {},
       0,
       seeded},
      {"root moved away: every watch dropped",
       {rec(1, IN_MOVE_SELF)},
       false,
       {{"/r", kRenamed | kDir}},
       {},
       {1, 2, 3, 4},
       0,
       {}},
  };
  for (const Case& c : cases) {
    WatchTable table;
    seed(table);
    FakeHost host(table);
    Translator tr(table, host, "/r");
    // Through the byte form, as the records come from read(2).
    std::string bytes;
    for (const Record& r : c.records) bytes += encode_record(r);
    for (const Record& r : parse_records(bytes)) tr.feed(r);
    if (c.end_pairing) tr.end_pairing();
    EXPECT_FALSE(tr.pairing()) << c.what;
    EXPECT_EQ(host.events, c.events) << c.what;
    EXPECT_EQ(host.adopted, c.adopted) << c.what;
    EXPECT_EQ(host.unwatched, c.unwatched) << c.what;
    EXPECT_EQ(host.resyncs, c.resyncs) << c.what;
    EXPECT_EQ(snapshot(table), c.table) << c.what;
  }
}

// Whatever could not be watched below a folder whose permissions changed
// (made while it was unreadable) is tried again; a file's change, or a
// folder's own record below a watched parent, asks for nothing.
TEST(InotifyTranslate, APermissionChangeRetriesWhatWasRefusedBelowTheFolder) {
  WatchTable table;
  seed(table);
  FakeHost host(table);
  Translator tr(table, host, "/r");
  for (const Record& r : {rec(1, IN_ATTRIB | IN_ISDIR, "a"), rec(2, IN_ATTRIB), rec(4, IN_ATTRIB, "f"),
                          rec(4, IN_ATTRIB | IN_ISDIR, "locked"), rec(1, IN_ATTRIB)})
    tr.feed(r);
  EXPECT_EQ(host.retried, (std::vector<std::string>{"/r/a", "/r/c/locked", "/r"}));
}

// A crawl places a folder's watch where it meets the folder; the kernel
// gives back the watch the folder has when it was met before (it moved on
// during the crawl). The placement is newer than any record not yet
// translated: the folder and what lies below it are followed at the new
// place, and the late record of its move (whose second half was never
// reported when it went into a part not yet read) drops nothing it needs.
TEST(InotifyTranslate, AFolderPlacedAtANewPlaceIsFollowedThereWhateverLateRecordsSay) {
  struct Case {
    const char* what;
    std::map<std::string, uint64_t> disk;  // where each folder is now (inode = its watch)
    std::vector<Placement> placed;
    std::vector<Record> records;
    std::vector<WatchKey> orphans;
    std::vector<WatchKey> unwatched;
    std::map<int, std::string> table;
  };
  auto at = [](WatchKey key, std::string path) { return Placement{key, std::move(path), 1, uint64_t(key), false}; };
  const Case cases[] = {
      {"moved into a part not yet read: its rename's first half alone comes late",
       {{"/r/c/y", 3}, {"/r/c/y/d", 5}},
       {at(3, "/r/c/y")},
       {rec(2, IN_MOVED_FROM | IN_ISDIR, "b", 7)},
       {},
       {},
       {{1, "/r"}, {2, "/r/a"}, {3, "/r/c/y"}, {4, "/r/c"}, {5, "/r/c/y/d"}}},
      {"moved there, placed, and back while the records waited",
       {{"/r/c/y", 3}, {"/r/c/y/d", 5}},
       {at(3, "/r/c/y")},
       {rec(2, IN_MOVED_FROM | IN_ISDIR, "b", 7), rec(4, IN_MOVED_FROM | IN_ISDIR, "y", 8),
        rec(2, IN_MOVED_TO | IN_ISDIR, "b", 8)},
       {},
       {},
       {{1, "/r"}, {2, "/r/a"}, {3, "/r/a/b"}, {4, "/r/c"}, {5, "/r/a/b/d"}}},
      {"placed again where it is known: nothing changes",
       {{"/r/a/b", 3}},
       {at(3, "/r/a/b"), at(5, "/r/a/b/d")},
       {},
       {},
       {},
       {{1, "/r"}, {2, "/r/a"}, {3, "/r/a/b"}, {4, "/r/c"}, {5, "/r/a/b/d"}}},
      {"the same folder reached a second way (a bind mount): known where it was",
       {{"/r/a/b", 3}, {"/r/c/y", 3}},
       {at(3, "/r/c/y")},
       {},
       {},
       {},
       {{1, "/r"}, {2, "/r/a"}, {3, "/r/a/b"}, {4, "/r/c"}, {5, "/r/a/b/d"}}},
      {"a placement already stale: its folder moved on after its parent was read",
       {},
       {at(6, "/r/gone/q")},
       {},
       {6},
       {},
       {{1, "/r"}, {2, "/r/a"}, {3, "/r/a/b"}, {4, "/r/c"}, {5, "/r/a/b/d"}}},
      {"moved on again after its placement: at neither place, it waits for what says where",
       {},
       {at(3, "/r/c/y")},
       {},
       {3, 5},
       {},
       {{1, "/r"}, {2, "/r/a"}, {4, "/r/c"}}},
  };
  for (const Case& c : cases) {
    WatchTable table;
    seed(table);
    table.add(5, "/r/a/b/d");
    FakeHost host(table);
    host.disk = c.disk;
    Translator tr(table, host, "/r");
    std::vector<WatchKey> orphans;
    for (const Placement& p : c.placed) tr.place(p, orphans);
    for (const Record& r : c.records) tr.feed(r);
    tr.end_pairing();
    std::sort(orphans.begin(), orphans.end());
    EXPECT_EQ(orphans, c.orphans) << c.what;
    EXPECT_EQ(host.unwatched, c.unwatched) << c.what;
    EXPECT_EQ(snapshot(table), c.table) << c.what;
  }
}

// A stream reads several inotify instances, whose records nothing orders
// between them: a rename whose halves come from two instances, in either
// order and in one read or two, is still one step (the paths below it
// rewritten, its new place reported once, no watch dropped), and what an
// instance says after a half waits behind it.
TEST(InotifyTranslate, ARenameWhoseHalvesComeFromTwoInstancesIsOneStep) {
  const WatchKey c_dir = watch_key(1, 2), b_dir = watch_key(1, 3);
  auto seed2 = [&](WatchTable& t) {
    t.add(1, "/r", true);
    t.add(2, "/r/a");
    t.add(c_dir, "/r/c");
    t.add(b_dir, "/r/a/b");
  };
  Record from = rec(2, IN_MOVED_FROM | IN_ISDIR, "b", 9);
  Record to = rec(2, IN_MOVED_TO | IN_ISDIR, "y", 9);
  to.instance = 1;
  Record reuse = rec(2, IN_CREATE | IN_ISDIR, "b");
  struct Case {
    const char* what;
    std::vector<std::vector<Record>> passes;  // the records of each read of both instances
  };
  const Case cases[] = {
      {"first half first, in one read", {{from, reuse, to}}},
      {"second half first, in one read", {{to, from, reuse}}},
      {"second half one read later", {{from, reuse}, {to}}},
  };
  for (const Case& c : cases) {
    WatchTable table;
    seed2(table);
    FakeHost host(table);
    Translator tr(table, host, "/r");
    tr.set_instances(2);
    const auto t0 = Translator::Clock::now();
    for (const auto& pass : c.passes) {
      for (const Record& r : pass) tr.queue(r, t0);
      tr.end_pass();
      tr.run(t0);
    }
    // The read after the last, which finds nothing more.
    tr.end_pass();
    tr.run(t0);
    EXPECT_FALSE(tr.pairing()) << c.what;
    EXPECT_EQ(host.events, (std::vector<Ev>{{"/r/a/b", kRenamed | kDir}, {"/r/c/y", kRenamed | kDir},
                                            {"/r/a/b", kCreated | kDir}}))
        << c.what;
    EXPECT_EQ(host.adopted, (std::vector<std::string>{"/r/c/y", "/r/a/b"})) << c.what;
    EXPECT_TRUE(host.unwatched.empty()) << c.what;
    EXPECT_EQ(table.path_of(b_dir), "/r/c/y") << c.what;
  }

  // A half whose other half is in no instance: out of the tree, or into it,
  // once both have been read again (and, for a first half, its short
  // window has passed).
  WatchTable table;
  seed2(table);
  FakeHost host(table);
  Translator tr(table, host, "/r");
  tr.set_instances(2);
  const auto t0 = Translator::Clock::now();
  Record in = rec(2, IN_MOVED_TO | IN_ISDIR, "in", 11);
  in.instance = 1;
  tr.queue(rec(2, IN_MOVED_FROM | IN_ISDIR, "b", 10), t0);
  tr.queue(in, t0);
  tr.end_pass();
  tr.run(t0);
  EXPECT_TRUE(tr.wants_reread());
  EXPECT_TRUE(host.events.empty());
  tr.end_pass();
  tr.run(t0);
  EXPECT_EQ(host.events, (std::vector<Ev>{{"/r/c/in", kRenamed | kDir}}));
  EXPECT_TRUE(tr.pairing());
  tr.run(t0 + Translator::kPairingWindow);
  EXPECT_FALSE(tr.pairing());
  EXPECT_EQ(host.events, (std::vector<Ev>{{"/r/c/in", kRenamed | kDir}, {"/r/a/b", kRenamed | kDir}}));
  EXPECT_EQ(host.unwatched, (std::vector<WatchKey>{b_dir}));
}

TEST(InotifyTranslate, RecordsSplitFromOneRead) {
  const Record a{1, IN_CREATE, 0, "name"};
  const Record b{2, IN_MOVED_TO | IN_ISDIR, 42, "exactly-16-bytes"};
  const Record c{3, IN_IGNORED, 0, ""};
  std::string bytes = encode_record(a) + encode_record(b) + encode_record(c);
  EXPECT_EQ(encode_record(a).size(), sizeof(inotify_event) + 16);
  EXPECT_EQ(encode_record(b).size(), sizeof(inotify_event) + 32);  // room for the NUL
  EXPECT_EQ(parse_records(bytes), (std::vector<Record>{a, b, c}));
  // A record cut short is dropped, the whole ones before it kept.
  bytes += encode_record(a).substr(0, sizeof(inotify_event) + 3);
  EXPECT_EQ(parse_records(bytes).size(), 3u);
  EXPECT_TRUE(parse_records(std::string(5, '\0')).empty());
}

TEST(InotifyTranslate, WatchTableComparesWholeComponents) {
  WatchTable t;
  t.add(1, "/r", true);
  t.add(2, "/r/a");
  t.add(3, "/r/a/x");
  t.add(4, "/r/a!x");  // '!' sorts before '/'
  t.add(5, "/r/ab");
  EXPECT_EQ(t.take_under("/r/a"), (std::vector<WatchKey>{2, 3}));
  EXPECT_EQ(snapshot(t), (std::map<int, std::string>{{1, "/r"}, {4, "/r/a!x"}, {5, "/r/ab"}}));

  // The same descriptor under another path is the same folder met twice.
  EXPECT_FALSE(t.add(5, "/elsewhere"));
  EXPECT_TRUE(t.add(5, "/r/ab"));
  // A new folder at a path whose old watch is still being removed wins.
  EXPECT_TRUE(t.add(6, "/r/ab"));
  EXPECT_EQ(t.path_of(5), std::nullopt);
  EXPECT_EQ(t.wd_of("/r/ab"), 6);
  t.erase(5);  // the old removal arriving late changes nothing
  EXPECT_EQ(t.wd_of("/r/ab"), 6);

  // A move onto an empty folder replaces that folder's watch.
  t.add(7, "/r/dst");
  t.add(8, "/r/src");
  t.add(9, "/r/src/in");
  t.move_under("/r/src", "/r/dst");
  EXPECT_EQ(t.path_of(7), std::nullopt);
  EXPECT_EQ(*t.path_of(8), "/r/dst");
  EXPECT_EQ(*t.path_of(9), "/r/dst/in");
  EXPECT_EQ(t.wd_of("/r/src"), std::nullopt);
  EXPECT_TRUE(t.is_root(1));
  EXPECT_FALSE(t.is_root(8));
}

TEST(InotifyTranslate, FolderEventPathHasTheFolderAsParent) {
  EXPECT_EQ(folder_event_path("/r/a"), "/r/a/.");
  EXPECT_EQ(folder_event_path("/"), "/.");
}

}  // namespace
}  // namespace engine::fsevents::inotify
