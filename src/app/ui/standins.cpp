#include "app/ui/standins.h"

#include <imgui.h>

#include "app/logger/logger.h"

namespace tovalo_app::ui {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;
}  // namespace

namespace results {

ResultsState::ResultsState(host::ContextPtr, std::string dir) : data_dir(std::move(dir)) {}
void ResultsState::tick(host::Clock::time_point) {}

void ResultsState::draw(host::Context&, host::Frame&) {
  // The full window's columns, status bar and gaps panel come later; the
  // root window shows the query it was handed.
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##results", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::SetCursorPos(ImVec2(24, 24));
  ImGui::TextUnformatted(query.c_str());
  ImGui::End();
}

void ResultsState::prepare_open() {
  status_due = true;
  focus_search = true;
}

void ResultsState::set_query(std::string q) { query = std::move(q); }

}  // namespace results

namespace tray {
std::optional<TrayRuntime> install() {
  log_to(Level::Info, kTarget, "菜单栏托盘尚未接入:以无托盘方式运行");
  return std::nullopt;
}
}  // namespace tray

}  // namespace tovalo_app::ui
