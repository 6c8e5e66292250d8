#include "app/ui/quicklook.h"

#include <cstdlib>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/clipboard.h"
#include "app/platform/platform.h"
#include "app/platform/previewer.h"
#include "app/ui/preview/preview_window.h"

namespace tovalo_app::ui::quicklook {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::mac_quicklook";
using i18n::Text;
using util::log::Level;
using namespace std::chrono_literals;

struct State {
  host::ContextPtr ctx;
  bool service_checked = false;
  std::unique_ptr<platform::previewer::Previewer> service;
  bool service_was_visible = false;
  preview::PreviewWindow window;
  unsigned long return_to = 0;
};

State& st() {
  static State s;
  return s;
}

void close_window(host::Context& ctx) {
  st().window.clear(ctx);
  ctx.send_command(kPreviewViewport, host::Command::visible(false));
  ctx.request_repaint(host::kRoot);
}

util::Status cannot() { return util::fail(util::Error(std::string(i18n::tr(Text::CannotPreviewItem)))); }

// The desktop's previewer, asked once per process. TVL_PREVIEWER=own keeps
// to our own window.
platform::previewer::Previewer* service() {
  State& s = st();
  if (!s.service_checked) {
    s.service_checked = true;
    const char* force = std::getenv("TVL_PREVIEWER");
    if (!(force && std::string_view(force) == "own")) s.service = platform::previewer::Previewer::connect(500ms);
    log_to(Level::Info, kTarget, "快速查看后端:{}", s.service ? "桌面预览服务" : "自带预览窗口");
  }
  return s.service.get();
}

// Our own window opens centred on the window it was opened from (the
// result window), inside the work area of the monitor under that window's
// centre: left to itself, the window manager puts it in a corner of the
// screen, over the results.
void place_over_root(host::Context& ctx) {
  auto from = ctx.info(host::kRoot);
  if (!from || !from->inner_rect || !from->visible) return;
  const host::Rect& r = *from->inner_rect;
  const int cx = int(r.x + r.w / 2), cy = int(r.y + r.h / 2);
  host::ViewportBuilder b = preview::builder();
  float w = b.width, h = b.height;
  if (auto me = ctx.info(kPreviewViewport); me && me->inner_rect && me->inner_rect->w > 0 && me->inner_rect->h > 0)
    w = me->inner_rect->w, h = me->inner_rect->h;
  auto area = platform::mac::work_area_at(cx, cy);
  if (!area) return;
  platform::mac::Area at = platform::mac::centred_in(*area, cx, cy, int(w), int(h));
  if (at.w != int(w) || at.h != int(h)) ctx.send_command(kPreviewViewport, host::Command::inner_size(float(at.w), float(at.h)));
  ctx.send_command(kPreviewViewport, host::Command::position(float(at.x), float(at.y)));
  log_to(Level::Info, kTarget, "预览窗口位置:({}, {}) {}×{},居中于完整窗口 ({}, {})", at.x, at.y, at.w, at.h, cx, cy);
}

}  // namespace

void install(host::ContextPtr ctx) { st().ctx = std::move(ctx); }

util::Status show(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  State& s = st();
  if (!s.ctx || !s.ctx->on_modal_thread()) return cannot();
  if (auto* svc = service()) {
    svc->show_file(platform::clipboard::file_uri(paths.front()), s.ctx->native_window(host::kRoot));
    s.service_was_visible = true;
    log_to(Level::Info, kTarget, "快速查看:打开 {} 项 panelVisible={} panelKey={}", paths.size(), true, true);
    return {};
  }
  // A new show while open replaces the items in place.
  auto& w = s.window;
  bool was_open = w.open;
  w.paths = paths;
  w.index = 0;
  w.open = true;
  w.close_requested = false;
  w.shown.reset();
  w.request(s.ctx);
  s.ctx->request_repaint(host::kRoot);
  if (!was_open) {
    place_over_root(*s.ctx);
    s.ctx->send_command(kPreviewViewport, host::Command::visible(true));
  }
  s.ctx->send_command(kPreviewViewport, host::Command::focus());
  log_to(Level::Info, kTarget, "快速查看:打开 {} 项 panelVisible={} panelKey={}", paths.size(), true, true);
  return {};
}

util::Status toggle(const std::vector<std::string>& paths, unsigned long window) {
  if (visible()) {
    dismiss();
    restore_focus(window);
    return {};
  }
  return show(paths);
}

void dismiss() {
  State& s = st();
  if (s.service && s.service_was_visible) s.service->close();
  s.service_was_visible = false;
  if (s.window.open && s.ctx) close_window(*s.ctx);
}

void poll(unsigned long window) {
  State& s = st();
  if (s.service) {
    bool now = s.service->visible();
    bool was = std::exchange(s.service_was_visible, now);
    if (was && !now) {
      log_to(Level::Info, kTarget, "快速查看:面板已由系统关闭,归还焦点");
      restore_focus(window);
    }
    if (now && s.ctx) s.ctx->request_repaint_after(host::kRoot, 200ms);
  }
  if (s.window.open && s.window.close_requested) {
    close_window(*s.ctx);
    log_to(Level::Info, kTarget, "快速查看:面板已由系统关闭,归还焦点");
    restore_focus(window);
  }
}

void restore_focus(unsigned long window) {
  State& s = st();
  if (!s.ctx || !window) return;
  if (window == s.ctx->native_window(host::kRoot)) s.ctx->send_command(host::kRoot, host::Command::focus());
}

bool visible() {
  State& s = st();
  return s.window.open || (s.service && s.service->visible());
}

void prepare() {
  // Only when the previews are ours: the desktop's previewer needs no window.
  if (!service()) st().window.made = true;
}

void declare(host::Context& ctx) {
  State& s = st();
  auto& w = s.window;
  if (!w.open && !w.made) return;
  // The window's own close: handled here too, so that a result window
  // that is not drawing still lets the preview go.
  if (w.open && w.close_requested) {
    close_window(ctx);
    log_to(Level::Info, kTarget, "快速查看:面板已由系统关闭,归还焦点");
    restore_focus(ctx.native_window(host::kRoot));
  }
  if (w.step != 0 && !w.paths.empty()) {
    size_t n = w.paths.size();
    w.index = w.step > 0 ? (w.index + 1) % n : (w.index + n - 1) % n;
    w.step = 0;
    w.shown.reset();
    w.request(s.ctx);
  }
  if (w.open && w.regrow) w.request_larger(s.ctx);
  if (w.take_result(ctx)) ctx.request_repaint(kPreviewViewport);
  w.made = true;
  ctx.show_viewport_deferred(kPreviewViewport, preview::builder(), [&w, c = s.ctx](host::Frame& f) {
    bool before = w.close_requested || w.step != 0;
    preview::draw(w, f, *c);
    // Closing and stepping are carried out by the root frame.
    if (!before && (w.close_requested || w.step != 0)) c->request_repaint(host::kRoot);
  });
}

std::pair<int, int> debug_texture_size() {
  auto& w = st().window;
  return w.texture ? std::pair{w.tex_w, w.tex_h} : std::pair{0, 0};
}

std::string debug_state() {
  auto& w = st().window;
  if (!w.open) return "closed";
  if (!w.shown) return "loading";
  if (!*w.shown) return "missing";
  if (std::holds_alternative<platform::preview::Summary>((*w.shown)->body) && w.icon_texture) return "summary icon";
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, platform::preview::Image>) return fmt::format("image {}x{}", b.width, b.height);
        else if constexpr (std::is_same_v<T, platform::preview::Text>) return "text";
        else if constexpr (std::is_same_v<T, platform::preview::Folder>) return "folder";
        else return "summary";
      },
      (*w.shown)->body);
}

}  // namespace tovalo_app::ui::quicklook
