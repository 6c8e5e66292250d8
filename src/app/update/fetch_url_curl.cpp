#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/text.h"
#include "app/update/fetch_url.h"
#include "util/debug_form.h"
#include "util/version.h"

namespace tovalo_app::platform::mac {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

struct Parts {
  std::string scheme;
  std::string host;
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* p = nullptr;
  if (curl_url_get(u, which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

// Nothing when the text is not a URL at all.
std::optional<Parts> split(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return Parts{part(u.get(), CURLUPART_SCHEME).value_or(""), part(u.get(), CURLUPART_HOST).value_or("")};
}

struct Body {
  std::string data;
  size_t received = 0;  // every byte that came, also past the cap
  size_t max = 0;
  bool over = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  b->received += len;
  if (b->received > b->max) {
    b->over = true;
    return 0;  // aborts the transfer
  }
  b->data.append(ptr, len);
  return len;
}

}  // namespace

std::expected<std::string, std::string> fetch_url_bytes(std::string_view url, std::chrono::milliseconds time_limit,
                                                        size_t max_bytes, const FetchOptions& options) {
  global_init();
  auto first = split(url);
  if (!first) return std::unexpected(fmt::format("URL 非法: {}", text::printable(url)));
  if (!ascii_iequal(first->scheme, "https"))
    return std::unexpected(fmt::format("仅允许 HTTPS: {}", text::printable(first->scheme)));
  if (first->host.empty()) return std::unexpected(std::string("URL 缺少主机"));
  const std::string host = first->host;

  const auto deadline = Clock::now() + time_limit;
  std::string current(url);
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
    if (!c) return std::unexpected(std::string("网络错误: 无法创建请求"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("请求超时(未收到回调)"));
    Body body;
    body.max = max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string agent = fmt::format("tovalo/{}", util::kProductVersion);
    curl_easy_setopt(c.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);  // by hand, below, with the host rule
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(left, options.connect_timeout).count()));
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c.get(), CURLOPT_FRESH_CONNECT, 1L);
    if (options.ca_file) curl_easy_setopt(c.get(), CURLOPT_CAINFO, options.ca_file->c_str());

    CURLcode rc = curl_easy_perform(c.get());
    if (body.over) return std::unexpected(fmt::format("响应体过大: {} 字节", body.received));
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return std::unexpected(fmt::format("网络错误: {}", text::printable(detail)));
    }
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      char* loc = nullptr;
      curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &loc);
      if (!loc) return std::unexpected(fmt::format("HTTP 状态 {}", status));
      std::string next(loc);
      auto parts = split(next);
      if (!parts) return std::unexpected(fmt::format("URL 非法: {}", text::printable(next)));
      if (!ascii_iequal(parts->scheme, "https"))
        return std::unexpected(fmt::format("最终地址非 HTTPS: {}", text::printable(parts->scheme)));
      if (parts->host != host) return std::unexpected(fmt::format("最终主机不符: {}", util::debug_str(parts->host)));
      if (hop + 1 > options.max_redirects) return std::unexpected(fmt::format("重定向次数过多(超过 {} 次)", options.max_redirects));
      current = std::move(next);
      continue;
    }
    if (status != 200) return std::unexpected(fmt::format("HTTP 状态 {}", status));
    return std::move(body.data);
  }
}

}  // namespace tovalo_app::platform::mac
