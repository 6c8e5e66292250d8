#include "app/ui/widgets/text_field.h"

#include <imgui_stdlib.h>

#include "app/ui/host/fonts.h"

namespace tovalo_app::ui {

bool text_field(const char* id, std::string* text, ImGuiInputTextFlags flags) {
  bool changed = ImGui::InputText(id, text, flags);
  // What the field shows is the text it has just written back.
  host::note_text(*text);
  return changed;
}

}  // namespace tovalo_app::ui
