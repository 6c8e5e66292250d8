#include "client/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"
#include "engine/persist/persist.h"
#include "protocol/frame.h"
#include "util/unix_socket.h"

namespace {

using tvltest::FakeDaemon;
using tvltest::Reply;
using tvltest::StuckListener;
using tvltest::TempHome;
namespace resp = protocol::response;

// Short enough that the silent-daemon tests take a fraction of a second.
const client::CallOptions kQuick{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                 std::chrono::milliseconds(300)};

// An "index.bin" holding one root folder with one file, so that a fallback
// to the persisted index (wanted or not) is visible in the answer.
void write_index(const client::DaemonPaths& paths) {
  engine::index::Index idx;
  uint32_t root = *idx.insert("/nowhere/root", engine::entry::kNoParent, engine::entry::kFolder);
  ASSERT_TRUE(idx.insert("report.pdf", root, 0));
  engine::persist::IndexMeta meta;
  meta.built_at = 1718000000;
  ASSERT_TRUE(engine::persist::write_atomic(idx, meta, paths.index_file()));
}

resp::Query two_hits() {
  resp::Query q;
  q.entries = {{"report.pdf", "/Users/me/report.pdf", 48213, 1718000000, false},
               {"reports", "/Users/me/reports", std::nullopt, std::nullopt, true}};
  q.total = 7;
  q.elapsed_ms = 1.25;
  q.stat_ms = 0.5;
  q.sort_echo = "size";
  return q;
}

TEST(DaemonPaths, DerivedFromHome) {
  auto p = client::DaemonPaths::from_home("/home/ann");
  EXPECT_EQ(p.data_dir, "/home/ann/Library/Application Support/tovalo");
  EXPECT_EQ(p.index_file(), "/home/ann/Library/Application Support/tovalo/index.bin");
  EXPECT_EQ(p.config_file(), "/home/ann/Library/Application Support/tovalo/config.toml");
  EXPECT_EQ(p.socket(), "/home/ann/Library/Application Support/tovalo/daemon.sock");
  EXPECT_EQ(p.log_file(), "/home/ann/Library/Application Support/tovalo/daemon.log");
  EXPECT_EQ(client::DaemonPaths::from_home("/home/ann/"), p);
}

TEST(DaemonPaths, FromEnvironmentNeedsANonEmptyHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/bo", 1);
  EXPECT_EQ(client::DaemonPaths::from_env(), client::DaemonPaths::from_home("/home/bo"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(client::DaemonPaths::from_env(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(client::DaemonPaths::from_env(), std::nullopt);
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(ClientQuery, SendsTheCappedLimitAndOnlyTheGivenKeys) {
  TempHome home;
  FakeDaemon daemon(home.paths(), {Reply::response(two_hits()), Reply::response(two_hits())});

  auto plain = client::query(home.paths(), "report pdf", 5000, std::nullopt, false, kQuick);
  ASSERT_TRUE(plain) << plain.error().message;
  auto sorted = client::query(home.paths(), "*.pdf", 200, "size", true, kQuick);
  ASSERT_TRUE(sorted) << sorted.error().message;

  auto sent = daemon.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"msg":"query","v":1,"query":"report pdf","limit":1000})");
  EXPECT_EQ(sent[1], R"({"msg":"query","v":1,"query":"*.pdf","limit":200,"sort":"size","desc":true})");

  const resp::Query want = two_hits();
  EXPECT_EQ(plain->offline_built_at, std::nullopt);
  EXPECT_EQ(plain->entries, want.entries);
  EXPECT_EQ(plain->total, 7u);
  EXPECT_EQ(plain->elapsed_ms, 1.25);
  EXPECT_EQ(plain->stat_ms, 0.5);
  EXPECT_EQ(plain->sort_echo, "size");
}

// The wait hook runs once per search, with a daemon and without one, and
// leaves the answer as it is.
TEST(ClientQuery, TheWaitHookRunsOncePerSearch) {
  TempHome home;
  int ran = 0;
  client::CallOptions options = kQuick;
  options.while_waiting = [&ran] { ++ran; };
  {
    FakeDaemon daemon(home.paths(), {Reply::response(two_hits())});
    auto got = client::query(home.paths(), "report", 10, std::nullopt, false, options);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->entries, two_hits().entries);
    EXPECT_EQ(ran, 1);
  }
  write_index(home.paths());
  auto offline = client::query(home.paths(), "report", 10, std::nullopt, false, options);
  ASSERT_TRUE(offline) << offline.error().message;
  ASSERT_EQ(offline->entries.size(), 1u);
  EXPECT_EQ(ran, 2);
}

TEST(ClientQuery, MapsErrorAnswersAndUnexpectedKinds) {
  struct Case {
    Reply reply;
    client::QueryError want;
  };
  const Case cases[] = {
      {Reply::response(resp::Error{"warming", "索引构建中,暂不可查"}), {"warming", "索引构建中,暂不可查"}},
      {Reply::response(resp::Error{"parse", "空查询"}), {"parse", "空查询"}},
      {Reply::response(resp::Stop{true, 3}), {std::nullopt, "意外响应: Stop { ok: true, final_entry_count: 3 }"}},
      // A daemon that hangs up without answering, and one that answers garbage.
      {Reply::close(), {std::nullopt, "引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求)"}},
      {Reply::frame(""), {std::nullopt, "EOF while parsing a value at line 1 column 0"}},
  };
  for (const auto& c : cases) {
    TempHome home;
    write_index(home.paths());  // must not be used: a daemon answered
    FakeDaemon daemon(home.paths(), {c.reply});
    auto r = client::query(home.paths(), "report", 10, std::nullopt, false, kQuick);
    ASSERT_FALSE(r) << c.want.message;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(ClientQuery, ResponseSizeLimitIsInclusive) {
  TempHome home;
  std::string body = R"({"msg":"query","entries":[],"total":0,"elapsed_ms":0.5})";
  body.resize(1'000'000, ' ');
  FakeDaemon daemon(home.paths(), {Reply::frame(body), Reply::raw(protocol::encode_length(1'000'001))});

  auto at_limit = client::query(home.paths(), "x", 10, std::nullopt, false, kQuick);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->elapsed_ms, 0.5);

  auto over = client::query(home.paths(), "x", 10, std::nullopt, false, kQuick);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (client::QueryError{std::nullopt, "响应超限(1000001 字节)"}));
}

TEST(ClientQuery, SilentDaemonFailsInsteadOfFallingBack) {
  TempHome home;
  write_index(home.paths());
  FakeDaemon daemon(home.paths(), {Reply::silent(), Reply::silent()});

  auto q = client::query(home.paths(), "report", 10, std::nullopt, false, kQuick);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), (client::QueryError{std::nullopt, "Connection timed out (os error 110)"}));

  auto s = client::status(home.paths(), kQuick);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Connection timed out (os error 110)");
}

TEST(ClientQuery, DaemonThatNeverAcceptsCountsAsAbsent) {
  TempHome home;
  write_index(home.paths());
  StuckListener stuck(home.paths());

  auto conn = client::connect(home.paths(), kQuick);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->has_value());

  auto q = client::query(home.paths(), "report", 10, std::nullopt, false, kQuick);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->offline_built_at, 1718000000u);
}

TEST(ClientQuery, NoDaemonAnswersFromTheIndexFileOnly) {
  TempHome home;
  auto missing = client::query(home.paths(), "report", 5000, "size", true, kQuick);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::nullopt);
  EXPECT_EQ(missing.error().message,
            "daemon 未运行,且落盘索引不可用(No such file or directory (os error 2));先执行 tovalo start");

  write_index(home.paths());
  auto offline = client::query(home.paths(), "report", 5000, "size", true, kQuick);
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_EQ(offline->offline_built_at, 1718000000u);
  EXPECT_EQ(offline->sort_echo, "relevance");
  ASSERT_EQ(offline->entries.size(), 1u);
  EXPECT_EQ(offline->entries[0].path, "/nowhere/root/report.pdf");

  auto empty = client::query(home.paths(), "   ", 10, std::nullopt, false, kQuick);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (client::QueryError{std::nullopt, "空查询"}));
}

TEST(ClientConnect, StaleSocketFileIsNoDaemon) {
  TempHome home;
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = util::unix_socket::address(home.paths().socket());
    ASSERT_EQ(::bind(fd, addr->get(), addr->len), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  auto conn = client::connect(home.paths(), kQuick);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->has_value());
  auto st = client::status(home.paths(), kQuick);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, std::nullopt);
}

TEST(ClientConnect, OverlongSocketPathIsAnErrorNotATruncation) {
  // The data directory adds 34 bytes and "daemon.sock" 12 more.
  std::string home = "/tmp/" + std::string(70, 'h');
  auto paths = client::DaemonPaths::from_home(home);
  ASSERT_GT(paths.socket().size(), util::unix_socket::kMaxPathBytes);

  auto conn = client::connect(paths, kQuick);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().outermost().rfind("套接字路径过长(", 0), 0u) << conn.error().outermost();

  auto q = client::query(paths, "x", 10, std::nullopt, false, kQuick);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, conn.error().outermost());
  EXPECT_FALSE(client::status(paths, kQuick));
  EXPECT_FALSE(client::stop(paths, kQuick));
}

TEST(ClientStatus, MapsTheDaemonsReport) {
  TempHome home;
  resp::Status s{"degraded", 1204332, {{"/Users/me/Projects", "no"}}, 2, 1718000000, "/x/index.bin", "2.4.3"};
  FakeDaemon daemon(home.paths(), {Reply::response(s), Reply::response(resp::Error{"version", "协议版本不符"})});

  auto r = client::status(home.paths(), kQuick);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (client::StatusReport{"degraded", s.gaps, "/x/index.bin", 1718000000, 1204332, 2, false}));
  EXPECT_EQ(daemon.requests()[0], R"({"msg":"status","v":1})");

  auto e = client::status(home.paths(), kQuick);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "协议版本不符");
}

TEST(ClientStatus, NoDaemonUsesTheIndexFileOrGivesNothing) {
  TempHome home;
  auto none = client::status(home.paths(), kQuick);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  write_index(home.paths());
  auto offline = client::status(home.paths(), kQuick);
  ASSERT_TRUE(offline && offline->has_value());
  EXPECT_EQ(**offline, (client::StatusReport{"offline", {}, home.paths().index_file(), 1718000000, 2, 0, true}));
}

TEST(ClientStop, MapsEveryAnswer) {
  TempHome home;
  auto absent = client::stop(home.paths(), kQuick);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "daemon 未在运行(无需停止)");

  FakeDaemon daemon(home.paths(), {Reply::response(resp::Stop{true, 1204332}), Reply::response(resp::Stop{false, 9}),
                                   Reply::response(resp::Error{"version", "协议版本不符"})});
  auto ok = client::stop(home.paths(), kQuick);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, 1204332u);
  auto unsaved = client::stop(home.paths(), kQuick);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().to_string(), "daemon 已停止,但最终落盘失败(详情见数据目录 daemon.log)");
  auto refused = client::stop(home.paths(), kQuick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "协议版本不符");
  EXPECT_EQ(daemon.requests()[0], R"({"msg":"stop","v":1})");
}

// A daemon's lock lives as long as its process, which ends a little after
// the answer: the stop returns once the lock is free, and fails naming the
// lock when it stays taken.
TEST(ClientStop, ReturnsOnlyOnceTheDaemonHasLetGoOfItsLock) {
  using namespace std::chrono_literals;
  TempHome home;
  util::fs::Fd lock(::open(home.paths().lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(client::lock_held(home.paths()));
  FakeDaemon daemon(home.paths(), {Reply::response(resp::Stop{true, 7}), Reply::response(resp::Stop{true, 8})});

  client::CallOptions impatient = kQuick;
  impatient.lock_release_timeout = 200ms;
  auto held = client::stop(home.paths(), impatient);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "daemon 已应答停止,但 200 毫秒内未释放 " + home.paths().lock_file());

  client::CallOptions patient = kQuick;
  patient.lock_release_timeout = 60s;
  auto stopped = std::async(std::launch::async, [&] { return client::stop(home.paths(), patient); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (daemon.requests().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.requests().size(), 2u);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  lock.reset();
  auto r = stopped.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 8u);
  EXPECT_FALSE(client::lock_held(home.paths()));
}

TEST(ClientExclude, ArgumentsAreCheckedBeforeConnecting) {
  struct Case {
    const char* action;
    std::optional<std::string> path;
    const char* error;
  };
  const Case cases[] = {
      {"ADD", "/x", "未知动作 ADD(可用: add/remove/list/reset)"},
      {"add", std::nullopt, "用法: tovalo exclude add <绝对路径>"},
      {"remove", std::nullopt, "用法: tovalo exclude remove <已存在的排除项>"},
      {"reset", "/x", "用法: tovalo exclude reset(无参数;恢复内置默认排除项)"},
  };
  TempHome home;
  FakeDaemon daemon(home.paths(), std::vector<tvltest::Reply>{});
  for (const auto& c : cases) {
    auto r = client::exclude(home.paths(), c.action, c.path, kQuick);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(daemon.connections(), 0u);

  TempHome empty;
  auto r = client::exclude(empty.paths(), "add", std::nullopt, kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "用法: tovalo exclude add <绝对路径>");
}

TEST(ClientExclude, SendsTheRequestAndReturnsTheAnswer) {
  TempHome home;
  auto absent = client::exclude(home.paths(), "add", "/Users/me/Downloads", kQuick);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "daemon 未在运行;排除变更需引擎在线,先执行 tovalo start");

  resp::Exclude refused{false, {"~/Library"}, "必须是绝对路径"};
  resp::Exclude listed{true, {"~/Library", "/big"}, std::nullopt};
  FakeDaemon daemon(home.paths(), {Reply::response(refused), Reply::response(listed), Reply::response(listed),
                                   Reply::response(listed), Reply::response(resp::Stop{true, 1})});

  auto add = client::exclude(home.paths(), "add", "rel/path", kQuick);
  ASSERT_TRUE(add) << add.error().to_string();
  EXPECT_EQ(*add, (client::ExcludeOutcome{false, {"~/Library"}, "必须是绝对路径"}));
  ASSERT_TRUE(client::exclude(home.paths(), "list", "/ignored", kQuick));
  ASSERT_TRUE(client::exclude(home.paths(), "remove", "/big", kQuick));
  auto reset = client::exclude(home.paths(), "reset", std::nullopt, kQuick);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, (client::ExcludeOutcome{true, {"~/Library", "/big"}, std::nullopt}));
  auto odd = client::exclude(home.paths(), "list", std::nullopt, kQuick);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "意外响应: Stop { ok: true, final_entry_count: 1 }");

  const std::vector<std::string> want = {
      R"({"msg":"exclude_add","v":1,"path":"rel/path"})", R"({"msg":"exclude_list","v":1})",
      R"({"msg":"exclude_remove","v":1,"path":"/big"})", R"({"msg":"exclude_reset","v":1})",
      R"({"msg":"exclude_list","v":1})"};
  EXPECT_EQ(daemon.requests(), want);
}

TEST(ClientExclude, FailedResetSuggestsRestartingAnOldEngine) {
  TempHome home;
  FakeDaemon daemon(home.paths(), {Reply::close(), Reply::close()});
  auto reset = client::exclude(home.paths(), "reset", std::nullopt, kQuick);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().chain().size(), 1u);
  EXPECT_EQ(reset.error().to_string(),
            "引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求): failed to fill whole buffer"
            ";若引擎为旧版本,请停止并重新启动引擎(tovalo stop && tovalo start)");
  auto list = client::exclude(home.paths(), "list", std::nullopt, kQuick);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求): failed to fill whole buffer");
}

// A daemon older than the client closes a request it does not know without
// a word; every call says so, with the end of stream as its cause. An
// answer begun and cut off is no such sign and keeps the bare I/O error.
TEST(ClientCall, AHangUpBeforeAnyAnswerSaysTheEngineMayBeOlder) {
  const std::string said = "引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求)";
  const std::string eof = "failed to fill whole buffer";
  struct Case {
    const char* name;
    std::function<std::string(const client::DaemonPaths&)> run;  // the error on one line
    std::string unanswered;
  };
  const Case cases[] = {
      {"status", [](const auto& p) { return client::status(p, kQuick).error().to_string(); }, said + ": " + eof},
      {"stop", [](const auto& p) { return client::stop(p, kQuick).error().to_string(); }, said + ": " + eof},
      {"exclude list", [](const auto& p) { return client::exclude(p, "list", std::nullopt, kQuick).error().to_string(); },
       said + ": " + eof},
      // A search's error keeps only the outermost text.
      {"query", [](const auto& p) { return client::query(p, "x", 10, "size", false, kQuick).error().message; }, said},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(home.paths(), {Reply::close(), Reply::raw(std::string("\x05\x00", 2)),
                                     Reply::raw(protocol::encode_length(10) + "{\"ms")});
    EXPECT_EQ(c.run(home.paths()), c.unanswered) << c.name;
    EXPECT_EQ(c.run(home.paths()), eof) << c.name << ", a cut-off length";
    EXPECT_EQ(c.run(home.paths()), eof) << c.name << ", a cut-off body";
  }
}

TEST(QueryError, PrintedAndDebugForms) {
  client::QueryError e{"warming", "索引构建中,暂不可查"};
  EXPECT_EQ(fmt::format("{}", e), "索引构建中,暂不可查");
  EXPECT_EQ(e.debug(), R"(QueryError { code: Some("warming"), message: "索引构建中,暂不可查" })");
  EXPECT_EQ((client::QueryError{std::nullopt, "a\"b"}).debug(), R"(QueryError { code: None, message: "a\"b" })");
}

}  // namespace
