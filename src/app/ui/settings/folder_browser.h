// Our own folder browser, for a desktop with neither the portal's file
// chooser nor zenity: a panel drawn over the settings window's content that
// lists the subfolders of one folder at a time. Paths stay raw bytes from
// the listing to the outcome; only what is shown goes through the printable
// form. Listings are read on a thread of their own, so a folder on a stuck
// mount never holds the window's frame.
//
//   FolderBrowser browser([ctx] { ctx->request_repaint(settings_id); });
//   browser.open(home);                 // when the pick says OwnBrowser
//   ...every frame while browser.is_open():
//   if (auto out = browser.draw(frame)) handle(*out);   // Chosen / Cancelled
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/folder_picker.h"
#include "app/ui/host/host.h"
#include "util/error.h"

namespace tovalo_app::ui::settings {

// At most this many subfolders are listed; the rest are counted.
inline constexpr size_t kBrowserMaxFolders = 2000;

struct FolderListing {
  std::vector<std::string> names;  // raw bytes, sorted (letters without case, then bytes)
  size_t more = 0;                 // subfolders left out beyond the bound
  size_t hidden = 0;               // subfolders whose name starts with "." (listed only when asked)
};

// The subfolders of `path` (symbolic links to folders count as folders),
// hidden ones included only when `show_hidden`. The error of the refusal
// when the folder cannot be read.
util::Result<FolderListing> list_subfolders(const std::string& path, bool show_hidden,
                                            size_t limit = kBrowserMaxFolders);

// The folder above `path` ("/" stays "/").
std::string parent_folder(const std::string& path);

class FolderBrowser {
 public:
  // `repaint` is called, from the listing thread, when a listing is ready,
  // so that the window draws it; may be empty (the next frame shows it).
  explicit FolderBrowser(std::function<void()> repaint = {});
  ~FolderBrowser();
  FolderBrowser(const FolderBrowser&) = delete;
  FolderBrowser& operator=(const FolderBrowser&) = delete;

  // Shows the browser at `start_dir`; the home folder, then "/", when it is
  // empty or not a folder.
  void open(std::string start_dir);
  void close();
  bool is_open() const { return open_; }
  // The folder shown now (raw bytes).
  const std::string& current() const { return current_; }
  // What the path field holds (UTF-8), typed text included.
  const std::string& field() const { return field_; }
  // Whether the current folder's listing has arrived.
  bool loaded() const;

  // Main thread, in the viewport's frame, with that viewport's ImGui
  // context current: draws the panel over the whole viewport (the window
  // behind takes no input meanwhile). Escape is taken out of `frame`, so
  // call this before the window's own handling of Escape. Once the user
  // decides: Chosen (the selected subfolder, else the current folder; raw
  // bytes) or Cancelled, and the browser is closed.
  std::optional<platform::mac::PickOutcome> draw(host::Frame& frame);

  // Where the last frame put the controls, in the viewport's coordinates,
  // for tests that click them; rows holds the visible rows, top first.
  struct Hits {
    host::Rect up, field, hidden, cancel, choose;
    std::vector<std::pair<std::string, host::Rect>> rows;  // raw name, its row
  };
  const Hits& hits() const { return hits_; }

  // The subfolder selected in the list (raw name), which Choose picks over
  // the folder shown; a click selects, a double click or Return goes in.
  const std::optional<std::string>& selected() const { return selected_; }

  // What a double click on a row, Up and the path field do; public for
  // tests.
  void enter(const std::string& name);
  void go_up();
  void go_to(std::string path);
  void set_show_hidden(bool on);

 private:
  struct Load;
  void start_load();

  std::function<void()> repaint_;
  bool open_ = false;
  bool show_hidden_ = false;
  bool focus_panel_ = false;
  bool field_active_ = false;  // the path field had the keyboard last frame
  bool scroll_to_selected_ = false;
  std::string current_;
  std::optional<std::string> selected_;
  std::string field_;  // the path field's text (UTF-8)
  std::optional<std::string> note_;
  std::shared_ptr<Load> load_;
  Hits hits_;
};

}  // namespace tovalo_app::ui::settings
