#include "app/platform/folder_picker.h"

#include <algorithm>
#include <thread>

#include "app/logger/logger.h"
#include "app/platform/folder_picker_backends.h"
#include "app/process/process.h"
#include "util/mounts.h"
#include "util/thread_name.h"

namespace tovalo_app::platform::mac {
namespace picker {
namespace {

using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app::platform::mac";

class ChainPick : public FolderPick {
 public:
  explicit ChainPick(std::shared_ptr<PickShared> shared) : shared_(std::move(shared)) {}
  ~ChainPick() override { shared_->cancel(); }
  std::optional<PickOutcome> poll() override { return shared_->outcome(); }

 private:
  std::shared_ptr<PickShared> shared_;
};

PickOutcome run_chain(unsigned long parent, const std::string& title, const ChainOptions& options,
                      PickShared& shared) {
  if (auto o = pick_with_portal(options.bus_address, options.probe_timeout, parent, title, shared)) return *o;
  if (shared.cancelled()) return {.kind = PickOutcome::Kind::Cancelled};
  if (auto zenity = options.find_zenity ? options.find_zenity() : std::nullopt) {
    if (auto o = pick_with_zenity(*zenity, parent, title, shared)) return *o;
  }
  log_to(Level::Info, kTarget, "目录选择器:没有桌面门户也没有 zenity,改用内置的文件夹浏览");
  return {.kind = PickOutcome::Kind::OwnBrowser};
}

}  // namespace

void PickShared::finish(PickOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  if (on_done_ && !cancelled()) on_done_();
}

std::optional<PickOutcome> PickShared::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

std::unique_ptr<FolderPick> start_chain(unsigned long parent, std::string title, ChainOptions options,
                                        std::function<void()> on_done) {
  auto shared = std::make_shared<PickShared>(std::move(on_done));
  try {
    // Detached: the user may keep a dialog open for as long as they like,
    // and a dropped pick must not wait for it.
    std::thread([shared, parent, title = std::move(title), options = std::move(options)] {
      util::set_current_thread_name("folder-picker");
      try {
        shared->finish(run_chain(parent, title, options, *shared));
      } catch (const std::exception& e) {
        log_to(Level::Error, kTarget, "目录选择器线程异常: {}", e.what());
        shared->finish({.kind = PickOutcome::Kind::Failed, .error = e.what()});
      } catch (...) {
        log_to(Level::Error, kTarget, "目录选择器线程异常");
        shared->finish({.kind = PickOutcome::Kind::Failed, .error = "unknown"});
      }
    }).detach();
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "目录选择器线程启动失败: {}", e.what());
    shared->finish({.kind = PickOutcome::Kind::Failed, .error = e.what()});
  }
  return std::make_unique<ChainPick>(shared);
}

}  // namespace picker

std::unique_ptr<FolderPick> start_pick_directory(unsigned long parent, const std::string& title,
                                                 std::function<void()> on_done) {
  picker::ChainOptions options;
  options.find_zenity = [] { return process::find_in_path("zenity"); };
  return picker::start_chain(parent, title, std::move(options), std::move(on_done));
}

std::vector<std::string> local_volume_names() {
  std::vector<std::string> names;
  for (const auto& path : util::mounts::list_local_volumes()) names.push_back(path.substr(path.find_last_of('/') + 1));
  // Two volume folders may each hold a volume of one name; the list is of
  // names, as the settings exclude them.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tovalo_app::platform::mac
