#include "client/app_calls.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/fake_daemon.h"

namespace {

using tvltest::FakeDaemon;
using tvltest::Reply;
using tvltest::TempHome;
namespace resp = protocol::response;

resp::Status status_with(std::string version) {
  resp::Status s;
  s.state = "ready";
  s.daemon_version = std::move(version);
  return s;
}

TEST(AppCalls, DaemonVersionCases) {
  struct Case {
    Reply reply;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Reply::response(status_with("2.4.3")), "2.4.3"},
      {Reply::response(status_with("2.4.30")), "2.4.30"},
      {Reply::response(status_with("")), std::nullopt},
      {Reply::frame(R"({"msg":"status","state":"ready","entry_count":0,"gaps":[],"io_error_count":0,"built_at":0,"index_file":"/i"})"),
       std::nullopt},
      {Reply::response(resp::Error{"version", "协议版本不符"}), std::nullopt},
      {Reply::response(resp::Stop{true, 1}), std::nullopt},
      {Reply::close(), std::nullopt},
      {Reply::frame("not json"), std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(home.paths(), {c.reply});
    EXPECT_EQ(client::daemon_version(home.paths()), c.want);
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], R"({"msg":"status","v":1})");
  }
}

TEST(AppCalls, NoDaemonMeansNothingEvenWithAnIndexFile) {
  TempHome home;
  std::ofstream(home.paths().index_file()) << "whatever";
  EXPECT_EQ(client::daemon_version(home.paths()), std::nullopt);
  for (auto r : {client::volumes_prefs(home.paths()), client::set_volume_prefs(home.paths(), true, {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "daemon 未在运行;卷偏好需引擎在线,先执行 tovalo start");
  }
}

TEST(AppCalls, VolumeCalls) {
  struct Case {
    Reply reply;
    std::optional<client::VolumePrefsOutcome> want;
    std::string error;
  };
  const Case cases[] = {
      {Reply::response(resp::VolumesPrefs{true, {"Backup", "Media"}, {}}), client::VolumePrefsOutcome{true, {"Backup", "Media"}, {}}, ""},
      {Reply::response(resp::VolumesPrefs{false, {}, "保存失败"}), client::VolumePrefsOutcome{false, {}, "保存失败"}, ""},
      {Reply::response(resp::Error{"parse", "卷名非法"}), std::nullopt, "卷名非法"},
      {Reply::response(resp::Stop{true, 3}), std::nullopt, "意外响应: Stop { ok: true, final_entry_count: 3 }"},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(home.paths(), {c.reply, c.reply});
    auto a = client::volumes_prefs(home.paths());
    auto b = client::set_volume_prefs(home.paths(), true, {" Backup ", "Backup"});
    for (const auto& r : {a, b}) {
      if (c.want) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, *c.want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], R"({"msg":"volumes_prefs","v":1})");
    EXPECT_EQ(reqs[1], R"({"msg":"volumes_set","v":1,"auto":true,"excluded":[" Backup ","Backup"]})");
  }
}

TEST(AppCalls, AnOldDaemonThatHangsUpGetsTheRestartHint) {
  TempHome home;
  FakeDaemon daemon(home.paths(), {Reply::close()});
  auto r = client::volumes_prefs(home.paths());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().ends_with(";若引擎为旧版本,请重启引擎:tovalo stop && tovalo start(或托盘拉起)"))
      << r.error().to_string();
}

}  // namespace
