#include "app/update/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "app/i18n/i18n.h"
#include "testing/app/test_support.h"
#include "testing/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

using namespace tovalo_app::update;
using namespace std::chrono_literals;
using tovalo_app::i18n::Lang;
using tovalo_app::platform::mac::FetchOptions;
using tovalo_app::platform::mac::fetch_url_bytes;
using K = CheckOutcome::Kind;

TEST(Version, ParseCases) {
  struct Case {
    std::string text;
    std::optional<Version> want;
    std::string error;
  };
  const Case cases[] = {
      {"2.4.3", Version{2, 4, 3}, ""},
      {"v2.5.0", Version{2, 5, 0}, ""},
      {"2.05.0", Version{2, 5, 0}, ""},
      {"10.0.0", Version{10, 0, 0}, ""},
      {"2.4", std::nullopt, "版本号缺少 patch"},
      {"2", std::nullopt, "版本号缺少 minor"},
      {"", std::nullopt, "版本号 major 非法: \"\""},
      {"2.4.3.1", std::nullopt, "版本号段数过多: \"2.4.3.1\""},
      {"2.4.3.", std::nullopt, "版本号段数过多: \"2.4.3.\""},
      {"v2.4.3.", std::nullopt, "版本号段数过多: \"2.4.3.\""},
      {"V2.5.0", std::nullopt, "版本号 major 非法: \"V2\""},
      {"2..3", std::nullopt, "版本号 minor 非法: \"\""},
      {"2.4.", std::nullopt, "版本号 patch 非法: \"\""},
      {"2.+4.3", std::nullopt, "版本号 minor 非法: \"+4\""},
      {"2.4. 3", std::nullopt, "版本号 patch 非法: \" 3\""},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}, ""},
      {"18446744073709551616.0.0", std::nullopt, "版本号 major 溢出: \"18446744073709551616\""},
      {"vv2.4.3", std::nullopt, "版本号 major 非法: \"v2\""},
      {"2.99999999999999999999x.0", std::nullopt, "版本号 minor 非法: \"99999999999999999999x\""},
      {"99999999999999999999 .0.0", std::nullopt, "版本号 major 非法: \"99999999999999999999 \""},
      {"2.4.99999999999999999999-1", std::nullopt, "版本号 patch 非法: \"99999999999999999999-1\""},
  };
  for (const auto& c : cases) {
    auto got = Version::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(Evaluate, ManifestCases) {
  struct Case {
    std::string body;
    CheckOutcome want;
  };
  const Case cases[] = {
      {R"({"version":"2.4.4"})", {K::Available, "2.4.4", ""}},
      {R"({"version":"v2.5.0","notes":"x","url":"https://e/x"})", {K::Available, "2.5.0", ""}},
      {R"({"version":"10.0.0"})", {K::Available, "10.0.0", ""}},
      {R"({"version":"2.05.0"})", {K::Available, "2.5.0", ""}},
      {R"({"version":"2.4.3"})", {K::UpToDate, "", ""}},
      {R"({"version":"2.4.2"})", {K::UpToDate, "", ""}},
      {R"({"version":"2.4"})", {K::Failed, "", "清单版本非法: 版本号缺少 patch"}},
      {R"({"version":"2.4.3.1"})", {K::Failed, "", "清单版本非法: 版本号段数过多: \"2.4.3.1\""}},
      {R"({"version":"V2.5.0"})", {K::Failed, "", "清单版本非法: 版本号 major 非法: \"V2\""}},
      {R"({"version":243})", {K::Failed, "", "版本清单解析失败: version 应为字符串"}},
      {R"({"ver":"2.4.4"})", {K::Failed, "", "版本清单解析失败: 缺少 version 字段"}},
      {R"(["2.4.4"])", {K::Failed, "", "版本清单解析失败: 清单应为 JSON 对象"}},
      {"<html>", {K::Failed, "", "版本清单解析失败: JSON 语法错误"}},
      {"", {K::Failed, "", "版本清单解析失败: JSON 语法错误"}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.body), c.want) << c.body;
  EXPECT_EQ(evaluate(std::unexpected(std::string("HTTP 状态 404"))), (CheckOutcome{K::Failed, "", "HTTP 状态 404"}));
}

TEST(UpdateState, PhasesAndOneCheckAtATime) {
  auto t0 = Clock::now();
  UpdateState st;
  EXPECT_EQ(st.phase.kind, UpdatePhase::Kind::Idle);
  EXPECT_FALSE(st.tick(t0));
  auto tx = st.begin(t0);
  ASSERT_TRUE(tx);
  EXPECT_EQ(st.phase.kind, UpdatePhase::Kind::Checking);
  EXPECT_FALSE(st.begin(t0));  // a second request while the first runs starts nothing
  EXPECT_FALSE(st.tick(t0 + 1s));
  tx->send({K::Available, "2.5.0", ""});
  EXPECT_TRUE(st.tick(t0 + 2s));
  EXPECT_EQ(st.phase, (UpdatePhase{UpdatePhase::Kind::Available, "2.5.0"}));
  EXPECT_FALSE(st.rx);
  EXPECT_FALSE(st.started);

  util::log::Capture cap;
  auto tx2 = st.begin(t0);
  tx2->send({K::Failed, "", "网络错误: x\x1b[0m"});
  EXPECT_TRUE(st.tick(t0));
  EXPECT_EQ(st.phase.kind, UpdatePhase::Kind::Failed);
  EXPECT_EQ(cap.count_containing("[WARN] 检查更新失败: 网络错误: x\\u{1b}[0m"), 1u);

  // A worker that never answers: given up after 15 s; its late answer is lost.
  auto tx3 = st.begin(t0);
  EXPECT_FALSE(st.tick(t0 + 14s));
  EXPECT_EQ(st.phase.kind, UpdatePhase::Kind::Checking);
  EXPECT_TRUE(st.tick(t0 + 15s));
  EXPECT_EQ(st.phase.kind, UpdatePhase::Kind::Failed);
  EXPECT_EQ(cap.count_containing("[WARN] 检查更新超时(15 秒无结果)"), 1u);
  EXPECT_FALSE(tx3->send({K::UpToDate, "", ""}));

  // A worker that ends without sending.
  { auto tx4 = st.begin(t0); }
  EXPECT_TRUE(st.tick(t0));
  EXPECT_EQ(cap.count_containing("[WARN] 检查更新工作线程异常退出(无结果)"), 1u);

  auto tx5 = st.begin(t0);
  st.spawn_failed("Resource temporarily unavailable");
  EXPECT_EQ(st.phase.kind, UpdatePhase::Kind::Failed);
  EXPECT_FALSE(st.rx);
  EXPECT_EQ(cap.count_containing("[WARN] 检查更新工作线程启动失败: Resource temporarily unavailable"), 1u);
  EXPECT_TRUE(st.begin(t0));
}

TEST(UpdateTexts, ByPhaseAndLanguage) {
  uint8_t saved = tovalo_app::i18n::LANG_BITS.load();
  using P = UpdatePhase::Kind;
  tovalo_app::i18n::set_current(Lang::ZhHans);
  EXPECT_EQ(status_text({P::Idle, ""}), "尚未检查");
  EXPECT_EQ(status_text({P::Checking, ""}), "正在检查…");
  EXPECT_EQ(status_text({P::UpToDate, ""}), "已是最新版本");
  EXPECT_EQ(status_text({P::Available, "2.5.0"}), "发现新版本 v2.5.0");
  EXPECT_EQ(status_text({P::Failed, ""}), "检查失败，请稍后重试");
  EXPECT_EQ(tray_text({P::Checking, ""}), "检查中…");
  EXPECT_EQ(tray_text({P::Available, "2.5.0"}), "有新版本 v2.5.0 — 前往下载");
  EXPECT_EQ(tray_text({P::Failed, ""}), "检查更新失败 — 重试");
  EXPECT_EQ(tray_text({P::UpToDate, ""}), "检查更新…");
  EXPECT_EQ(download_page(), std::string(kEndpoint) + "/#download");
  tovalo_app::i18n::set_current(Lang::En);
  EXPECT_EQ(status_text({P::Available, "2.5.0"}), "Version 2.5.0 is available");
  EXPECT_EQ(tray_text({P::Available, "2.5.0"}), "Version 2.5.0 Available — Download");
  EXPECT_EQ(tray_text({P::Idle, ""}), "Check for Updates…");
  EXPECT_EQ(tray_text({P::Failed, ""}), "Update Check Failed — Try Again");
  EXPECT_EQ(download_page(), std::string(kEndpoint) + "/en/#download");
  tovalo_app::i18n::LANG_BITS.store(saved);
}

TEST(ManifestUrl, FromTheEnvironmentAsGiven) {
  ::unsetenv("TOVALLO_UPDATE_URL");
  EXPECT_EQ(manifest_url(), std::string(kEndpoint) + "/version.json");
  ::setenv("TOVALLO_UPDATE_URL", "", 1);
  EXPECT_EQ(manifest_url(), "");
  ::setenv("TOVALLO_UPDATE_URL", "https://127.0.0.1:1/v.json", 1);
  EXPECT_EQ(manifest_url(), "https://127.0.0.1:1/v.json");
  ::setenv("TOVALLO_UPDATE_URL", "https://x/\xff", 1);
  EXPECT_EQ(manifest_url(), std::string(kEndpoint) + "/version.json");
  ::unsetenv("TOVALLO_UPDATE_URL");
}

TEST(Fetch, ConnectingMayTakeTheWholeTimeLimit) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds left;
    std::optional<milliseconds> connect_timeout;
    milliseconds want;
  };
  const Case cases[] = {
      {kFetchTimeout, std::nullopt, 10s},
      {4s, std::nullopt, 4s},
      {milliseconds(1), std::nullopt, milliseconds(1)},
      {kFetchTimeout, 1s, 1s},
      {500ms, 1s, 500ms},
  };
  for (const auto& c : cases) {
    FetchOptions o;
    o.connect_timeout = c.connect_timeout;
    EXPECT_EQ(tovalo_app::platform::mac::connect_time_limit(c.left, o), c.want) << c.left.count();
  }
  // What the check itself passes leaves connecting the manifest's whole limit.
  EXPECT_EQ(tovalo_app::platform::mac::connect_time_limit(kFetchTimeout, FetchOptions{}), kFetchTimeout);
}

TEST(Fetch, RefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"", "URL 非法: "},
      {"not a url", "URL 非法: not a url"},
      {"http://127.0.0.1:9/version.json", "仅允许 HTTPS: http"},
      {"ftp://127.0.0.1/version.json", "仅允许 HTTPS: ftp"},
      {"file:///etc/passwd", "仅允许 HTTPS: file"},
      // The lenient parser would read these as the host 127.0.0.1 (and
      // "https:///ok" as a name to look up): no authority, no host.
      {"https:///127.0.0.1:9/version.json", "URL 缺少主机"},
      {"https:/127.0.0.1:9/version.json", "URL 缺少主机"},
      {"https://:9/version.json", "URL 缺少主机"},
      {"https://", "URL 缺少主机"},
  };
  for (const auto& c : cases) {
    auto r = fetch_url_bytes(c.url, 2s, 100);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
}

// A local HTTPS server with a certificate made for this run; each request's
// path picks the answer. Only loopback.
class TlsServer {
 public:
  struct Answer {
    std::string bytes;  // the whole HTTP response
    bool hang = false;  // accept, read the request, never answer
  };
  using Handler = std::function<Answer(const std::string& path)>;

  TlsServer(const std::string& cert, const std::string& key, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS context");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        size_t sp = req.find(' ');
        std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        Answer a = handler_(path);
        if (a.hang) {
          while (!stop_) {
            pollfd p{c, POLLIN, 0};
            ::poll(&p, 1, 50);
            if (p.revents & (POLLHUP | POLLERR)) break;
            if (p.revents & POLLIN) {
              if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
            }
          }
        } else {
          size_t off = 0;
          while (off < a.bytes.size()) {
            int n = SSL_write(ssl, a.bytes.data() + off, static_cast<int>(std::min<size_t>(a.bytes.size() - off, 16384)));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}
std::string redirect(std::string_view to) {
  return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", to);
}

class UpdateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server writes on after a client that stopped reading hangs up.
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = new tvltest::TempDir("tls");
    tvltest::app::Child openssl(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_->file("key.pem"), "-out",
         dir_->file("cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
        tvltest::app::environment_with({}), dir_->file("openssl.out"), dir_->file("openssl.err"));
    auto code = openssl.wait(60s);
    ASSERT_TRUE(code && *code == 0) << openssl.err();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Loopback only: a proxy from the environment must not carry the test away.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    server_ = std::make_unique<TlsServer>(dir_->file("cert.pem"), dir_->file("key.pem"),
                                          [this](const std::string& p) { return answer(p); });
    options_.ca_file = dir_->file("cert.pem");
    base_ = fmt::format("https://127.0.0.1:{}", server_->port());
  }
  void TearDown() override { ::unsetenv("TOVALLO_UPDATE_URL"); }

  TlsServer::Answer answer(const std::string& path) {
    const int port = server_->port();
    if (path == "/newer.json") return {ok(R"({"version":"2.4.4","notes":"<b>hi</b>"})")};
    if (path == "/same.json") return {ok(R"({"version":"2.4.3"})")};
    if (path == "/malformed.json") return {ok(R"({"version": )")};
    if (path == "/exact.json") return {ok(std::string(kMaxManifestBytes, ' '))};
    if (path == "/oversize.json") return {ok(std::string(kMaxManifestBytes + 1, ' '))};
    if (path == "/huge-undeclared")
      return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1 << 20, 'x')};
    if (path == "/moved") return {redirect("/newer.json")};
    if (path == "/elsewhere") return {redirect(fmt::format("https://localhost:{}/newer.json", port))};
    if (path == "/plain") return {redirect(fmt::format("http://127.0.0.1:{}/newer.json", port))};
    if (path == "/loop") return {redirect("/loop")};
    if (path == "/hang") return {"", true};
    return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  }

  CheckOutcome check(const std::string& path) {
    ::setenv("TOVALLO_UPDATE_URL", (base_ + path).c_str(), 1);
    return fetch_and_evaluate(options_);
  }

  static tvltest::TempDir* dir_;
  std::unique_ptr<TlsServer> server_;
  FetchOptions options_;
  std::string base_;
};

tvltest::TempDir* UpdateE2E::dir_ = nullptr;

TEST_F(UpdateE2E, NewerSameAndMalformed) {
  EXPECT_EQ(check("/newer.json"), (CheckOutcome{K::Available, "2.4.4", ""}));
  EXPECT_EQ(check("/same.json"), (CheckOutcome{K::UpToDate, "", ""}));
  auto bad = check("/malformed.json");
  EXPECT_EQ(bad.kind, K::Failed);
  EXPECT_EQ(bad.message, "版本清单解析失败: JSON 语法错误");
  EXPECT_EQ(check("/missing"), (CheckOutcome{K::Failed, "", "HTTP 状态 404"}));
}

TEST_F(UpdateE2E, SizeCapOnReceivedBytes) {
  auto exact = fetch_url_bytes(base_ + "/exact.json", 10s, kMaxManifestBytes, options_);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kMaxManifestBytes);
  EXPECT_EQ(check("/oversize.json"), (CheckOutcome{K::Failed, "", "响应体过大: 65537 字节"}));
  // Without a declared length the transfer is cut off soon after the cap.
  auto huge = fetch_url_bytes(base_ + "/huge-undeclared", 10s, kMaxManifestBytes, options_);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("响应体过大: ")) << huge.error();
}

TEST_F(UpdateE2E, RedirectsOnlyToTheSameHostOverHttps) {
  EXPECT_EQ(check("/moved"), (CheckOutcome{K::Available, "2.4.4", ""}));
  EXPECT_EQ(check("/elsewhere"), (CheckOutcome{K::Failed, "", "最终主机不符: \"localhost\""}));
  EXPECT_EQ(check("/plain"), (CheckOutcome{K::Failed, "", "最终地址非 HTTPS: http"}));
  EXPECT_EQ(check("/loop"), (CheckOutcome{K::Failed, "", "重定向次数过多(超过 5 次)"}));
}

TEST_F(UpdateE2E, AnUntrustedCertificateIsRefused) {
  FetchOptions system_cas;  // the test certificate is in no system store
  auto r = fetch_url_bytes(base_ + "/same.json", 10s, kMaxManifestBytes, system_cas);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("网络错误: ")) << r.error();
}

TEST_F(UpdateE2E, TimeOut) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch_url_bytes(base_ + "/hang", 1s, kMaxManifestBytes, options_);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("网络错误: ")) << r.error();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(UpdateE2E, TheCheckThreadReportsThroughTheState) {
  ::setenv("TOVALLO_UPDATE_URL", (base_ + "/newer.json").c_str(), 1);
  UpdateState st;
  auto tx = st.begin();
  ASSERT_TRUE(tx);
  std::atomic<int> repaints{0};
  ASSERT_TRUE(spawn_check_thread(std::move(*tx), [&] { ++repaints; }, options_));
  ASSERT_TRUE(tvltest::app::poll_until([&] { return st.tick(); }, 30s));
  EXPECT_EQ(st.phase, (UpdatePhase{UpdatePhase::Kind::Available, "2.4.4"}));
  EXPECT_TRUE(tvltest::app::poll_until([&] { return repaints.load() == 1; }, 10s));
}

}  // namespace

namespace {

TEST(DownloadPage, OpensWithXdgOpenFromAnAbsolutePathEntry) {
  tvltest::TempDir dir("opener");
  std::string got = dir.file("opened");
  std::string stub = dir.file("xdg-open");
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << got << "'\n";
  ::chmod(stub.c_str(), 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  uint8_t lang = tovalo_app::i18n::LANG_BITS.load();
  tovalo_app::i18n::set_current(Lang::En);

  // A relative entry holding an opener is never used.
  ::setenv("PATH", "relative-dir", 1);
  auto none = open_download_page();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "启动 open 失败: No such file or directory (os error 2)");

  ::setenv("PATH", ("relative-dir:" + dir.path()).c_str(), 1);
  auto r = open_download_page();
  ::setenv("PATH", saved.c_str(), 1);
  tovalo_app::i18n::LANG_BITS.store(lang);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(tvltest::app::poll_until([&] { return util::fs::read_file(got).value_or("") != ""; }, 30s));
  EXPECT_EQ(*util::fs::read_file(got), std::string(kEndpoint) + "/en/#download");
}

}  // namespace
