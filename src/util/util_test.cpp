#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "util/channel.h"
#include "util/debug_form.h"
#include "util/error.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shared_mutex.h"
#include "util/utf8.h"

namespace {

TEST(Error, OneLineAndReportForms) {
  util::Error e = util::Error::os(EACCES);
  EXPECT_EQ(e.to_string(), "Permission denied (os error 13)");
  EXPECT_EQ(e.report(), "Error: Permission denied (os error 13)\n");

  e.context("读取文件夹失败");
  EXPECT_EQ(e.to_string(), "读取文件夹失败: Permission denied (os error 13)");
  EXPECT_EQ(e.report(), "Error: 读取文件夹失败\n\nCaused by:\n    Permission denied (os error 13)\n");

  e.context("启动失败");
  EXPECT_EQ(e.report(),
            "Error: 启动失败\n\nCaused by:\n    0: 读取文件夹失败\n    1: Permission denied (os error 13)\n");
  EXPECT_EQ(e.os_code(), EACCES);
}

struct LossyCase {
  std::string in;
  std::string out;
};

TEST(Utf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      // A truncated 3-byte sequence is one maximal subpart.
      {"a\xE2\x82" "b", "a" + R + "b"},
      // Surrogates are ill-formed from the first byte on (ED A0 is not a
      // valid start), so each byte is its own subpart.
      {"\xED\xA0\x80", R + R + R},
      // Overlong encodings likewise.
      {"\xC0\xAF", R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF0\x9F\x98", R},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::to_lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Paths, ComparedComponentByComponent) {
  using util::paths::starts_with;
  EXPECT_TRUE(starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(starts_with("/a/b", "/a/b"));
  EXPECT_FALSE(starts_with("/a/bc", "/a/b"));
  EXPECT_TRUE(starts_with("//a///b/", "/a/b"));
  EXPECT_TRUE(starts_with("/a/./b/c", "/a/b/"));
  EXPECT_FALSE(starts_with("a/b", "/a"));
  EXPECT_TRUE(starts_with("/anything", "/"));
  EXPECT_TRUE(util::paths::same_path("/a//b/", "/a/b"));
  EXPECT_EQ(util::paths::normalize("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(util::paths::normalize("/"), "/");
  EXPECT_EQ(util::paths::join("/", "x"), "/x");
  EXPECT_EQ(util::paths::join("/a", "x"), "/a/x");
  EXPECT_EQ(util::paths::parent("/a/b"), "/a");
  EXPECT_EQ(util::paths::parent("/a"), "/");
  EXPECT_EQ(util::paths::file_name("/a/b/"), "b");
}

TEST(DebugForm, QuotesEscapesAndLists) {
  EXPECT_EQ(util::debug_str("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(util::debug_str("x\ny\t\x01"), R"("x\ny\t\u{1}")");
  EXPECT_EQ(util::debug_str("中文"), "\"中文\"");
  std::vector<std::string> v{"~/Library", "node_modules"};
  EXPECT_EQ(util::debug_list(v), R"(["~/Library", "node_modules"])");
  EXPECT_EQ(util::debug_list(std::vector<std::string>{}), "[]");
}

TEST(DebugForm, EchoedTextIsCutOnACharacterAfterItsFirstBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      // "中" is three bytes: a cut inside it falls back to its start.
      {std::string(199, 'a') + "中", std::string(199, 'a') + "…"},
      {std::string(198, 'a') + "中中", std::string(198, 'a') + "…"},
      {std::string(197, 'a') + "中中", std::string(197, 'a') + "中…"},
      // Bytes that start no character are cut where they are.
      {std::string(300, '\x80'), std::string(200, '\x80') + "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::cut_echo(in), want) << in.size();
  EXPECT_EQ(util::cut_echo("abcdef", 3), "abc…");
}

TEST(Utf8, DecodeAtGivesTheCodePointOrTheMaximalBadSubpart) {
  struct Case {
    std::string text;
    char32_t cp;
    size_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\x80", util::kIllFormed, 1},          // a stray continuation byte
      {"\xc0\xa0", util::kIllFormed, 1},      // an overlong space
      {"\xe3\x80", util::kIllFormed, 2},      // cut short
      {"\xed\xa0\x80", util::kIllFormed, 1},  // a surrogate
      {"\xf4\x90\x80\x80", util::kIllFormed, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(util::decode_at(c.text, 0, cp), c.len) << c.text;
    EXPECT_EQ(cp, c.cp) << c.text;
  }
  EXPECT_EQ(util::char_len(0xE4), 3u);
  EXPECT_EQ(util::char_len(0x80), 1u);
}

TEST(Utf8, WhiteSpaceIsTheUnicodePropertyAndTrimUsesIt) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(util::is_white_space(c)) << static_cast<uint32_t>(c);
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 'a', 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF,
                             util::kIllFormed};
  for (char32_t c : others) EXPECT_FALSE(util::is_white_space(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(util::trim_white_space("\xe3\x80\x80 \tBackup Disk\xc2\xa0\n"), "Backup Disk");
  EXPECT_EQ(util::trim_white_space("a \xe2\x80\x8b"), "a \xe2\x80\x8b");  // a zero-width space stays
  EXPECT_EQ(util::trim_white_space(" \xe2\x80\xa8 "), "");
  EXPECT_EQ(util::trim_white_space(""), "");
}

// Escaping is character by character, so a character inside a long plain
// run is written as it is on its own, wherever the run puts it (plain runs
// are taken sixteen bytes at a time).
TEST(Quoted, ACharacterInsideAPlainRunIsWrittenAsOnItsOwn) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xc2\x85", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", " ", "~", "\xe2\x80\xa8"};
  for (auto style : {util::QuoteStyle::Debug, util::QuoteStyle::Toml, util::QuoteStyle::Json, util::QuoteStyle::Terminal,
                     util::QuoteStyle::Line}) {
    for (const std::string& sp : specials) {
      const std::string alone = util::quoted(sp, style);
      const std::string inner = alone.substr(1, alone.size() - 2);
      for (size_t before : {0, 1, 15, 16, 17, 31, 32, 40}) {
        for (size_t after : {0, 1, 15, 16, 17}) {
          const std::string a(before, 'a'), b(after, 'b');
          EXPECT_EQ(util::quoted(a + sp + b, style), "\"" + a + inner + b + "\"")
              << static_cast<int>(style) << " " << before << " " << after;
        }
      }
    }
  }
}

TEST(Quoted, EachStyleEscapesItsOwnSet) {
  using util::QuoteStyle;
  struct Case {
    std::string text;
    QuoteStyle style;
    const char* want;
  };
  const Case cases[] = {
      {"a\"b\\c", QuoteStyle::Debug, R"("a\"b\\c")"},
      {"a\"b\\c", QuoteStyle::Toml, R"("a\"b\\c")"},
      {"a\"b\\c", QuoteStyle::Json, R"("a\"b\\c")"},
      {std::string("\b\t\n\f\r\0\x1b\x7f", 8), QuoteStyle::Debug, R"("\u{8}\t\n\u{c}\r\0\u{1b}\u{7f}")"},
      {std::string("\b\t\n\f\r\0\x1b\x7f", 8), QuoteStyle::Toml, R"("\b\t\n\f\r\u0000\u001B\u007F")"},
      {std::string("\b\t\n\f\r\0\x1b\x7f", 8), QuoteStyle::Json, "\"\\b\\t\\n\\f\\r\\u0000\\u001b\x7f\""},
      // A C1 control, a no-break space, a zero-width space, a combining accent.
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b" "e\xcc\x81", QuoteStyle::Debug, R"("\u{85}\u{a0}\u{200b}e\u{301}")"},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b" "e\xcc\x81", QuoteStyle::Toml, "\"\\u0085\xc2\xa0\xe2\x80\x8b" "e\xcc\x81\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b" "e\xcc\x81", QuoteStyle::Json, "\"\xc2\x85\xc2\xa0\xe2\x80\x8b" "e\xcc\x81\""},
      {"中文 é", QuoteStyle::Debug, "\"中文 é\""},
      // Invalid UTF-8 shows as U+FFFD in every form.
      {"a\xff", QuoteStyle::Debug, "\"a\xef\xbf\xbd\""},
      {"a\xff", QuoteStyle::Toml, "\"a\xef\xbf\xbd\""},
      {"a\xff", QuoteStyle::Json, "\"a\xef\xbf\xbd\""},
      {"", QuoteStyle::Json, "\"\""},
      {"a\"b\\c", QuoteStyle::Terminal, R"("a"b\\c")"},
      {std::string("\b\t\n\f\r\0\x1b\x7f\x07", 9), QuoteStyle::Terminal, R"("\u{8}\t\n\u{c}\r\0\u{1b}\u{7f}\u{7}")"},
      // Only the C1 control is escaped: the rest prints.
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b" "e\xcc\x81", QuoteStyle::Terminal, "\"\\u{85}\xc2\xa0\xe2\x80\x8b" "e\xcc\x81\""},
      {"中文 é \xe0\xb8\xaa\xe0\xb8\xb5", QuoteStyle::Terminal, "\"中文 é \xe0\xb8\xaa\xe0\xb8\xb5\""},
      {"a\xff", QuoteStyle::Terminal, "\"a\xef\xbf\xbd\""},
      // The bidirectional controls, each between two letters: an override
      // (U+202E), an isolate (U+2066), the marks (U+200E, U+200F, U+061C);
      // the characters around them (U+202F, U+2065, U+061B) print.
      {"a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x80\x8e" "d\xe2\x80\x8f" "e\xd8\x9c" "f\xe2\x80\xaa" "g\xe2\x81\xa9",
       QuoteStyle::Terminal, R"("a\u{202e}b\u{2066}c\u{200e}d\u{200f}e\u{61c}f\u{202a}g\u{2069}")"},
      {"\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b", QuoteStyle::Terminal, "\"\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b\""},
      // A log record: the same controls, the same escapes; '"' and '\\'
      // as they are, since the debug forms in a message are escaped already.
      {"a\"b\\c", QuoteStyle::Line, R"("a"b\c")"},
      {std::string("\b\t\n\f\r\0\x1b\x7f\x07", 9), QuoteStyle::Line, R"("\u{8}\t\n\u{c}\r\0\u{1b}\u{7f}\u{7}")"},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b" "e\xcc\x81\xe2\x80\xae", QuoteStyle::Line,
       "\"\\u{85}\xc2\xa0\xe2\x80\x8b" "e\xcc\x81\\u{202e}\""},
      {"中文 → …", QuoteStyle::Line, "\"中文 → …\""},
      // Every character a Unicode-aware line splitter breaks at, between
      // two letters: VT, FF, the file, group and record separators, NEL,
      // the line and paragraph separators. Their neighbours in the chart,
      // U+2027 and U+202F, print.
      {"a\v" "b\f" "c\x1c" "d\x1d" "e\x1e" "f\xc2\x85" "g\xe2\x80\xa8" "h\xe2\x80\xa9" "i\xe2\x80\xa7\xe2\x80\xaf",
       QuoteStyle::Terminal, "\"a\\u{b}b\\u{c}c\\u{1c}d\\u{1d}e\\u{1e}f\\u{85}g\\u{2028}h\\u{2029}i\xe2\x80\xa7\xe2\x80\xaf\""},
      {"a\v" "b\f" "c\x1c" "d\x1d" "e\x1e" "f\xc2\x85" "g\xe2\x80\xa8" "h\xe2\x80\xa9" "i\xe2\x80\xa7\xe2\x80\xaf",
       QuoteStyle::Line, "\"a\\u{b}b\\u{c}c\\u{1c}d\\u{1d}e\\u{1e}f\\u{85}g\\u{2028}h\\u{2029}i\xe2\x80\xa7\xe2\x80\xaf\""},
      {"g\xe2\x80\xa8" "h\xe2\x80\xa9" "i", QuoteStyle::Debug, R"("g\u{2028}h\u{2029}i")"},
      {"a\xff", QuoteStyle::Line, "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quoted(c.text, c.style), c.want) << static_cast<int>(c.style) << " " << c.text;
}

TEST(Channel, AFoldedSendLeavesOneCopyOfAValueWaiting) {
  auto [tx, rx] = util::channel<int>();
  for (int i = 0; i < 10000; ++i) {
    EXPECT_TRUE(tx.send_folded(1));
    EXPECT_TRUE(tx.send_folded(2));
  }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.send_folded(1));  // the one taken no longer waits
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), util::RecvError::Empty);
  rx.close();
  EXPECT_FALSE(tx.send_folded(1));
}

TEST(Channel, TryRecvIsEmptyWhileASenderLives) {
  auto [tx, rx] = util::channel<int>();
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), util::RecvError::Empty);
}

TEST(Channel, DisconnectAfterLastSenderAndTimeouts) {
  auto [tx, rx] = util::channel<int>();
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error(), util::RecvError::Timeout);
  auto tx2 = tx;
  std::thread t([s = std::move(tx2)]() mutable {
    s.send(7);
    s.reset();
  });
  t.join();
  tx.send(8);
  tx.reset();
  EXPECT_EQ(rx.recv().value(), 7);
  EXPECT_EQ(rx.recv().value(), 8);
  EXPECT_EQ(rx.recv().error(), util::RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), util::RecvError::Disconnected);
}

TEST(Channel, SenderSeesReceiverGone) {
  auto [tx, rx] = util::channel<std::string>();
  EXPECT_FALSE(tx.receiver_gone());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Log, LinesCarryUpperCaseLevelAndNoTimeStamp) {
  util::log::Capture cap;
  util::log::set_max_level(util::log::Level::Info);
  util::log::warn("监听数达到上限 {}", 8192);
  util::log::debug("hidden");
  util::log::error("e");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARN] 监听数达到上限 8192");
  EXPECT_EQ(lines[1], "[ERROR] e");
}

// Whatever a record echoes (a file name, a peer's text), it is one line,
// with the control characters escaped as a terminal's names are.
TEST(Log, ARecordIsOneLineWhateverItEchoes) {
  util::log::Capture cap;
  const std::string name = "esc\x1b]0;pwned\x07\n[ERROR] forged line\r\xe2\x80\xae\xff";
  util::log::warn("目录 diff 失败 {}: {}", "/r/" + name, "Permission denied");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[WARN] 目录 diff 失败 /r/esc\\u{1b}]0;pwned\\u{7}\\n[ERROR] forged line\\r\\u{202e}\xef\xbf\xbd: "
            "Permission denied");
  // The debug forms a message holds read as they were written.
  util::log::info("根: {}", util::debug_list(std::vector<std::string>{"a\"b", "c\nd"}));
  EXPECT_EQ(cap.lines().at(1), R"([INFO] 根: ["a\"b", "c\nd"])");
  // A reader that also breaks lines at U+2028 and U+2029 sees one record.
  util::log::warn("子进程输出: {}", "x\xe2\x80\xa8[ERROR] forged\xe2\x80\xa9[ERROR] again");
  EXPECT_EQ(cap.lines().at(2), R"([WARN] 子进程输出: x\u{2028}[ERROR] forged\u{2029}[ERROR] again)");
}

}  // namespace

namespace {

TEST(SharedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  util::SharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    mu.lock();
    wrote = true;
    mu.unlock();
  });
  // Once the writer waits, a new reader is refused; a lock that prefers
  // readers would let readers in for ever.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !refused && std::chrono::steady_clock::now() < until;) {
    if (mu.try_lock_shared())
      mu.unlock_shared();
    else
      refused = true;
    std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(wrote);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  std::shared_lock read(mu);  // usable with the standard lock types
}

}  // namespace
