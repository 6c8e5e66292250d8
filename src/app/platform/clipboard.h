// The clipboard: the application itself owns the CLIPBOARD selection and
// answers for it, from a thread with its own X connection. One owner can
// offer a text and files at once under several targets (a child such as
// xclip offers one target and answers every request with it), and no child
// means no pipe to write to and no exit to wait for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tovalo_app::platform::clipboard {

// "file://" and the path with every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_uri(std::string_view path);
// text/uri-list: one URI per line, each line ended by CR LF.
std::string uri_list(const std::vector<std::string>& paths);
// x-special/gnome-copied-files: "copy", then one URI per line, no final
// line break.
std::string gnome_copied_files(const std::vector<std::string>& paths);
// STRING is Latin-1: characters beyond it become '?'.
std::string latin1_of(std::string_view utf8);

// What the owner offers: the text always (UTF8_STRING, STRING, text/plain),
// and for files also text/uri-list and x-special/gnome-copied-files.
struct Content {
  std::string text;
  std::vector<std::string> files;
};

// One selection request by who asks and what for.
struct RequestKey {
  uint32_t requestor = 0, selection = 0, target = 0, property = 0;
  auto operator<=>(const RequestKey&) const = default;
};
// The owner reads at most this many events before it answers what they ask.
inline constexpr size_t kBatchEvents = 4096;
// Distinct questions of one requestor answered per batch.
inline constexpr size_t kAnswersPerRequestor = 16;
// Which requests of a batch get an answer: each distinct question once, at
// its last asking, and at most `per_requestor` distinct ones per requestor;
// indices into the batch, in the order the questions were first asked.
std::vector<size_t> answered_requests(const std::vector<RequestKey>& batch, size_t per_requestor);

class Owner {
 public:
  // Opens its own connection to the display and starts "clipboard-owner".
  static util::Result<std::unique_ptr<Owner>> start(const char* display_name = nullptr);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Takes the selection with this content; returns once the X server has
  // made this process the owner, or with an error after at most a second.
  util::Status offer(Content content);

  struct Impl;

 private:
  explicit Owner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's one owner, started on first use.
util::Status copy_text(std::string text);
util::Status copy_paths_as_files(const std::vector<std::string>& paths);

}  // namespace tovalo_app::platform::clipboard

namespace tovalo_app::platform::mac {
// The items themselves on the clipboard; an empty list succeeds without
// touching it. The error is "拷贝文件失败" / "Failed to copy file".
util::Status copy_files(const std::vector<std::string>& paths);
}  // namespace tovalo_app::platform::mac
