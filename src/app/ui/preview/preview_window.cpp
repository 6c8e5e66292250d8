#include "app/ui/preview/preview_window.h"

#include <imgui.h>

#include <condition_variable>
#include <ctime>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/picture.h"
#include "app/text.h"
#include "app/ui/host/fonts.h"
#include "app/ui/host/window_chrome.h"
#include "app/ui/icons/icon_cache.h"
#include "app/ui/quicklook.h"
#include "app/ui/widgets/text_fit.h"
#include "app/ui/widgets/window_look.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::preview {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::preview";
using i18n::Text;
using util::log::Level;
namespace pv = platform::preview;
using Ms = std::chrono::duration<double, std::milli>;

float S(float size) { return size * host::font::scale(); }

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

std::string local_time(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string why_text(pv::Why w) {
  switch (w) {
    case pv::Why::None: return "";
    case pv::Why::TooLarge: return std::string(i18n::tr(Text::PreviewImageTooLarge));
    case pv::Why::NotRegular: return std::string(i18n::tr(Text::PreviewNotRegularFile));
    case pv::Why::Binary: return std::string(i18n::tr(Text::PreviewBinaryFile));
    case pv::Why::Unreadable: return std::string(i18n::tr(Text::PreviewUnreadable));
    case pv::Why::BadImage: return std::string(i18n::tr(Text::PreviewBadImage));
  }
  return "";
}

// A plain page or folder shape where there is nothing else to show.
void draw_item_icon(ImDrawList* dl, ImVec2 c, float s, bool folder, unsigned col) {
  if (folder) {
    dl->AddRectFilled(ImVec2(c.x - s, c.y - s * 0.55f), ImVec2(c.x - s * 0.1f, c.y - s * 0.35f), col, 3);
    dl->AddRectFilled(ImVec2(c.x - s, c.y - s * 0.4f), ImVec2(c.x + s, c.y + s * 0.7f), col, 4);
  } else {
    dl->AddRectFilled(ImVec2(c.x - s * 0.7f, c.y - s), ImVec2(c.x + s * 0.7f, c.y + s), col, 4);
  }
}

}  // namespace

std::string size_text(uint64_t bytes) {
  protocol::HitEntry hit;
  hit.size = bytes;
  return look::size_text(hit);
}

// ---- the decoding thread ----

struct Decoder::Shared {
  pv::Limits limits;
  std::mutex mu;
  std::condition_variable cv;
  struct Ask {
    uint64_t id;
    std::string path;
    std::function<void()> wake;
    pv::Room room;
  };
  std::optional<Ask> queued;
  uint64_t latest = 0;
  std::optional<std::pair<uint64_t, Answer>> ready;
  bool thread_started = false, quit = false;
  int started = 0, running = 0, peak = 0;
};

namespace {

Answer work(const std::string& path, const pv::Limits& limits, pv::Room room) {
  Answer a;
  auto t0 = host::Clock::now();
  a.content = pv::decode(path, limits, room);
  // Where there is no picture, text or listing to show, the item's type
  // icon stands for it, as in the result rows.
  bool bare = !a.content || std::holds_alternative<pv::Summary>(a.content->body);
  if (bare) {
    std::string name = base_name(path);
    bool dir = a.content && a.content->is_dir;
    a.type_icon = platform::mac::type_icon_rgba(platform::mac::uti_for(icons::extension_of(name), dir));
  }
  a.decode_ms = Ms(host::Clock::now() - t0).count();
  return a;
}

void decoder_loop(std::shared_ptr<Decoder::Shared> s) {
  util::set_current_thread_name("tvl-preview");
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->queued || s->quit; });
    if (s->quit) return;
    Decoder::Shared::Ask ask = std::move(*s->queued);
    s->queued.reset();
    ++s->started;
    s->peak = std::max(s->peak, ++s->running);
    lock.unlock();
    std::optional<Answer> a;
    try {
      a = work(ask.path, s->limits, ask.room);
    } catch (const std::exception& e) {
      log_to(Level::Error, kTarget, "预览解码线程异常: {}", e.what());
      a = Answer{};
      a->content = util::fail("预览解码失败: {}", e.what());
    } catch (...) {
      log_to(Level::Error, kTarget, "预览解码线程异常");
      a = Answer{};
      a->content = util::fail("预览解码失败");
    }
    lock.lock();
    --s->running;
    if (ask.id == s->latest && !s->quit) {
      s->ready.emplace(ask.id, std::move(*a));
      lock.unlock();
      if (ask.wake) ask.wake();
    } else {
      // Overtaken: its pixels go now, not when the next answer comes.
      lock.unlock();
      a.reset();
    }
    ask.wake = nullptr;
    lock.lock();
  }
}

}  // namespace

Decoder::Decoder(pv::Limits limits) : s_(std::make_shared<Shared>()) { s_->limits = limits; }

Decoder::~Decoder() {
  {
    std::lock_guard lock(s_->mu);
    s_->quit = true;
  }
  s_->cv.notify_all();
}

void Decoder::request(uint64_t id, std::string path, std::function<void()> wake, pv::Room room) {
  std::optional<std::pair<uint64_t, Answer>> stale;
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    s_->latest = id;
    s_->queued = Shared::Ask{id, std::move(path), std::move(wake), room};
    if (s_->ready && s_->ready->first != id) stale = std::exchange(s_->ready, std::nullopt);
    start = !std::exchange(s_->thread_started, true);
  }
  s_->cv.notify_all();
  if (!start) return;
  try {
    // Detached: a decode under way when the window goes owns what it
    // needs, and ends within the picture decoder's time limit.
    std::thread(decoder_loop, s_).detach();
  } catch (const std::system_error& e) {
    log_to(Level::Error, kTarget, "预览解码线程创建失败: {}", e.what());
    std::function<void()> wake_now;
    {
      std::lock_guard lock(s_->mu);
      s_->thread_started = false;
      if (s_->queued) {
        Answer a;
        a.content = util::fail("预览解码线程创建失败: {}", e.what());
        s_->ready.emplace(s_->queued->id, std::move(a));
        wake_now = std::move(s_->queued->wake);
        s_->queued.reset();
      }
    }
    if (wake_now) wake_now();
  }
}

std::optional<Answer> Decoder::take(uint64_t id) {
  std::lock_guard lock(s_->mu);
  if (!s_->ready || s_->ready->first != id) return std::nullopt;
  Answer a = std::move(s_->ready->second);
  s_->ready.reset();
  return a;
}

int Decoder::started() const {
  std::lock_guard lock(s_->mu);
  return s_->started;
}

int Decoder::peak_running() const {
  std::lock_guard lock(s_->mu);
  return s_->peak;
}

// ---- the window ----

void PreviewWindow::request(host::ContextPtr ctx) {
  if (index >= paths.size()) return;
  asked = ++last_id;
  asked_at = host::Clock::now();
  timing_logged = false;
  regrow = false;
  if (ctx) ctx->send_command(quicklook::kPreviewViewport, host::Command::title(text::printable(base_name(paths[index]))));
  // Before the window's first frame, the room its size gives.
  if (room.w <= 0 || room.h <= 0) {
    host::ViewportBuilder b = builder();
    float w = b.width, h = b.height;
    if (ctx)
      if (auto me = ctx->info(quicklook::kPreviewViewport); me && me->inner_rect && me->inner_rect->w > 0 && me->inner_rect->h > 0)
        w = me->inner_rect->w, h = me->inner_rect->h;
    room = image_room(w, h);
  }
  asked_room = room;
  decoder.request(
      asked, paths[index],
      [ctx] {
        if (ctx) ctx->request_repaint(host::kRoot);
      },
      room);
}

void PreviewWindow::request_larger(host::ContextPtr ctx) {
  regrow = false;
  if (asked || index >= paths.size()) return;
  request(std::move(ctx));
}

bool PreviewWindow::take_result(host::Context& ctx) {
  if (!asked) return false;
  std::optional<Answer> a = decoder.take(asked);
  if (!a) return false;
  asked = 0;
  ctx.destroy_texture(std::exchange(texture, nullptr));
  ctx.destroy_texture(std::exchange(icon_texture, nullptr));
  decode_ms = a->decode_ms;
  auto& r = a->content;
  if (r) {
    if (auto* img = std::get_if<pv::Image>(&r->body)) {
      texture = ctx.create_texture(img->rgba.data(), img->texture_w, img->texture_h, "preview");
      tex_w = img->texture_w;
      tex_h = img->texture_h;
      // The pixels live on in the texture only.
      std::vector<uint8_t>().swap(img->rgba);
    } else if (auto* t = std::get_if<pv::Text>(&r->body)) {
      host::note_text(t->text);
    }
  }
  if (a->type_icon && a->type_icon->size() == platform::mac::kIconBytes) {
    platform::picture::Picture p{platform::mac::kIconSide, platform::mac::kIconSide, std::move(*a->type_icon), true};
    platform::picture::unpremultiply(p);
    icon_texture = ctx.create_texture(p.rgba.data(), p.width, p.height, "preview-icon");
  }
  shown = std::move(r);
  text_rows.clear();
  rows_room = -1;
  return true;
}

void PreviewWindow::clear(host::Context& ctx) {
  ctx.destroy_texture(std::exchange(texture, nullptr));
  ctx.destroy_texture(std::exchange(icon_texture, nullptr));
  asked = 0;
  shown.reset();
  text_rows.clear();
  rows_room = -1;
  paths.clear();
  index = 0;
  open = false;
  close_requested = false;
  step = 0;
}

pv::Room image_room(float w, float h) {
  // As the frame below lays it out: under the title bar, above the label.
  const float top = look::kTitleBar + 10, bottom = h - 12, left = 16;
  return pv::Room{std::max(1, int(w - 2 * left)), std::max(1, int(bottom - top - 24))};
}

host::ViewportBuilder builder() {
  host::ViewportBuilder b;
  // The item's name replaces it once there is one.
  b.title = "tovalo";
  b.width = 760;
  b.height = 560;
  b.min_width = 320;
  b.min_height = 240;
  b.visible = false;
  b.decorations = false;
  b.shadow = true;
  return b;
}

void draw(PreviewWindow& w, host::Frame& frame, host::Context& ctx) {
  using quicklook::kPreviewViewport;
  using look::kTitleBar;
  if (frame.info().close_requested) w.close_requested = true;
  if (frame.take_key(host::Key::Space) || frame.take_key(host::Key::Escape)) w.close_requested = true;
  if (frame.take_key(host::Key::Right) || frame.take_key(host::Key::Down)) w.step = 1;
  if (frame.take_key(host::Key::Left) || frame.take_key(host::Key::Up)) w.step = -1;
  ImGuiIO& io = ImGui::GetIO();
  const float W = io.DisplaySize.x, H = io.DisplaySize.y;
  const bool dark = ctx.dark();
  const look::ResultsColors c = look::colors(dark);
  const unsigned text = c.name_text, dim = c.secondary_text;
  const unsigned icon = dark ? IM_COL32(90, 120, 170, 255) : IM_COL32(120, 150, 200, 255);

  // Our own chrome, as the other windows: edges that resize, the window
  // buttons, a title bar that drags, and the item's name as the title.
  chrome::resize_edges(ctx, kPreviewViewport, frame.info());
  chrome::begin_surface("##preview");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), c.window_fill);
  chrome::window_buttons(ctx, kPreviewViewport, dl, 0, kTitleBar / 2, frame.info().focused.value_or(true));
  chrome::drag_area(ctx, kPreviewViewport, "preview-titlebar-drag", 80, 0, W, kTitleBar);
  std::string path = w.index < w.paths.size() ? w.paths[w.index] : "";
  std::string title = text::printable(base_name(path));
  if (w.paths.size() > 1) title += fmt::format("   ({}/{})", w.index + 1, w.paths.size());
  {
    float px = S(13);
    title = fit_line(title, px, std::max(0.0f, W - 2 * 88));
    auto [tw, th] = host::measure_text(px, title);
    host::draw_text(dl, px, W / 2 - tw / 2, kTitleBar / 2 - th / 2, text, title);
  }
  dl->AddLine(ImVec2(0, kTitleBar), ImVec2(W, kTitleBar), c.divider, 1);
  const float top = kTitleBar + 10, bottom = H - 12, left = 16, room_w = W - 2 * left;
  w.room = image_room(W, H);

  if (!w.shown) {
    host::draw_text(dl, S(13), left, top, dim, std::string(i18n::tr(Text::Loading)));
  } else if (!*w.shown) {
    host::draw_text(dl, S(13), left, top, dim, std::string(i18n::tr(Text::FileNotFoundIndexOutdated)));
  } else {
    const pv::Content& content = **w.shown;
    std::visit(
        [&](const auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, pv::Image>) {
            float room_h = bottom - top - 24;
            // Grown past the room the picture was decoded for, and the
            // picture has more to show: decode it again to fit.
            if (!body.scalable && !w.asked && w.texture &&
                (w.room.w > w.asked_room.w || w.room.h > w.asked_room.h) &&
                (w.tex_w < body.width && w.tex_h < body.height)) {
              const float fit = std::min({float(w.room.w) / float(body.width), float(w.room.h) / float(body.height), 1.0f});
              const float side = float(platform::preview::Limits{}.texture_side);
              const float want_w = std::min(side, float(body.width) * fit), want_h = std::min(side, float(body.height) * fit);
              if (want_w > float(w.tex_w) + 2 || want_h > float(w.tex_h) + 2) {
                w.regrow = true;
                ctx.request_repaint(host::kRoot);
              }
            }
            // A raster is never blown up; a drawing fits the room.
            float k = std::min(room_w / float(w.tex_w), room_h / float(w.tex_h));
            if (!body.scalable) k = std::min({k, float(body.width) / float(w.tex_w)});
            float iw = w.tex_w * k, ih = w.tex_h * k;
            float x = (W - iw) / 2, y = top + (room_h - ih) / 2;
            if (w.texture) dl->AddImage(w.texture, ImVec2(x, y), ImVec2(x + iw, y + ih));
            std::string label = body.scalable ? std::string("SVG") : fmt::format("{} × {}", body.width, body.height);
            host::draw_text(dl, S(12), left, bottom - 16, dim, label);
            // (Not while a larger decode of it is on its way.)
            if (!w.timing_logged && w.asked_at && !w.asked) {
              w.timing_logged = true;
              log_to(Level::Info, kTarget, "预览上屏:{}×{} 解码 {:.0f}ms,请求到上屏 {:.0f}ms", body.width, body.height,
                     w.decode_ms, Ms(host::Clock::now() - *w.asked_at).count());
            }
          } else if constexpr (std::is_same_v<T, pv::Text>) {
            ImGui::SetCursorPos(ImVec2(left, top));
            ImGui::BeginChild("##text", ImVec2(room_w, bottom - top - (body.truncated ? 22 : 0)), false);
            {
              const float px = S(13);
              host::FontScope font(px);
              // Long lines wrap at the window's edge rather than run out of
              // it; only the rows in view are drawn.
              const float room = ImGui::GetContentRegionAvail().x;
              if (room != w.rows_room || px != w.rows_px) {
                ImFont* f = ImGui::GetFont();
                const float k = ImGui::GetFontSize() / f->FontSize;
                w.text_rows = wrap_rows(body.text, room, [&](char32_t c) {
                  return c == '\r' ? 0.0f : f->GetCharAdvance(ImWchar(c <= 0xFFFF ? c : 0xFFFD)) * k;
                });
                w.rows_room = room;
                w.rows_px = px;
              }
              ImGuiListClipper clip;
              clip.Begin(int(w.text_rows.size()), ImGui::GetTextLineHeightWithSpacing());
              while (clip.Step())
                for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
                  const Row& row = w.text_rows[size_t(i)];
                  ImGui::TextUnformatted(body.text.data() + row.begin, body.text.data() + row.end);
                }
            }
            ImGui::EndChild();
            if (body.truncated)
              host::draw_text(dl, S(12), left, bottom - 16, dim,
                              std::string(i18n::tr(Text::PreviewOnlyFirst64KiB)));
          } else if constexpr (std::is_same_v<T, pv::Folder>) {
            ImGui::SetCursorPos(ImVec2(left, top));
            ImGui::BeginChild("##names", ImVec2(room_w, bottom - top), false);
            {
              host::FontScope font(S(13));
              float name_room = ImGui::GetContentRegionAvail().x;
              if (body.names.empty()) ImGui::TextDisabled("%s", std::string(i18n::tr(Text::PreviewEmptyFolder)).c_str());
              for (const auto& n : body.names) {
                // Drawn through ImGui, not draw_text: the atlas is asked
                // here for the characters a name brings.
                const std::string line = fit_line(text::printable(n), S(13), name_room);
                host::note_text(line);
                ImGui::TextUnformatted(line.c_str());
              }
              if (body.more) ImGui::TextDisabled("…");
            }
            ImGui::EndChild();
          } else {
            ImVec2 centre(W / 2, top + (bottom - top) / 2 - 40);
            float half = 48;
            if (w.icon_texture)
              dl->AddImage(w.icon_texture, ImVec2(centre.x - half, centre.y - half), ImVec2(centre.x + half, centre.y + half));
            else
              draw_item_icon(dl, centre, 44, content.is_dir, icon);
            float y = centre.y + 64;
            auto line = [&](const std::string& str, float size, unsigned col) {
              std::string fitted = fit_line(str, S(size), room_w);
              float tw = host::measure_text(S(size), fitted).first;
              host::draw_text(dl, S(size), (W - tw) / 2, y, col, fitted);
              y += S(size) + 8;
            };
            line(text::printable(base_name(content.path)), 15, text);
            std::string meta;
            if (content.size) meta = size_text(*content.size);
            if (content.mtime) meta += (meta.empty() ? "" : "  ·  ") + local_time(*content.mtime);
            if (!meta.empty()) line(meta, 12, dim);
            if (std::string why = why_text(body.why); !why.empty()) line(why, 12, dim);
          }
        },
        content.body);
  }
  chrome::end_surface();
  ImGui::GetForegroundDrawList()->AddRect(ImVec2(0.5f, 0.5f), ImVec2(W - 0.5f, H - 0.5f), c.window_edge, 0, 0, 1);
}

}  // namespace tovalo_app::ui::preview
