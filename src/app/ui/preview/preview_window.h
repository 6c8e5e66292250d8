// Our own preview window: the state of what it shows and its drawing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/preview.h"
#include "app/ui/host.h"

namespace tovalo_app::ui::preview {

// Where a decoding thread leaves its answer.
struct Slot {
  std::mutex mu;
  std::optional<util::Result<platform::preview::Content>> result;
  double decode_ms = 0;
};

struct PreviewWindow {
  std::vector<std::string> paths;
  size_t index = 0;
  bool open = false;
  // The window, once made, is kept hidden between previews: making one
  // (GL context, shaders, atlas) costs more than the rest of a preview.
  bool made = false;
  // The answer being waited for, and what is shown.
  std::shared_ptr<Slot> pending;
  std::optional<util::Result<platform::preview::Content>> shown;
  void* texture = nullptr;
  int tex_w = 0, tex_h = 0;
  double decode_ms = 0;
  std::optional<host::Clock::time_point> asked_at;
  bool timing_logged = false;
  // Set by the window's own frame: close it (Space, Escape, its close
  // button), or show another of the paths.
  bool close_requested = false;
  int step = 0;

  // Starts decoding paths[index] on a thread of its own.
  void request(host::ContextPtr ctx);
  // Root frame: takes a finished decode and makes its texture.
  bool take_result(host::Context& ctx);
  void clear(host::Context& ctx);
};

host::ViewportBuilder builder();
// The window's frame.
void draw(PreviewWindow& w, host::Frame& frame);

// "12.3 KB", "4.0 MB": decimal units as file managers show them.
std::string human_size(uint64_t bytes);

}  // namespace tovalo_app::ui::preview
