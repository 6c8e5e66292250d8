#include "app/platform/picture.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "util/log.h"
#include "util/thread_name.h"

// A private copy of the decoder with only the formats the windows draw: the
// others (HDR among them, whose run-length reader never ends on a file cut
// after its marker) are not even compiled in. Static, so it stays apart from
// the shared library the rest of the application links for its own
// pictures.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_MAX_DIMENSIONS 16384
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tovalo_app::platform::picture {
namespace {

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

bool looks_like_svg(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  size_t i = b.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || b[i] != '<') return false;
  // A prolog, comments (a licence, say) and a doctype may come first.
  return b.substr(0, 64 * 1024).find("<svg") != std::string_view::npos;
}

}  // namespace

Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  // "BM" alone starts many a text; the info header's size must be one of
  // the known ones too.
  if (b.starts_with("BM") && b.size() >= 18) {
    uint32_t info = le32(b, 14);
    if (info == 12 || info == 40 || info == 56 || info == 108 || info == 124) return Format::Bmp;
  }
  if (looks_like_svg(b)) return Format::Svg;
  return Format::None;
}

std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::NotPicture: return "not a picture";
    case Fault::TooLarge: return "too large";
    case Fault::Undecodable: return "undecodable";
    case Fault::TimedOut: return "timed out";
    case Fault::Unavailable: return "no decoder";
  }
  return "?";
}

// ---- the runner ----

namespace {
std::atomic<int> g_lost{0};
}

struct Runner::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool has_job = false, done = false, lost = false, quit = false;
  std::thread thread;
};

namespace {

void worker_body(std::shared_ptr<Runner::Worker> w, std::string name);

}  // namespace

Runner::Runner(std::string thread_name) : name_(std::move(thread_name)) {}

Runner::~Runner() {
  if (!worker_) return;
  {
    std::lock_guard lock(worker_->mu);
    worker_->quit = true;
  }
  worker_->cv.notify_all();
  // Idle: every job this runner started has been waited for or given up.
  if (worker_->thread.joinable()) worker_->thread.join();
}

int Runner::lost_running() { return g_lost.load(); }

Runner& Runner::mine() {
  thread_local Runner r;
  return r;
}

namespace {

void worker_body(std::shared_ptr<Runner::Worker> w, std::string name) {
  util::set_current_thread_name(name);
  std::unique_lock lock(w->mu);
  for (;;) {
    w->cv.wait(lock, [&] { return w->has_job || w->quit; });
    if (!w->has_job) return;
    auto job = std::move(w->job);
    w->job = nullptr;
    w->has_job = false;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      util::log::error("图片解码线程异常:{}", e.what());
    } catch (...) {
      util::log::error("图片解码线程异常");
    }
    job = nullptr;  // what the job held goes before the answer is told
    lock.lock();
    w->done = true;
    if (w->lost) {
      g_lost.fetch_sub(1);
      return;
    }
    w->cv.notify_all();
  }
}

}  // namespace

std::expected<void, Fault> Runner::run(std::function<void()> job, std::chrono::milliseconds limit) {
  if (g_lost.load() >= kMaxLost) return std::unexpected(Fault::Unavailable);
  if (!worker_) {
    auto w = std::make_shared<Worker>();
    try {
      w->thread = std::thread(worker_body, w, name_);
    } catch (const std::system_error& e) {
      util::log::warn("图片解码线程启动失败:{}", e.what());
      return std::unexpected(Fault::Unavailable);
    }
    worker_ = std::move(w);
  }
  Worker& w = *worker_;
  std::unique_lock lock(w.mu);
  w.job = std::move(job);
  w.has_job = true;
  w.done = false;
  w.cv.notify_all();
  if (w.cv.wait_for(lock, limit, [&] { return w.done; })) return {};
  // It may never return: its thread is left to itself and counted.
  w.lost = true;
  g_lost.fetch_add(1);
  lock.unlock();
  w.thread.detach();
  worker_.reset();
  util::log::warn("图片解码超过 {}ms 未完成,放弃该解码线程(仍在运行 {} 个)", limit.count(), g_lost.load());
  return std::unexpected(Fault::TimedOut);
}

// ---- decoding ----

namespace {

using Answer = std::optional<std::expected<Picture, Fault>>;

template <typename F>
std::expected<Picture, Fault> bounded(F&& body, const Limits& limits) {
  // The answer is the job's own: a job given up writes into it for nobody.
  auto answer = std::make_shared<Answer>();
  auto ran = Runner::mine().run([answer, body = std::forward<F>(body)]() mutable { *answer = body(); }, limits.time);
  if (!ran) return std::unexpected(ran.error());
  if (!*answer) return std::unexpected(Fault::Undecodable);
  return std::move(**answer);
}

bool within(const Limits& l, double w, double h) {
  return w > 0 && h > 0 && w <= l.max_side && h <= l.max_side && w * h <= double(l.max_pixels);
}

std::expected<Picture, Fault> decode_now(const std::string& bytes, const Limits& limits) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = int(std::min<size_t>(bytes.size(), size_t(INT32_MAX)));
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &n)) return std::unexpected(Fault::Undecodable);
  if (!within(limits, w, h)) return std::unexpected(Fault::TooLarge);
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  if (!px) return std::unexpected(Fault::Undecodable);
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.assign(px, px + size_t(w) * h * 4);
  stbi_image_free(px);
  return p;
}

std::expected<Picture, Fault> svg_now(const std::string& bytes, int box, bool square, const Limits& limits) {
  GError* err = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!handle) {
    if (err) g_error_free(err);
    return std::unexpected(Fault::Undecodable);
  }
  // Its own shape: the size it gives, else its view box, else a square.
  double iw = 0, ih = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &iw, &ih) || iw <= 0 || ih <= 0) {
    gboolean has_vb = FALSE;
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_vb, &vb);
    if (has_vb && vb.width > 0 && vb.height > 0) iw = vb.width, ih = vb.height;
    else iw = ih = 1;
  }
  double k = box / std::max(iw, ih);
  int cw = square ? box : std::max(1, int(std::lround(iw * k))), ch = square ? box : std::max(1, int(std::lround(ih * k)));
  if (!within(limits, cw, ch)) {
    g_object_unref(handle);
    return std::unexpected(Fault::TooLarge);
  }
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cw, ch);
  cairo_t* cr = cairo_create(surf);
  RsvgRectangle vp{0, 0, double(cw), double(ch)};
  bool ok = rsvg_handle_render_document(handle, cr, &vp, &err);
  if (err) g_error_free(err);
  cairo_destroy(cr);
  cairo_surface_flush(surf);
  std::expected<Picture, Fault> out = std::unexpected(Fault::Undecodable);
  if (ok && cairo_surface_status(surf) == CAIRO_STATUS_SUCCESS) {
    Picture p;
    p.width = cw;
    p.height = ch;
    p.premultiplied = true;
    p.rgba.resize(size_t(cw) * ch * 4);
    const unsigned char* data = cairo_image_surface_get_data(surf);
    int stride = cairo_image_surface_get_stride(surf);
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        uint32_t v;
        std::memcpy(&v, data + size_t(y) * stride + size_t(x) * 4, 4);  // premultiplied ARGB, native order
        uint8_t* o = &p.rgba[(size_t(y) * cw + x) * 4];
        o[0] = uint8_t(v >> 16), o[1] = uint8_t(v >> 8), o[2] = uint8_t(v), o[3] = uint8_t(v >> 24);
      }
    out = std::move(p);
  }
  cairo_surface_destroy(surf);
  g_object_unref(handle);
  return out;
}

}  // namespace

std::expected<Picture, Fault> decode(std::string bytes, const Limits& limits) {
  Format f = sniff(bytes);
  if (f == Format::None || f == Format::Svg) return std::unexpected(Fault::NotPicture);
  return bounded([bytes = std::move(bytes), limits] { return decode_now(bytes, limits); }, limits);
}

std::expected<Picture, Fault> render_svg(std::string bytes, int box, bool square, const Limits& limits) {
  if (sniff(bytes) != Format::Svg) return std::unexpected(Fault::NotPicture);
  if (box <= 0) return std::unexpected(Fault::TooLarge);
  return bounded([bytes = std::move(bytes), box, square, limits] { return svg_now(bytes, box, square, limits); },
                 limits);
}

void premultiply(Picture& p) {
  if (p.premultiplied) return;
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    unsigned a = p.rgba[i + 3];
    for (int c = 0; c < 3; ++c) p.rgba[i + c] = uint8_t((p.rgba[i + c] * a + 127) / 255);
  }
  p.premultiplied = true;
}

void unpremultiply(Picture& p) {
  if (!p.premultiplied) return;
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    unsigned a = p.rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) p.rgba[i + c] = uint8_t(std::min(255u, (p.rgba[i + c] * 255u + a / 2) / a));
  }
  p.premultiplied = false;
}

}  // namespace tovalo_app::platform::picture
