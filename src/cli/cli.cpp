#include "cli/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/client.h"
#include "client/paths.h"
#include "engine/config/config.h"
#include "protocol/state_word.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/memory.h"

extern char** environ;

namespace tovalo {
namespace {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail_with(const util::Error& e) {
  std::string r = e.report();
  std::fwrite(r.data(), 1, r.size(), stderr);
  return 1;
}

int fail_with(std::string message) { return fail_with(util::Error(std::move(message))); }

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    std::string out = fmt::format("signal: {} (SIG{})", sig, name ? name : "?");
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("wait status: {}", status);
}

// Why the daemon would not bind its socket at `path`: something that is
// not a socket is in the way, and a daemon removes only a socket there
// (a file or a link could be anyone's). Nothing when there is none.
std::optional<std::string> not_a_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return std::nullopt;
  const char* kind = S_ISREG(st.st_mode)   ? "普通文件"
                     : S_ISLNK(st.st_mode) ? "符号链接"
                     : S_ISDIR(st.st_mode) ? "文件夹"
                                           : "其他类型的文件";
  return fmt::format("{} 不是 socket(而是{}),引擎不会删除它;确认无用后移走它,再执行 tovalo start", path, kind);
}

}  // namespace

namespace {

// `v` in decimal, at least `width` digits (zeros in front), written so that
// its last digit lands just before `end`; returns where it starts.
char* put_decimal(char* end, uint64_t v, int width) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  return p;
}

void append_decimal(std::string& out, uint64_t v, int width = 1) {
  char buf[24];
  char* end = buf + sizeof buf;
  out.append(put_decimal(end, v, width), end);
}

// A thousand rows each carry a time and a size: both are written straight
// into the output, without a format string or a string of their own.
void append_time(std::string& out, uint64_t secs) {
  if (secs == 0) {
    out += "未知";
    return;
  }
  // Civil-from-days over 400-year eras of 146,097 days.
  int64_t days = static_cast<int64_t>(secs / 86400);
  uint64_t rem = secs % 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  append_decimal(out, static_cast<uint64_t>(y), 4);
  char tail[] = "-mm-dd hh:mm:ss UTC";
  auto two = [&](size_t at, uint64_t v) {
    tail[at] = static_cast<char>('0' + v / 10);
    tail[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(1, static_cast<uint64_t>(m));
  two(4, static_cast<uint64_t>(d));
  two(7, rem / 3600);
  two(10, rem / 60 % 60);
  two(13, rem % 60);
  out.append(tail, sizeof tail - 1);
}

// `mantissa / 2^shift` with one decimal, rounded to nearest with ties to
// even, which is how "{:.1f}" rounds the exact value of a double; then the
// unit.
void append_tenths(std::string& out, unsigned __int128 mantissa, int shift, std::string_view unit) {
  // Tenths are mantissa * 10 / 2^shift = mantissa * 5 / 2^(shift - 1).
  const int s = shift - 1;
  const unsigned __int128 n = mantissa * 5;
  unsigned __int128 q = n >> s;
  const unsigned __int128 r = n & ((static_cast<unsigned __int128>(1) << s) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
  if (r > half || (r == half && (q & 1) != 0)) ++q;
  append_decimal(out, static_cast<uint64_t>(q / 10));
  out += '.';
  out += static_cast<char>('0' + static_cast<int>(q % 10));
  out += unit;
}

void append_size(std::string& out, std::optional<uint64_t> size) {
  if (!size) {
    out += '-';
    return;
  }
  const uint64_t s = *size;
  if (s < 1024) {
    append_decimal(out, s);
    out += " B";
  } else if (s < 1048576) {
    append_tenths(out, s, 10, " KB");
  } else if (s < 1073741824) {
    append_tenths(out, s, 20, " MB");
  } else {
    // The size is a double before it is divided: past 2^53 bytes that
    // rounds, and the text shows the rounded value.
    append_tenths(out, static_cast<unsigned __int128>(static_cast<double>(s)), 30, " GB");
  }
}

}  // namespace

std::string fmt_time(uint64_t secs) {
  std::string out;
  append_time(out, secs);
  return out;
}

std::string size_text(std::optional<uint64_t> size) {
  std::string out;
  append_size(out, size);
  return out;
}

std::string_view state_text(protocol::State state) {
  switch (state) {
    case protocol::State::Building: return "构建中";
    case protocol::State::Reconciling: return "补齐中(停机窗口事件重放)";
    case protocol::State::Ready: return "就绪";
    case protocol::State::Degraded: return "重扫中(全量兜底)";
    case protocol::State::Offline: return "离线(daemon 未运行)";
  }
  return "";
}

std::string_view state_text(std::string_view word) {
  auto state = protocol::state_of(word);
  return state ? state_text(*state) : word;
}

namespace {
// Gaps of one kind listed one by one in status; the count covers the rest.
constexpr size_t kGapsListed = 20;

// A name or path as standard output shows it.
void append_shown(std::string& out, std::string_view text, bool terminal) {
  if (terminal)
    out += util::escaped(text, util::QuoteStyle::Terminal);
  else
    out += text;
}
}  // namespace

std::string format_query(const client::QueryOutcome& o, bool terminal) {
  std::string out;
  if (o.offline_built_at)
    out += fmt::format("[离线索引 · 生成于 {}] 执行 tovalo start 可获得实时结果\n", fmt_time(*o.offline_built_at));
  out += fmt::format("共 {} 项 · 匹配 {:.1f} ms · 读取信息 {:.1f} ms\n", o.total, o.elapsed_ms, o.stat_ms);
  // A row is its texts plus at most 52 bytes of time, size and spacing.
  size_t room = out.size() + 64;
  for (const auto& h : o.entries) room += h.name.size() + h.path.size() + 52;
  out.reserve(room);
  std::string size;
  for (const auto& h : o.entries) {
    out += "  ";
    if (h.mtime) append_time(out, *h.mtime);
    else out += '-';
    out += "  ";
    // Right-aligned in eight columns; the text is ASCII.
    size.clear();
    append_size(size, h.size);
    if (size.size() < 8) out.append(8 - size.size(), ' ');
    out += size;
    out += "  ";
    append_shown(out, h.name, terminal);
    out += "  ";
    append_shown(out, h.path, terminal);
    out += '\n';
  }
  if (o.entries.size() < o.total) out += fmt::format("(仅展示前 {} 条)\n", o.entries.size());
  return out;
}

std::string format_status(const std::optional<client::StatusReport>& report, bool terminal) {
  if (!report) return "状态: 无索引(daemon 未运行且无落盘索引);执行 tovalo start 开始建索引\n";
  const auto& r = *report;
  std::string out;
  out += fmt::format("状态: {}\n", state_text(r.state));
  out += fmt::format("条目数: {}\n", r.entry_count);
  out += fmt::format("索引生成: {}\n", fmt_time(r.built_at));
  out += fmt::format("索引文件: {}\n", r.index_file);
  if (r.io_error_count != 0) out += fmt::format("IO 错误计数: {}\n", r.io_error_count);
  // What the index lacks, and apart from it what it holds but does not
  // keep current; each with its whole count, whatever number is listed.
  std::vector<const protocol::Gap*> lacking, unfollowed;
  for (const auto& g : r.gaps) (g.indexed.value_or(false) ? unfollowed : lacking).push_back(&g);
  auto list = [&](std::string_view header, const std::vector<const protocol::Gap*>& gaps, uint64_t total) {
    if (gaps.empty() && total == 0) return;
    out += fmt::format(fmt::runtime(header), total);
    const size_t shown = std::min<size_t>(gaps.size(), kGapsListed);
    for (size_t i = 0; i < shown; ++i) {
      out += "  ";
      append_shown(out, gaps[i]->path, terminal);
      out += fmt::format("  ({})\n", gaps[i]->reason);
    }
    if (total > shown) out += fmt::format("  … 其余 {} 个\n", total - shown);
  };
  list("权限缺口({} 个目录,未收录):\n", lacking, lacking.size());
  list("变化未跟踪({} 个目录,已收录):\n", unfollowed, std::max<uint64_t>(r.unfollowed_count, unfollowed.size()));
  if (r.offline || protocol::state_of(r.state) == protocol::State::Offline) {
    out += "提示: 执行 tovalo start 恢复实时引擎。\n";
    out += "权限缺口与 IO 错误计数:需 daemon 在线查看(执行 tovalo start)\n";
  }
  return out;
}

std::string format_exclude_list(const client::ExcludeOutcome& o, bool terminal) {
  std::string out = fmt::format("排除目录({} 条):\n", o.excluded.size());
  for (const auto& e : o.excluded) {
    out += "  ";
    append_shown(out, e, terminal);
    out += '\n';
  }
  return out;
}

util::Result<std::string> spawn_background(const client::DaemonPaths& paths) {
  std::vector<char> self(4096);
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n < 0) return util::fail("定位自身可执行文件失败: {}", util::last_os_error().to_string());
  self[static_cast<size_t>(n)] = '\0';

  // The daemon writes one byte to this pipe once its socket answers, and a
  // daemon that fails closes it by exiting: the start reports what the
  // daemon did, where a fixed wait reported whatever a loaded machine had
  // let it reach by then (a second daemon slower than the wait to find the
  // lock taken read as started).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return util::fail("启动后台引擎失败: {}", util::last_os_error().to_string());
  util::fs::Fd ready(ends[0]);
  util::fs::Fd ready_write(ends[1]);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TVL_FOREGROUND=", 15) == 0 || std::strncmp(*e, "TVL_START_FD=", 13) == 0) continue;
    env_store.emplace_back(*e);
  }
  env_store.emplace_back("TVL_FOREGROUND=1");
  env_store.emplace_back(fmt::format("TVL_START_FD={}", kStartFd));
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = self.data();
  std::string arg1 = "start";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // dup2 onto the fixed number clears close-on-exec there, and only there.
  posix_spawn_file_actions_adddup2(&fa, ready_write.get(), kStartFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The daemon must outlive the terminal's session and its signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self.data(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::fail("启动后台引擎失败: {}", util::Error::os(rc).to_string());
  ready_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  char byte = 0;
  ssize_t got = -1;
  for (;;) {
    pollfd p{ready.get(), POLLIN, 0};
    int r = ::poll(&p, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got = ::read(ready.get(), &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (got == 1)
    return fmt::format("引擎已在后台启动(pid {})。\n查看进度:tovalo status;查询:tovalo query \"关键词\"\n", pid);
  // The pipe closed without the byte: the daemon is on its way out, though
  // not necessarily reaped yet.
  int status = 0;
  while (got == 0) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0) return util::fail("检查后台进程失败: {}", util::last_os_error().to_string());
    if (w == pid) {
      if (auto in_the_way = not_a_socket(paths.socket()))
        return util::fail("引擎未启动(退出码 {}):{}", exit_text(status), *in_the_way);
      return util::fail("引擎未启动(退出码 {})。多半是已在运行(`tovalo status` 确认);其他原因见数据目录 daemon.log",
                        exit_text(status));
    }
    if (left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return util::fail("后台引擎(pid {}){} 秒内未就绪;见数据目录 daemon.log", pid,
                    std::chrono::duration_cast<std::chrono::seconds>(kStartDeadline).count());
}

namespace {

using Args = std::vector<std::string>;

int run_start(const Args&, const client::DaemonPaths& paths, const ServeFn& serve) {
  if (std::getenv("TVL_FOREGROUND")) {
    auto r = serve(paths);
    if (!r) return fail_with(r.error());
    return 0;
  }
  auto r = spawn_background(paths);
  if (!r) return fail_with(r.error());
  print_out(*r);
  return 0;
}

int run_stop(const Args&, const client::DaemonPaths& paths, const ServeFn&) {
  auto r = client::stop(paths);
  if (!r) return fail_with(r.error());
  print_out(fmt::format("已停止,最终条目数 {}\n", *r));
  return 0;
}

int run_query(const Args& args, const client::DaemonPaths& paths, const ServeFn&) {
  if (args.size() < 2) return fail_with("用法: tovalo query \"关键词\"");
  // The answer (some 150 KB for a thousand hits), the hits and the rows
  // pass through the heap one after the other, on huge pages where the
  // system has them, laid out while the daemon works on the answer. The
  // first huge page is not faulted in ahead: a search with few hits never
  // reaches it, and filling it costs more than such a search's whole
  // answer.
  util::memory::keep_big_blocks_in_heap();
  client::CallOptions options;
  options.while_waiting = [] { util::memory::heap_on_huge_pages(4 << 20); };
  auto r = client::query(paths, args[1], 1000, std::nullopt, false, options);
  if (!r) return fail_with(r.error().message);
  print_out(format_query(*r, stdout_is_terminal()));
  return 0;
}

int run_status(const Args&, const client::DaemonPaths& paths, const ServeFn&) {
  auto r = client::status(paths);
  if (!r) return fail_with(r.error());
  print_out(format_status(*r, stdout_is_terminal()));
  return 0;
}

int run_exclude(const Args& args, const client::DaemonPaths& paths, const ServeFn&) {
  std::string action = args.size() >= 2 ? args[1] : std::string("list");
  std::optional<std::string> path;
  if (args.size() >= 3) path = args[2];
  auto r = client::exclude(paths, action, path);
  if (!r) return fail_with(r.error());
  print_out(format_exclude_list(*r, stdout_is_terminal()));
  if (!r->ok) return fail_with(r->message.value_or("操作未生效"));
  return 0;
}

// Every subcommand once: the usage text lists them in this order, and the
// word selects the handler. `usage` is its lines of that text (exclude has
// two; kDefaultsMark in them stands for the built-in exclusions). The
// constructor takes all three, so a row without its usage or its handler
// does not compile.
struct Command {
  using Handler = int (*)(const Args& args, const client::DaemonPaths& paths, const ServeFn& serve);
  constexpr Command(std::string_view name, std::string_view usage, Handler run) : name(name), usage(usage), run(run) {}
  std::string_view name;
  std::string_view usage;
  Handler run;
};

constexpr Command kCommands[] = {
    {"start", "  tovalo start           启动常驻引擎(后台建索引)\n", run_start},
    {"stop", "  tovalo stop            停止引擎(落盘后退出)\n", run_stop},
    {"query", "  tovalo query \"关键词\"   查询(含语法:空格 AND、* ? 通配、path: case: whole:)\n", run_query},
    {"status", "  tovalo status          查看索引状态与权限缺口\n", run_status},
    {"exclude",
     "  tovalo exclude add|remove|list [路径]  管理排除目录(add 须扫描根内绝对路径;remove 接受已有条目原文)\n"
     "  tovalo exclude reset     恢复默认排除项(<defaults>)\n",
     run_exclude},
};

// Filled in from the defaults themselves, so the help names every entry a
// reset brings back.
constexpr std::string_view kDefaultsMark = "<defaults>";

constexpr std::string_view kUsageHead = "tovalo — Linux 全盘文件名即时搜索\n\n用法:\n";

const Command* command_named(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

std::string_view usage_text() {
  static const std::string text = [] {
    std::string t(kUsageHead);
    for (const auto& c : kCommands) t += c.usage;
    if (size_t at = t.find(kDefaultsMark); at != std::string::npos)
      t.replace(at, kDefaultsMark.size(), fmt::to_string(fmt::join(engine::config::default_config().excluded, "、")));
    return t;
  }();
  return text;
}

int main(int argc, char** argv, const ServeFn& serve) {
  ::signal(SIGPIPE, SIG_DFL);
  Args args;
  for (int i = 1; i < argc && i <= 3; ++i) args.emplace_back(argv[i]);
  const char* home = std::getenv("HOME");
  // An empty or relative HOME would put the data directory under whatever
  // folder the command runs in.
  if (!home || home[0] != '/') return fail_with("HOME 未设置");
  client::DaemonPaths paths = client::DaemonPaths::from_home(home);
  const Command* cmd = args.empty() ? nullptr : command_named(args[0]);
  if (!cmd) {
    std::string_view usage = usage_text();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  // Answers read from, and requests sent through, a folder someone else
  // controls cannot be trusted.
  if (auto st = paths.check_private(); !st) return fail_with(st.error());
  return cmd->run(args, paths, serve);
}

}  // namespace tovalo
