#include "client/app_calls.h"

#include <fmt/format.h>

namespace client {

std::optional<std::string> daemon_version(const DaemonPaths& paths, const CallOptions& options) {
  auto conn = connect(paths, options);
  if (!conn || !*conn) return std::nullopt;
  auto resp = call(**conn, protocol::request::Status{});
  if (!resp) return std::nullopt;
  auto* s = std::get_if<protocol::response::Status>(&*resp);
  if (!s || s->daemon_version.empty()) return std::nullopt;
  return std::move(s->daemon_version);
}

util::Result<VolumePrefsOutcome> volumes_call(const DaemonPaths& paths, protocol::Request request,
                                              const CallOptions& options) {
  auto conn = connect(paths, options);
  if (!conn) return util::fail(std::move(conn.error()));
  if (!*conn) return util::fail("daemon 未在运行;卷偏好需引擎在线,先执行 tovalo start");
  auto resp = call(**conn, request);
  if (!resp)
    // An older daemon closes the connection on a request it does not know.
    return util::fail("{};若引擎为旧版本,请重启引擎:tovalo stop && tovalo start(或托盘拉起)", resp.error().to_string());
  if (auto* v = std::get_if<protocol::response::VolumesPrefs>(&*resp))
    return VolumePrefsOutcome{v->auto_, std::move(v->excluded), std::move(v->message)};
  if (auto* e = std::get_if<protocol::response::Error>(&*resp)) return util::fail(util::Error(std::move(e->message)));
  return util::fail("意外响应: {}", protocol::debug_text(*resp));
}

util::Result<VolumePrefsOutcome> volumes_prefs(const DaemonPaths& paths, const CallOptions& options) {
  return volumes_call(paths, protocol::request::VolumesPrefs{}, options);
}

util::Result<VolumePrefsOutcome> set_volume_prefs(const DaemonPaths& paths, bool auto_, std::vector<std::string> excluded,
                                                  const CallOptions& options) {
  return volumes_call(paths, protocol::request::VolumesSet{protocol::kProtocolVersion, auto_, std::move(excluded)},
                      options);
}

}  // namespace client
