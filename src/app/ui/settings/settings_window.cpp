#include "app/ui/settings/settings_window.h"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "app/autostart/autostart.h"
#include "app/i18n/i18n.h"
#include "app/i18n/preferred_languages.h"
#include "app/logger/logger.h"
#include "app/platform/platform.h"
#include "app/ui/host/fonts.h"
#include "app/ui/host/window_chrome.h"
#include "app/ui/settings/folder_browser.h"
#include "app/ui/widgets/confirm_alert.h"
#include "app/update/update.h"
#include "client/app_calls.h"
#include "util/debug_form.h"
#include "util/thread_name.h"
#include "util/utf8.h"

namespace tovalo_app::ui::settings {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::settings";
using i18n::Text;
using util::log::Level;
using namespace std::chrono_literals;
namespace mac = platform::mac;
namespace view = settings_view;

constexpr float kTitleBar = 44;
std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// The text of a volume answer's failure, in the language of the moment.
std::string volumes_worker_lost() { return std::string(i18n::tr(Text::VolumePreferencesWorkerExited)); }

VolumePrefsResult volumes_result(const util::Result<client::VolumePrefsOutcome>& outcome) {
  if (!outcome) return VolumePrefsResult{{}, outcome.error().to_string(), false};
  return VolumePrefsResult{outcome->excluded, outcome->message, outcome->auto_};
}

// The after-success clean-up of a save: every earlier save failure is
// over.
void saved(SettingsState& s) {
  s.save_failed = false;
  s.language_save_failed = false;
  if (s.about_note == view::AboutNote::SaveFailed) s.about_note.reset();
}

struct SaveCopy {
  tovalo_app::settings::SettingsFile record;
  std::string data_dir;
};

SaveCopy copy_record(const SharedPtr& shared) {
  std::lock_guard lock(shared->first);
  const SettingsState& s = shared->second->settings;
  return {s.record, s.data_dir};
}

// The error text of a failed save, or none.
std::optional<std::string> save_copy(const SaveCopy& c) {
  auto r = services().save(c.data_dir, c.record);
  if (r) return std::nullopt;
  return r.error().to_string();
}

void repaint_all(host::Context& ctx) {
  ctx.request_repaint(host::kRoot);
  ctx.request_repaint(kPaletteViewport);
  ctx.request_repaint(kSettingsViewport);
}

// ---------------------------------------------------------------- actions

void set_font_size(tovalo_app::settings::FontSize size, const SharedPtr& shared, host::Context& ctx) {
  float scale = tovalo_app::settings::font_scale(size);
  // Every text size is read through the scale, so the three windows show
  // the new size on their next frames whether or not the save works.
  host::font::SCALE_BITS.store(std::bit_cast<uint32_t>(scale), std::memory_order_relaxed);
  SaveCopy c = copy_record(shared);
  c.record.font_size = size;
  auto failed = save_copy(c);
  if (failed)
    log_to(Level::Warn, kTarget, "字号 {} 已应用,但设置保存失败:{}", tovalo_app::settings::debug_name(size), *failed);
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    s.record.font_size = size;
    s.save_failed = failed.has_value();
    if (!failed) saved(s);
  }
  log_to(Level::Info, kTarget, "设置字号 → {}(scale {:.2f})", tovalo_app::settings::debug_name(size), scale);
  repaint_all(ctx);
}

void set_language(i18n::LanguageSetting setting, const SharedPtr& shared, host::Context& ctx) {
  std::vector<std::string> preferred;
  if (auto langs = services().preferred_languages(); langs)
    preferred = std::move(*langs);
  else
    log_to(Level::Warn, kTarget, "读取系统语言失败,按简体中文: {}", langs.error().outermost());
  SaveCopy c = copy_record(shared);
  i18n::Lang lang = i18n::resolve_language(setting, preferred);
  c.record.language = setting;
  auto failed = save_copy(c);
  if (failed) log_to(Level::Warn, kTarget, "语言 {} 已应用,但设置保存失败:{}", i18n::debug_name(setting), *failed);
  i18n::set_current(lang);
  {
    std::lock_guard lock(shared->first);
    Shared& sh = *shared->second;
    SettingsState& s = sh.settings;
    s.record.language = setting;
    s.language_save_failed = failed.has_value();
    if (!failed) saved(s);
    s.recording_note.reset();
    s.tray_relabel = true;
    sh.results.note.reset();
  }
  log_to(Level::Info, kTarget, "设置语言 → {}({})", i18n::debug_name(setting), i18n::debug_name(lang));
  // The window's options are read once, when it is made: its title follows
  // the language through a command.
  ctx.send_command(kSettingsViewport, host::Command::title(std::string(window_title())));
  repaint_all(ctx);
}

void set_launch_at_login(bool on, const SharedPtr& shared, host::Context& ctx) {
  std::string dir;
  {
    std::lock_guard lock(shared->first);
    dir = shared->second->settings.data_dir;
  }
  SettingsState::AutostartResult result;
  if (auto r = services().apply_autostart(dir, on); r) {
    result = uint8_t(std::clamp(*r, 0, 3));
  } else {
    std::string text = r.error().to_string();
    log_to(Level::Warn, kTarget, "设置页:开机自启设置失败: {}", text);
    result = std::move(text);
  }
  bool effective, known;
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    std::tie(effective, known) = s.apply_autostart_result(on, result);
    // The tray's tick follows in the next frame logic.
    if (known) s.tray_login_item = effective;
  }
  log_to(Level::Info, kTarget, "设置页:开机自启 → 实际{}", effective ? "启用" : "未启用");
  ctx.request_repaint(kSettingsViewport);
  if (known) ctx.request_repaint(host::kRoot);
}

void set_check_updates(bool on, const SharedPtr& shared, host::Context& ctx) {
  SaveCopy c = copy_record(shared);
  c.record.check_updates = on;
  auto failed = save_copy(c);
  if (failed) log_to(Level::Warn, kTarget, "自动检查更新 {} 已应用,但设置保存失败: {}", yes_no(on), *failed);
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    s.record.check_updates = on;
    if (failed)
      s.about_note = view::AboutNote::SaveFailed;
    else
      saved(s);
  }
  log_to(Level::Info, kTarget, "启动时自动检查更新 → {}", yes_no(on));
  ctx.request_repaint(kSettingsViewport);
}

bool browsing(const SettingsState& s) { return s.folder_browser && s.folder_browser->is_open(); }

// Where no chooser can be started at all, our own browser stands in, as
// for a desktop that offers none.
struct NoChooser : mac::FolderPick {
  std::optional<mac::PickOutcome> poll() override { return mac::PickOutcome{.kind = mac::PickOutcome::Kind::OwnBrowser}; }
};

std::string_view chooser_title() { return i18n::tr(Text::ChooseFolderToExclude); }

void add_excluded_folder(const SharedPtr& shared, const host::ContextPtr& ctx) {
  {
    std::lock_guard lock(shared->first);
    const SettingsState& s = shared->second->settings;
    // One chooser at a time: the button is disabled while one is open, and
    // a click that raced it changes nothing.
    if (s.folder_pick || browsing(s)) return;
  }
  // The chooser asks for the frame that takes its outcome.
  auto pick = services().start_pick(ctx->native_window(kSettingsViewport), std::string(chooser_title()),
                                    [ctx] { ctx->request_repaint(kSettingsViewport); });
  if (!pick) pick = std::make_unique<NoChooser>();
  {
    std::lock_guard lock(shared->first);
    shared->second->settings.folder_pick = std::move(pick);
  }
  ctx->request_repaint(kSettingsViewport);
}

// What came of Add Folder's chooser.
void picked(const mac::PickOutcome& outcome, const SharedPtr& shared, const host::ContextPtr& ctx) {
  using K = mac::PickOutcome::Kind;
  switch (outcome.kind) {
    case K::Cancelled:
      log_to(Level::Info, kTarget, "排除目录:取消添加(未选择目录)");
      return;
    case K::Failed:
    case K::OwnBrowser: {
      // Nothing the desktop offers could be shown: our own browser in the
      // window takes its place, so Add Folder still works.
      if (outcome.kind == K::Failed)
        log_to(Level::Warn, kTarget, "排除目录:目录选择器不可用,改用内置浏览:{}", outcome.error);
      std::lock_guard lock(shared->first);
      auto& browser = shared->second->settings.folder_browser;
      if (!browser) browser = std::make_shared<FolderBrowser>([ctx] { ctx->request_repaint(kSettingsViewport); });
      // Its start is the home folder.
      browser->open("");
      break;
    }
    case K::Chosen: {
      if (!util::is_valid_utf8(outcome.path)) {
        // Sent as lossy text the name would stand for another path: the
        // daemon would store that and report success while this folder
        // stays indexed.
        log_to(Level::Warn, kTarget, "排除目录:拒绝添加 {}(名称不是有效的 UTF-8)", util::debug_str(outcome.path));
        std::lock_guard lock(shared->first);
        shared->second->settings.exclude_error =
            ExcludeError{ExcludeError::Kind::NotUtf8, util::escaped(outcome.path, util::QuoteStyle::Debug)};
        break;
      }
      log_to(Level::Info, kTarget, "排除目录:添加 {}", util::debug_str(outcome.path));
      spawn_exclude(ctx, shared, "add", outcome.path);
      break;
    }
  }
  ctx->request_repaint(kSettingsViewport);
}

void restore_default_excludes(const SharedPtr& shared, const host::ContextPtr& ctx) {
  // The engine's reset puts back its whole configuration, the external
  // disks' choices with the folders, so the alert says both.
  std::string detail = std::string(i18n::tr(Text::RestoreDefaultExclusionsDetail)) + "\n" +
                       std::string(i18n::tr(Text::ExternalDisksAlsoReset));
  bool confirmed = services().confirm(*ctx, ctx->native_window(kSettingsViewport),
                                      i18n::tr(Text::RestoreDefaultExclusionsQuestion), detail,
                                      i18n::tr(Text::RestoreDefaultsConfirm));
  if (confirmed)
    spawn_exclude(ctx, shared, "reset", std::nullopt);
  else
    log_to(Level::Info, kTarget, "排除目录:取消恢复默认");
  ctx->request_repaint(kSettingsViewport);
}

void toggle_volume(const std::string& name, const SharedPtr& shared, const host::ContextPtr& ctx) {
  bool auto_;
  std::vector<std::string> list;
  {
    std::lock_guard lock(shared->first);
    const SettingsState& s = shared->second->settings;
    auto_ = s.volumes_auto;
    list = s.volumes_excluded;
  }
  bool shows_on = auto_ && std::find(list.begin(), list.end(), name) == list.end();
  if (shows_on) {
    list.push_back(name);
    spawn_volumes(ctx, shared, auto_, std::move(list));
  } else {
    // A disk that shows off is wanted on: that needs automatic indexing
    // on as well.
    std::erase(list, name);
    spawn_volumes(ctx, shared, true, std::move(list));
  }
}

void open_download_page(const SharedPtr& shared, host::Context& ctx) {
  auto r = services().open_download_page();
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    if (!r) {
      log_to(Level::Warn, kTarget, "打开下载页失败: {}", r.error());
      s.about_note = view::AboutNote::DownloadPageFailed;
    } else if (s.about_note == view::AboutNote::DownloadPageFailed) {
      s.about_note.reset();
    }
  }
  ctx.request_repaint(kSettingsViewport);
}

// ---------------------------------------------------------------- frame

// Takes what the two workers left; under the lock.
void poll_workers(SettingsState& s) {
  if (s.exclude_rx) {
    auto r = s.exclude_rx->try_recv();
    if (r) {
      // A list shows what the daemon holds even beside its refusal or note,
      // so the next remove or add is judged against what is saved.
      if (r->list) {
        s.excluded = std::move(*r->list);
        // The card of external disks shows what the engine now does.
        if (s.exclude_resetting) s.volumes_due = true;
      }
      s.exclude_error = std::move(r->error);
      s.exclude_busy = s.exclude_loading = s.exclude_resetting = false;
      s.exclude_rx.reset();
    } else if (r.error() == util::RecvError::Disconnected) {
      log_to(Level::Warn, kTarget, "排除目录工作线程异常退出(无结果)");
      s.exclude_busy = s.exclude_loading = s.exclude_resetting = false;
      s.exclude_error = ExcludeError{ExcludeError::Kind::WorkerExited};
      s.exclude_rx.reset();
    }
  }
  if (s.volumes_rx) {
    auto r = s.volumes_rx->try_recv();
    if (r) {
      s.volumes_busy = false;
      if (!r->error) {
        s.volumes_excluded = std::move(r->list);
        s.volumes_auto = r->auto_;
        s.volumes_error.reset();
        s.volumes_loaded = true;
      } else {
        s.volumes_error = std::move(r->error);
      }
      s.volumes_rx.reset();
    } else if (r.error() == util::RecvError::Disconnected) {
      log_to(Level::Warn, kTarget, "卷偏好工作线程异常退出(无结果)");
      s.volumes_busy = false;
      s.volumes_error = volumes_worker_lost();
      s.volumes_rx.reset();
    }
  }
}

void close_window(const SharedPtr& shared, host::Context& ctx) {
  bool was_browsing;
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    s.window_open = false;
    s.window_focused.reset();
    s.closed_this_frame = true;
    // A chooser for the window goes with it: dropping the pick closes the
    // desktop's, and our own browser lives in the window.
    was_browsing = browsing(s) || s.folder_pick;
    if (browsing(s)) s.folder_browser->close();
    s.folder_pick.reset();
    ctx.send_command(kSettingsViewport, host::Command::visible(false));
    ctx.request_repaint(host::kRoot);
  }
  if (!mac::root_visible().value_or(false)) mac::set_dock_icon(false);
  if (was_browsing) log_to(Level::Info, kTarget, "排除目录:取消添加(未选择目录)");
  log_to(Level::Info, kTarget, "设置窗口隐藏(open=false;录制取消挂起)");
}

void paint_title(ImDrawList* dl, float w, bool dark) {
  std::string_view title = window_title();
  float px = 13 * host::font::scale();
  auto [tw, th] = host::measure_text(px, title);
  unsigned col = dark ? IM_COL32(228, 231, 235, 255) : IM_COL32(31, 36, 43, 255);
  host::draw_text(dl, px, w / 2 - tw / 2, 22 - th / 2, col, title);
}

}  // namespace

// ---------------------------------------------------------------- services

Services Services::product() {
  Services s;
  s.spawn = [](std::string_view name, std::function<void()> body) -> util::Status {
    try {
      std::thread([name = std::string(name), body = std::move(body)] {
        util::set_current_thread_name(name);
        try {
          body();
        } catch (const std::exception& e) {
          log_to(Level::Error, kTarget, "{} 线程异常: {}", name, e.what());
        }
      }).detach();
    } catch (const std::exception& e) {
      return util::fail("{}", e.what());
    }
    return {};
  };
  s.apply_autostart = [](const std::string& dir, bool on) { return autostart::apply_user_choice(dir, on); };
  s.autostart_status = [] { return autostart::status(); };
  s.open_download_page = [] { return update::open_download_page(); };
  s.preferred_languages = [] { return mac::preferred_languages(); };
  s.start_pick = [](unsigned long parent, const std::string& title, std::function<void()> on_done) {
    return mac::start_pick_directory(parent, title, std::move(on_done));
  };
  s.confirm = [](host::Context& ctx, unsigned long w, std::string_view m, std::string_view i, std::string_view l) {
    return mac::confirm_action(ctx, w, m, i, l);
  };
  s.volume_names = [] { return mac::local_volume_names(); };
  s.update_check = [](const SharedPtr& shared, const host::ContextPtr& ctx) { spawn_update_check(shared, ctx); };
  s.save = [](const std::string& dir, const tovalo_app::settings::SettingsFile& f) {
    return tovalo_app::settings::save(dir, f);
  };
  return s;
}

Services& services() {
  static Services s = Services::product();
  return s;
}

// ---------------------------------------------------------------- viewport

std::string_view window_title() { return i18n::tr(i18n::Text::Settings); }

host::ViewportBuilder builder() {
  host::ViewportBuilder b;
  b.title = std::string(window_title());
  b.width = b.min_width = 620;
  b.height = b.min_height = 600;
  b.resizable = false;
  b.visible = false;
  b.decorations = false;
  b.shadow = true;
  b.on_demand = true;
  return b;
}

void draw(host::Frame& frame, const SharedPtr& shared, const host::ContextPtr& ctxp) {
  host::Context& ctx = *ctxp;
  // 1. Closing: the close button (ours or the window manager's) or Ctrl+W.
  bool close = frame.info().close_requested;
  if (frame.take_key(host::Key::W, {.ctrl = true})) close = true;
  if (close) close_window(shared, ctx);
  // 2. Focus, as the host read it.
  std::optional<bool> focus = frame.info().focused;

  // 3. What came in since the last frame.
  bool open, exclusions_due, exclude_busy, volumes_due, volumes_busy;
  bool theme_changed = false, cancel = false;
  std::optional<mac::PickOutcome> pick_outcome;
  std::shared_ptr<FolderBrowser> browser;
  {
    std::lock_guard lock(shared->first);
    Shared& sh = *shared->second;
    SettingsState& s = sh.settings;
    open = s.window_open;
    poll_workers(s);
    if (s.folder_pick) {
      pick_outcome = s.folder_pick->poll();
      if (pick_outcome) s.folder_pick.reset();
    }
    exclusions_due = s.exclusions_due;
    exclude_busy = s.exclude_busy;
    volumes_due = s.volumes_due;
    volumes_busy = s.volumes_busy;
    if (open) {
      theme_changed = sh.theme.maybe_apply(ctx, host::Clock::now());
      cancel = s.recording_slot && focus && s.window_focused == true && !*focus;
      if (focus) s.window_focused = *focus;
    }
  }
  if (pick_outcome) picked(*pick_outcome, shared, ctxp);

  // 4. The volume preferences, read on a worker: a daemon that accepts and
  // never answers must not hold up the frame (nor every other window).
  if (open && volumes_due && !volumes_busy) {
    {
      std::lock_guard lock(shared->first);
      shared->second->settings.volumes_mounted = services().volume_names();
    }
    if (spawn_volumes_read(ctxp, shared)) {
      std::lock_guard lock(shared->first);
      shared->second->settings.volumes_due = false;
    }
    ctx.request_repaint(kSettingsViewport);
  }
  // 5. The excluded folders; a listing refused because another operation
  // runs is tried again next frame.
  if (open && exclusions_due && !exclude_busy) {
    if (spawn_exclude(ctxp, shared, "list", std::nullopt)) {
      std::lock_guard lock(shared->first);
      shared->second->settings.exclusions_due = false;
    }
    ctx.request_repaint(kSettingsViewport);
  }
  // 6. The view's snapshot.
  view::SettingsData data;
  {
    std::lock_guard lock(shared->first);
    const Shared& sh = *shared->second;
    data = view::SettingsData::from_state(sh.settings, sh.update);
    data.picking_folder = sh.settings.folder_pick || browsing(sh.settings);
    browser = browsing(sh.settings) ? sh.settings.folder_browser : nullptr;
  }
  // 7.
  if (theme_changed) ctx.request_repaint(kSettingsViewport);
  if (cancel) {
    enqueue_hotkey_command(shared, ctx, HotkeyCommand{HotkeyCommand::Kind::CancelRecording});
    log_to(Level::Info, kTarget, "设置窗口失焦:取消快捷键录制");
  }

  // 8. The window: background, our own title bar, the title.
  ImGuiIO& io = ImGui::GetIO();
  const float W = io.DisplaySize.x, H = io.DisplaySize.y;
  const bool dark = ctx.dark();
  chrome::begin_surface("##settings");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), dark ? IM_COL32(26, 29, 34, 255) : IM_COL32(255, 255, 255, 255));
  chrome::window_buttons(ctx, kSettingsViewport, dl, 0, kTitleBar / 2, focus.value_or(true));
  if (chrome::drag_area(ctx, kSettingsViewport, "settings-titlebar-drag", 80, 0, W, kTitleBar))
    log_to(Level::Info, kTarget, "设置窗口标题栏拖拽:StartDrag");
  paint_title(dl, W, dark);
  // 9. The body. Our own folder browser, while it is open, lies over it
  // and is drawn first, so that its Escape never reaches the body; the
  // body behind it takes no input meanwhile.
  std::optional<mac::PickOutcome> browsed;
  if (browser) browsed = browser->draw(frame);
  ImGui::SetCursorScreenPos(ImVec2(0, kTitleBar));
  std::vector<view::SettingsAction> actions = view::draw_body(frame, data);
  if (browser) actions.clear();
  chrome::end_surface();
  // 10. The border; the colours are straight-alpha forms of the window's
  // premultiplied (31, 31, 31, 31) and (2, 3, 5, 31).
  unsigned edge = dark ? IM_COL32(255, 255, 255, 31) : IM_COL32(16, 25, 41, 31);
  ImGui::GetForegroundDrawList()->AddRect(ImVec2(0.5f, 0.5f), ImVec2(W - 0.5f, H - 0.5f), edge, 12, 0, 1);

  // 11.
  if (browsed) picked(*browsed, shared, ctxp);
  for (auto& a : actions) handle_action(std::move(a), shared, ctxp);
  // 12.
  if (open) ctx.request_repaint_after(kSettingsViewport, 2s);
}

void handle_action(view::SettingsAction action, const SharedPtr& shared, const host::ContextPtr& ctxp) {
  host::Context& ctx = *ctxp;
  using HK = HotkeyCommand::Kind;
  std::visit(
      [&](auto&& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, view::SetFontSize>) {
          set_font_size(a.size, shared, ctx);
        } else if constexpr (std::is_same_v<T, view::SetLanguage>) {
          set_language(a.setting, shared, ctx);
        } else if constexpr (std::is_same_v<T, view::SetLaunchAtLogin>) {
          set_launch_at_login(a.on, shared, ctx);
        } else if constexpr (std::is_same_v<T, view::StartRecording>) {
          enqueue_hotkey_command(shared, ctx, HotkeyCommand{HK::StartRecording, a.slot});
        } else if constexpr (std::is_same_v<T, view::CancelRecording>) {
          enqueue_hotkey_command(shared, ctx, HotkeyCommand{HK::CancelRecording});
        } else if constexpr (std::is_same_v<T, view::CommitHotkey>) {
          enqueue_hotkey_command(shared, ctx, HotkeyCommand{HK::Commit, a.slot, a.binding});
        } else if constexpr (std::is_same_v<T, view::ResetHotkey>) {
          enqueue_hotkey_command(shared, ctx, HotkeyCommand{HK::ResetDefault, a.slot});
        } else if constexpr (std::is_same_v<T, view::SetRecordingNote>) {
          log_to(Level::Info, kTarget, "快捷键录制提示({}):{}",
                 a.slot == hotkey::HotkeySlot::Palette ? "Palette" : "Window", a.text);
          {
            std::lock_guard lock(shared->first);
            shared->second->settings.recording_note = std::pair{a.slot, std::move(a.text)};
          }
          ctx.request_repaint(kSettingsViewport);
        } else if constexpr (std::is_same_v<T, view::AddExcludedFolder>) {
          add_excluded_folder(shared, ctxp);
        } else if constexpr (std::is_same_v<T, view::RemoveExcludedFolder>) {
          spawn_exclude(ctxp, shared, "remove", std::move(a.path));
          ctx.request_repaint(kSettingsViewport);
        } else if constexpr (std::is_same_v<T, view::RestoreDefaultExcludes>) {
          restore_default_excludes(shared, ctxp);
        } else if constexpr (std::is_same_v<T, view::SetAutoCheckUpdates>) {
          set_check_updates(a.on, shared, ctx);
        } else if constexpr (std::is_same_v<T, view::SetAutoIndexVolumes>) {
          std::vector<std::string> list;
          {
            std::lock_guard lock(shared->first);
            list = shared->second->settings.volumes_excluded;
          }
          spawn_volumes(ctxp, shared, a.on, std::move(list));
        } else if constexpr (std::is_same_v<T, view::ToggleVolume>) {
          toggle_volume(a.name, shared, ctxp);
        } else if constexpr (std::is_same_v<T, view::CheckForUpdates>) {
          services().update_check(shared, ctxp);
          ctx.request_repaint(kSettingsViewport);
        } else if constexpr (std::is_same_v<T, view::OpenDownloadPage>) {
          open_download_page(shared, ctx);
        }
      },
      action);
}

// ---------------------------------------------------------------- workers

ExcludeResult exclude_result(const util::Result<client::ExcludeOutcome>& outcome) {
  if (!outcome) {
    std::string text = outcome.error().to_string();
    log_to(Level::Warn, kTarget, "排除目录 daemon 调用失败: {}", text);
    return ExcludeResult{std::nullopt, ExcludeError{ExcludeError::Kind::Daemon, std::move(text)}};
  }
  if (outcome->ok) return ExcludeResult{outcome->excluded, std::nullopt};
  // An empty message says no more than none.
  if (outcome->message && !outcome->message->empty())
    return ExcludeResult{outcome->excluded, ExcludeError{ExcludeError::Kind::Daemon, *outcome->message}};
  return ExcludeResult{outcome->excluded, ExcludeError{ExcludeError::Kind::NoReason}};
}

bool spawn_exclude(const host::ContextPtr& ctx, const SharedPtr& shared, std::string op, std::optional<std::string> path) {
  auto [tx, rx] = util::channel<ExcludeResult>();
  std::string dir;
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    if (s.exclude_busy) {
      log_to(Level::Warn, kTarget, "排除目录操作 {} 被忽略:已有操作在途", op);
      return false;
    }
    s.exclude_busy = true;
    s.exclude_loading = op == "list";
    s.exclude_resetting = op == "reset";
    if (op != "list") s.exclude_error.reset();
    s.exclude_rx = std::move(rx);
    dir = s.data_dir;
  }
  ctx->request_repaint(kSettingsViewport);
  auto body = [tx = std::move(tx), dir, op, path = std::move(path), ctx, options = services().call_options]() mutable {
    auto outcome = client::exclude(client::DaemonPaths{dir}, op, path, options);
    ExcludeResult r = exclude_result(outcome);
    if (r.error)
      log_to(Level::Warn, kTarget, "排除目录 {} 失败:{}", op, r.error->debug());
    else
      log_to(Level::Info, kTarget, "排除目录 {} 完成({} 条)", op, r.list ? r.list->size() : 0);
    if (!tx.send(std::move(r))) log_to(Level::Warn, kTarget, "排除目录结果回投失败(设置页可能已退出):{}", "接收端已关闭");
    tx.reset();
    ctx->request_repaint(kSettingsViewport);
  };
  if (auto st = services().spawn(kExcludeThread, std::move(body)); !st) {
    log_to(Level::Warn, kTarget, "排除目录工作线程启动失败:{}", st.error().to_string());
    {
      std::lock_guard lock(shared->first);
      SettingsState& s = shared->second->settings;
      s.exclude_busy = s.exclude_loading = s.exclude_resetting = false;
      s.exclude_rx.reset();
      s.exclude_error = ExcludeError{ExcludeError::Kind::StartFailed};
    }
    ctx->request_repaint(kSettingsViewport);
  }
  return true;
}

namespace {

// Marks a volume operation in flight; the data directory, or none when one
// is in flight already.
std::optional<std::string> begin_volumes(const SharedPtr& shared, util::Receiver<VolumePrefsResult> rx) {
  std::lock_guard lock(shared->first);
  SettingsState& s = shared->second->settings;
  if (s.volumes_busy) return std::nullopt;
  s.volumes_busy = true;
  s.volumes_rx = std::move(rx);
  return s.data_dir;
}

// What the daemon answered a read or a write of the volume preferences.
void log_volumes(std::string_view what, const VolumePrefsResult& r) {
  if (r.error)
    log_to(Level::Warn, kTarget, "卷偏好{}失败:{}", what, *r.error);
  else
    log_to(Level::Info, kTarget, "卷偏好{}完成:auto={} excluded={}", what, yes_no(r.auto_), util::debug_list(r.list));
}

void volumes_start_failed(const SharedPtr& shared, const host::ContextPtr& ctx, const util::Error& e) {
  log_to(Level::Warn, kTarget, "卷偏好工作线程启动失败:{}", e.to_string());
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    s.volumes_busy = false;
    s.volumes_rx.reset();
    s.volumes_error = volumes_worker_lost();
  }
  ctx->request_repaint(kSettingsViewport);
}

}  // namespace

void spawn_volumes(const host::ContextPtr& ctx, const SharedPtr& shared, bool auto_, std::vector<std::string> excluded) {
  auto [tx, rx] = util::channel<VolumePrefsResult>();
  auto dir = begin_volumes(shared, std::move(rx));
  if (!dir) {
    log_to(Level::Warn, kTarget, "卷偏好操作被忽略:已有操作在途");
    return;
  }
  ctx->request_repaint(kSettingsViewport);
  auto body = [tx = std::move(tx), dir = *dir, excluded = std::move(excluded), auto_, ctx,
               options = services().call_options]() mutable {
    VolumePrefsResult r = volumes_result(client::set_volume_prefs(client::DaemonPaths{dir}, auto_, excluded, options));
    log_volumes("写入", r);
    if (!tx.send(std::move(r))) log_to(Level::Warn, kTarget, "卷偏好结果回投失败(设置页可能已退出):{}", "接收端已关闭");
    tx.reset();
    ctx->request_repaint(kSettingsViewport);
  };
  if (auto st = services().spawn(kVolumesThread, std::move(body)); !st) volumes_start_failed(shared, ctx, st.error());
}

bool spawn_volumes_read(const host::ContextPtr& ctx, const SharedPtr& shared) {
  auto [tx, rx] = util::channel<VolumePrefsResult>();
  auto dir = begin_volumes(shared, std::move(rx));
  if (!dir) return false;
  ctx->request_repaint(kSettingsViewport);
  auto body = [tx = std::move(tx), dir = *dir, ctx, options = services().call_options]() mutable {
    VolumePrefsResult r = volumes_result(client::volumes_prefs(client::DaemonPaths{dir}, options));
    log_volumes("读取", r);
    if (!tx.send(std::move(r)))
      log_to(Level::Warn, kTarget, "卷偏好结果回投失败(设置页可能已退出):{}", "接收端已关闭");
    tx.reset();
    ctx->request_repaint(kSettingsViewport);
  };
  if (auto st = services().spawn(kVolumesReadThread, std::move(body)); !st) volumes_start_failed(shared, ctx, st.error());
  return true;
}

void enqueue_hotkey_command(const SharedPtr& shared, host::Context& ctx, HotkeyCommand command) {
  {
    std::lock_guard lock(shared->first);
    SettingsState& s = shared->second->settings;
    if (command.kind == HotkeyCommand::Kind::StartRecording && s.recording_slot && *s.recording_slot != command.slot)
      s.hotkey_commands.push_back(HotkeyCommand{HotkeyCommand::Kind::CancelRecording});
    s.hotkey_commands.push_back(std::move(command));
  }
  ctx.request_repaint(host::kRoot);
  ctx.request_repaint(kSettingsViewport);
}

}  // namespace tovalo_app::ui::settings
