// The result window's frame while a 1000-row answer is scrolled: processor
// time of each root frame (the window's whole drawing, ImGui's layout and
// its draw lists; no GL), and how many rows each frame built. The budget is
// 4 ms a frame, so that wheel scrolling keeps up with the display.
//
//   results_frame_bench [frames]      default 600
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/ui/host/headless.h"
#include "app/ui/results/results.h"
#include "common/measure.h"

using bench::thread_cpu_ms;

int main(int argc, char** argv) {
  using namespace tovalo_app::ui;
  int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  setenv("HOME", "/home/ann", 1);
  // The real fonts, as the application draws with them.
  host::Headless h(1080, 627, true);
  results::ResultsState s(h.ctx_ptr(), "/nonexistent");
  s.status_fetcher = [] {};
  s.dispatcher = [](tovalo_app::session::Dispatch) {};
  s.query = "report";
  s.engine_status = query::EngineStatus{"ready", 1000000, {}, 0};
  for (int i = 0; i < 1000; ++i) {
    std::string name = fmt::format("quarterly-report-{:04d}{}", i, i % 3 ? ".pdf" : " 季度报告.docx");
    s.hits.push_back(protocol::HitEntry{name, fmt::format("/home/ann/Documents/projects/client-{}/reports/{}", i % 37, name),
                                        uint64_t(i) * 7919 + 1, 1700000000 + uint64_t(i) * 3600, i % 50 == 0});
  }
  s.total = 1000;
  // Warm-up: the first frames lay out the window and fill ImGui's caches.
  for (int i = 0; i < 5; ++i) h.frame([&](host::Frame& f) { s.draw(h.ctx(), f); });
  std::vector<double> cpu;
  size_t max_rows = 0, moved = 0;
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < frames; ++i) {
    // The pointer over the table, the wheel turned one notch a frame, back
    // to the top at the end.
    io.MousePos = ImVec2(500, 300);
    io.MouseWheel = -1;
    if (s.last_scroll >= 1000 * 30 - 450) s.scroll_to = 0;
    float before = s.last_scroll;
    double t0 = thread_cpu_ms();
    h.frame([&](host::Frame& f) { s.draw(h.ctx(), f); });
    cpu.push_back(thread_cpu_ms() - t0);
    moved += s.last_scroll != before;
    max_rows = std::max(max_rows, s.rows_built);
  }
  std::sort(cpu.begin(), cpu.end());
  fmt::print("results_frame_bench: {} scrolling frames of a 1000-row answer at 1080×627\n", frames);
  fmt::print("  processor time per frame: median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms (budget 4 ms)\n",
             bench::median(cpu), cpu[size_t(double(cpu.size()) * 0.95)], cpu.back());
  fmt::print("  rows built per frame: at most {} of 1000; the view moved in {} frames\n", max_rows, moved);
  return bench::median(cpu) <= 4.0 ? 0 : 1;
}
