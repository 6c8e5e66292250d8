// Choosing a folder without holding up the frame loop: the desktop portal's
// file chooser, else zenity, else our own folder browser drawn in the
// asking window. A pick is started once and polled every frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo_app::platform::mac {

struct PickOutcome {
  enum class Kind {
    Chosen,     // `path` holds the folder, as raw bytes
    Cancelled,  // the user closed the chooser without a choice
    Failed,     // no chooser could be shown; `error` says why
    OwnBrowser  // neither the portal nor zenity: the caller shows its own browser
  };
  Kind kind = Kind::Cancelled;
  std::string path;
  std::string error;
};

class FolderPick {
 public:
  virtual ~FolderPick() = default;
  // Never blocks: none while the user is still choosing.
  virtual std::optional<PickOutcome> poll() = 0;
};

// `parent` is the X window the chooser is transient for; `title` its title.
// `on_done`, when given, is called once from the picker's thread when the
// outcome is there (to ask for a frame); it is not called for a pick that
// was dropped first, and must own whatever it uses. Dropping the pick
// closes a chooser that is still open.
std::unique_ptr<FolderPick> start_pick_directory(unsigned long parent, const std::string& title,
                                                 std::function<void()> on_done = {});

// The names of the local volumes mounted now, sorted; empty when the mount
// table cannot be read.
std::vector<std::string> local_volume_names();

}  // namespace tovalo_app::platform::mac
