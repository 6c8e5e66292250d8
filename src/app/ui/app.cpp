#include "app/ui/app.h"

#include "app/ui/icons/icon_cache.h"

#include <imgui.h>

#include <cmath>
#include <thread>
#include <utility>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "util/debug_form.h"
#include "app/platform/platform.h"
#include "app/tray/tray_menu.h"
#include "app/ui/quicklook.h"
#include "app/ui/settings/settings_window.h"
#include "app/window_state/window_state.h"

namespace tovalo_app::ui {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;
using namespace std::chrono_literals;
namespace mac = platform::mac;

std::string joined(const std::vector<std::string>& keys) {
  if (keys.empty()) return "(未注册)";
  std::string out;
  for (const auto& k : keys) out += k;
  return out;
}

}  // namespace

host::ViewportBuilder palette_builder() {
  host::ViewportBuilder b;
  b.title = "palette";
  b.width = 700;
  b.height = 246;
  b.transparent = true;
  b.decorations = false;
  b.visible = false;
  b.shadow = false;
  b.always_on_top = true;
  b.resizable = false;
  return b;
}

bool palette_ready(host::Context& ctx) { return ctx.fonts_ready() && mac::palette_patched(); }

bool palette_show(const SharedPtr& shared, host::Context& ctx) {
  if (!palette_ready(ctx)) {
    // Shown by the frame logic as soon as it can be: a press in the first
    // moments after start must neither be lost nor draw names in a font
    // without their glyphs.
    bool first;
    {
      std::lock_guard lock(shared->first);
      first = !std::exchange(shared->second->palette_show_pending, true);
    }
    if (first)
      log_to(Level::Info, kTarget, "悬浮条唤起挂起:{}", ctx.fonts_ready() ? "悬浮条窗口未就绪" : "字体图集未就绪");
    ctx.request_repaint(host::kRoot);
    return true;
  }
  auto w = mac::show_palette(70.0);
  if (!w) {
    log_to(Level::Warn, kTarget, "悬浮条唤起失败(保持隐藏):{}", w.error().to_string());
    return false;
  }
  float width = std::clamp(float(*w), 480.0f, 700.0f);
  theme::Theme t = theme::current_theme();
  {
    std::lock_guard lock(shared->first);
    Shared& s = *shared->second;
    s.palette.width = width;
    s.palette.reset();
    s.palette.summoned_at = host::Clock::now();
    s.palette_visible = true;
    s.theme.check_now_with(ctx, t);
  }
  ctx.request_repaint(kPaletteViewport);
  return true;
}

bool take_pending_show(const SharedPtr& shared, host::Context& ctx) {
  if (!palette_ready(ctx)) return false;
  {
    std::lock_guard lock(shared->first);
    if (!std::exchange(shared->second->palette_show_pending, false)) return false;
  }
  log_to(Level::Info, kTarget, "悬浮条挂起的唤起:现在显示");
  return palette_show(shared, ctx);
}

bool palette_toggle(const SharedPtr& shared, host::Context& ctx, std::string_view source) {
  bool visible;
  {
    std::lock_guard lock(shared->first);
    visible = shared->second->palette_visible;
  }
  if (!visible) return palette_show(shared, ctx);
  {
    std::lock_guard lock(shared->first);
    shared->second->palette_visible = false;
    shared->second->palette.reset();
  }
  ctx.send_command(kPaletteViewport, host::Command::visible(false));
  log_to(Level::Info, kTarget, "悬浮条隐藏({})", source);
  return true;
}

void show_root_window(host::Context& ctx) {
  if (auto r = mac::show_root_window(); !r) {
    log_to(Level::Warn, kTarget, "根窗原生唤起失败,退回 GLFW 命令:{}", r.error().to_string());
    ctx.send_command(host::kRoot, host::Command::visible(true));
  }
  ctx.request_repaint(host::kRoot);
}

void results_open(const SharedPtr& shared, host::Context& ctx) {
  quicklook::prepare();
  theme::Theme t = theme::current_theme();
  {
    std::lock_guard lock(shared->first);
    shared->second->results.prepare_open();
    shared->second->theme.check_now_with(ctx, t);
  }
  show_root_window(ctx);
}

void draw_palette(host::Frame& frame, const SharedPtr& shared, host::Context& ctx) {
  auto now = host::Clock::now();
  std::unique_lock lock(shared->first);
  Shared& s = *shared->second;
  s.theme.maybe_apply(ctx, now);
  s.palette.tick(now);
  mac::reanchor();
  auto hide = [&](std::string_view why) {
    s.palette_visible = false;
    s.palette.reset();
    ctx.send_command(kPaletteViewport, host::Command::visible(false));
    log_to(Level::Info, kTarget, "悬浮条隐藏({})", why);
  };
  if (frame.info().close_requested) hide("视口关闭请求");
  uint8_t r = s.palette.draw(frame);
  if (r == 0 && s.palette_visible) {
    hide("Esc/打开成功/失焦");
  } else if (r == 1) {
    if (auto q = std::exchange(s.palette.full_window_query, std::nullopt)) {
      log_to(Level::Info, kTarget, "⌥↵:打开完整窗口并带查询词 {}", util::debug_str(*q));
      s.results.set_query(*q);
    }
    s.results.prepare_open();
    s.palette_visible = false;
    s.palette.reset();
    ctx.send_command(kPaletteViewport, host::Command::visible(false));
    lock.unlock();
    mac::sync_blur(12.0, 70.0, 0.0, false);
    show_root_window(ctx);
    return;
  }
  if (s.palette_visible && !s.palette.was_focused && frame.info().focused == false) mac::refocus_palette();
  if (s.palette_visible) {
    ctx.request_repaint_after(kPaletteViewport, 2s);
    ctx.request_repaint_after(kPaletteViewport, 33ms);
  }
  mac::sync_blur(12.0, 70.0, s.palette.clip_height, s.palette_visible);
}

App::App(host::ContextPtr ctx, Startup st)
    : ctx_(std::move(ctx)), incoming_(std::move(st.incoming)), data_dir_(std::move(st.data_dir)) {
  host::Context& c = *ctx_;
  // 1. The second-launch thread may now ask for frames.
  if (st.guard && st.guard->ctx) st.guard->ctx->set([ctx = ctx_] { ctx->request_repaint(host::kRoot); });
  // 2. Hotkeys: registered once the palette can be shown (install_hotkeys),
  // so that no summon ever finds it unready. Keys typed after a summon then
  // go straight to the palette's own window, and no other window's keys are
  // ever taken to bridge a wait.
  pending_hotkeys_ = PendingHotkeys{st.system_hotkeys, st.settings.palette_hotkey, st.settings.window_hotkey};
  // 3. Tray.
  install_tray(st.tray);
  // 5. Fonts: the host built the atlas from fontconfig's families.
  // 6. Text scale.
  float scale = tovalo_app::settings::font_scale(st.settings.font_size);
  host::font::SCALE_BITS.store(std::bit_cast<uint32_t>(scale), std::memory_order_relaxed);
  // 7. Theme.
  theme::Theme t = theme::current_theme();
  theme::apply(c, t);
  log_to(Level::Info, kTarget, "启动外观:{}", theme::debug_name(t));
  // 8. The native layer.
  auto viewport_of = [](std::string_view title) {
    return title == "palette" ? kPaletteViewport : title == "tovalo" ? host::kRoot : kSettingsViewport;
  };
  mac::install_host(mac::HostLink{
      c.native_display(),
      [ctx = ctx_, viewport_of](std::span<const std::string_view> titles) -> unsigned long {
        for (auto title : titles)
          if (unsigned long w = ctx->native_window(viewport_of(title))) return w;
        return 0;
      },
      [ctx = ctx_, viewport_of](std::span<const std::string_view> titles) -> unsigned long {
        for (auto title : titles)
          if (unsigned long w = ctx->native_window(viewport_of(title))) return w;
        return titles.empty() ? 0 : ctx->make_window(viewport_of(titles.front()));
      },
      [ctx = ctx_] { ctx->request_repaint(kPaletteViewport); }});
  mac::install_space_repaint([ctx = ctx_](std::chrono::milliseconds d) { ctx->request_repaint_after(kPaletteViewport, d); });
  opaque_ = !mac::compositing();
  quicklook::install(ctx_);
  // 9, 10. The shared record.
  shared_ = std::make_shared<std::pair<std::mutex, std::optional<Shared>>>();
  shared_->second.emplace(Shared{
      palette::PaletteState(ctx_, data_dir_, kPaletteViewport, hotkeys_.snapshot.palette_note),
      results::ResultsState(ctx_, data_dir_),
      settings::SettingsState(st.settings, data_dir_, hotkeys_.snapshot),
      update::UpdateState{},
      theme::ThemeFollow{},
      false,
  });
  shared_->second->theme.last = t;
  shared_->second->palette.opaque_background = opaque_;
  shared_->second->results.opaque = opaque_;
  // 11. Update checks: one now and the daily one, when the settings want them.
  if (st.settings.check_updates) {
    spawn_update_check(shared_, ctx_);
    if (auto r = spawn_auto_check(data_dir_, [shared = shared_, ctx = ctx_] { spawn_update_check(shared, ctx); }); !r)
      log_to(Level::Error, kTarget, "定时检查更新线程启动失败:{}", r.error().to_string());
  }
}

void App::install_hotkeys() {
  PendingHotkeys p = *std::exchange(pending_hotkeys_, std::nullopt);
  hotkey::UiHooks hooks{[ctx = ctx_](std::function<void()> f) { ctx->post_main(std::move(f)); },
                        [ctx = ctx_] { ctx->request_repaint(host::kRoot); }};
  if (p.system)
    hotkeys_ = hotkey::install(hooks, p.palette, p.window);
  else
    hotkeys_ = hotkey::install_with(nullptr, "测试中不注册全局热键", hooks, std::nullopt, std::nullopt);
  {
    std::lock_guard lock(shared_->first);
    shared_->second->settings.hotkeys = hotkeys_.snapshot;
    shared_->second->palette.hotkey_note = hotkeys_.snapshot.palette_note;
  }
  // Presses go straight to the windows when the record is free.
  hotkeys_.attach([shared = shared_, ctx = ctx_](hotkey::Action a) {
    if (!shared->first.try_lock()) return false;
    shared->first.unlock();
    if (a == hotkey::Action::TogglePalette) return palette_toggle(shared, *ctx, "热键");
    results_open(shared, *ctx);
    return true;
  });
}

void App::logic(host::Context& ctx, host::Frame& frame) {
  if (!first_frame_done_) {
    first_frame_done_ = true;
    ctx.send_command(host::kRoot, host::Command::visible(false));
    ctx.request_repaint(host::kRoot);
    log_to(Level::Info, kTarget, "根窗首帧纠偏:Visible(false)(产品形态三窗皆隐)");
  } else if (!visibility_logged_) {
    visibility_logged_ = true;
    log_to(Level::Info, kTarget, "三窗皆隐回读:根窗 isVisible={} 悬浮条 isVisible={} 设置 isVisible={}(期望恒 false;None = 尚未创建)",
           util::debug_opt(mac::root_visible()), util::debug_opt(mac::palette_visible()), util::debug_opt(mac::settings_visible()));
  }
  if (incoming_) {
    while (incoming_->try_recv()) {
      util::log::log_limited(Level::Info, kTarget, "二次启动唤起:显示悬浮条");
      palette_show(shared_, ctx);
    }
  }
  tick_update(ctx);
  {
    std::lock_guard lock(shared_->first);
    shared_->second->results.visible = mac::root_visible().value_or(false);
    shared_->second->results.tick(host::Clock::now());
  }
  persist_window_size(frame);
  if (mac::root_visible().value_or(false)) {
    {
      std::lock_guard lock(shared_->first);
      shared_->second->theme.maybe_apply(ctx, host::Clock::now());
    }
    ctx.request_repaint_after(host::kRoot, 2s);
  }
  drain_tray(ctx);
  if (!pending_hotkeys_) drain_hotkey_commands(ctx);
  sync_tray();
  while (auto a = pending_hotkeys_ ? std::nullopt : hotkeys_.pop_queued()) {
    if (*a == hotkey::Action::TogglePalette) {
      log_to(Level::Info, kTarget, "热键 {} 兜底:切换悬浮条", joined(hotkeys_.snapshot.palette_keys));
      palette_toggle(shared_, ctx, "热键兜底");
    } else {
      log_to(Level::Info, kTarget, "热键 {} 兜底:打开完整窗口", joined(hotkeys_.snapshot.window_keys));
      results_open(shared_, ctx);
    }
  }
  if (auto r = mac::ensure_patched(); !r) log_to(Level::Warn, kTarget, "悬浮条平台补丁失败: {}", r.error().to_string());
  // By the clock, not by frames: frames come only while something asks for
  // them, and nothing does while the fonts are awaited.
  if (pending_hotkeys_) {
    auto now = host::Clock::now();
    if (palette_ready(ctx) || now - started_ >= kReadyBound) {
      log_to(Level::Info, kTarget, "悬浮条{}:注册全局热键",
             palette_ready(ctx)      ? "已就绪"
             : !ctx.fonts_ready()    ? "迟迟未就绪(字体图集未就绪)"
                                     : "迟迟未就绪(悬浮条窗口未就绪)");
      install_hotkeys();
    } else {
      ctx.request_repaint_after(host::kRoot, kReadyBound - (now - started_));
    }
  }
  take_pending_show(shared_, ctx);
  take_pending_settings(shared_, ctx_);
  if (take_pending_tray_menu(shared_, ctx)) {
    log_to(Level::Info, kTarget, "挂起的托盘菜单:现在弹出");
    // From the main queue, as a panel's request comes: never inside a frame.
    ctx.post_main([] { mac::popup_tray_menu(); });
  }
  if (!mac::palette_patched() && patch_wait_frames_ < 300) {
    patch_wait_frames_++;
    ctx.request_repaint(host::kRoot);
  } else if (!mac::palette_patched() && patch_wait_frames_ == 300) {
    patch_wait_frames_ = 301;
    log_to(Level::Warn, kTarget, "悬浮条窗 {} 帧内未出现:平台补丁未施加", 300);
  }
}

void App::draw_root(host::Context& ctx, host::Frame& frame) {
  if ((frame.info().focused.value_or(true)) && frame.take_key(host::Key::W, {.ctrl = true})) {
    quicklook::dismiss();
    ctx.send_command(host::kRoot, host::Command::visible(false));
    if (!mac::settings_visible().value_or(false)) mac::set_dock_icon(false);
    log_to(Level::Info, kTarget, "⌘W:隐藏完整窗口(与红点关闭同语义)");
    flush_pending_size();
  }
  if (!fonts_logged_) {
    // The families the atlas was baked from, once there is one: before it,
    // or with none found, there is nothing true to name yet.
    if (auto names = host::installed_font_names(); !names.empty()) {
      fonts_logged_ = true;
      log_to(Level::Info, kTarget, "系统字体回退命中:{}", util::debug_list(names));
    }
  }
  if (frame.info().close_requested) {
    if (!quitting_) {
      log_to(Level::Info, kTarget, "根窗关闭请求:取消关闭,改为隐藏窗口(「退出 App」按钮才真退)");
      flush_pending_size();
      ctx.send_command(host::kRoot, host::Command::cancel_close());
      quicklook::dismiss();
      ctx.send_command(host::kRoot, host::Command::visible(false));
      if (!mac::settings_visible().value_or(false)) mac::set_dock_icon(false);
    } else {
      log_to(Level::Info, kTarget, "退出:根窗关闭请求放行");
    }
  }
  bool gear;
  {
    std::lock_guard lock(shared_->first);
    auto& sh = *shared_->second;
    if (sh.palette.icons) sh.palette.icons->use_in(host::kRoot);
    sh.results.draw(ctx, frame, sh.palette.icons.get());
    gear = std::exchange(shared_->second->results.open_settings_requested, false);
  }
  if (gear) {
    log_to(Level::Info, kTarget, "齿轮:打开设置窗口");
    open_settings(shared_, ctx_);
  }
  ctx.show_viewport_deferred(kPaletteViewport, palette_builder(),
                             [shared = shared_, c = ctx_](host::Frame& f) { draw_palette(f, shared, *c); });
  ctx.show_viewport_deferred(kSettingsViewport, settings::builder(),
                             [shared = shared_, c = ctx_](host::Frame& f) { settings::draw(f, shared, c); });
  quicklook::declare(ctx);
}

void App::persist_window_size(host::Frame& frame) {
  if (!mac::root_visible().value_or(false)) return;
  const auto& info = frame.info();
  if (info.fullscreen || !info.inner_rect) return;
  float w = info.inner_rect->w, h = info.inner_rect->h;
  if (w < 720 || h < 480) return;
  w = std::clamp(std::round(w), 720.0f, 3840.0f);
  h = std::clamp(std::round(h), 480.0f, 2160.0f);
  pending_size_ = std::pair{w, h};
  if (!saved_size_) {
    saved_size_ = pending_size_;
    pending_size_.reset();
    return;
  }
  if (*saved_size_ == *pending_size_) {
    pending_size_.reset();
    return;
  }
  auto now = host::Clock::now();
  if (last_size_save_ && now - *last_size_save_ < 400ms) {
    ctx_->request_repaint_after(host::kRoot, 400ms - (now - *last_size_save_));
    return;
  }
  saved_size_ = pending_size_;
  last_size_save_ = now;
  pending_size_.reset();
  window_state::save(data_dir_, w, h);
}

void App::flush_pending_size() {
  auto p = std::exchange(pending_size_, std::nullopt);
  if (p && (!saved_size_ || *saved_size_ != *p)) {
    window_state::save(data_dir_, p->first, p->second);
    saved_size_ = p;
    last_size_save_ = host::Clock::now();
  }
}

void App::on_exit() {
  flush_pending_size();
  mac::revert_class();
}

std::array<float, 4> App::clear_color(host::ViewportId id) const {
  // Without a compositor the window's alpha is ignored: fill with the
  // panel's backdrop instead of black.
  if (id == kPaletteViewport && opaque_)
    return ctx_->dark() ? std::array<float, 4>{30 / 255.f, 32 / 255.f, 36 / 255.f, 1}
                        : std::array<float, 4>{236 / 255.f, 238 / 255.f, 242 / 255.f, 1};
  // The result window's own fill, square to its corners: the window draws
  // none over it.
  if (id == host::kRoot && opaque_) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(results::colors(ctx_->dark()).window_fill);
    return {c.x, c.y, c.z, c.w};
  }
  return {0, 0, 0, 0};
}

}  // namespace tovalo_app::ui
