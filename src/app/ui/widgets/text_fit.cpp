#include "app/ui/widgets/text_fit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/ui/host/host.h"

namespace tovalo_app::ui {

std::string fit_line(std::string_view text, float px, float room) {
  ImFont* font = host::font_for(px);
  float scale = px / font->FontSize;
  const char* s = text.data();
  const char* end = s + text.size();
  float ellipsis = font->GetCharAdvance(0x2026) * scale;
  float width = 0;
  // The end of the longest prefix that still leaves room for the ellipsis.
  const char* cut = s;
  bool cut_found = false;
  for (const char* p = s; p < end;) {
    unsigned int c = 0;
    int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    float next = width + font->GetCharAdvance(ImWchar(c <= 0xFFFF ? c : 0xFFFD)) * scale;
    if (!cut_found && next + ellipsis > room) {
      cut = p;
      cut_found = true;
    }
    width = next;
    p += n;
    if (cut_found && width > room) break;
  }
  // A width handed down as the difference of two places may come out a
  // hair short of the same text's measure; half a pixel never shows.
  if (width <= room + 0.5f) return std::string(text);
  if (!cut_found) cut = end;
  return std::string(s, cut) + "…";
}

std::string one_line(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, nl - i);
    while (!out.empty() && blank(out.back())) out.pop_back();
    i = nl;
    while (i < text.size() && blank(text[i])) ++i;
    if (out.empty() || i == text.size()) continue;
    out += out.back() == ':' || out.ends_with("：") ? " " : " · ";
  }
  return out;
}

}  // namespace tovalo_app::ui
