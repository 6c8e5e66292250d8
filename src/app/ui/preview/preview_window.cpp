#include "app/ui/preview/preview_window.h"

#include <imgui.h>

#include <ctime>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/text.h"
#include "app/ui/palette.h"
#include "app/ui/preview/quicklook.h"

namespace tovalo_app::ui::preview {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::preview";
using util::log::Level;
namespace pv = platform::preview;
using Ms = std::chrono::duration<double, std::milli>;

float S(float size) { return size * palette::font::scale(); }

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
    case pv::Why::TooLarge: return std::string(i18n::pick("图像过大,不作预览", "Image too large to preview"));
    case pv::Why::NotRegular: return std::string(i18n::pick("不是普通文件", "Not a regular file"));
    case pv::Why::Binary: return std::string(i18n::pick("二进制文件", "Binary file"));
    case pv::Why::Unreadable: return std::string(i18n::pick("无法读取", "Cannot be read"));
    case pv::Why::BadImage: return std::string(i18n::pick("图像无法解码", "Image cannot be decoded"));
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

std::string human_size(uint64_t b) {
  if (b < 1000) return fmt::format("{} B", b);
  const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = double(b);
  int u = -1;
  while (v >= 1000 && u < 4) v /= 1000, ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

void PreviewWindow::request(host::ContextPtr ctx) {
  if (index >= paths.size()) return;
  auto slot = std::make_shared<Slot>();
  pending = slot;
  asked_at = host::Clock::now();
  timing_logged = false;
  std::string path = paths[index];
  try {
    std::thread([slot, path, ctx] {
      try {
        auto t0 = host::Clock::now();
        auto r = pv::decode(path);
        double ms = Ms(host::Clock::now() - t0).count();
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::move(r);
          slot->decode_ms = ms;
        }
        ctx->request_repaint(host::kRoot);
      } catch (const std::exception& e) {
        log_to(Level::Error, kTarget, "预览解码线程异常: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard lock(slot->mu);
    slot->result = util::Result<pv::Content>(util::fail("预览解码线程创建失败: {}", e.what()));
  }
}

bool PreviewWindow::take_result(host::Context& ctx) {
  if (!pending) return false;
  std::optional<util::Result<pv::Content>> r;
  double ms = 0;
  {
    std::lock_guard lock(pending->mu);
    r = std::exchange(pending->result, std::nullopt);
    ms = pending->decode_ms;
  }
  if (!r) return false;
  pending.reset();
  ctx.destroy_texture(std::exchange(texture, nullptr));
  decode_ms = ms;
  if (*r) {
    if (auto* img = std::get_if<pv::Image>(&(*r)->body)) {
      texture = ctx.create_texture(img->rgba.data(), img->texture_w, img->texture_h, "preview");
      tex_w = img->texture_w;
      tex_h = img->texture_h;
      // The pixels live on in the texture only.
      std::vector<uint8_t>().swap(img->rgba);
    }
  }
  shown = std::move(r);
  return true;
}

void PreviewWindow::clear(host::Context& ctx) {
  ctx.destroy_texture(std::exchange(texture, nullptr));
  pending.reset();
  shown.reset();
  paths.clear();
  index = 0;
  open = false;
  close_requested = false;
  step = 0;
}

host::ViewportBuilder builder() {
  host::ViewportBuilder b;
  b.title = "preview";
  b.width = 760;
  b.height = 560;
  b.min_width = 320;
  b.min_height = 240;
  b.visible = false;
  return b;
}

void draw(PreviewWindow& w, host::Frame& frame) {
  if (frame.info().close_requested) w.close_requested = true;
  if (frame.take_key(host::Key::Space) || frame.take_key(host::Key::Escape)) w.close_requested = true;
  if (frame.take_key(host::Key::Right) || frame.take_key(host::Key::Down)) w.step = 1;
  if (frame.take_key(host::Key::Left) || frame.take_key(host::Key::Up)) w.step = -1;
  bool dark = false;
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##preview", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dark = ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x < 0.5f;
  unsigned text = dark ? IM_COL32(236, 236, 238, 255) : IM_COL32(28, 28, 30, 255);
  unsigned dim = dark ? IM_COL32(150, 152, 158, 255) : IM_COL32(110, 112, 118, 255);
  unsigned icon = dark ? IM_COL32(90, 120, 170, 255) : IM_COL32(120, 150, 200, 255);

  // Header: the name, and where in the selection we are.
  std::string path = w.index < w.paths.size() ? w.paths[w.index] : "";
  std::string title = text::printable(base_name(path));
  if (w.paths.size() > 1) title += fmt::format("   ({}/{})", w.index + 1, w.paths.size());
  host::draw_text(dl, S(15), 16, 12, text, title);
  float top = 44, bottom = io.DisplaySize.y - 12;
  dl->AddLine(ImVec2(0, top - 6), ImVec2(io.DisplaySize.x, top - 6), dim, 1);

  if (!w.shown) {
    host::draw_text(dl, S(13), 16, top + 8, dim, std::string(i18n::tr(14)));
  } else if (!*w.shown) {
    host::draw_text(dl, S(13), 16, top + 8, dim, std::string(i18n::tr(130)));
  } else {
    const pv::Content& c = **w.shown;
    std::visit(
        [&](const auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, pv::Image>) {
            float room_w = io.DisplaySize.x - 32, room_h = bottom - top - 24;
            float k = std::min({1.0f, room_w / float(body.width), room_h / float(body.height)});
            float iw = body.width * k, ih = body.height * k;
            float x = (io.DisplaySize.x - iw) / 2, y = top + (room_h - ih) / 2;
            if (w.texture) dl->AddImage(w.texture, ImVec2(x, y), ImVec2(x + iw, y + ih));
            host::draw_text(dl, S(12), 16, bottom - 16, dim, fmt::format("{} × {}", body.width, body.height));
            if (!w.timing_logged && w.asked_at) {
              w.timing_logged = true;
              log_to(Level::Info, kTarget, "预览上屏:{}×{} 解码 {:.0f}ms,请求到上屏 {:.0f}ms", body.width, body.height,
                     w.decode_ms, Ms(host::Clock::now() - *w.asked_at).count());
            }
          } else if constexpr (std::is_same_v<T, pv::Text>) {
            ImGui::SetCursorPos(ImVec2(16, top));
            ImGui::BeginChild("##text", ImVec2(io.DisplaySize.x - 32, bottom - top - (body.truncated ? 22 : 0)), false);
            {
              host::FontScope font(S(13));
              ImGui::TextUnformatted(body.text.data(), body.text.data() + body.text.size());
            }
            ImGui::EndChild();
            if (body.truncated)
              host::draw_text(dl, S(12), 16, bottom - 16, dim,
                              std::string(i18n::pick("仅显示开头 64 KiB", "Only the first 64 KiB are shown")));
          } else if constexpr (std::is_same_v<T, pv::Folder>) {
            ImGui::SetCursorPos(ImVec2(16, top));
            ImGui::BeginChild("##names", ImVec2(io.DisplaySize.x - 32, bottom - top), false);
            {
              host::FontScope font(S(13));
              if (body.names.empty()) ImGui::TextDisabled("%s", std::string(i18n::pick("空文件夹", "Empty folder")).c_str());
              for (const auto& n : body.names) ImGui::TextUnformatted(text::printable(n).c_str());
              if (body.more) ImGui::TextDisabled("…");
            }
            ImGui::EndChild();
          } else {
            ImVec2 centre(io.DisplaySize.x / 2, top + (bottom - top) / 2 - 40);
            draw_item_icon(dl, centre, 44, c.is_dir, icon);
            float y = centre.y + 64;
            auto line = [&](const std::string& s, float size, unsigned col) {
              float tw = host::measure_text(S(size), s).first;
              host::draw_text(dl, S(size), (io.DisplaySize.x - tw) / 2, y, col, s);
              y += S(size) + 8;
            };
            line(text::printable(base_name(c.path)), 15, text);
            std::string meta;
            if (c.size) meta = human_size(*c.size);
            if (c.mtime) meta += (meta.empty() ? "" : "  ·  ") + local_time(*c.mtime);
            if (!meta.empty()) line(meta, 12, dim);
            if (std::string why = why_text(body.why); !why.empty()) line(why, 12, dim);
          }
        },
        c.body);
  }
  ImGui::End();
}

}  // namespace tovalo_app::ui::preview
