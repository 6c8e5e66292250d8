// Showing items in the file manager: one org.freedesktop.FileManager1
// ShowItems call on the session bus with the URIs of all of them, made off
// the frame loop and bounded by a time-out (a file manager that has to start
// first takes seconds); when no file manager answers, each distinct parent
// folder is opened instead.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tovalo_app::platform::reveal {

inline constexpr std::chrono::milliseconds kShowItemsTimeout{8000};

// The folders holding the paths, each once, in the order first met; "/" for
// an item at the top.
std::vector<std::string> parent_folders(const std::vector<std::string>& paths);

// Whether the file manager's name has an owner now, asked within `timeout`.
bool file_manager_running(std::chrono::milliseconds timeout);

// The call itself, blocking its caller for at most `timeout`.
util::Status show_items_blocking(const std::vector<std::string>& paths, std::chrono::milliseconds timeout);

struct Hooks {
  // Opens one folder; the default application by default.
  std::function<util::Status(const std::string&)> open_folder;
  // Told once the whole reveal is over: whether the file manager took it.
  std::function<void(bool)> done;
};

// Returns at once; a short-lived "reveal" thread makes the call and falls
// back to the folders.
void show_items(std::vector<std::string> paths, Hooks hooks = {},
                std::chrono::milliseconds timeout = kShowItemsTimeout);

}  // namespace tovalo_app::platform::reveal
