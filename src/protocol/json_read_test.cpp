#include <gtest/gtest.h>

#include <utility>
#include <variant>

#include "protocol/json.h"

namespace {

using namespace protocol;

template <typename T>
std::string error_of(const util::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

constexpr const char* kRequestTags =
    "one of `query`, `status`, `stop`, `exclude_add`, `exclude_remove`, `exclude_list`, `exclude_reset`, "
    "`volumes_set`, `volumes_prefs`";
constexpr const char* kResponseTags = "one of `query`, `status`, `stop`, `exclude`, `volumes_prefs`, `error`";

// ------------------------------------------------------------ requests

TEST(DecodeRequest, AcceptedForms) {
  const std::pair<const char*, Request> cases[] = {
      {R"({"msg":"status","v":1})", request::Status{1}},
      {R"({"v":1,"msg":"status"})", request::Status{1}},
      // The version is the daemon's business.
      {R"({"msg":"status","v":2})", request::Status{2}},
      {R"({"msg":"status","v":4294967295})", request::Status{4294967295u}},
      // Unknown keys, other variants' keys and other letter cases are ignored,
      // also when repeated and whatever they hold.
      {R"({"msg":"status","v":1,"verbose":true,"path":"/x"})", request::Status{1}},
      {R"({"msg":"status","V":"x","v":1,"Msg":3,"x":1,"x":[{"a":[null]}],"path":1,"path":2})", request::Status{1}},
      {R"({"msg":"query","v":1,"query":"a","limit":10})", request::Query{1, "a", 10, {}, {}}},
      {R"({"msg":"query","v":1,"query":"a","limit":10,"sort":null,"desc":null})", request::Query{1, "a", 10, {}, {}}},
      {R"({"limit":10,"desc":false,"query":"","sort":"name","v":1,"msg":"query"})",
       request::Query{1, "", 10, "name", false}},
      {R"({"msg":"query","v":1,"query":"a\u00e9\ud83d\ude00\"","limit":0,"desc":true})",
       request::Query{1, "a\xc3\xa9\xf0\x9f\x98\x80\"", 0, {}, true}},
      // -0 is the integer zero.
      {R"({"msg":"query","v":1,"query":"a","limit":-0})", request::Query{1, "a", 0, {}, {}}},
      {R"({"msg":"exclude_add","v":1,"path":"relative"})", request::ExcludeAdd{1, "relative"}},
      {R"({"msg":"exclude_remove","v":1,"path":"/x"})", request::ExcludeRemove{1, "/x"}},
      {R"({"msg":"exclude_list","v":1})", request::ExcludeList{1}},
      {R"({"msg":"exclude_reset","v":1})", request::ExcludeReset{1}},
      {R"({"msg":"stop","v":1})", request::Stop{1}},
      {R"({"msg":"volumes_set","v":1,"auto":true,"excluded":[]})", request::VolumesSet{1, true, {}}},
      {R"({"msg":"volumes_set","excluded":["B","A"],"auto":false,"v":1})", request::VolumesSet{1, false, {"B", "A"}}},
      {R"({"msg":"volumes_prefs","v":1})", request::VolumesPrefs{1}},
      // White space around the object, none inside is needed.
      {" \t\r\n{ \"msg\" : \"stop\" ,\n \"v\" : 1 }\n  ", request::Stop{1}},
  };
  for (const auto& [json, want] : cases) {
    auto got = decode_request(json);
    ASSERT_TRUE(got.has_value()) << json << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << json;
  }
}

TEST(DecodeRequest, EveryKindReadsBackWhatWasWritten) {
  const Request all[] = {
      request::Query{1, "report \"pdf\"\n", 1000, "size", false},
      request::Query{7, "*.pdf", 3, {}, true},
      request::Status{},
      request::Stop{},
      request::ExcludeAdd{1, "/Users/me/文档"},
      request::ExcludeRemove{1, "~/Library"},
      request::ExcludeList{},
      request::ExcludeReset{},
      request::VolumesSet{1, true, {"Backup", "Archive"}},
      request::VolumesPrefs{},
  };
  for (const auto& r : all) {
    auto got = decode_request(to_json(r));
    ASSERT_TRUE(got.has_value()) << to_json(r);
    EXPECT_EQ(*got, r);
  }
}

// Every alternative of the variant, as the list declares them: a message
// added to the list is covered without being named here.
template <typename V, typename F>
void for_each_alternative(F&& check) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (check(V(std::in_place_index<I>)), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>());
}

TEST(DecodeMessage, EveryAlternativeReadsBackAsItself) {
  for_each_alternative<Request>([](const Request& r) {
    auto got = decode_request(to_json(r));
    ASSERT_TRUE(got.has_value()) << to_json(r);
    EXPECT_EQ(got->index(), r.index()) << to_json(r);
  });
  for_each_alternative<Response>([](const Response& r) {
    auto got = decode_response(to_json(r));
    ASSERT_TRUE(got.has_value()) << to_json(r);
    EXPECT_EQ(got->index(), r.index()) << to_json(r);
  });
}

struct FailCase {
  std::string json;
  std::string message;
};

TEST(DecodeRequest, FieldFailuresCarryNoPosition) {
  const FailCase cases[] = {
      {R"({"msg":"status"})", "missing field `v`"},
      {R"({"msg":"status","v":1,"v":1})", "duplicate field `v`"},
      // Missing fields are named in declared order.
      {R"({"msg":"query","v":1,"limit":10})", "missing field `query`"},
      {R"({"msg":"query","query":"a"})", "missing field `v`"},
      {R"({"msg":"query","v":1,"query":"a"})", "missing field `limit`"},
      {R"({"msg":"volumes_set","v":1})", "missing field `auto`"},
      {R"({"msg":"volumes_set","excluded":[],"v":1})", "missing field `auto`"},
      {R"({"msg":"volumes_set","v":1,"auto":true})", "missing field `excluded`"},
      {R"({"msg":"exclude_add","v":1})", "missing field `path`"},
      {R"({"msg":"exclude_remove"})", "missing field `v`"},
      // u32 range.
      {R"({"msg":"query","v":1,"query":"a","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"msg":"query","v":1,"query":"a","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"msg":"status","v":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u32"},
      // Fractions, exponents and integers beyond 64 bits are not integers.
      {R"({"msg":"query","v":1,"query":"a","limit":10.0})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"msg":"query","v":1,"query":"a","limit":1e1})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"msg":"query","v":1,"query":"a","limit":2.5E-1})", "invalid type: floating point `0.25`, expected u32"},
      {R"({"msg":"status","v":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      // Wrong JSON forms, null included for required fields.
      {R"({"msg":"status","v":null})", "invalid type: null, expected u32"},
      {R"({"msg":"status","v":"1"})", R"(invalid type: string "1", expected u32)"},
      {R"({"msg":"status","v":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"msg":"status","v":[1]})", "invalid type: sequence, expected u32"},
      {R"({"msg":"status","v":{}})", "invalid type: map, expected u32"},
      {R"({"msg":"query","v":1,"query":null,"limit":1})", "invalid type: null, expected a string"},
      {R"({"msg":"query","v":1,"query":"a","limit":1,"sort":5})", "invalid type: integer `5`, expected a string"},
      {R"({"msg":"query","v":1,"query":"a","limit":1,"desc":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"msg":"query","v":1,"query":"a","limit":1,"desc":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"msg":"volumes_set","v":1,"auto":null,"excluded":[]})", "invalid type: null, expected a boolean"},
      {R"({"msg":"volumes_set","v":1,"auto":true,"excluded":"Backup"})",
       R"(invalid type: string "Backup", expected a sequence)"},
      {R"({"msg":"volumes_set","v":1,"auto":true,"excluded":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"msg":"exclude_add","v":1,"path":["/x"]})", "invalid type: sequence, expected a string"},
      // The first failure in document order wins, duplicates and wrong
      // forms alike, and both before any missing field.
      {R"({"msg":"query","v":"x","v":1})", R"(invalid type: string "x", expected u32)"},
      {R"({"msg":"query","v":1,"v":"x"})", "duplicate field `v`"},
      {R"({"limit":-1,"msg":"query","query":5})", "invalid value: integer `-1`, expected u32"},
      {R"({"msg":"query","query":5})", "invalid type: integer `5`, expected a string"},
      // Paths and volume names with NUL would be cut short by C calls.
      {R"({"msg":"exclude_add","v":1,"path":"/a\u0000b"})",
       R"(invalid value: string "/a\0b", expected a path without NUL bytes)"},
      {R"({"msg":"exclude_remove","v":1,"path":"\u0000"})",
       R"(invalid value: string "\0", expected a path without NUL bytes)"},
      {R"({"msg":"volumes_set","v":1,"auto":true,"excluded":["a\u0000"]})",
       R"(invalid value: string "a\0", expected a volume name without NUL bytes)"},
      // A field failure comes before trailing characters.
      {R"({"msg":"status"} x)", "missing field `v`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_request(c.json)), c.message) << c.json;
}

TEST(DecodeRequest, APeersLongTextIsEchoedCutInTheMessage) {
  // The daemon logs these messages: a megabyte tag must not be a megabyte line.
  const std::string tag(1 << 20, 'x');
  const std::string cut = std::string(200, 'x') + "…";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"msg":")" + tag + R"(","v":1})", "unknown variant `" + cut + "`, expected "},
      {R"(")" + tag + R"(")", "invalid type: string \"" + cut + "\", expected internally tagged enum Request"},
      {R"({"msg":"exclude_add","v":1,"path":")" + tag + R"(\u0000"})",
       "invalid value: string \"" + cut + "\", expected a path without NUL bytes"},
  };
  for (const auto& [json, start] : cases) {
    const std::string message = error_of(decode_request(json));
    EXPECT_TRUE(message.starts_with(start)) << message.substr(0, 400);
    EXPECT_LT(message.size(), 1000u);
  }
}

TEST(DecodeRequest, TagAndTextFailuresCarryThePosition) {
  const FailCase cases[] = {
      {R"({"msg":"Status","v":1})", std::string("unknown variant `Status`, expected ") + kRequestTags +
                                        " at line 1 column 15"},
      // Escapes in the tag are decoded before it is compared.
      {R"({"v":1,"msg":"st\u0061tus"})", ""},
      {R"({"msg":"","v":1})", std::string("unknown variant ``, expected ") + kRequestTags + " at line 1 column 9"},
      {R"({"v":1})", "missing field `msg` at line 1 column 7"},
      {"{\n  \"v\": 1\n}", "missing field `msg` at line 3 column 1"},
      {R"({"msg":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {R"({"msg":null,"v":1})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"msg":["status"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"msg":"status","msg":"status","v":1})", "duplicate field `msg` at line 1 column 21"},
      // Rules about the tag are settled in the reading pass, before any field.
      {R"({"v":"bad","msg":"nope"})",
       std::string("unknown variant `nope`, expected ") + kRequestTags + " at line 1 column 23"},
      {R"({"v":"bad"})", "missing field `msg` at line 1 column 11"},
      // Not an object.
      {R"("status")", R"(invalid type: string "status", expected internally tagged enum Request at line 1 column 8)"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {" 42", "invalid type: integer `42`, expected internally tagged enum Request at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Request at line 1 column 4"},
      {R"(["status",1])", "invalid type: sequence, expected internally tagged enum Request at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = decode_request(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.json;
    } else {
      EXPECT_EQ(error_of(got), c.message) << c.json;
    }
  }
}

TEST(DecodeRequest, SyntaxFailures) {
  const FailCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"msg":"status","v":1}x)", "trailing characters at line 1 column 23"},
      {R"({"msg":"status","v":1}{"msg":"status","v":1})", "trailing characters at line 1 column 23"},
      {R"({"msg":"status","v":1} "second")", "trailing characters at line 1 column 24"},
      {"{\"msg\":\"status\",\"v\":1}\n\n 1", "trailing characters at line 3 column 2"},
      {R"({"msg":"status","v":1)", "EOF while parsing an object at line 1 column 21"},
      {R"({"msg":"status","v":)", "EOF while parsing a value at line 1 column 20"},
      {R"({"msg":"stat)", "EOF while parsing a string at line 1 column 12"},
      {R"({"msg":"status","v":[1,2)", "EOF while parsing a list at line 1 column 24"},
      {R"({"msg" "status"})", "expected `:` at line 1 column 15"},
      {R"({"msg":"status" "v":1})", "expected `,` or `}` at line 1 column 19"},
      {R"({"msg":"status","v":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"msg":"status","v":1,})", "trailing comma at line 1 column 23"},
      {R"({"msg":"status","v":[1,]})", "trailing comma at line 1 column 24"},
      {R"({msg:"status"})", "key must be a string at line 1 column 2"},
      {R"({"msg":"status","v":tru})", "expected ident at line 1 column 24"},
      {R"({"msg":"status","v":01})", "expected `,` or `}` at line 1 column 22"},
      {R"({"msg":"status","v":-})", "invalid number at line 1 column 22"},
      {R"({"msg":"status","v":1e400})", "number out of range at line 1 column 25"},
      {R"({"msg":"status","v":'1'})", "expected value at line 1 column 21"},
      {"{\"msg\":\"sta\ttus\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"msg":"st\atus"})", "invalid escape at line 1 column 12"},
      {R"({"msg":"\ud800"})", "lone surrogate in hex escape at line 1 column 15"},
      {"{\"msg\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      // A NUL byte is neither the end of the text nor white space.
      {std::string("{\"msg\":\"status\",\"v\":1}\0", 23), "trailing characters at line 1 column 23"},
      {std::string("{\"msg\":\"status\",\"v\":1\0}", 23), "expected `,` or `}` at line 1 column 22"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      // A byte-order mark is not white space.
      {"\xef\xbb\xbf{\"msg\":\"status\",\"v\":1}", "expected value at line 1 column 1"},
      // A syntax error anywhere wins over field failures before it.
      {R"({"msg":"status","v":"x",})", "trailing comma at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_request(c.json)), c.message) << c.json;
}

std::string nested(const std::string& head, int levels, const std::string& tail) {
  return head + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + tail;
}

TEST(DecodeRequest, NestingLimitCountsTheMessageObject) {
  // The object is level 1, so 126 arrays inside make 127 levels.
  const std::string head = R"({"msg":"status","v":1,"ignored":)";
  EXPECT_TRUE(decode_request(nested(head, 126, "}")).has_value());
  EXPECT_EQ(error_of(decode_request(nested(head, 127, "}"))),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));

  // The limit holds before the tag is known, and for kept fields too.
  const std::string early = R"({"x":)";
  EXPECT_EQ(error_of(decode_request(nested(early, 127, R"(,"msg":"status","v":1})"))),
            "recursion limit exceeded at line 1 column " + std::to_string(early.size() + 127));
  EXPECT_EQ(error_of(decode_request(nested(R"({"msg":"status","v":)", 126, "}"))),
            "invalid type: sequence, expected u32");

  // Objects count like arrays.
  std::string objects = R"({"msg":"status","v":1,"o":)";
  for (int i = 0; i < 126; ++i) objects += R"({"a":)";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(decode_request(objects).has_value());
}

// ----------------------------------------------------------- responses

TEST(DecodeResponse, AcceptedFormsAndDefaults) {
  const std::pair<const char*, Response> cases[] = {
      {R"({"msg":"query","entries":[],"total":0,"elapsed_ms":3})", response::Query{{}, 0, 3.0, 0.0, ""}},
      {R"({"msg":"query","entries":[{"name":"a","path":"/a"}],"total":1,"elapsed_ms":0.5,"stat_ms":1e-3,"sort_echo":"name"})",
       response::Query{{HitEntry{"a", "/a", {}, {}, false}}, 1, 0.5, 0.001, "name"}},
      {R"({"msg":"query","entries":[{"is_dir":true,"mtime":null,"size":18446744073709551615,"path":"/d","name":"d","extra":1}],"total":9,"elapsed_ms":-1})",
       response::Query{{HitEntry{"d", "/d", 18446744073709551615ull, {}, true}}, 9, -1.0, 0.0, ""}},
      {R"({"msg":"status","state":"ready","entry_count":1,"gaps":[{"reason":"r","path":"/p"}],"io_error_count":2,"built_at":3,"index_file":"/i"})",
       response::Status{"ready", 1, {{"/p", "r"}}, 2, 3, "/i", ""}},
      {R"({"msg":"stop","ok":true,"final_entry_count":1,"elapsed_ms":2})", response::Stop{true, 1}},
      {R"({"excluded":[],"ok":true,"msg":"exclude"})", response::Exclude{true, {}, {}}},
      {R"({"msg":"exclude","ok":true,"excluded":[],"message":null})", response::Exclude{true, {}, {}}},
      {R"({"msg":"exclude","ok":false,"excluded":["a"],"message":"必须是绝对路径"})",
       response::Exclude{false, {"a"}, "必须是绝对路径"}},
      {R"({"msg":"volumes_prefs","auto":false,"excluded":["B"]})", response::VolumesPrefs{false, {"B"}, {}}},
      {R"({"msg":"error","code":"version","message":"m","v":1})", response::Error{"version", "m"}},
  };
  for (const auto& [json, want] : cases) {
    auto got = decode_response(json);
    ASSERT_TRUE(got.has_value()) << json << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << json;
  }
}

TEST(DecodeResponse, EveryKindReadsBackWhatWasWritten) {
  const Response all[] = {
      response::Query{{{"report.pdf", "/r/report.pdf", 48213, 1718000000, false}, {"d", "/d", {}, {}, true}},
                      2,
                      1.25,
                      9e-6,
                      "size"},
      response::Status{"degraded", 5, {{"/g", "原因"}}, 7, 1718000000, "/i/index.bin", "2.4.3"},
      // Folders indexed and not followed, more of them than are listed.
      response::Status{"ready", 5, {{"/g", "原因"}, {"/w", "监视数已达上限", true}}, 0, 1, "/i", "", 31},
      response::Stop{false, 0},
      response::Exclude{true, {"~/Library", ".git"}, "保存失败"},
      response::VolumesPrefs{true, {}, {}},
      response::Error{"warming", "索引构建中,暂不可查"},
  };
  for (const auto& r : all) {
    auto got = decode_response(to_json(r));
    ASSERT_TRUE(got.has_value()) << to_json(r);
    EXPECT_EQ(*got, r);
  }
}

TEST(DecodeResponse, Failures) {
  const std::string stop_tags = std::string("unknown variant `Stop`, expected ") + kResponseTags;
  const FailCase cases[] = {
      {R"({"msg":"query","entries":[],"total":0})", "missing field `elapsed_ms`"},
      {R"({"msg":"query","total":0})", "missing field `entries`"},
      {R"({"msg":"status","state":"ready","entry_count":1,"gaps":[],"io_error_count":0,"built_at":0})",
       "missing field `index_file`"},
      {R"({"msg":"stop","ok":true,"final_entry_count":1,"ok":true})", "duplicate field `ok`"},
      {R"({"msg":"Stop","ok":true,"final_entry_count":1})", stop_tags + " at line 1 column 13"},
      {R"({"msg":"query","entries":[],"total":4294967296,"elapsed_ms":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"msg":"status","state":"s","entry_count":1,"gaps":[],"io_error_count":0,"built_at":-1,"index_file":"/i"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"msg":"stop","ok":true,"final_entry_count":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"msg":"query","entries":[],"total":0,"elapsed_ms":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"msg":"query","entries":[],"total":0,"elapsed_ms":1,"stat_ms":null})", "invalid type: null, expected f64"},
      {R"({"msg":"query","entries":[],"total":0,"elapsed_ms":1,"sort_echo":null})",
       "invalid type: null, expected a string"},
      {R"({"msg":"query","entries":{},"total":0,"elapsed_ms":1})", "invalid type: map, expected a sequence"},
      {R"({"msg":"query","entries":[1],"total":0,"elapsed_ms":1})", "invalid type: integer `1`, expected struct HitEntry"},
      {R"({"msg":"query","entries":[null],"total":0,"elapsed_ms":1})", "invalid type: null, expected struct HitEntry"},
      // Hits: is_dir may be absent but not null; size and time are u64.
      {R"({"msg":"query","entries":[{"name":"a","path":"/a","is_dir":null}],"total":0,"elapsed_ms":1})",
       "invalid type: null, expected a boolean"},
      {R"({"msg":"query","entries":[{"name":"a","path":"/a","size":-1}],"total":0,"elapsed_ms":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"msg":"query","entries":[{"name":"a","path":"/a","mtime":1.5}],"total":0,"elapsed_ms":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"msg":"query","entries":[{"path":"/a"}],"total":0,"elapsed_ms":1})", "missing field `name`"},
      {R"({"msg":"query","entries":[{"name":"a","name":"b","path":"/a"}],"total":0,"elapsed_ms":1})",
       "duplicate field `name`"},
      // A hit's failures come in document order, before later fields.
      {R"({"msg":"query","entries":[{"name":"a"},{"name":1}],"total":"x","elapsed_ms":1})", "missing field `path`"},
      {R"({"msg":"status","state":"s","entry_count":1,"gaps":["x"],"io_error_count":0,"built_at":0,"index_file":"/i"})",
       R"(invalid type: string "x", expected struct Gap)"},
      {R"({"msg":"status","state":"s","entry_count":1,"gaps":[{"path":"/p"}],"io_error_count":0,"built_at":0,"index_file":"/i"})",
       "missing field `reason`"},
      {R"({"msg":"exclude","ok":true,"excluded":[],"message":1})", "invalid type: integer `1`, expected a string"},
      {R"({"msg":"error","code":"parse"})", "missing field `message`"},
      {R"({"msg":"error","code":"parse","message":null})", "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected internally tagged enum Response at line 1 column 1"},
      {"3.5", "invalid type: floating point `3.5`, expected internally tagged enum Response at line 1 column 3"},
      {R"({"ok":true})", "missing field `msg` at line 1 column 11"},
      {R"({"msg":"stop","ok":true,"final_entry_count":1} ,)", "trailing characters at line 1 column 48"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_response(c.json)), c.message) << c.json;
}

TEST(DecodeResponse, NestingLimitInsideHits) {
  // Level 1 the response, 2 the list, 3 the hit: 124 arrays more make 127.
  const std::string head = R"({"msg":"query","entries":[{"name":"a","path":"/a","future":)";
  const std::string tail = R"(}],"total":1,"elapsed_ms":1})";
  EXPECT_TRUE(decode_response(nested(head, 124, tail)).has_value());
  EXPECT_EQ(error_of(decode_response(nested(head, 125, tail))),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 125));
}

}  // namespace
