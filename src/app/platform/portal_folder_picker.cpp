// The desktop portal's file chooser asked for one folder. The portal
// answers OpenFile at once with a request object and reports the user's
// choice later as that object's Response signal, so the signal is
// subscribed on the path the request will have before the call is made: a
// quick answer would otherwise be missed.
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "app/logger/logger.h"
#include "app/text.h"
#include "app/platform/desktop_portal.h"
#include "app/platform/folder_picker_backends.h"
#include "util/debug_form.h"

namespace tovalo_app::platform::mac::picker {
namespace {

using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app::platform::mac";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// OpenFile returns once the dialog is up; a portal started by the call
// itself may take a while to get there.
constexpr std::chrono::seconds kOpenTimeout{25};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request object's path the portal will use: the caller's unique name
// without its ':' and with '.' as '_', then the token.
std::string request_path(std::string unique_name, const std::string& token) {
  if (!unique_name.empty() && unique_name.front() == ':') unique_name.erase(0, 1);
  std::replace(unique_name.begin(), unique_name.end(), '.', '_');
  return fmt::format("{}/request/{}/{}", portal::kObject, unique_name, token);
}

std::string next_token() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("tovalo_pick_{}_{}", ::getpid(), counter.fetch_add(1));
}

struct Response {
  bool arrived = false;
  uint32_t code = 2;
  std::optional<std::vector<std::string>> uris;
};

std::unique_ptr<sdbus::IProxy> subscribe(sdbus::IConnection& conn, const std::string& path, Response& into) {
  auto proxy = sdbus::createProxy(conn, portal::kService, path);
  proxy->uponSignal("Response")
      .onInterface(kRequest)
      .call([&into](uint32_t code, const std::map<std::string, sdbus::Variant>& results) {
        into.arrived = true;
        into.code = code;
        auto it = results.find("uris");
        if (it != results.end() && it->second.containsValueOfType<std::vector<std::string>>())
          into.uris = it->second.get<std::vector<std::string>>();
      });
  proxy->finishRegistration();
  return proxy;
}

// Asks the portal to take its dialog down; it may already be gone.
void close_request(sdbus::IConnection& conn, const std::string& path) {
  try {
    auto proxy = sdbus::createProxy(conn, portal::kService, path);
    proxy->callMethod("Close").onInterface(kRequest).withTimeout(std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
}

}  // namespace

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view path = uri.substr(slash);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '?' || c == '#') return std::nullopt;  // a query or fragment names no folder
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char byte = char(hi * 16 + lo);
    if (byte == '\0') return std::nullopt;
    out += byte;
    i += 2;
  }
  return out;
}

PickOutcome outcome_of_portal_response(uint32_t response, const std::optional<std::vector<std::string>>& uris) {
  using Kind = PickOutcome::Kind;
  if (response == 1) {
    log_to(Level::Info, kTarget, "目录选择器:用户取消(response={})", response);
    return {.kind = Kind::Cancelled};
  }
  if (response == 2) {
    log_to(Level::Warn, kTarget, "目录选择器:模态会话中止(response={})", response);
    return {.kind = Kind::Failed, .error = fmt::format("response={}", response)};
  }
  if (response != 0) {
    log_to(Level::Info, kTarget, "目录选择器:未确认(response={})", response);
    return {.kind = Kind::Failed, .error = fmt::format("response={}", response)};
  }
  if (!uris || uris->empty()) {
    log_to(Level::Warn, kTarget, "目录选择器:已确认但未返回 URL");
    return {.kind = Kind::Failed, .error = "已确认但未返回 URL"};
  }
  auto path = path_of_file_uri(uris->front());
  if (!path) {
    log_to(Level::Warn, kTarget, "目录选择器:所选 URL 无本地路径");
    return {.kind = Kind::Failed, .error = "所选 URL 无本地路径"};
  }
  if (path->empty()) {
    log_to(Level::Warn, kTarget, "目录选择器:所选目录路径为空");
    return {.kind = Kind::Failed, .error = "所选目录路径为空"};
  }
  log_to(Level::Info, kTarget, "目录选择器:选中 {}", util::debug_str(*path));
  return {.kind = Kind::Chosen, .path = std::move(*path)};
}

std::optional<PickOutcome> pick_with_portal(const std::string& bus_address, std::chrono::milliseconds probe_timeout,
                                            unsigned long parent, const std::string& title, PickShared& shared) {
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = portal::connect(bus_address);
  } catch (const std::exception& e) {
    log_to(Level::Debug, kTarget, "目录选择器:会话总线不可用: {}", text::printable(e.what()));
    return std::nullopt;
  }
  if (!portal::name_available(*conn, portal::kService, probe_timeout)) {
    log_to(Level::Debug, kTarget, "目录选择器:总线上没有桌面门户");
    return std::nullopt;
  }
  Response response;
  std::string token = next_token();
  std::string predicted = request_path(conn->getUniqueName(), token);
  std::vector<std::unique_ptr<sdbus::IProxy>> watches;
  std::string handle;
  try {
    watches.push_back(subscribe(*conn, predicted, response));
    auto chooser = sdbus::createProxy(*conn, portal::kService, portal::kObject);
    std::map<std::string, sdbus::Variant> options;
    options["handle_token"] = sdbus::Variant(token);
    options["directory"] = sdbus::Variant(true);
    options["modal"] = sdbus::Variant(true);
    options["multiple"] = sdbus::Variant(false);
    std::string parent_window = parent ? fmt::format("x11:{:x}", parent) : std::string();
    sdbus::ObjectPath answered;
    chooser->callMethod("OpenFile")
        .onInterface(kChooser)
        .withTimeout(kOpenTimeout)
        .withArguments(parent_window, title, options)
        .storeResultsTo(answered);
    handle = answered;
    // A portal older than handle_token picks its own path; its answer
    // cannot have come before the call returned it.
    if (handle != predicted) watches.push_back(subscribe(*conn, handle, response));
  } catch (const sdbus::Error& e) {
    log_to(Level::Info, kTarget, "目录选择器:桌面门户未打开选择框({}: {}),改用下一种", text::printable(e.getName()), text::printable(e.getMessage()));
    return std::nullopt;
  } catch (const std::exception& e) {
    log_to(Level::Info, kTarget, "目录选择器:桌面门户未打开选择框({}),改用下一种", text::printable(e.what()));
    return std::nullopt;
  }
  log_to(Level::Info, kTarget, "目录选择器:桌面门户选择框已打开");
  try {
    for (;;) {
      while (!response.arrived && conn->processPendingRequest()) {
      }
      if (response.arrived) break;
      if (shared.cancelled()) {
        close_request(*conn, handle);
        log_to(Level::Info, kTarget, "目录选择器:请求方已放弃,关闭选择框");
        return PickOutcome{.kind = PickOutcome::Kind::Cancelled};
      }
      auto data = conn->getEventLoopPollData();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kCancelCheck);
      if (auto rel = data.getRelativeTimeout())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*rel));
      pollfd p{data.fd, data.events, 0};
      ::poll(&p, 1, int(wait.count()));
    }
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "目录选择器:等待桌面门户应答失败: {}", text::printable(e.what()));
    return PickOutcome{.kind = PickOutcome::Kind::Failed, .error = e.what()};
  }
  return outcome_of_portal_response(response.code, response.uris);
}

}  // namespace tovalo_app::platform::mac::picker
