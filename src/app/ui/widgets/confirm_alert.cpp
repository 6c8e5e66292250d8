#include "app/ui/widgets/confirm_alert.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/ui/host/fonts.h"
#include "app/ui/host/modal_surface.h"
#include "util/debug_form.h"

namespace tovalo_app::platform::mac {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::mac";
using util::log::Level;
namespace host = ui::host;

constexpr float kWidth = 420, kPad = 20, kMessage = 14, kInformative = 12, kGap = 8, kButtonH = 28,
                kButtonPad = 16, kButtonGap = 10, kMinButton = 84;
// The answers the original alert gives for its first and second button.
constexpr int kCancelResponse = 1000, kConfirmResponse = 1001;

size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Whether a line may break before the character at `at` (the start of a
// three- or four-byte sequence: East Asian scripts and their punctuation
// break between any two characters).
bool wide_at(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]) >= 0xE2; }

struct Colors {
  unsigned fill, edge, text, secondary, button, button_edge, button_text, accent, accent_text, pressed;
};

Colors colors(bool dark) {
  if (dark)
    return {IM_COL32(40, 42, 46, 255),   IM_COL32(80, 82, 88, 255),   IM_COL32(236, 236, 238, 255),
            IM_COL32(170, 172, 178, 255), IM_COL32(62, 64, 70, 255),  IM_COL32(90, 92, 98, 255),
            IM_COL32(236, 236, 238, 255), IM_COL32(47, 111, 224, 255), IM_COL32(255, 255, 255, 255),
            IM_COL32(0, 0, 0, 60)};
  return {IM_COL32(250, 250, 251, 255), IM_COL32(196, 198, 204, 255), IM_COL32(28, 28, 30, 255),
          IM_COL32(90, 92, 98, 255),    IM_COL32(255, 255, 255, 255), IM_COL32(196, 198, 204, 255),
          IM_COL32(28, 28, 30, 255),    IM_COL32(47, 111, 224, 255),  IM_COL32(255, 255, 255, 255),
          IM_COL32(0, 0, 0, 40)};
}

bool inside(const host::Rect& r, ImVec2 p) { return p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h; }

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, float width,
                                   const std::function<float(std::string_view)>& measure) {
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view para = text.substr(0, nl);
    std::string line;
    size_t at = 0;
    auto flush = [&] {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    };
    while (at < para.size()) {
      // The next piece no line breaks inside: a run of spaces, one wide
      // character, or a word.
      size_t end = at;
      if (para[at] == ' ') {
        while (end < para.size() && para[end] == ' ') ++end;
      } else if (wide_at(para, at)) {
        end = std::min(para.size(), at + char_len(static_cast<unsigned char>(para[at])));
      } else {
        while (end < para.size() && para[end] != ' ' && !wide_at(para, end))
          end = std::min(para.size(), end + char_len(static_cast<unsigned char>(para[end])));
      }
      std::string_view piece = para.substr(at, end - at);
      at = end;
      if (piece.front() == ' ') {
        if (!line.empty()) line += piece;  // dropped where the line breaks
        continue;
      }
      if (!line.empty()) {
        if (measure(line + std::string(piece)) <= width) {
          line += piece;
          continue;
        }
        flush();
      }
      if (measure(piece) <= width) {
        line = std::string(piece);
        continue;
      }
      // A word wider than a whole line: as many characters as fit.
      for (size_t i = 0; i < piece.size();) {
        size_t n = std::min(piece.size() - i, char_len(static_cast<unsigned char>(piece[i])));
        std::string ch(piece.substr(i, n));
        if (!line.empty() && measure(line + ch) > width) flush();
        line += ch;
        i += n;
      }
    }
    flush();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

AlertLayout layout_alert(std::string_view message, std::string_view informative, std::string_view confirm_label,
                         std::string_view cancel_label,
                         const std::function<std::pair<float, float>(float, std::string_view)>& measure) {
  AlertLayout l;
  float scale = ui::host::font::scale();
  l.w = std::ceil(kWidth * scale);
  l.message_size = kMessage * scale;
  l.informative_size = kInformative * scale;
  l.line_gap = 3 * scale;
  float pad = kPad * scale, room = l.w - 2 * pad;
  l.message_lines =
      wrap_text(message, room, [&](std::string_view t) { return measure(l.message_size, t).first; });
  l.informative_lines =
      informative.empty()
          ? std::vector<std::string>{}
          : wrap_text(informative, room, [&](std::string_view t) { return measure(l.informative_size, t).first; });
  float mh = measure(l.message_size, "Ag").second, ih = measure(l.informative_size, "Ag").second;
  l.message_y = pad;
  float y = pad + float(l.message_lines.size()) * (mh + l.line_gap);
  l.informative_y = y + kGap * scale;
  if (!l.informative_lines.empty()) y = l.informative_y + float(l.informative_lines.size()) * (ih + l.line_gap);
  float bh = kButtonH * scale, by = y + 2 * kGap * scale;
  auto button_w = [&](std::string_view label) {
    return std::max(kMinButton * scale, std::ceil(measure(l.informative_size + 1, label).first + 2 * kButtonPad * scale));
  };
  float cw = button_w(cancel_label), kw = button_w(confirm_label);
  l.cancel = {l.w - pad - cw, by, cw, bh};
  l.confirm = {l.cancel.x - kButtonGap * scale - kw, by, kw, bh};
  if (l.confirm.x < pad) {
    // Labels too long for one row: the confirm button goes above.
    l.confirm = {pad, by, l.w - 2 * pad, bh};
    l.cancel = {pad, by + bh + kButtonGap * scale, l.w - 2 * pad, bh};
  }
  l.h = std::ceil(l.cancel.y + bh + pad);
  return l;
}

bool confirm_action(ui::host::Context& ctx, unsigned long window, std::string_view message, std::string_view informative,
                    std::string_view confirm_label) {
  if (!ctx.on_modal_thread()) {
    log_to(Level::Warn, kTarget, "确认弹窗:非主线程调用,按取消处理");
    return false;
  }
  const std::string cancel_label(i18n::tr(i18n::Text::Cancel));
  AlertLayout l = layout_alert(message, informative, confirm_label, cancel_label,
                               [](float size, std::string_view t) { return host::measure_text(size, t); });
  host::ModalSpec spec;
  spec.title = "alert";
  spec.w = l.w;
  spec.h = l.h;
  spec.centre_on = window;
  const bool dark = ctx.dark();
  int response = kCancelResponse;
  std::optional<int> armed;  // the button a press went down on: its release chooses
  auto end = ctx.run_modal(spec, [&](host::Frame& f) {
    for (const auto& k : f.keys()) {
      // Return is the cancel button's key: the safe answer is the quick one.
      if (k.pressed && (k.key == host::Key::Enter || k.key == host::Key::KeypadEnter)) {
        response = kCancelResponse;
        return true;
      }
    }
    ImGuiIO& io = ImGui::GetIO();
    Colors c = colors(dark);
    ImDrawList* dl = ui::begin_modal_surface("##alert", c.fill, c.edge);
    float pad = kPad * ui::host::font::scale();
    float mh = host::measure_text(l.message_size, "Ag").second, ih = host::measure_text(l.informative_size, "Ag").second;
    float y = l.message_y;
    for (const auto& line : l.message_lines) {
      host::draw_text(dl, l.message_size, pad, y, c.text, line);
      y += mh + l.line_gap;
    }
    y = l.informative_y;
    for (const auto& line : l.informative_lines) {
      host::draw_text(dl, l.informative_size, pad, y, c.secondary, line);
      y += ih + l.line_gap;
    }
    ImVec2 mouse = io.MousePos;
    const host::Rect* rects[2] = {&l.cancel, &l.confirm};
    if (ImGui::IsMouseClicked(0)) {
      armed.reset();
      for (int i = 0; i < 2; ++i)
        if (inside(*rects[i], mouse)) armed = i;
    }
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      const host::Rect& r = *rects[i];
      bool is_cancel = i == 0;
      ImVec2 a(r.x, r.y), b(r.x + r.w, r.y + r.h);
      float round = 6 * ui::host::font::scale();
      dl->AddRectFilled(a, b, is_cancel ? c.accent : c.button, round);
      if (!is_cancel) dl->AddRect(a, b, c.button_edge, round);
      if (armed == i && io.MouseDown[0] && inside(r, mouse)) dl->AddRectFilled(a, b, c.pressed, round);
      std::string_view label = is_cancel ? std::string_view(cancel_label) : confirm_label;
      float size = l.informative_size + 1;
      auto [tw, th] = host::measure_text(size, label);
      host::draw_text(dl, size, r.x + (r.w - tw) / 2, r.y + (r.h - th) / 2, is_cancel ? c.accent_text : c.button_text,
                      label);
      if (armed == i && ImGui::IsMouseReleased(0) && inside(r, mouse)) {
        response = is_cancel ? kCancelResponse : kConfirmResponse;
        done = true;
      }
    }
    if (ImGui::IsMouseReleased(0)) armed.reset();
    ui::end_modal_surface();
    return done;
  });
  if (end == host::ModalEnd::Unavailable) {
    log_to(Level::Warn, kTarget, "确认弹窗:弹出层无法显示,按取消处理");
    response = -1;
  } else if (end == host::ModalEnd::Dismissed) {
    response = kCancelResponse;  // Escape and a click outside are the cancel button's
  }
  bool confirmed = end == host::ModalEnd::Finished && response == kConfirmResponse;
  log_to(Level::Info, kTarget, "确认弹窗:{}({}) action={} response={} confirmed={}", util::debug_str(message),
         util::debug_str(informative), util::debug_str(confirm_label), response, confirmed);
  return confirmed;
}

}  // namespace tovalo_app::platform::mac
