#include "app/ui/settings/folder_browser.h"

namespace tovalo_app::ui::settings {

struct FolderBrowser::Load {};

util::Result<FolderListing> list_subfolders(const std::string&, bool, size_t) { return FolderListing{}; }

std::string parent_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

FolderBrowser::FolderBrowser(std::function<void()> repaint) : repaint_(std::move(repaint)) {}
FolderBrowser::~FolderBrowser() = default;
void FolderBrowser::open(std::string start_dir) {
  open_ = true;
  current_ = std::move(start_dir);
}
void FolderBrowser::close() { open_ = false; }
bool FolderBrowser::loaded() const { return true; }
std::optional<platform::mac::PickOutcome> FolderBrowser::draw(host::Frame&) {
  if (!open_) return std::nullopt;
  open_ = false;
  return platform::mac::PickOutcome{.kind = platform::mac::PickOutcome::Kind::Cancelled};
}
void FolderBrowser::enter(const std::string&) {}
void FolderBrowser::go_up() {}
void FolderBrowser::go_to(std::string) {}
void FolderBrowser::set_show_hidden(bool) {}
void FolderBrowser::start_load() {}

}  // namespace tovalo_app::ui::settings
