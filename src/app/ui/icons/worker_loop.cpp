// The loader threads' loop: the desktop's icon calls, one request at a time.
#include "app/ui/icons/icon_cache.h"
#include "util/log.h"

namespace tovalo_app::ui::icons {

void worker_loop(util::Receiver<IconRequest> requests, util::Sender<IconResponse> responses,
                 std::shared_ptr<std::atomic<bool>> stop, Native native) {
  try {
    while (!stop->load(std::memory_order_relaxed)) {
      auto req = requests.recv();
      if (!req) return;
      if (stop->load(std::memory_order_relaxed)) return;
      IconResponse resp{req->kind, std::move(req->key), std::nullopt};
      const auto& fetch = resp.kind == Kind::Type ? native.type_icon : native.custom_icon;
      if (fetch) resp.rgba = fetch(resp.key);
      if (!responses.send(std::move(resp))) return;
    }
  } catch (const std::exception& e) {
    util::log::error("图标加载线程异常结束:{}", e.what());
  } catch (...) {
    util::log::error("图标加载线程异常结束");
  }
}

}  // namespace tovalo_app::ui::icons
