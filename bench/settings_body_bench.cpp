// The settings window's body: processor time of each frame of the settings
// viewport's drawing (the five cards, ImGui's layout and draw lists; no GL)
// with a full snapshot: 30 excluded folders, 5 volumes, both shortcuts, a
// note under each of them, the pointer moving over the rows. The budget is
// 2 ms a frame.
//
//   settings_body_bench [frames]      default 600
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/hotkey/hotkey_spec.h"
#include "app/i18n/i18n.h"
#include "app/ui/host/headless.h"
#include "app/ui/settings/settings_view.h"
#include "common/measure.h"

using bench::thread_cpu_ms;

int main(int argc, char** argv) {
  using namespace tovalo_app;
  using namespace tovalo_app::ui;
  int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  constexpr float W = 620, H = 600;
  // The real fonts, as the application draws with them.
  host::Headless h(W, H, true);
  settings_view::SettingsData d;
  d.hotkeys.palette = hotkey::kPaletteDefaults[0];
  d.hotkeys.window = hotkey::kWindowDefault;
  d.hotkeys.palette_keys = hotkey_keys::display_keys(*d.hotkeys.palette);
  d.hotkeys.window_keys = hotkey_keys::display_keys(*d.hotkeys.window);
  d.hotkeys.palette_note = hotkey::HotkeyNote{hotkey::HotkeyNote::Kind::Fallback, "Alt+Space", "Alt+Shift+Space", ""};
  for (int i = 0; i < 30; ++i)
    d.excluded.push_back(i % 3 ? fmt::format("~/Projects/client-{}/build/intermediates/generated/cache", i)
                               : fmt::format("node_modules_{} 项目", i));
  d.volumes = {{"Backup 2019", "相机"}, {"Samsung T7", "Backup 2019", "USB DISK", "Time Machine"}, std::nullopt,
               true, true, false};
  d.update_phase = update::UpdatePhase{update::UpdatePhase::Kind::Available, "2.5.0"};
  d.launch_at_login = true;
  d.check_updates = true;
  d.login_awaiting_approval = true;

  auto frame = [&] {
    h.frame([&](host::Frame& f) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(W, H));
      ImGui::Begin("##settings", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
      auto actions = settings_view::draw_body(f, d);
      ImGui::End();
      if (!actions.empty()) d.recording.reset();
    });
  };
  for (int lang = 0; lang < 2; ++lang) {
    i18n::set_current(lang ? i18n::Lang::En : i18n::Lang::ZhHans);
    // Warm-up: the first frames lay out the window, fill ImGui's caches and
    // let the atlas take in the names' characters.
    for (int i = 0; i < 5; ++i) frame();
    std::vector<double> cpu;
    size_t texts = 0, vertices = 0;
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < frames; ++i) {
      // The pointer sweeps the window; the wheel scrolls down and back up.
      io.MousePos = ImVec2(float(40 + (i * 7) % 560), float(60 + (i * 13) % 520));
      io.MouseWheel = (i / 60) % 2 ? 1.0f : -1.0f;
      double t0 = thread_cpu_ms();
      frame();
      cpu.push_back(thread_cpu_ms() - t0);
      texts = std::max(texts, h.texts().size());
      if (ImDrawData* dd = ImGui::GetDrawData()) vertices = std::max(vertices, size_t(dd->TotalVtxCount));
    }
    std::sort(cpu.begin(), cpu.end());
    fmt::print("settings_body_bench ({}): {} frames at {}×{}, 30 excluded folders, 5 volumes\n",
               lang ? "English" : "中文", frames, W, H);
    fmt::print("  processor time per frame: median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms (budget 2 ms)\n",
               bench::median(cpu), cpu[size_t(double(cpu.size()) * 0.95)], cpu.back());
    fmt::print("  at most {} text runs and {} vertices a frame\n", texts, vertices);
    if (bench::median(cpu) > 2.0) return 1;
  }
  return 0;
}
