// Our own preview window: the state of what it shows and its drawing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/desktop_icons.h"
#include "app/platform/preview.h"
#include "app/ui/host/host.h"
#include "app/ui/preview/text_layout.h"

namespace tovalo_app::ui::preview {

// What the window's decoding thread answers for one item.
struct Answer {
  util::Result<platform::preview::Content> content = util::fail("");
  // The item's type icon (64 × 64 premultiplied) when there is no picture.
  platform::mac::IconPixels type_icon;
  double decode_ms = 0;
};

// The window's decoding thread. One decode runs at a time; a new request
// replaces one not yet started, and the answer of one that was overtaken is
// dropped: stepping quickly through many items costs one decode at work and
// one answer kept, whatever the number of steps. Pictures are decoded in
// bounded time, so the thread is never lost to a file.
class Decoder {
 public:
  explicit Decoder(platform::preview::Limits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Asks for `path` under the name `id` (each request a larger one), a
  // picture to fit `room`; `wake` is called from the thread when its answer
  // is ready.
  void request(uint64_t id, std::string path, std::function<void()> wake, platform::preview::Room room = {});
  // The answer to `id`, once; nothing for an answer not ready or overtaken.
  std::optional<Answer> take(uint64_t id);

  // For tests: decodes started, and the most that ran at once.
  int started() const;
  int peak_running() const;

  struct Shared;  // with the thread

 private:
  std::shared_ptr<Shared> s_;
};

struct PreviewWindow {
  std::vector<std::string> paths;
  size_t index = 0;
  bool open = false;
  // The window, once made, is kept hidden between previews: making one
  // (GL context, shaders, atlas) costs more than the rest of a preview.
  bool made = false;
  // The answer being waited for, and what is shown.
  Decoder decoder;
  uint64_t asked = 0;  // 0: nothing is being waited for
  uint64_t last_id = 0;
  std::optional<util::Result<platform::preview::Content>> shown;
  void* texture = nullptr;
  int tex_w = 0, tex_h = 0;
  // The room a picture is shown in, as last drawn, and as asked for: a
  // picture is decoded to fit the room, and again, larger, when the window
  // has grown past what it was decoded for.
  platform::preview::Room room, asked_room;
  bool regrow = false;
  void* icon_texture = nullptr;
  double decode_ms = 0;
  // A text shown as rows, laid out again only when the room, the text size
  // or the atlas (the characters' widths) changes.
  std::vector<Row> text_rows;
  float rows_room = -1, rows_px = 0;
  uint64_t rows_atlas = 0;
  std::optional<host::Clock::time_point> asked_at;
  bool timing_logged = false;
  // Set by the window's own frame: close it (Space, Escape, its close
  // button), or show another of the paths.
  bool close_requested = false;
  int step = 0;

  // Asks the decoding thread for paths[index].
  void request(host::ContextPtr ctx);
  // Asks again for the picture shown, now to fit a larger room; the one
  // shown stays until it comes.
  void request_larger(host::ContextPtr ctx);
  // Root frame: takes a finished decode and makes its texture.
  bool take_result(host::Context& ctx);
  void clear(host::Context& ctx);
};

host::ViewportBuilder builder();
// The room a picture has in a window of w × h.
platform::preview::Room image_room(float w, float h);
// The window's frame: our own title bar with the item's name, as the other
// windows have, and what the item shows below it.
void draw(PreviewWindow& w, host::Frame& frame, host::Context& ctx);

// The size as the result table writes it.
std::string size_text(uint64_t bytes);

}  // namespace tovalo_app::ui::preview
