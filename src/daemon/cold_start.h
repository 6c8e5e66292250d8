// The cold-start thread: settings and roots, then the index from
// "index.bin" or from a first crawl, then the event stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/paths.h"
#include "daemon/state.h"
#include "engine/fsevents/inotify_stream.h"
#include "engine/scanner/scanner.h"
#include "util/error.h"

namespace tovalo::daemon {

// A start's crawl watches each folder right before it reads it (the
// benchmark of a start's parts crawls the same way).
class WatchAsCrawled final : public engine::scanner::FolderHook {
 public:
  explicit WatchAsCrawled(engine::fsevents::inotify::Placer& placer) : placer_(placer) {}
  void before_listing(int fd, std::string_view path, bool root) override {
    // One buffer per crawl thread, reused folder after folder.
    thread_local std::string text;
    text.assign(path);
    placer_.watch(fd, text, root);
  }

 private:
  engine::fsevents::inotify::Placer& placer_;
};

// HOME, then "/Applications" where it exists. Fails without HOME.
util::Result<std::vector<std::string>> default_roots();

util::Status cold_start(std::shared_ptr<EngineState> state, const client::DaemonPaths& paths);

// Runs `start` (cold start) on the calling thread. Should it throw (memory
// running out, say), one full rescan brings the index to what is on disk,
// and when no change loop follows the roots by then, status names each of
// them as not followed and the engine reads "degraded", never a "ready"
// that no change reaches.
void start_or_fall_back(EngineState& state, const client::DaemonPaths& paths,
                        const std::function<util::Status()>& start);
// Names every root that is a folder as indexed and not followed, for
// `reason`, under the main stream's key; one that is not a folder has its
// gap already.
void name_roots_unfollowed(EngineState& state, std::string_view reason);

}  // namespace tovalo::daemon
