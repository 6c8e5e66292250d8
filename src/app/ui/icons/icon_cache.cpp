#include "app/ui/icons/icon_cache.h"

#include <algorithm>

#include "app/platform/picture.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::icons {

std::optional<std::string_view> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

void write_type_key(std::string& out, std::string_view name, bool is_folder) {
  out.clear();
  if (is_folder) {
    out = "type:folder";
    return;
  }
  auto ext = extension_of(name);
  if (!ext) {
    out = "type:noext";
    return;
  }
  out = "ext:";
  for (char c : *ext) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
}

}  // namespace

std::string type_key(std::string_view name, bool is_folder) {
  std::string k;
  write_type_key(k, name, is_folder);
  return k;
}

Native Native::desktop() {
  Native n;
  n.type_icon = [](std::string_view mime) { return platform::mac::type_icon_rgba(mime); };
  n.custom_icon = [](std::string_view path) { return platform::mac::custom_icon_rgba(path); };
  n.uti_for = [](std::optional<std::string_view> ext, bool folder) { return platform::mac::uti_for(ext, folder); };
  return n;
}

IconCache::IconCache(host::ContextPtr ctx, Native native) : ctx_(std::move(ctx)), native_(std::move(native)) {
  key_buf_.reserve(64);
  auto [ttx, trx] = util::channel<IconRequest>();
  auto [ptx, prx] = util::channel<IconRequest>();
  auto [rtx, rrx] = util::channel<IconResponse>();
  try {
    type_thread_ = std::thread([rx = std::move(trx), tx = rtx, stop = stop_, n = native_]() mutable {
      util::set_current_thread_name("tvl-icon-loader");
      worker_loop(std::move(rx), std::move(tx), std::move(stop), std::move(n));
    });
    path_thread_ = std::thread([rx = std::move(prx), tx = std::move(rtx), stop = stop_, n = native_]() mutable {
      util::set_current_thread_name("tvl-icon-paths");
      worker_loop(std::move(rx), std::move(tx), std::move(stop), std::move(n));
    });
  } catch (const std::system_error& e) {
    util::log::warn("图标加载线程启动失败,结果行将回落兜底字形:{}", e.what());
    stop_->store(true, std::memory_order_relaxed);
    return;  // the senders go with this frame: a started thread sees its channel closed
  }
  types_tx_ = std::move(ttx);
  paths_tx_ = std::move(ptx);
  responses_ = std::move(rrx);
}

IconCache::~IconCache() {
  stop_->store(true, std::memory_order_relaxed);
  types_tx_.reset();
  paths_tx_.reset();
  responses_.close();
  // A native call in progress may take its time (a slow disk); the thread
  // ends after it and owns nothing of ours.
  if (type_thread_.joinable()) type_thread_.detach();
  if (path_thread_.joinable()) path_thread_.detach();
  if (ctx_) {
    for (auto& [k, t] : type_textures_) ctx_->destroy_texture(t);
    for (auto& [k, t] : path_icons_) ctx_->destroy_texture(t);
  }
}

void IconCache::use_in(host::ViewportId viewport) {
  for (size_t i = 0; i < viewport_count_; ++i)
    if (viewports_[i] == viewport) return;
  if (viewport_count_ < viewports_.size()) viewports_[viewport_count_++] = viewport;
}

void IconCache::repaint_soon(host::Context& ctx, std::chrono::milliseconds after) {
  for (size_t i = 0; i < viewport_count_; ++i) {
    if (after.count() == 0)
      ctx.request_repaint(viewports_[i]);
    else
      ctx.request_repaint_after(viewports_[i], after);
  }
}

void IconCache::release(void* texture) {
  if (texture && ctx_) ctx_->destroy_texture(texture);
}

void* IconCache::load_texture(host::Context& ctx, std::string_view name, const Pixels& rgba) {
  if (!rgba || rgba->size() != platform::mac::kIconBytes) return nullptr;
  // The toolkit takes straight alpha; the loader answers premultiplied.
  platform::picture::Picture p{platform::mac::kIconSide, platform::mac::kIconSide, *rgba, true};
  platform::picture::unpremultiply(p);
  return ctx.create_texture(p.rgba.data(), p.width, p.height, name);
}

void IconCache::store_path_icon(const std::string& path, void* texture) {
  auto it = path_icons_.find(path);
  if (it == path_icons_.end()) {
    path_order_.push_back(path);
    path_icons_.emplace(path, texture);
  } else {
    if (it->second != texture) release(it->second);
    it->second = texture;
  }
  trim_path_icons();
}

void IconCache::trim_path_icons() {
  while (path_icons_.size() > kMaxPathIcons) {
    auto it = path_icons_.end();
    while (!path_order_.empty() && it == path_icons_.end()) {
      it = path_icons_.find(path_order_.front());
      path_order_.pop_front();
    }
    if (it == path_icons_.end()) it = path_icons_.begin();
    release(it->second);
    path_icons_.erase(it);
  }
}

void IconCache::fail_pending() {
  for (auto& u : pending_types_) failed_types_.insert(u);
  pending_types_.clear();
  auto paths = std::move(pending_paths_);
  pending_paths_.clear();
  for (const auto& p : paths) store_path_icon(p, nullptr);
}

void IconCache::begin_frame(host::Context& ctx) { begin_frame(ctx, host::Clock::now()); }

void IconCache::begin_frame(host::Context& ctx, host::Clock::time_point now) {
  bool progress = false, gone = false;
  if (responses_) {
    for (;;) {
      auto r = responses_.try_recv();
      if (r) {
        inbox_.push_back(std::move(*r));
        progress = true;
      } else {
        gone = r.error() == util::RecvError::Disconnected;
        break;
      }
    }
  }
  if (gone) {
    util::log::warn("图标加载线程已断开:在途请求统一落失败/无自定义");
    types_tx_.reset();
    paths_tx_.reset();
    responses_ = {};
    fail_pending();
  }
  for (size_t n = 0; n < kAnswersPerFrame && !inbox_.empty(); ++n) {
    IconResponse r = std::move(inbox_.front());
    inbox_.pop_front();
    if (r.kind == Kind::Path) {
      pending_paths_.erase(r.key);
      void* tex = r.rgba ? load_texture(ctx, "icon-path:" + r.key, r.rgba) : nullptr;
      store_path_icon(r.key, tex);
    } else {
      pending_types_.erase(r.key);
      void* tex = r.rgba ? load_texture(ctx, "icon-type:" + r.key, r.rgba) : nullptr;
      if (tex) {
        auto [it, fresh] = type_textures_.try_emplace(r.key, tex);
        if (!fresh) {
          release(it->second);
          it->second = tex;
        }
      } else {
        failed_types_.insert(r.key);
      }
    }
  }
  if (!inbox_.empty()) repaint_soon(ctx, std::chrono::milliseconds(0));
  if (pending_types_.empty() && pending_paths_.empty()) {
    stall_since_.reset();
    return;
  }
  if (!stall_since_ || progress) stall_since_ = now;
  if (now - *stall_since_ < kStallLimit) {
    repaint_soon(ctx, std::chrono::milliseconds(16));
  } else {
    util::log::warn("图标加载 {}s 无响应:在途请求统一落失败/无自定义", kStallLimit.count());
    stall_since_.reset();
    fail_pending();
  }
}

void* IconCache::icon(host::Context& ctx, const protocol::HitEntry& hit) {
  return icon(ctx, hit.name, hit.path, hit.is_dir);
}

void* IconCache::icon(host::Context& ctx, std::string_view name, const std::string& path, bool is_folder) {
  // 1-2: the path's own icon, asked once.
  if (auto it = path_icons_.find(path); it != path_icons_.end()) {
    if (it->second) return it->second;
  } else if (!pending_paths_.contains(path)) {
    pending_paths_.insert(path);
    if (paths_tx_ && paths_tx_.send(IconRequest{Kind::Path, path})) {
      repaint_soon(ctx, std::chrono::milliseconds(16));
    } else {
      pending_paths_.erase(path);
      store_path_icon(path, nullptr);
    }
  }
  // 3: the type of the name, memoised by its key.
  write_type_key(key_buf_, name, is_folder);
  auto ut = type_utis_.find(std::string_view(key_buf_));
  if (ut == type_utis_.end()) {
    std::string uti = native_.uti_for ? native_.uti_for(extension_of(name), is_folder) : "application/octet-stream";
    // The memo is capped: names are the user's, and any number of distinct
    // extensions may scroll past. The oldest keys go first.
    while (type_utis_.size() >= kMaxTypeKeys && !type_key_order_.empty()) {
      type_utis_.erase(type_key_order_.front());
      type_key_order_.pop_front();
    }
    type_key_order_.push_back(key_buf_);
    ut = type_utis_.emplace(key_buf_, std::move(uti)).first;
  }
  const std::string& uti = ut->second;
  // 4-6: its texture, or ask for it once.
  if (auto tt = type_textures_.find(uti); tt != type_textures_.end()) return tt->second;
  if (failed_types_.contains(uti) || pending_types_.contains(uti)) return nullptr;
  pending_types_.insert(uti);
  if (types_tx_ && types_tx_.send(IconRequest{Kind::Type, uti})) {
    repaint_soon(ctx, std::chrono::milliseconds(16));
  } else {
    pending_types_.erase(uti);
    failed_types_.insert(uti);
  }
  return nullptr;
}

void IconCache::on_reset() {
  for (auto it = path_icons_.begin(); it != path_icons_.end();) {
    if (!it->second)
      it = path_icons_.erase(it);
    else
      ++it;
  }
  std::erase_if(path_order_, [&](const std::string& p) { return !path_icons_.contains(p); });
  trim_path_icons();
}

}  // namespace tovalo_app::ui::icons
