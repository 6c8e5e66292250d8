#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/json.h"
#include "protocol/json_quick.h"

namespace {

using namespace protocol;
using namespace std::string_literals;
using protocol::detail::quick_decode_request;
using protocol::detail::quick_decode_response;
using protocol::detail::strict_decode_request;
using protocol::detail::strict_decode_response;

// What a caller sees from one read: the value's own JSON, or the error text.
std::string seen(const util::Result<Response>& r) { return r ? "ok " + to_json(*r) : "error " + r.error().to_string(); }
std::string seen(const util::Result<Request>& r) { return r ? "ok " + to_json(*r) : "error " + r.error().to_string(); }

// The reader callers get must answer exactly as the strict reader does, and
// the quick reader may only ever answer what the strict reader accepts.
void expect_same_response(std::string_view body) {
  const auto got = decode_response(body);
  const auto strict = strict_decode_response(body);
  ASSERT_EQ(seen(got), seen(strict)) << "body: " << body;
  if (got) {
    EXPECT_TRUE(*got == *strict) << "body: " << body;
  }
  const auto quick = quick_decode_response(body);
  if (quick) {
    ASSERT_TRUE(strict.has_value()) << "quick reader accepted a body the strict reader refuses: " << body;
    EXPECT_TRUE(*quick == *strict) << "body: " << body;
  }
}

void expect_same_request(std::string_view body) {
  const auto got = decode_request(body);
  const auto strict = strict_decode_request(body);
  ASSERT_EQ(seen(got), seen(strict)) << "body: " << body;
  if (got) {
    EXPECT_TRUE(*got == *strict) << "body: " << body;
  }
  const auto quick = quick_decode_request(body);
  if (quick) {
    ASSERT_TRUE(strict.has_value()) << "quick reader accepted a body the strict reader refuses: " << body;
    EXPECT_TRUE(*quick == *strict) << "body: " << body;
  }
}

std::vector<Response> every_response() {
  return {
      response::Query{{{"report.pdf", "/r/report.pdf", 48213, 1718000000, false},
                       {"报告 \"终稿\"\\\t\x01.txt", "/home/ann/文档/报告 \"终稿\"\\\t\x01.txt", 0, 0, false},
                       {"😀", "/😀", {}, {}, true},
                       {"bad \xff\xfe utf8", "/x/bad \xff\xfe utf8", 18446744073709551615ull, {}, false},
                       {"", "/", {}, 1, true}},
                      48213,
                      1.234567,
                      9e-6,
                      "relevance"},
      response::Query{{}, 0, 0.0, 0.0, ""},
      response::Query{{}, 4294967295u, 1e16, 123456789.125, "size"},
      response::Status{"degraded", 5, {{"/g", "原因"}, {"/h", "EACCES"}}, 7, 1718000000, "/i/index.bin", "2.4.3"},
      response::Status{"ready", 0, {}, 0, 0, "", ""},
      response::Stop{false, 0},
      response::Stop{true, 1204332},
      response::Exclude{true, {"~/Library", ".git"}, "保存失败"},
      response::Exclude{false, {}, std::nullopt},
      response::VolumesPrefs{true, {}, {}},
      response::VolumesPrefs{false, {"Backup", "移动硬盘"}, "m"},
      response::Error{"warming", "索引构建中,暂不可查"},
  };
}

std::vector<Request> every_request() {
  return {
      request::Query{1, "report \"pdf\"\n 中文", 1000, "size", false},
      request::Query{1, "", 0, std::nullopt, std::nullopt},
      request::Status{1},
      request::Stop{2},
      request::ExcludeAdd{1, "/Users/ann/缓存"},
      request::ExcludeRemove{1, "~/Library"},
      request::ExcludeList{1},
      request::ExcludeReset{1},
      request::VolumesSet{1, true, {"Backup", "移动硬盘"}},
      request::VolumesPrefs{1},
  };
}

TEST(QuickReader, TakesEveryKindOurWriterWrites) {
  for (const Response& r : every_response()) {
    const std::string body = to_json(r);
    auto quick = quick_decode_response(body);
    ASSERT_TRUE(quick.has_value()) << "left to the strict reader: " << body;
    auto strict = strict_decode_response(body);
    ASSERT_TRUE(strict.has_value()) << body;
    EXPECT_TRUE(*quick == *strict) << body;
    expect_same_response(body);
  }
  for (const Request& r : every_request()) {
    const std::string body = to_json(r);
    auto quick = quick_decode_request(body);
    ASSERT_TRUE(quick.has_value()) << "left to the strict reader: " << body;
    EXPECT_EQ(*quick, r) << body;
    expect_same_request(body);
  }
}

// The string scan takes eight bytes at a time: every kind of byte that
// stops it, at every offset within and across those eight.
TEST(QuickReader, StringsWithSpecialBytesAtEveryOffset) {
  const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", " ", "~"};
  for (const std::string& special : specials) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 23}) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'z');
        const Response r = response::Query{{{text, "/" + text, 1, 2, false}}, 1, 1.0, 0.0, text};
        const std::string body = to_json(r);
        auto quick = quick_decode_response(body);
        ASSERT_TRUE(quick.has_value()) << body;
        EXPECT_EQ(*quick, r) << body;
        // The same byte raw in the body, where the writer would have
        // escaped it, answers as the strict reader does.
        expect_same_response(R"({"msg":"query","entries":[{"name":")" + text + R"(","path":"/"}],"total":1,"elapsed_ms":1})");
      }
    }
  }
}

std::string nested(const std::string& head, int arrays, const std::string& tail) {
  return head + std::string(static_cast<size_t>(arrays), '[') + std::string(static_cast<size_t>(arrays), ']') + tail;
}

TEST(QuickReader, UnusualAndBrokenBodiesAnswerAsTheStrictReaderDoes) {
  const std::string q = R"({"msg":"query","entries":[{"name":"a","path":)";
  const std::string q_end = R"(}],"total":1,"elapsed_ms":1})";
  auto hit_path = [&](std::string json_text) { return q + json_text + q_end; };
  auto total = [](std::string number) {
    return R"({"msg":"query","entries":[],"total":)" + number + R"(,"elapsed_ms":1})";
  };
  auto elapsed = [](std::string number) {
    return R"({"msg":"query","entries":[],"total":1,"elapsed_ms":)" + number + "}";
  };
  const std::vector<std::string> bodies = {
      // Valid, but not as our writer writes them.
      R"({"entries":[],"msg":"query","total":0,"elapsed_ms":3})",
      R"({"msg":"query","x":{"a":[1,{"b":null}],"c":"\ud83d\ude00"},"entries":[],"total":0,"elapsed_ms":3})",
      " \t\r\n{ \"msg\" : \"stop\" ,\n \"ok\" : true , \"final_entry_count\" : 1 }\n  ",
      R"({"msg":"stop","final_entry_count":1,"ok":true})",
      R"({"msg":"\u0073top","ok":true,"final_entry_count":1})",
      R"({"m\u0073g":"stop","ok":true,"final_entry_count":1})",
      R"({"msg":"stop","o\u006b":true,"final_entry_count":1})",
      R"({"msg":"stop","ok":true,"final_entry_count":1,"中":1})",
      hit_path(R"("\ud83d\ude00")"),
      hit_path(R"("\u0000")"),
      hit_path(R"("\u00e9\u4e2d\u0041\/\b\f\n\r\t\"\\")"),
      hit_path(R"("\uD83D\uDE00")"),
      hit_path("\"\x7f\""),
      hit_path(R"("a\ud83d")"),
      hit_path(R"("\ude00")"),
      hit_path(R"("\uZZZZ")"),
      hit_path(R"("\x")"),
      hit_path("\"tab\there\""),
      hit_path("\"nul\0here\""s),
      hit_path("\"\xc0\x80\""),
      hit_path("\"\xed\xa0\x80\""),
      hit_path("\"\xf4\x90\x80\x80\""),
      hit_path("\"\xe4\xb8\""),
      hit_path("\"\xe4\xb8\xad\xf0\x9f\x98\x80\xc3\xa9\xef\xbf\xbd\""),
      hit_path("\"\x80\""),
      hit_path("\"\xff\""),
      hit_path("\"\xf8\x88\x80\x80\x80\""),
      hit_path("null"),
      hit_path("1"),
      hit_path("\"unterminated"),
      total("-0"), total("0"), total("4294967295"), total("4294967296"), total("-1"), total("01"), total("1.0"),
      total("1e2"), total("999999999999999999"), total("1000000000000000000"), total("18446744073709551615"),
      total("18446744073709551616"), total("-9223372036854775808"), total("-9223372036854775809"), total("+1"),
      total("-"), total("1."), total(".5"), total("1e"), total("1e+"), total("0x10"), total("Infinity"),
      total("NaN"), total("true"),
      elapsed("-0"), elapsed("-0.0"), elapsed("1E5"), elapsed("1e+5"), elapsed("1e-5"), elapsed("1.5e300"),
      elapsed("1e400"), elapsed("-1e400"), elapsed("1e-400"), elapsed("4.9e-324"), elapsed("2.2250738585072014e-308"),
      elapsed("0.1000000000000000055511151231257827"), elapsed("123456789012345678901234567890"),
      elapsed("-123456789012345678901"), elapsed("3.14159265358979323846264338327950288"), elapsed("1.7976931348623157e308"),
      elapsed("1.7976931348623159e308"),
      // Broken in every way the strict reader words.
      "", " ", "\xef\xbb\xbf{\"msg\":\"stop\",\"ok\":true,\"final_entry_count\":1}", "[]", "3.5", "null", "\"x\"",
      "{}", R"({"ok":true})", R"({"msg":1})", R"({"msg":null})", R"({"msg":[]})", R"({"msg":"Stop"})",
      R"({"msg":"stop","msg":"stop","ok":true,"final_entry_count":1})",
      R"({"msg":"stop","ok":true,"final_entry_count":1,"ok":true})",
      R"({"msg":"stop","ok":true})",
      R"({"msg":"stop","ok":true,"final_entry_count":1} ,)",
      R"({"msg":"stop","ok":true,"final_entry_count":1}})",
      "{\"msg\":\"stop\",\"ok\":true,\"final_entry_count\":1}\0"s,
      "{\"msg\":\"stop\",\"ok\":true,\0\"final_entry_count\":1}"s,
      R"({"msg":"stop","ok":true,"final_entry_count":1,})",
      R"({"msg":"stop","ok":true,,"final_entry_count":1})",
      R"({"msg":"stop","ok":true "final_entry_count":1})",
      R"({"msg":"stop","ok" true,"final_entry_count":1})",
      R"({"msg":"stop",'ok':true,"final_entry_count":1})",
      R"({"msg":"stop",ok:true,"final_entry_count":1})",
      R"({"msg":"stop","ok":tru,"final_entry_count":1})",
      R"({"msg":"stop","ok":True,"final_entry_count":1})",
      R"({"msg":"stop","ok":true,"final_entry_count":1 /* c */})",
      R"({"msg":"stop","ok":true,"final_entry_count":1)",
      R"({"msg":"stop","ok":true,"final_entry_count")",
      R"({"msg":"stop")",
      R"({"msg":"query","entries":[,],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"name":"a","path":"/a"},],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"name":"a","path":"/a"} {"name":"b","path":"/b"}],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"name":"a","path":"/a","name":"b"}],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"path":"/a"}],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"name":"a","path":"/a","size":-1}],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"name":"a","path":"/a","is_dir":null}],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[{"name":"a","path":"/a","mtime":1.5}],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[null],"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":{},"total":0,"elapsed_ms":1})",
      R"({"msg":"query","entries":[],"total":0,"elapsed_ms":1,"stat_ms":null})",
      R"({"msg":"query","entries":[],"total":0,"elapsed_ms":1,"sort_echo":null})",
      R"({"msg":"status","state":"s","entry_count":1,"gaps":["x"],"io_error_count":0,"built_at":0,"index_file":"/i"})",
      R"({"msg":"exclude","ok":true,"excluded":[1],"message":null})",
      R"({"msg":"exclude","ok":true,"excluded":[],"message":1})",
      R"({"msg":"volumes_prefs","auto":false,"excluded":["a\u0000b"]})",
      R"({"msg":"error","code":"parse","message":null})",
      nested(q + R"("/a","future":)", 60, q_end),
      nested(q + R"("/a","future":)", 124, q_end),
      nested(q + R"("/a","future":)", 125, q_end),
      nested(R"({"msg":"stop","ok":true,"final_entry_count":1,"x":)", 125, "}"),
      nested(R"({"msg":"stop","ok":true,"final_entry_count":1,"x":)", 126, "}"),
      nested(R"({"msg":"stop","ok":true,"final_entry_count":1,"x":)", 127, "}"),
  };
  for (const std::string& b : bodies) expect_same_response(b);

  const std::vector<std::string> requests = {
      R"({"msg":"query","v":1,"query":"a","limit":10,"sort":null,"desc":null})",
      R"({"limit":10,"desc":false,"query":"","sort":"name","v":1,"msg":"query"})",
      R"({"msg":"query","v":1,"query":"a\u00e9\ud83d\ude00\"","limit":0,"desc":true})",
      R"({"msg":"query","v":1,"query":"a","limit":-0})",
      R"({"msg":"query","v":1,"query":"a","limit":-1})",
      R"({"msg":"query","v":1,"query":"a","limit":10,"desc":1})",
      R"({"msg":"exclude_add","v":1,"path":"/a\u0000b"})",
      R"({"msg":"exclude_add","v":1,"path":"/ab"})",
      R"({"msg":"exclude_add","v":1,"path":"/a\u0000b","path":"/c"})",
      R"({"msg":"volumes_set","v":1,"auto":true,"excluded":["a\u0000"]})",
      R"({"msg":"volumes_set","v":1,"auto":true,"excluded":"a"})",
      R"({"msg":"status","v":4294967296})",
      R"({"msg":"status","V":"x","v":1,"Msg":3,"x":1,"x":[{"a":[null]}],"path":1,"path":2})",
      R"({"msg":"status"})",
      R"({"msg":"nope","v":1})",
  };
  for (const std::string& b : requests) expect_same_request(b);
}

// Every body one edit away from a valid one, at every position: a byte
// deleted, replaced or inserted, or the body cut short.
std::vector<std::string> one_edit_away(const std::string& body) {
  // An array, so that its length counts the NUL inside and nothing past the end.
  static constexpr char kList[] = "\"\\{}[],:0-e.+ nt\x00\x7f\x80\xc3\xff\xed" "u1";
  static const std::string kBytes(kList, sizeof kList - 1);
  std::vector<std::string> out;
  for (size_t i = 0; i <= body.size(); ++i) {
    out.push_back(body.substr(0, i));
    if (i < body.size()) out.push_back(body.substr(0, i) + body.substr(i + 1));
    for (char c : kBytes) {
      out.push_back(body.substr(0, i) + c + body.substr(i));
      if (i < body.size() && body[i] != c) out.push_back(body.substr(0, i) + c + body.substr(i + 1));
    }
  }
  return out;
}

TEST(QuickReader, EveryBodyOneEditFromAValidOneAnswersAsTheStrictReaderDoes) {
  const std::vector<Response> responses = {
      response::Query{{{"报告.pdf", "/r/报告.pdf", 48213, 1718000000, false}, {"d\"", "/d\"", {}, {}, true}},
                      2,
                      1.25,
                      9e-6,
                      "size"},
      response::Status{"degraded", 5, {{"/g", "原因"}}, 7, 1718000000, "/i", "2.4.3"},
      response::Stop{true, 12},
      response::Exclude{false, {"~/Library"}, "m"},
      response::VolumesPrefs{true, {"B"}, {}},
      response::Error{"warming", "w"},
  };
  size_t bodies = 0;
  for (const Response& r : responses) {
    for (const std::string& b : one_edit_away(to_json(r))) {
      expect_same_response(b);
      ++bodies;
    }
  }
  const std::vector<Request> requests = {
      request::Query{1, "a 中", 1000, "size", false},
      request::ExcludeAdd{1, "/x"},
      request::VolumesSet{1, true, {"B"}},
  };
  for (const Request& r : requests) {
    for (const std::string& b : one_edit_away(to_json(r))) {
      expect_same_request(b);
      ++bodies;
    }
  }
  EXPECT_GT(bodies, 10000u);
}

}  // namespace
