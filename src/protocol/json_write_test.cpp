#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/json.h"

namespace {

using namespace protocol;

struct WriteCase {
  Request req;
  const char* json;
};

TEST(WriteRequest, CompactMsgFirstDeclaredOrder) {
  const WriteCase cases[] = {
      {request::Query{1, "report pdf", 1000, {}, {}},
       R"({"msg":"query","v":1,"query":"report pdf","limit":1000})"},
      {request::Query{1, "*.pdf", 200, "size", true},
       R"({"msg":"query","v":1,"query":"*.pdf","limit":200,"sort":"size","desc":true})"},
      // A given false is written; only "not given" is left out.
      {request::Query{1, "a", 10, {}, false}, R"({"msg":"query","v":1,"query":"a","limit":10,"desc":false})"},
      {request::Status{}, R"({"msg":"status","v":1})"},
      {request::Stop{}, R"({"msg":"stop","v":1})"},
      {request::ExcludeAdd{1, "/Users/me/Downloads"}, R"({"msg":"exclude_add","v":1,"path":"/Users/me/Downloads"})"},
      {request::ExcludeRemove{1, "/Users/me/Downloads"},
       R"({"msg":"exclude_remove","v":1,"path":"/Users/me/Downloads"})"},
      {request::ExcludeList{}, R"({"msg":"exclude_list","v":1})"},
      {request::ExcludeReset{}, R"({"msg":"exclude_reset","v":1})"},
      {request::VolumesSet{1, true, {"Backup", "Archive"}},
       R"({"msg":"volumes_set","v":1,"auto":true,"excluded":["Backup","Archive"]})"},
      {request::VolumesSet{4294967295u, false, {}}, R"({"msg":"volumes_set","v":4294967295,"auto":false,"excluded":[]})"},
      {request::VolumesPrefs{}, R"({"msg":"volumes_prefs","v":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.req), c.json);
}

TEST(WriteResponse, CompactMsgFirstDeclaredOrder) {
  const HitEntry found{"report.pdf", "/Users/me/Documents/report.pdf", 48213, 1718000000, false};
  const HitEntry unstatted{"report-old.pdf", "/Users/me/Desktop/report-old.pdf", {}, {}, false};
  const std::pair<Response, const char*> cases[] = {
      {response::Query{{found, unstatted}, 2, 1.25, 0.5, "relevance"},
       R"({"msg":"query","entries":[{"name":"report.pdf","path":"/Users/me/Documents/report.pdf","size":48213,"mtime":1718000000,"is_dir":false},{"name":"report-old.pdf","path":"/Users/me/Desktop/report-old.pdf","size":null,"mtime":null,"is_dir":false}],"total":2,"elapsed_ms":1.25,"stat_ms":0.5,"sort_echo":"relevance"})"},
      {response::Query{{}, 0, 0.5, 0.0, "relevance"},
       R"({"msg":"query","entries":[],"total":0,"elapsed_ms":0.5,"stat_ms":0.0,"sort_echo":"relevance"})"},
      {response::Status{"ready", 1204332,
                        {{"/Users/me/Projects", "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)"}}, 0,
                        1718000000, "/Users/me/Library/Application Support/tovalo/index.bin", "2.4.3"},
       R"j({"msg":"status","state":"ready","entry_count":1204332,"gaps":[{"path":"/Users/me/Projects","reason":"扫描根不存在或不可读,请检查路径(如主目录是否被重命名)"}],"io_error_count":0,"built_at":1718000000,"index_file":"/Users/me/Library/Application Support/tovalo/index.bin","daemon_version":"2.4.3"})j"},
      // A folder indexed and not followed says so; the count of all of them
      // follows the fields before it. Both are left out where they say nothing.
      {response::Status{"ready", 3, {{"/w", "r", true}}, 0, 1, "/i", "", 31},
       R"({"msg":"status","state":"ready","entry_count":3,"gaps":[{"path":"/w","reason":"r","indexed":true}],"io_error_count":0,"built_at":1,"index_file":"/i","daemon_version":"","unfollowed_count":31})"},
      // Empty texts and lists are still written.
      {response::Status{"building", 0, {}, 0, 0, "/i", ""},
       R"({"msg":"status","state":"building","entry_count":0,"gaps":[],"io_error_count":0,"built_at":0,"index_file":"/i","daemon_version":""})"},
      {response::Stop{true, 1204332}, R"({"msg":"stop","ok":true,"final_entry_count":1204332})"},
      {response::Exclude{true, {"~/Library", "node_modules", ".git", "/Users/me/Downloads"}, {}},
       R"({"msg":"exclude","ok":true,"excluded":["~/Library","node_modules",".git","/Users/me/Downloads"]})"},
      {response::Exclude{false, {"~/Library", "node_modules", ".git"}, "必须是绝对路径"},
       R"({"msg":"exclude","ok":false,"excluded":["~/Library","node_modules",".git"],"message":"必须是绝对路径"})"},
      {response::VolumesPrefs{true, {"Backup"}, {}}, R"({"msg":"volumes_prefs","auto":true,"excluded":["Backup"]})"},
      {response::VolumesPrefs{false, {}, "保存失败"},
       R"({"msg":"volumes_prefs","auto":false,"excluded":[],"message":"保存失败"})"},
      {response::Error{"warming", "索引构建中,暂不可查"},
       R"({"msg":"error","code":"warming","message":"索引构建中,暂不可查"})"},
  };
  for (const auto& [resp, json] : cases) EXPECT_EQ(to_json(resp), json);
}

TEST(WriteJson, StringEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      // DEL and everything non-ASCII go out unchanged.
      {"\x7f" "é中\xe2\x80\xa8", "\"\x7f" "é中\xe2\x80\xa8\""},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(to_json(request::ExcludeRemove{1, text}), std::string(R"({"msg":"exclude_remove","v":1,"path":)") + json + "}")
        << json;
  }
}

TEST(WriteJson, FloatLayouts) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000009, "9e-6"},
      {1.5e-7, "1.5e-7"},
      {1234.5678, "1234.5678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-3.0, "-3.0"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_json_f64(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(WriteResponse, InvalidUtf8IsReplacedSoTheBodyStaysJson) {
  const std::string json = to_json(response::Error{"parse", "a\xff" "b"});
  EXPECT_EQ(json, R"({"msg":"error","code":"parse","message":"a�b"})");
  EXPECT_TRUE(decode_response(json).has_value());
}

TEST(CheckRequest, RefusesNulInPathsAndNamesAndInvalidUtf8) {
  const std::string nul("/a\0b", 4);
  const Request refused[] = {
      request::ExcludeAdd{1, nul},
      request::ExcludeRemove{1, nul},
      request::VolumesSet{1, true, {"ok", nul}},
      request::Query{1, "a\xff", 10, {}, {}},
      request::ExcludeAdd{1, "/a\xc3"},
  };
  for (const auto& r : refused) EXPECT_FALSE(check_request(r).has_value()) << to_json(r);

  EXPECT_EQ(check_request(request::ExcludeAdd{1, nul}).error().to_string(), R"(`path` 含有 NUL 字节: "/a\0b")");
  // A query is only matched against names, so a NUL there is harmless.
  EXPECT_TRUE(check_request(request::Query{1, std::string("a\0", 2), 10, {}, {}}).has_value());
  EXPECT_TRUE(check_request(request::ExcludeAdd{1, "/Users/me/文档"}).has_value());
}

}  // namespace
