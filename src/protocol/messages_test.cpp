#include <gtest/gtest.h>

#include <limits>

#include "protocol/messages.h"
#include "protocol/state_word.h"

namespace {

using namespace protocol;

TEST(DebugText, EveryKindListsEveryFieldInDeclaredOrder) {
  const std::pair<Response, const char*> cases[] = {
      {response::Stop{true, 1204332}, "Stop { ok: true, final_entry_count: 1204332 }"},
      {response::Exclude{true, {}, {}}, "Exclude { ok: true, excluded: [], message: None }"},
      {response::Exclude{false, {"a", "b"}, "必须是绝对路径"},
       R"(Exclude { ok: false, excluded: ["a", "b"], message: Some("必须是绝对路径") })"},
      {response::VolumesPrefs{true, {"Backup"}, {}}, R"(VolumesPrefs { auto: true, excluded: ["Backup"], message: None })"},
      {response::Error{"warming", "索引构建中,暂不可查"}, R"(Error { code: "warming", message: "索引构建中,暂不可查" })"},
      {response::Query{{{"report.pdf", "/Users/me/Documents/report.pdf", 48213, 1718000000, false},
                        {"d", "/d", {}, {}, true}},
                       2,
                       1.25,
                       0.0,
                       "relevance"},
       R"(Query { entries: [HitEntry { name: "report.pdf", path: "/Users/me/Documents/report.pdf", size: Some(48213), mtime: Some(1718000000), is_dir: false }, HitEntry { name: "d", path: "/d", size: None, mtime: None, is_dir: true }], total: 2, elapsed_ms: 1.25, stat_ms: 0.0, sort_echo: "relevance" })"},
      {response::Status{"ready", 3, {{"/Users/me/Projects", "gone"}}, 1, 1718000000, "/i", ""},
       R"(Status { state: "ready", entry_count: 3, gaps: [Gap { path: "/Users/me/Projects", reason: "gone", indexed: None }], io_error_count: 1, built_at: 1718000000, index_file: "/i", daemon_version: "", unfollowed_count: None })"},
  };
  for (const auto& [resp, text] : cases) EXPECT_EQ(debug_text(resp), text);
}

TEST(DebugText, FloatForms) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},     {1.25, "1.25"},   {12.0, "12.0"},       {0.0001, "0.0001"},
      {1e-5, "1e-5"},   {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {2.5e20, "2.5e20"}, {-0.5, "-0.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) {
    const std::string got = debug_text(response::Query{{}, 0, value, 0.0, ""});
    EXPECT_EQ(got, std::string("Query { entries: [], total: 0, elapsed_ms: ") + text +
                       ", stat_ms: 0.0, sort_echo: \"\" }");
  }
}

TEST(DebugText, TextEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain 中文 é", R"("plain 中文 é")"},
      {"q\"b\\'", R"("q\"b\\'")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      // No-break space, zero-width space, a combining acute accent, a line
      // separator and a private-use character do not show as themselves.
      {"a\xc2\xa0" "b\xe2\x80\x8b" "e\xcc\x81\xe2\x80\xa8\xee\x80\x80", R"("a\u{a0}b\u{200b}e\u{301}\u{2028}\u{e000}")"},
      // Invalid UTF-8 shows as the replacement character.
      {"a\xff", "\"a\xef\xbf\xbd\""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(debug_text(Gap{text, "r"}), std::string("Gap { path: ") + shown + R"(, reason: "r", indexed: None })");
  }
}

TEST(Tags, InDeclaredOrder) {
  EXPECT_EQ(tag_of(Request{request::VolumesSet{}}), "volumes_set");
  EXPECT_EQ(tag_of(Request{request::ExcludeRemove{}}), "exclude_remove");
  EXPECT_EQ(tag_of(Response{response::Exclude{}}), "exclude");
  EXPECT_EQ(tag_of(Response{response::Error{}}), "error");
}

TEST(StateWords, EveryStateHasOneWordAndBack) {
  const std::pair<State, const char*> words[] = {
      {State::Building, "building"}, {State::Reconciling, "reconciling"}, {State::Ready, "ready"},
      {State::Degraded, "degraded"}, {State::Offline, "offline"},
  };
  for (const auto& [state, word] : words) {
    EXPECT_EQ(state_word(state), word);
    EXPECT_EQ(state_of(word), state);
  }
  for (const char* odd : {"", "Ready", "idle", "ready "}) EXPECT_FALSE(state_of(odd)) << odd;
}

// The words clients compare against: a changed one breaks every client.
TEST(ErrorCodes, EveryCodeHasOneWordAndBack) {
  const std::pair<ErrorCode, const char*> words[] = {
      {ErrorCode::Version, "version"}, {ErrorCode::Parse, "parse"},
      {ErrorCode::Warming, "warming"}, {ErrorCode::Limit, "limit"},
  };
  EXPECT_EQ(std::size(kErrorWords), std::size(words));
  for (const auto& [code, word] : words) {
    EXPECT_EQ(error_word(code), word);
    EXPECT_EQ(error_code_of(word), code);
    EXPECT_EQ(response::Error::of(code, "m"), (response::Error{word, "m"}));
  }
  for (const char* odd : {"", "Limit", "error", "limit "}) EXPECT_FALSE(error_code_of(odd)) << odd;
}

TEST(ValidateExcludePath, AbsoluteAcceptedUnchangedOthersRefused) {
  for (const char* ok : {"/", "/Users/me/Downloads/", "/a//b/../c", "/ trailing "}) {
    auto got = validate::exclude_path(ok);
    ASSERT_TRUE(got.has_value()) << ok;
    EXPECT_EQ(*got, ok);
  }
  for (const char* bad : {"", "relative/x", "~/Library", " /x", "./x"}) {
    auto got = validate::exclude_path(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "必须是绝对路径");
  }
}

}  // namespace
