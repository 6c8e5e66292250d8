// The windows' one text field: ImGui's own, whose characters the font
// atlas is asked for. Text drawn through host::draw_text is noted as it is
// drawn; a field draws through ImGui, so without this a character typed or
// shown in it that the atlas lacks would stay the fallback glyph for good.
#pragma once

#include <imgui.h>

#include <string>

namespace tovalo_app::ui {

// ImGui::InputText over `text` (imgui_stdlib's), then the characters it
// holds noted for the next atlas. Same result as InputText.
bool text_field(const char* id, std::string* text, ImGuiInputTextFlags flags = 0);

}  // namespace tovalo_app::ui
