// tovalo_app: the desktop application. Start-up runs on the main thread in
// a fixed order (logging, data directory, one instance, engine, sizes,
// settings, language), then the window host takes the main thread.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/autostart/autostart.h"
#include "app/engine_launcher/engine_launcher.h"
#include "app/home.h"
#include "app/i18n/i18n.h"
#include "app/i18n/preferred_languages.h"
#include "app/logger/logger.h"
#include "app/settings/settings.h"
#include "app/single_instance/single_instance.h"
#include "app/ui/app.h"
#include "app/ui/host/host.h"
#include "app/window_state/window_state.h"
#include "client/paths.h"
#include "util/error.h"
#include "util/escape.h"

namespace {

using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app";

util::Status run_app() {
  using namespace tovalo_app;
  // A write to a peer or child that has gone (a socket client, the
  // clipboard's reader) is an error value to report, not the end of the
  // application.
  std::signal(SIGPIPE, SIG_IGN);
  trace_gui::flag();
  init_logger::install();
  auto dir = home::data_dir_for(std::getenv("HOME"));
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string data_dir = std::move(*dir);
  std::string socket_path = data_dir + "/app.sock";
  auto acquired = single_instance::acquire(data_dir, socket_path);
  if (!acquired) return std::unexpected(acquired.error());

  // A daemon of our own version; start-up goes on without one.
  // Not a record of the logger's, but a line of the same log: what the
  // launcher says (the places it searched, from PATH among them) is
  // escaped as a record is, so it stays one line.
  if (auto e = engine_launcher::ensure_engine(client::DaemonPaths{data_dir}); !e)
    std::fprintf(stderr, "引擎未就绪: %s\n", util::escaped(e.error().to_string(), util::QuoteStyle::Line).c_str());

  // On by default, unless the user turned it off; never fatal.
  if (auto r = autostart::register_at_startup(data_dir); !r)
    log_to(Level::Warn, kTarget, "开机自启默认注册未完成: {}", r.error().to_string());

  auto size = window_state::load(data_dir).value_or(window_state::Size{1080, 627});
  log_to(Level::Info, kTarget, "完整窗口尺寸:{:.0f}×{:.0f}(最小 {:.0f}×{:.0f})", size.width, size.height, 720.0, 480.0);
  settings::SettingsFile s = settings::load(data_dir);
  log_to(Level::Info, kTarget, "设置字号:{}(scale {:.2f})", settings::debug_name(s.font_size), settings::font_scale(s.font_size));
  std::vector<std::string> langs;
  if (auto l = platform::mac::preferred_languages(); l) langs = *l;
  else log_to(Level::Warn, kTarget, "读取系统语言失败,按简体中文: {}", l.error().to_string());
  i18n::Lang lang = i18n::resolve_language(s.language, langs);
  i18n::set_current(lang);
  log_to(Level::Info, kTarget, "启动语言:{}(设置 {})", i18n::debug_name(lang), i18n::debug_name(s.language));

  ui::host::HostOptions opts;
  opts.app_name = "tovalo";
  opts.root.title = "tovalo";
  opts.root.width = size.width;
  opts.root.height = size.height;
  opts.root.min_width = 720;
  opts.root.min_height = 480;
  opts.root.transparent = true;
  // The result window draws its own title bar and window buttons.
  opts.root.decorations = false;
  opts.root.visible = false;
  // Most sessions use the palette alone: the result window is made when it
  // is first opened.
  opts.root.on_demand = true;
  std::string error;
  int rc = ui::host::run(
      opts,
      [&](ui::host::ContextPtr ctx) {
        ui::App::Startup st;
        st.incoming = std::move(acquired->incoming);
        st.guard = std::move(acquired->guard);
        st.data_dir = data_dir;
        st.settings = s;
        st.system_hotkeys = std::getenv("TVL_NO_HOTKEYS") == nullptr;
        return std::make_unique<ui::App>(std::move(ctx), std::move(st));
      },
      &error);
  if (rc != 0) return util::fail("GLFW 启动失败: {}", error);
  return {};
}

}  // namespace

int main() {
  // Blocks of a quarter megabyte and more (decoded pictures, a font atlas's
  // scratch, answers) are mapped and go back to the system when freed.
  // Left to itself the allocator raises this bound to the largest block
  // freed so far, and such blocks then stay resident in the free lists of
  // whichever thread's arena held them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  auto r = run_app();
  if (!r) {
    std::fputs(r.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
