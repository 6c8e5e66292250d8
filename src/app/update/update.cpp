#include "app/update/update.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/i18n/i18n.h"
#include "app/process/process.h"
#include "app/text.h"
#include "util/debug_form.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/utf8.h"
#include "util/version.h"

namespace tovalo_app::update {

using i18n::Text;

namespace {

constexpr std::string_view kPartNames[] = {"major", "minor", "patch"};

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  const std::string_view whole = rest;
  uint64_t nums[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '.') {
        if (rest.empty()) return std::unexpected(fmt::format("版本号缺少 {}", kPartNames[i]));
      }
      rest.remove_prefix(1);
    }
    size_t dot = rest.find('.');
    std::string_view p = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    if (p.empty()) return std::unexpected(fmt::format("版本号 {} 非法: {}", kPartNames[i], util::debug_str(p)));
    // Every character is checked before the value is built, so a long part that also holds a
    // non-digit is invalid rather than too large.
    for (char c : p)
      if (c < '0' || c > '9') return std::unexpected(fmt::format("版本号 {} 非法: {}", kPartNames[i], util::debug_str(p)));
    uint64_t v = 0;
    for (char c : p) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10)
        return std::unexpected(fmt::format("版本号 {} 溢出: {}", kPartNames[i], util::debug_str(p)));
      v = v * 10 + d;
    }
    nums[i] = v;
    if (i < 2 && rest.empty()) return std::unexpected(fmt::format("版本号缺少 {}", kPartNames[i + 1]));
  }
  if (!rest.empty()) return std::unexpected(fmt::format("版本号段数过多: {}", util::debug_str(whole)));
  return Version{nums[0], nums[1], nums[2]};
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::expected<Manifest, std::string> Manifest::parse(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("JSON 语法错误"));
  if (!j.is_object()) return std::unexpected(std::string("清单应为 JSON 对象"));
  auto it = j.find("version");
  if (it == j.end()) return std::unexpected(std::string("缺少 version 字段"));
  if (!it->is_string()) return std::unexpected(std::string("version 应为字符串"));
  return Manifest{it->get<std::string>()};
}

std::string_view debug_name(UpdatePhase::Kind kind) {
  switch (kind) {
    case UpdatePhase::Kind::Idle: return "Idle";
    case UpdatePhase::Kind::Checking: return "Checking";
    case UpdatePhase::Kind::UpToDate: return "UpToDate";
    case UpdatePhase::Kind::Available: return "Available";
    case UpdatePhase::Kind::Failed: return "Failed";
  }
  return "Idle";
}

std::string manifest_url() {
  const char* v = std::getenv("TOVALLO_UPDATE_URL");
  if (v && util::is_valid_utf8(v)) return v;
  return std::string(kEndpoint) + "/version.json";
}

CheckOutcome evaluate(const std::expected<std::string, std::string>& fetched) {
  using K = CheckOutcome::Kind;
  if (!fetched) return {K::Failed, {}, fetched.error()};
  auto m = Manifest::parse(*fetched);
  if (!m) return {K::Failed, {}, fmt::format("版本清单解析失败: {}", m.error())};
  auto v = Version::parse(m->version);
  if (!v) return {K::Failed, {}, fmt::format("清单版本非法: {}", v.error())};
  auto ours = Version::parse(util::kProductVersion);
  if (ours && *v > *ours) return {K::Available, v->to_string(), {}};
  return {K::UpToDate, {}, {}};
}

CheckOutcome fetch_and_evaluate(const platform::mac::FetchOptions& options) {
  std::string url = manifest_url();
  util::log::info("检查更新: {}", text::printable(url));
  return evaluate(platform::mac::fetch_url_bytes(url, kFetchTimeout, kMaxManifestBytes, options));
}

std::optional<util::Sender<CheckOutcome>> UpdateState::begin(Clock::time_point now) {
  if (rx) return std::nullopt;
  auto [tx, r] = util::channel<CheckOutcome>();
  rx.emplace(std::move(r));
  started = now;
  phase = UpdatePhase{UpdatePhase::Kind::Checking, {}};
  return std::move(tx);
}

bool UpdateState::tick(Clock::time_point now) {
  if (!rx) return false;
  auto finish = [&](UpdatePhase p) {
    rx.reset();
    started.reset();
    phase = std::move(p);
    return true;
  };
  if (started && now - *started >= kGiveUpAfter) {
    util::log::warn("检查更新超时({} 秒无结果)", kGiveUpAfter.count());
    return finish({UpdatePhase::Kind::Failed, {}});
  }
  auto got = rx->try_recv();
  if (!got) {
    if (got.error() == util::RecvError::Empty) return false;
    util::log::warn("检查更新工作线程异常退出(无结果)");
    return finish({UpdatePhase::Kind::Failed, {}});
  }
  switch (got->kind) {
    case CheckOutcome::Kind::UpToDate: return finish({UpdatePhase::Kind::UpToDate, {}});
    case CheckOutcome::Kind::Available: return finish({UpdatePhase::Kind::Available, got->version});
    case CheckOutcome::Kind::Failed:
      util::log::warn("检查更新失败: {}", text::printable(got->message));
      return finish({UpdatePhase::Kind::Failed, {}});
  }
  return false;
}

void UpdateState::spawn_failed(std::string_view error) {
  rx.reset();
  started.reset();
  phase = UpdatePhase{UpdatePhase::Kind::Failed, {}};
  util::log::warn("检查更新工作线程启动失败: {}", error);
}

util::Status spawn_check_thread(util::Sender<CheckOutcome> tx, std::function<void()> repaint,
                                platform::mac::FetchOptions options) {
  try {
    std::thread([tx = std::move(tx), repaint = std::move(repaint), options = std::move(options)] {
      util::set_current_thread_name("update-check");
      try {
        (void)tx.send(fetch_and_evaluate(options));  // a check given up on finds no receiver
      } catch (const std::exception& e) {
        util::log::warn("检查更新线程异常: {}", e.what());
      }
      if (repaint) repaint();
    }).detach();
  } catch (const std::exception& e) {
    return util::fail("{}", e.what());
  }
  return {};
}

std::string status_text(const UpdatePhase& phase) {
  switch (phase.kind) {
    case UpdatePhase::Kind::Idle: return std::string(i18n::tr(Text::NotCheckedYet));
    case UpdatePhase::Kind::Checking: return std::string(i18n::tr(Text::Checking));
    case UpdatePhase::Kind::UpToDate: return std::string(i18n::tr(Text::UpToDate));
    case UpdatePhase::Kind::Available:
      return i18n::fill(i18n::tr(Text::VersionAvailable), {{"version", phase.version}});
    case UpdatePhase::Kind::Failed: return std::string(i18n::tr(Text::UpdateCheckFailed));
  }
  return {};
}

std::string tray_text(const UpdatePhase& phase) {
  switch (phase.kind) {
    case UpdatePhase::Kind::Checking: return std::string(i18n::tr(Text::CheckingMenuItem));
    case UpdatePhase::Kind::Available:
      return i18n::fill(i18n::tr(Text::VersionAvailableMenuItem), {{"version", phase.version}});
    // The menu is where a check from the tray was asked for: it says the
    // last one failed, and a click tries again.
    case UpdatePhase::Kind::Failed: return std::string(i18n::tr(Text::UpdateCheckFailedTryAgainMenuItem));
    default: return std::string(i18n::tr(Text::CheckForUpdatesMenuItem));
  }
}

std::string download_page() {
  return std::string(kEndpoint) + (i18n::current() == i18n::Lang::En ? "/en/#download" : "/#download");
}

std::expected<void, std::string> open_download_page() {
  std::string page = download_page();
  util::log::info("打开下载页: {}", page);
  auto opener = process::find_in_path("xdg-open");
  if (!opener) return std::unexpected(fmt::format("启动 open 失败: {}", util::Error::os(ENOENT).to_string()));
  auto pid = process::spawn(*opener, {page}, process::Stdio::Inherit);
  if (!pid) return std::unexpected(fmt::format("启动 open 失败: {}", pid.error().to_string()));
  process::reap_in_background(
      *pid, [](const util::Error& e) { util::log::warn("等待 open 退出失败: {}", e.to_string()); },
      [page](const std::string& status) { util::log::warn("open 退出异常({}):{}", status, page); });
  return {};
}

}  // namespace tovalo_app::update
