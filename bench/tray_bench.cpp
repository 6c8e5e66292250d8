// Times the tray as a panel drives it, from outside the application: a
// StatusNotifierItem's Activate until the palette window is mapped, and its
// ContextMenu until the application has the menu, with fresh status, to
// show (the line it logs then). Run by bench/tray_timings.sh, which starts
// the private X server, bus, watcher, daemon and application.
//
//   tray_bench <item service> <palette window id> <app log> [tries]
#include <sdbus-c++/sdbus-c++.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-40s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-40s median %7.2f ms  p90 %7.2f ms  (%zu tries)\n", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 9 / 10)], v.size());
}

// Waits for a MapNotify (or UnmapNotify) of `win`.
bool wait_map(xcb_connection_t* c, xcb_window_t win, bool map, Clock::duration limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      uint8_t t = e->response_type & 0x7f;
      bool hit = (map && t == XCB_MAP_NOTIFY && reinterpret_cast<xcb_map_notify_event_t*>(e)->window == win) ||
                 (!map && t == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == win);
      free(e);
      if (hit) return true;
    }
    std::this_thread::sleep_for(100us);
  }
  return false;
}

size_t lines_with(const std::string& path, const std::string& needle) {
  std::ifstream f(path);
  size_t n = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tray_bench <item service> <palette window id> <app log> [tries]\n");
    return 2;
  }
  const std::string service = argv[1], log = argv[3];
  const xcb_window_t palette = xcb_window_t(std::strtoul(argv[2], nullptr, 0));
  const int tries = argc > 4 ? std::atoi(argv[4]) : 20;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(c, palette, XCB_CW_EVENT_MASK, mask);
  xcb_flush(c);
  auto bus = sdbus::createSessionBusConnection();
  auto item = sdbus::createProxy(*bus, service, "/StatusNotifierItem");
  auto call = [&](const char* method) {
    item->callMethod(method).onInterface("org.kde.StatusNotifierItem").withArguments(int32_t(10), int32_t(10));
  };

  std::vector<double> show, menu;
  for (int i = 0; i < tries; ++i) {
    auto t0 = Clock::now();
    call("Activate");
    if (wait_map(c, palette, true, 3s)) show.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(150ms);
    call("Activate");
    wait_map(c, palette, false, 3s);
    std::this_thread::sleep_for(150ms);
  }
  report("Activate -> palette mapped", show);

  const std::string needle = "托盘菜单项:";
  for (int i = 0; i < tries; ++i) {
    size_t before = lines_with(log, needle);
    auto t0 = Clock::now();
    call("ContextMenu");
    auto end = t0 + 3s;
    while (Clock::now() < end && lines_with(log, needle) == before) std::this_thread::sleep_for(200us);
    if (Clock::now() < end) menu.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(100ms);
  }
  report("ContextMenu -> menu with fresh status", menu);
  xcb_disconnect(c);
  return 0;
}
