// The real `tovalo` executable against a tiny generated tree, each test in
// a short temporary HOME of its own (the fixture is in e2e_fixture.h).
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <iostream>
#include <map>
#include <set>

#include "testing/cli/e2e_fixture.h"
#include "testing/fake_daemon.h"
#include "testing/poll.h"
#include "util/fs.h"

namespace {

using namespace tvle2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST_F(E2E, UsageAndHomeChecks) {
  struct Case {
    std::vector<std::string> args;
    bool home;
    int rc;
    const char* err;
  } cases[] = {
      {{}, true, 2, "用法:\n"},
      {{"Start"}, true, 2, "tovalo exclude reset"},
      {{}, false, 1, "Error: HOME 未设置"},
      {{"Start"}, false, 1, "Error: HOME 未设置"},
      {{"query"}, true, 1, "Error: 用法: tovalo query \"关键词\""},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, env(false, c.home));
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  Outcome empty_home = run({"status"}, std::vector<std::string>{"HOME="});
  EXPECT_EQ(empty_home.rc, 1);
  EXPECT_THAT(empty_home.err, HasSubstr("HOME 未设置"));
  Outcome none = run({"status"});
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.out, "状态: 无索引(daemon 未运行且无落盘索引);执行 tovalo start 开始建索引\n");
}

// An engine older than the command line closes what it does not know
// without an answer; the command says that, not only the end of stream.
TEST_F(E2E, AnEngineThatHangsUpUnansweredIsSaidToBeMaybeOlder) {
  ASSERT_TRUE(util::fs::create_dirs(paths_.data_dir, 0700));
  tvltest::FakeDaemon daemon(paths_, [](const std::string&) { return tvltest::Reply::close(); });
  Outcome s = run({"status"});
  EXPECT_EQ(s.rc, 1);
  EXPECT_EQ(s.err, "Error: 引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求)\n\nCaused by:\n"
                   "    failed to fill whole buffer\n");
  EXPECT_EQ(s.out, "");
  Outcome q = run({"query", "report"});
  EXPECT_EQ(q.rc, 1);
  EXPECT_THAT(q.err, HasSubstr("引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求)"));
  EXPECT_EQ(daemon.requests().size(), 2u);
}

TEST_F(E2E, BuildQueryStatusStopAndRestartFromIndexFile) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  struct stat st {};
  ASSERT_EQ(::stat(paths_.data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(paths_.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Outcome q = run({"query", "report", "ignored"});
  ASSERT_EQ(q.rc, 0) << q.err;
  EXPECT_THAT(q.out, ::testing::StartsWith("共 2 项 · 匹配 "));
  EXPECT_THAT(q.out, HasSubstr("       7 B  report.pdf  " + tree_ + "/docs/report.pdf\n"));
  EXPECT_THAT(q.out, HasSubstr("report-2019.pdf  " + tree_ + "/docs/old/report-2019.pdf\n"));

  Outcome s = run({"status"});
  ASSERT_EQ(s.rc, 0);
  // After a first build the stream replays the crawl's window, so the
  // state may read "reconciling" for a moment.
  EXPECT_THAT(s.out, ::testing::AnyOf(::testing::StartsWith("状态: 就绪\n"),
                                      ::testing::StartsWith("状态: 补齐中(停机窗口事件重放)\n")));
  // The root, 5 folders and 5 files.
  EXPECT_THAT(s.out, HasSubstr("\n条目数: 11\n索引生成: "));
  EXPECT_THAT(s.out, HasSubstr("索引文件: " + paths_.index_file() + "\n"));

  Outcome stop = run({"stop"});
  EXPECT_EQ(stop.rc, 0);
  EXPECT_EQ(stop.out, "已停止,最终条目数 11\n");
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(paths_.socket()));

  Outcome off = run({"query", "clip"});
  EXPECT_THAT(off.out, HasSubstr("[离线索引 · 生成于 "));
  EXPECT_THAT(off.out, HasSubstr("clip.mp4"));

  const size_t log_before = slurp(paths_.log_file()).size();
  start_daemon();
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_state("ready", &seen));
  // A status answered before cold start has placed the file still reads
  // "building", the word of the state's creation; a crawl would log that
  // there was no usable index file.
  if (!seen.empty() && seen.front() == "building") seen.erase(seen.begin());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front() == "reconciling" || seen.front() == "ready");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "building"), 0);
  EXPECT_EQ(slurp(paths_.log_file()).substr(log_before).find("首扫建索引"), std::string::npos);
  Outcome again = run({"query", "util"});
  EXPECT_THAT(again.out, HasSubstr("util.cpp  " + tree_ + "/src/lib/util.cpp\n"));
}

// Runs the command line with its standard output on a pseudo-terminal and
// returns everything it wrote there.
Outcome run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& envs) {
  Outcome r;
  int master = -1, slave = -1;
  struct termios raw {};
  ::cfmakeraw(&raw);  // the bytes as written, without the line discipline's CR before LF
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return r;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  pid_t pid = tvltest::spawn(TOVALO_BIN, args, envs, "/dev/null", "/dev/null", false, slave);
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    return r;
  }
  // Read until the child's end closes the terminal (EIO on Linux).
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) r.out.append(buf, size_t(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The text in lines as a Unicode-aware reader (an editor, Python's
// str.splitlines) splits it: at LF, CR, VT, FF, the file, group and record
// separators, NEL and the line and paragraph separators (CR LF is one
// break).
std::vector<std::string> unicode_lines(const std::string& text) {
  static const std::vector<std::string> breaks = {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e",
                                                  "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\r\n"};
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    for (const auto& b : breaks)
      if (text.compare(i, b.size(), b) == 0) len = b.size();
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

TEST_F(E2E, NamesReachATerminalEscapedAndAPipeAsTheyAre) {
  // Colours, a window title, a bell and a line break in one file name.
  const std::string name = "evil\x1b[31mred\x1b]0;title\x07\nline";
  std::ofstream(tree_ + "/" + name) << "x";
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));

  Outcome piped = run({"query", "evil"});
  ASSERT_EQ(piped.rc, 0) << piped.err;
  EXPECT_THAT(piped.out, HasSubstr("  " + name + "  " + tree_ + "/" + name + "\n"));

  Outcome tty = run_on_terminal({"query", "evil"}, env(false));
  ASSERT_EQ(tty.rc, 0) << tty.out;
  const std::string shown = "evil\\u{1b}[31mred\\u{1b}]0;title\\u{7}\\nline";
  EXPECT_THAT(tty.out, HasSubstr("  " + shown + "  " + tree_ + "/" + shown + "\n"));
  for (char c : {'\x1b', '\x07'}) EXPECT_EQ(tty.out.find(c), std::string::npos) << int(c) << tty.out;
}

// A name holding the line and paragraph separators is one line of the
// terminal's output, also for a reader that breaks lines at them.
TEST_F(E2E, ANameWithLineSeparatorsIsOneLineOnATerminal) {
  const std::string name = "sep\xe2\x80\xa8[ERROR] forged\xe2\x80\xa9[ERROR] again";
  std::ofstream(tree_ + "/" + name) << "x";
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));

  Outcome tty = run_on_terminal({"query", "sep"}, env(false));
  ASSERT_EQ(tty.rc, 0) << tty.out;
  const std::string shown = "sep\\u{2028}[ERROR] forged\\u{2029}[ERROR] again";
  EXPECT_THAT(tty.out, HasSubstr("  " + shown + "  " + tree_ + "/" + shown + "\n"));
  const auto lines = unicode_lines(tty.out);
  ASSERT_EQ(lines.size(), 2u) << tty.out;  // the count line and the hit's
  EXPECT_THAT(lines[1], ::testing::EndsWith(tree_ + "/" + shown));
}

TEST_F(E2E, ExcludeAddRemoveListReset) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  Outcome list = run({"exclude"});
  EXPECT_EQ(list.rc, 0);
  EXPECT_THAT(list.out, HasSubstr("  node_modules\n"));

  Outcome add = run({"exclude", "add", tree_ + "/docs"});
  ASSERT_EQ(add.rc, 0) << add.err;
  EXPECT_THAT(add.out, HasSubstr("  " + tree_ + "/docs\n"));
  EXPECT_TRUE(wait_total("report", 0));

  Outcome outside = run({"exclude", "add", "/elsewhere"});
  EXPECT_EQ(outside.rc, 1);
  EXPECT_THAT(outside.out, HasSubstr("排除目录("));
  EXPECT_THAT(outside.err, HasSubstr("路径不在扫描根内: /elsewhere"));
  Outcome tilde = run({"exclude", "add", "~/x"});
  EXPECT_EQ(tilde.rc, 1);
  EXPECT_THAT(tilde.err, HasSubstr("必须是绝对路径"));

  Outcome rm = run({"exclude", "remove", tree_ + "/docs"});
  ASSERT_EQ(rm.rc, 0) << rm.err;
  EXPECT_TRUE(wait_total("report", 2));
  Outcome rm_again = run({"exclude", "remove", tree_ + "/docs"});
  EXPECT_EQ(rm_again.rc, 1);
  EXPECT_THAT(rm_again.err, HasSubstr("条目不存在: " + tree_ + "/docs"));

  run({"exclude", "remove", "node_modules"});
  Outcome reset = run({"exclude", "reset"});
  EXPECT_EQ(reset.rc, 0);
  EXPECT_THAT(reset.out, HasSubstr("  node_modules\n"));
  EXPECT_NE(slurp(paths_.config_file()).find("node_modules"), std::string::npos);
}

// A write the daemon is killed in leaves its temporary behind, which the
// next start removes, and a look at a live daemon's folder tells from its
// own writes: both know the temporaries by the list of files replaced
// through one. Every file the daemon replaces while it builds, takes an
// exclusion in and stops is on that list, and every temporary it renames
// into place is known as its own.
TEST_F(E2E, EveryFileTheDaemonReplacesIsOneWhoseTemporariesAreKnown) {
  fs::create_directories(paths_.data_dir);
  ::chmod(paths_.data_dir.c_str(), 0700);
  util::fs::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch) << util::last_os_error().to_string();
  ASSERT_GE(::inotify_add_watch(watch.get(), paths_.data_dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  const pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  Outcome add = run({"exclude", "add", tree_ + "/docs"});
  ASSERT_EQ(add.rc, 0) << add.err;
  EXPECT_TRUE(wait_total("report", 0));
  Outcome stop = run({"stop"});
  ASSERT_EQ(stop.rc, 0) << stop.err;
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));

  std::map<uint32_t, std::string> moved_from;
  std::vector<std::pair<std::string, std::string>> renames;  // temporary, file
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      ASSERT_FALSE(ev->mask & IN_Q_OVERFLOW);
      const std::string name = ev->len ? ev->name : "";
      if (ev->mask & IN_MOVED_FROM) moved_from[ev->cookie] = name;
      if (ev->mask & IN_MOVED_TO) renames.emplace_back(moved_from[ev->cookie], name);
    }
  }
  std::set<std::string> replaced;
  for (const auto& [temporary, file] : renames) {
    EXPECT_EQ(client::temporary_writer(temporary), d) << temporary << " -> " << file;
    EXPECT_TRUE(temporary.starts_with(file + ".")) << temporary << " -> " << file;
    replaced.insert(file);
  }
  EXPECT_EQ(replaced, std::set<std::string>(client::kReplacedFiles.begin(), client::kReplacedFiles.end()));
}

TEST_F(E2E, KillThenStartRemovesStaleSocket) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  ::kill(d, SIGKILL);
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));
  ASSERT_TRUE(fs::exists(paths_.socket()));
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  struct stat st {};
  ASSERT_EQ(::lstat(paths_.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(E2E, SecondStartWhileOneRuns) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  Outcome bg = run({"start"});
  EXPECT_EQ(bg.rc, 1);
  EXPECT_THAT(bg.err, HasSubstr("Error: 引擎未启动(退出码 exit status: 1)。多半是已在运行"));
  Outcome fg = run({"start"}, env(true));
  EXPECT_EQ(fg.rc, 1);
  EXPECT_THAT(fg.err, HasSubstr("daemon 已在运行"));
  EXPECT_TRUE(fs::exists(paths_.socket()));
  EXPECT_EQ(run({"status"}).rc, 0);
}

// Something other than a socket at the socket's path (a file, a link to
// one) is not the daemon's to remove, and no daemon runs behind it: the
// start says what is in the way, where, and leaves it there.
TEST_F(E2E, AStartWhoseSocketPathHoldsNoSocketSaysSo) {
  struct Case {
    const char* name;
    bool link;
    const char* kind;
  } cases[] = {{"a plain file", false, "普通文件"}, {"a link to a file", true, "符号链接"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(paths_.data_dir);
    ::chmod(paths_.data_dir.c_str(), 0700);
    const std::string target = home_ + "/not-a-socket";
    std::ofstream(c.link ? target : paths_.socket()) << "keep";
    if (c.link) { ASSERT_EQ(::symlink(target.c_str(), paths_.socket().c_str()), 0); }
    Outcome bg = run({"start"});
    EXPECT_EQ(bg.rc, 1);
    EXPECT_THAT(bg.err, HasSubstr("Error: 引擎未启动(退出码 exit status: 1):" + paths_.socket() + " 不是 socket(而是" +
                                  c.kind + "),引擎不会删除它;确认无用后移走它,再执行 tovalo start"));
    EXPECT_THAT(bg.err, ::testing::Not(HasSubstr("多半是已在运行")));
    EXPECT_EQ(slurp(c.link ? target : paths_.socket()), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(paths_.socket().c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
    fs::remove(paths_.socket());
    fs::remove(target);
  }
}

// A request with an unknown "msg" that holds a line break and terminal
// controls adds one line to daemon.log, with no control byte.
TEST_F(E2E, AnUnknownMessageCannotForgeALogLine) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  const size_t before = slurp(paths_.log_file()).size();
  EXPECT_FALSE(raw_exchange(
      frame(R"({"msg":"esc\u001b]0;pwned\u0007\n[ERROR] forged line\u2028[ERROR] forged too","v":1})")));
  std::string added;
  ASSERT_TRUE(tvltest::eventually([&] {
    added = slurp(paths_.log_file()).substr(before);
    return added.find("forged line") != std::string::npos;
  }));
  // Other records may come meanwhile: each line, as any reader splits
  // lines, is one record of its own.
  for (const std::string& line : unicode_lines(added)) {
    EXPECT_FALSE(line.starts_with("[ERROR] forged")) << added;
    if (line.find("forged line") != std::string::npos) {
      EXPECT_THAT(line, ::testing::StartsWith("[WARN] 连接处理失败: 解码请求失败: unknown variant `esc\\u{1b}]0;pwned\\u{7}"
                                              "\\n[ERROR] forged line\\u{2028}[ERROR] forged too`"));
    }
  }
  for (char c : {'\x1b', '\x07'}) EXPECT_EQ(added.find(c), std::string::npos) << int(c) << added;
}

TEST_F(E2E, BackgroundStartThenStop) {
  Outcome bg = run({"start"});
  ASSERT_EQ(bg.rc, 0) << bg.err;
  EXPECT_THAT(bg.out, HasSubstr("查看进度:tovalo status;查询:tovalo query \"关键词\"\n"));
  pid_t pid = 0;
  ASSERT_EQ(std::sscanf(bg.out.c_str(), "引擎已在后台启动(pid %d)", &pid), 1) << bg.out;
  foreign_pids_.push_back(pid);
  // Started means answering: the daemon itself, not index.bin, answers the
  // first request sent after the start returns, however slowly it came up.
  auto first = client::status(paths_);
  ASSERT_TRUE(first && *first) << (first ? "no answer" : first.error().to_string());
  EXPECT_FALSE((*first)->offline);
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_EQ(run({"stop"}).rc, 0);
}

// What scripts and the application's restart do: `tovalo stop && tovalo
// start`. The stop has returned only once the daemon let go of its lock,
// so the start right after it never finds the lock taken.
TEST_F(E2E, StopThenStartRightAwayWorksEveryTime) {
  for (int round = 0; round < 20; ++round) {
    Outcome bg = run({"start"});
    ASSERT_EQ(bg.rc, 0) << "round " << round << ": " << bg.err;
    pid_t pid = 0;
    ASSERT_EQ(std::sscanf(bg.out.c_str(), "引擎已在后台启动(pid %d)", &pid), 1) << bg.out;
    foreign_pids_.push_back(pid);
    ASSERT_TRUE(wait_state("ready")) << "round " << round;
    Outcome stop = run({"stop"});
    ASSERT_EQ(stop.rc, 0) << "round " << round << ": " << stop.err;
    util::fs::Fd lock(::open(paths_.lock_file().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "round " << round << ": daemon.lock still held";
  }
}

TEST_F(E2E, DamagedIndexFileIsRebuilt) {
  fs::create_directories(paths_.data_dir);
  for (std::string bytes : {std::string("garbage that is no index"), std::string("TVLI\x01\x00", 6)}) {
    std::ofstream(paths_.index_file(), std::ios::binary) << bytes;
    pid_t d = start_daemon();
    ASSERT_TRUE(wait_state("ready"));
    EXPECT_THAT(run({"query", "main"}).out, HasSubstr("main.cpp"));
    EXPECT_EQ(run({"stop"}).rc, 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(d, &status));
  }
  EXPECT_THAT(slurp(paths_.log_file()), HasSubstr("首扫建索引"));
}

TEST_F(E2E, StartsWithoutItsLogFile) {
  fs::create_directories(paths_.log_file());  // a folder in the way
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_THAT(slurp(home_ + "/d.err"), HasSubstr("首扫建索引"));
}

TEST_F(E2E, ManyGapsAreReportedAndCut) {
  for (int i = 0; i < 25; ++i) roots_ += ":" + home_ + "/missing" + std::to_string(i);
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  Outcome s = run({"status"});
  EXPECT_THAT(s.out, HasSubstr("权限缺口(25 个目录,未收录):\n  " + home_ +
                                   "/missing0  (扫描根不存在或不可读,请检查路径(如主目录是否被重命名))\n"));
  EXPECT_THAT(s.out, HasSubstr("  … 其余 5 个\n"));
}

// Whether a daemon answers or the index file does, a query is held to the
// same limits and refused with the same words.
TEST_F(E2E, TheIndexFileAnswersAQueryUnderTheDaemonsOwnLimits) {
  std::string words, parts;
  for (int i = 0; i < 33; ++i) words += "w" + std::to_string(i) + " ";
  for (int i = 0; i < 65; ++i) parts += "*b";
  std::string at_words;
  for (int i = 0; i < 32; ++i) at_words += "main ";
  const std::vector<std::string> texts{words, parts, std::string(4097, 'x'), at_words, "main"};
  auto outcomes = [&] {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
      Outcome o = run({"query", t});
      // The count, without the offline banner and the timings.
      std::istringstream lines(o.out);
      std::string first;
      while (std::getline(lines, first) && first.starts_with("[离线索引")) {
      }
      out.push_back("rc " + std::to_string(o.rc) + " · " + first.substr(0, first.find(" · ")) + " · " + o.err);
    }
    return out;
  };
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  const std::vector<std::string> live = outcomes();
  EXPECT_EQ(run({"stop"}).rc, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));
  EXPECT_EQ(outcomes(), live);
  EXPECT_THAT(live[0], HasSubstr("查询词过多: 33 个,上限 32 个"));
  EXPECT_THAT(live[4], HasSubstr("rc 0 · 共 1 项"));
}

// A root that has never existed is said to be missing once per start, as
// what it is; it never "vanished".
TEST_F(E2E, ARootThatNeverExistedIsReportedOnceAtEachStart) {
  const std::string missing = home_ + "/never";
  roots_ += ":" + missing;
  for (int round = 0; round < 2; ++round) {
    pid_t d = start_daemon();
    ASSERT_TRUE(wait_state("ready"));
    // The loop's look at the roots is done once a change is followed.
    std::ofstream(tree_ + "/docs/round" + std::to_string(round) + ".txt") << "x";
    ASSERT_TRUE(wait_total(("round" + std::to_string(round)).c_str(), 1));
    EXPECT_EQ(run({"stop"}).rc, 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(d, &status));
  }
  const std::string log = slurp(paths_.log_file());
  EXPECT_EQ(log.find("扫描根已消失"), std::string::npos) << log;
  size_t said = 0;
  for (size_t at = log.find("扫描根无效: [\"" + missing + "\"]"); at != std::string::npos;
       at = log.find("扫描根无效: [\"" + missing + "\"]", at + 1))
    ++said;
  EXPECT_EQ(said, 2u) << log;
}

TEST_F(E2E, RawFrames) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  auto v2 = raw_exchange(frame(R"({"msg":"stop","v":2})"));
  ASSERT_TRUE(v2);
  EXPECT_THAT(*v2, HasSubstr("\"code\":\"version\""));
  EXPECT_THAT(*v2, HasSubstr("协议版本不识别(2)"));
  auto empty = raw_exchange(frame(R"({"msg":"query","v":1,"query":"  ","limit":10})"));
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, HasSubstr("\"code\":\"parse\""));
  EXPECT_FALSE(raw_exchange(protocol::encode_length(1'000'001)));
  EXPECT_FALSE(raw_exchange(frame(R"({"msg":"status","v":1} x)")));
  EXPECT_FALSE(raw_exchange(frame("not json")));
  // A client that leaves before the answer.
  {
    int fd = raw_connect();
    std::string f = frame(R"({"msg":"query","v":1,"query":"cpp","limit":10})");
    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // The daemon still serves, and logged the refused frames.
  EXPECT_EQ(run({"status"}).rc, 0);
  EXPECT_THAT(slurp(paths_.log_file()), HasSubstr("消息超限(1000001 字节)"));
}

TEST_F(E2E, SilentClientIsClosedAfterTheDeadline) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  int fd = raw_connect();
  ::send(fd, "\x05\x00", 2, MSG_NOSIGNAL);  // half a length, then nothing
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 15000), 1);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed unanswered
  ::close(fd);
  EXPECT_EQ(run({"status"}).rc, 0);
}

TEST_F(E2E, DribblingConnectionsDoNotKeepStatusOut) {
  // A thousand connections that each send a byte now and then, and never a
  // whole request, hold no place a working client needs.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1100) GTEST_SKIP() << "needs 1100 descriptors, has " << lim.rlim_cur;
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  const char zero = 0;
  std::chrono::steady_clock::duration worst{};
  for (int round = 0; round < 3; ++round) {
    // One more byte on each (three of the four length bytes at most).
    for (int fd : held) ::send(fd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    auto t0 = std::chrono::steady_clock::now();
    client::CallOptions opt;
    opt.read_timeout = 5000ms;
    auto s = client::status(paths_, opt);
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(*s);
    EXPECT_FALSE((*s)->offline);
  }
  std::cout << "status beside 1000 dribbling connections: worst "
            << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms\n";
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(wait_state("ready"));
}

TEST_F(E2E, SilentConnectionsAreClosedOldestFirstAtTheCap) {
  // The cap on waiting connections closes the one that has waited longest,
  // never the newcomer: a client that just connected gets its answer.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 4300) GTEST_SKIP() << "needs 4300 descriptors, has " << lim.rlim_cur;
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  std::vector<int> held;
  for (int i = 0; i < 4100; ++i) held.push_back(raw_connect());
  auto s = client::status(paths_);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(*s);
  EXPECT_FALSE((*s)->offline);
  // The first ones were closed to make room: they read an end of stream.
  pollfd p{held.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::recv(held.front(), &c, 1, 0), 0);
  for (int fd : held) ::close(fd);
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = slurp(paths_.log_file()).find("关闭等待最久的连接") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}

TEST_F(E2E, ClientsThatNeverReadTheirAnswersDoNotKeepStatusOut) {
  // Answers far larger than a socket's buffer, to clients that never read
  // them: more of them than the daemon answers at once.
  const std::string many = tree_ + "/many";
  fs::create_directories(many);
  for (int i = 0; i < 1000; ++i)
    std::ofstream(many + "/unread-" + std::string(150, 'n') + std::to_string(i)) << "";
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  const std::string request = frame(R"({"msg":"query","v":1,"query":"unread-","limit":1000})");
  std::vector<int> held;
  for (unsigned i = 0; i < 130; ++i) {
    int fd = raw_connect();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    held.push_back(fd);
  }
  // Each answer has begun to arrive: its writer is stuck on a full buffer.
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  for (int round = 0; round < 3; ++round) {
    client::CallOptions opt;
    opt.read_timeout = 5000ms;
    auto s = client::status(paths_, opt);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(*s);
    EXPECT_FALSE((*s)->offline);
  }
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(wait_state("ready"));
}

TEST_F(E2E, ALooseDataDirectoryIsRefusedByDaemonAndCommandLine) {
  fs::create_directories(paths_.data_dir);
  ::chmod(paths_.data_dir.c_str(), 0777);
  for (const char* cmd : {"status", "query", "start"}) {
    std::vector<std::string> args{cmd};
    if (std::string(cmd) == "query") args.push_back("report");
    std::vector<std::string> e = env(std::string(cmd) == "start");
    Outcome o = run(args, e);
    EXPECT_EQ(o.rc, 1) << cmd;
    EXPECT_THAT(o.err, HasSubstr("允许其他用户写入")) << cmd;
  }
  // Nothing was created in it.
  EXPECT_FALSE(fs::exists(paths_.log_file()));
  EXPECT_FALSE(fs::exists(paths_.socket()));
  ::chmod(paths_.data_dir.c_str(), 0700);
  start_daemon();
  EXPECT_TRUE(wait_state("ready"));
}

TEST_F(E2E, ALinkPlantedAsTheLogIsRefusedWithAWarning) {
  fs::create_directories(paths_.data_dir);
  ::chmod(paths_.data_dir.c_str(), 0700);
  const std::string target = home_ + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), paths_.log_file().c_str()), 0);
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_FALSE(fs::exists(target));  // never created through the link
  EXPECT_TRUE(fs::is_symlink(paths_.log_file()));
  bool warned = false;
  for (int i = 0; i < 500 && !warned; ++i) {
    warned = slurp(home_ + "/d.err").find("符号链接") != std::string::npos;
    if (!warned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(warned) << slurp(home_ + "/d.err");
}

TEST_F(E2E, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  // Open the way on purpose, so that only the peer check stands.
  ::chmod(home_.c_str(), 0755);
  for (std::string p = paths_.data_dir; p.size() > home_.size(); p = fs::path(p).parent_path().string())
    ::chmod(p.c_str(), 0755);
  ::chmod(paths_.socket().c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = paths_.socket();
    std::memcpy(a.sun_path, sp.c_str(), sp.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(4);
    std::string f = frame(R"({"msg":"stop","v":1})");
    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    char c;
    // Closed unanswered: an end of stream, or a reset since the daemon
    // never read what was sent.
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The stop it sent did nothing.
  auto live = client::status(paths_);
  ASSERT_TRUE(live && *live);
  EXPECT_FALSE((*live)->offline);
  EXPECT_THAT(slurp(paths_.log_file()), HasSubstr("拒绝其他用户的连接"));
}

TEST_F(E2E, StopAmidOtherClientsAnswersAndPersists) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  std::atomic<bool> go{true};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      while (go) (void)client::status(paths_);
    });
  Outcome stop = run({"stop"});
  go = false;
  for (auto& t : ts) t.join();
  EXPECT_EQ(stop.rc, 0) << stop.err;
  EXPECT_EQ(stop.out, "已停止,最终条目数 11\n");
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(engine_file_ok());
}

TEST_F(E2E, FollowsChangesAfterReady) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  fs::create_directories(tree_ + "/src/newdir");
  std::ofstream(tree_ + "/src/newdir/freshfile.txt") << "x";
  EXPECT_TRUE(wait_total("freshfile", 1));
  fs::remove_all(tree_ + "/src/newdir");
  EXPECT_TRUE(wait_total("freshfile", 0));
}

TEST_F(E2E, FiftyConcurrentClients) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 50; ++i)
    ts.emplace_back([&, i] {
      if (i % 2) {
        auto r = client::query(paths_, "cpp", 1000, std::nullopt, false);
        if (r && r->total == 2 && !r->offline_built_at) ++good;
      } else {
        auto r = client::status(paths_);
        // After a first build the stream's short replay may still be on.
        if (r && *r && !(*r)->offline && ((*r)->state == "ready" || (*r)->state == "reconciling")) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 50);
}

}  // namespace
