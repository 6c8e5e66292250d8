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

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* p = nullptr;
  if (curl_url_get(u, which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

// One URL parsed once: the handle goes to the transfer as it is
// (CURLOPT_CURLU), so the host checked here is the host connected to.
struct Parsed {
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::string scheme;
  std::string host;
};

// Whether the text names an authority after its scheme: "//" and then
// something. The URL parser is lenient here and reads "https:///ok" or
// "https:/ok" as the host "ok", a name to look up that nobody wrote.
bool has_authority(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

std::expected<Parsed, std::string> parse_url(std::string_view url) {
  Parsed p{std::unique_ptr<CURLU, UrlDeleter>(curl_url()), {}, {}};
  if (!p.url) return std::unexpected(std::string("网络错误: 无法创建请求"));
  std::string s(url);
  CURLUcode rc = curl_url_set(p.url.get(), CURLUPART_URL, s.c_str(), 0);
  if (rc == CURLUE_NO_HOST) return std::unexpected(std::string("URL 缺少主机"));
  if (rc != CURLUE_OK) return std::unexpected(fmt::format("URL 非法: {}", text::printable(url)));
  p.scheme = part(p.url.get(), CURLUPART_SCHEME).value_or("");
  p.host = part(p.url.get(), CURLUPART_HOST).value_or("");
  return p;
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

std::chrono::milliseconds connect_time_limit(std::chrono::milliseconds left, const FetchOptions& options) {
  return options.connect_timeout ? std::min(left, *options.connect_timeout) : left;
}

std::expected<std::string, std::string> fetch_url_bytes(std::string_view url, std::chrono::milliseconds time_limit,
                                                        size_t max_bytes, const FetchOptions& options) {
  global_init();
  auto first = parse_url(url);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!ascii_iequal(first->scheme, "https"))
    return std::unexpected(fmt::format("仅允许 HTTPS: {}", text::printable(first->scheme)));
  if (first->host.empty() || !has_authority(url)) return std::unexpected(std::string("URL 缺少主机"));
  const std::string host = first->host;

  const auto deadline = Clock::now() + time_limit;
  Parsed current = std::move(*first);
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
    if (!c) return std::unexpected(std::string("网络错误: 无法创建请求"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("请求超时(未收到回调)"));
    Body body;
    body.max = max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string agent = fmt::format("tovalo/{}", util::kProductVersion);
    curl_easy_setopt(c.get(), CURLOPT_CURLU, current.url.get());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);  // by hand, below, with the host rule
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connect_time_limit(left, options).count()));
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
      auto parts = parse_url(next);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (!ascii_iequal(parts->scheme, "https"))
        return std::unexpected(fmt::format("最终地址非 HTTPS: {}", text::printable(parts->scheme)));
      if (parts->host.empty() || !has_authority(next)) return std::unexpected(std::string("URL 缺少主机"));
      if (parts->host != host) return std::unexpected(fmt::format("最终主机不符: {}", util::debug_str(parts->host)));
      if (hop + 1 > options.max_redirects) return std::unexpected(fmt::format("重定向次数过多(超过 {} 次)", options.max_redirects));
      // The easy handle that used the old URL handle is gone with this hop.
      c.reset();
      current = std::move(*parts);
      continue;
    }
    if (status != 200) return std::unexpected(fmt::format("HTTP 状态 {}", status));
    return std::move(body.data);
  }
}

}  // namespace tovalo_app::platform::mac
