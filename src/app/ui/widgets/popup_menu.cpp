#include "app/ui/widgets/popup_menu.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>

#include "app/logger/logger.h"
#include "app/ui/host/fonts.h"
#include "app/ui/host/modal_surface.h"

#include <X11/Xlib.h>

namespace tovalo_app::platform::mac {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::mac";
using util::log::Level;
namespace host = ui::host;

constexpr float kText = 13, kRow = 24, kSeparator = 9, kPad = 5, kInset = 14, kKeyGap = 28, kMinWidth = 180,
                kCheckColumn = 18;

float text_size() { return kText * ui::host::font::scale(); }

struct Colors {
  unsigned fill, edge, text, disabled, key, hover, hover_text, line;
};

Colors colors(bool dark) {
  if (dark)
    return {IM_COL32(40, 42, 46, 255),    IM_COL32(80, 82, 88, 255),  IM_COL32(236, 236, 238, 255),
            IM_COL32(120, 122, 128, 255), IM_COL32(150, 152, 158, 255), IM_COL32(47, 111, 224, 255),
            IM_COL32(255, 255, 255, 255), IM_COL32(70, 72, 78, 255)};
  return {IM_COL32(250, 250, 251, 255), IM_COL32(196, 198, 204, 255), IM_COL32(28, 28, 30, 255),
          IM_COL32(160, 162, 168, 255), IM_COL32(120, 122, 128, 255), IM_COL32(47, 111, 224, 255),
          IM_COL32(255, 255, 255, 255), IM_COL32(222, 224, 228, 255)};
}

std::string describe_point(std::optional<std::pair<int, int>> p) {
  return p ? fmt::format("Some(({}, {}))", p->first, p->second) : "None";
}

// Shows the menu with its corner at (sx, sy) of the screen.
std::optional<int64_t> run_menu(host::Context& ctx, std::span<const MenuEntry> entries, float sx, float sy) {
  float size = text_size();
  MenuLayout layout = layout_menu(entries, [&](const std::string& t) { return host::measure_text(size, t).first; });
  host::ModalSpec spec;
  spec.title = "menu";
  spec.x = sx;
  spec.y = sy;
  spec.w = layout.w;
  spec.h = layout.h;
  std::optional<size_t> highlight;
  bool armed = false;  // a press came inside the menu: its release chooses
  bool dark = ctx.dark();
  auto end = ctx.run_modal(spec, [&](host::Frame& f) {
    for (const auto& k : f.keys()) {
      if (!k.pressed) continue;
      if (k.key == host::Key::Down) highlight = step_highlight(entries, highlight, 1);
      if (k.key == host::Key::Up) highlight = step_highlight(entries, highlight, -1);
      if ((k.key == host::Key::Enter || k.key == host::Key::KeypadEnter || k.key == host::Key::Space) && highlight) {
        MENU_CHOICE.store(entries[*highlight].tag);
        return true;
      }
    }
    ImGuiIO& io = ImGui::GetIO();
    Colors c = colors(dark);
    ImDrawList* dl = ui::begin_modal_surface("##menu", c.fill, c.edge);
    bool chosen = false;
    if (ImGui::IsMouseClicked(0) || ImGui::IsMouseClicked(1)) armed = true;
    bool released = armed && (ImGui::IsMouseReleased(0) || ImGui::IsMouseReleased(1));
    bool moved = io.MouseDelta.x != 0 || io.MouseDelta.y != 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const MenuEntry& e = entries[i];
      const auto& row = layout.rows[i];
      if (e.separator) {
        float y = row.y + row.h / 2;
        dl->AddLine(ImVec2(kPad, y), ImVec2(layout.w - kPad, y), c.line, 1);
        continue;
      }
      ImVec2 a(kPad, row.y), b(layout.w - kPad, row.y + row.h);
      bool hover = e.enabled && ImGui::IsMouseHoveringRect(a, b, false);
      if (hover && (moved || ImGui::IsMouseClicked(0) || ImGui::IsMouseClicked(1))) highlight = i;
      bool lit = e.enabled && highlight == i;
      if (lit) dl->AddRectFilled(a, b, c.hover, 4);
      float ty = row.y + (row.h - host::measure_text(size, e.label).second) / 2;
      unsigned ink = !e.enabled ? c.disabled : lit ? c.hover_text : c.text;
      if (e.check && e.checked) {
        float cx = kInset + 5, cy = row.y + row.h / 2;
        ImVec2 tick[3] = {ImVec2(cx - 4.5f, cy + 0.5f), ImVec2(cx - 1.5f, cy + 3.5f), ImVec2(cx + 4.5f, cy - 3.5f)};
        dl->AddPolyline(tick, 3, ink, ImDrawFlags_None, 1.6f);
      }
      host::draw_text(dl, size, layout.label_x, ty, ink, e.label);
      if (e.key) {
        std::string k = key_label(*e.key);
        float kw = host::measure_text(size, k).first;
        host::draw_text(dl, size, layout.w - kInset - kw, ty, lit ? c.hover_text : c.key, k);
      }
      if (hover && released) {
        MENU_CHOICE.store(e.tag);
        chosen = true;
      }
    }
    ui::end_modal_surface();
    return chosen;
  });
  (void)end;
  int64_t tag = MENU_CHOICE.exchange(-1);
  if (tag == -1) return std::nullopt;
  return tag;
}

}  // namespace

std::string key_label(const KeyEquivalent& key) {
  std::string out;
  if (key.command) out += "Ctrl+";
  if (key.shift) out += "Shift+";
  for (char ch : key.key) out += char(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

MenuLayout layout_menu(std::span<const MenuEntry> entries, const std::function<float(const std::string&)>& text_width) {
  MenuLayout out;
  float y = kPad, label_w = 0, key_w = 0;
  bool checks = std::any_of(entries.begin(), entries.end(), [](const MenuEntry& e) { return !e.separator && e.check; });
  out.label_x = kInset + (checks ? kCheckColumn : 0);
  for (const auto& e : entries) {
    float h = e.separator ? kSeparator : kRow;
    out.rows.push_back({y, h});
    y += h;
    if (e.separator) continue;
    label_w = std::max(label_w, text_width(e.label));
    if (e.key) key_w = std::max(key_w, text_width(key_label(*e.key)));
  }
  out.h = y + kPad;
  out.w = std::max(kMinWidth, std::ceil(out.label_x + label_w + (key_w > 0 ? kKeyGap + key_w : 0) + kInset));
  return out;
}

std::optional<size_t> step_highlight(std::span<const MenuEntry> entries, std::optional<size_t> from, int direction) {
  size_t n = entries.size();
  if (n == 0) return std::nullopt;
  size_t at = from ? *from : (direction > 0 ? n - 1 : 0);
  for (size_t step = 0; step < n; ++step) {
    at = direction > 0 ? (at + 1) % n : (at + n - 1) % n;
    if (!entries[at].separator && entries[at].enabled) return at;
  }
  return std::nullopt;
}

std::optional<int64_t> popup_menu_at(ui::host::Context& ctx, std::span<const MenuEntry> entries, float sx, float sy) {
  if (!ctx.on_modal_thread()) {
    log_to(Level::Warn, kTarget, "右键菜单:非主线程调用,忽略");
    return std::nullopt;
  }
  MENU_CHOICE.store(-1);
  return run_menu(ctx, entries, sx, sy);
}

std::optional<int64_t> popup_menu(ui::host::Context& ctx, std::span<const MenuEntry> entries, unsigned long window,
                                  float x, float y) {
  if (!ctx.on_modal_thread()) {
    log_to(Level::Warn, kTarget, "右键菜单:非主线程调用,忽略");
    return std::nullopt;
  }
  auto* dpy = static_cast<Display*>(ctx.native_display());
  if (!dpy || !window) return std::nullopt;
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(dpy, window, &wa)) return std::nullopt;
  Window child;
  int sx = 0, sy = 0;
  XTranslateCoordinates(dpy, window, wa.root, int(x), int(y), &sx, &sy, &child);
  // For the log only: where the pointer is in the window.
  std::optional<std::pair<int, int>> pointer;
  Window r, c;
  int rx, ry, wx, wy;
  unsigned int mask;
  if (XQueryPointer(dpy, window, &r, &c, &rx, &ry, &wx, &wy, &mask)) pointer = std::pair{wx, wy};
  MENU_CHOICE.store(-1);
  auto started = std::chrono::steady_clock::now();
  auto tag = run_menu(ctx, entries, float(sx) + (x - int(x)), float(sy) + (y - int(y)));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log_to(Level::Info, kTarget, "右键菜单:顶层 {} 项,位置=({:.1f},{:.1f}) 鼠标换算={},阻塞 {}ms,返回值={}(仅留痕),选择 tag={}",
         entries.size(), x, y, describe_point(pointer), ms, tag.has_value(),
         tag ? fmt::format("Some({})", *tag) : std::string("None"));
  return tag;
}

}  // namespace tovalo_app::platform::mac
