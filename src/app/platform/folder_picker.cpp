#include "app/platform/folder_picker.h"

namespace tovalo_app::platform::mac {

namespace {
class NoPick : public FolderPick {
 public:
  std::optional<PickOutcome> poll() override { return PickOutcome{.kind = PickOutcome::Kind::OwnBrowser}; }
};
}  // namespace

std::unique_ptr<FolderPick> start_pick_directory(unsigned long, const std::string&, std::function<void()>) { return std::make_unique<NoPick>(); }

std::vector<std::string> local_volume_names() { return {}; }

}  // namespace tovalo_app::platform::mac
