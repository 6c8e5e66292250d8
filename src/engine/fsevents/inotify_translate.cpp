#include "engine/fsevents/inotify_translate.h"

#include <sys/inotify.h>

#include <cstring>

#include "engine/fsevents/flags.h"
#include "util/debug_form.h"
#include "util/log.h"
#include "util/paths.h"

namespace engine::fsevents::inotify {

uint32_t watch_mask() {
  return IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB |
         IN_ONLYDIR | IN_EXCL_UNLINK;
}

std::vector<Record> parse_records(std::string_view bytes) {
  std::vector<Record> out;
  size_t at = 0;
  while (bytes.size() - at >= sizeof(inotify_event)) {
    inotify_event head;
    std::memcpy(&head, bytes.data() + at, sizeof head);
    const size_t total = sizeof head + head.len;
    if (bytes.size() - at < total) break;
    Record r;
    r.wd = head.wd;
    r.mask = head.mask;
    r.cookie = head.cookie;
    std::string_view name = bytes.substr(at + sizeof head, head.len);
    r.name.assign(name.substr(0, std::min(name.find('\0'), name.size())));
    out.push_back(std::move(r));
    at += total;
  }
  return out;
}

std::string encode_record(const Record& r) {
  inotify_event head{};
  head.wd = r.wd;
  head.mask = r.mask;
  head.cookie = r.cookie;
  head.len = r.name.empty() ? 0 : static_cast<uint32_t>((r.name.size() + 1 + 15) / 16 * 16);
  std::string out(sizeof head + head.len, '\0');
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + sizeof head, r.name.data(), r.name.size());
  return out;
}

std::string folder_event_path(std::string_view folder) { return util::paths::join(folder, "."); }

// --- Translator -------------------------------------------------------------

namespace {

uint32_t kind_flag(bool dir) { return dir ? kFSEventStreamEventFlagItemIsDir : kFSEventStreamEventFlagItemIsFile; }

constexpr uint32_t kAttribFlags = kFSEventStreamEventFlagItemChangeOwner | kFSEventStreamEventFlagItemIsDir;

void warn(const std::string& message) {
  if (util::log::enabled(util::log::Level::Warn, "engine::fsevents"))
    util::log::write(util::log::Level::Warn, "engine::fsevents", message);
}

}  // namespace

Translator::Translator(WatchTable& table, Host& host, std::string lost_path)
    : table_(table), host_(host), lost_path_(std::move(lost_path)) {}

void Translator::feed(const Record& r) {
  if (r.mask & IN_Q_OVERFLOW) {
    // The watch table can no longer be trusted either (folders created in
    // the lost stretch have no watch), so it is rebuilt before the consumer
    // hears of the loss and starts its rescan.
    if (pending_) {
      host_.emit(pending_->path, kFSEventStreamEventFlagItemRenamed | kind_flag(pending_->dir));
      pending_.reset();
    }
    host_.resync();
    host_.emit(lost_path_, kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped);
    return;
  }
  if (pending_ && !((r.mask & IN_MOVED_TO) && r.cookie == pending_->cookie)) {
    // The kernel writes both halves of a rename back to back, so anything
    // else in between means the first half moved out of the tree. Should
    // the two ever be split, treating them as a move out and a move in
    // still leaves the right watches and events, only with more work.
    PendingMove m = std::move(*pending_);
    pending_.reset();
    moved_out(m);
  }
  if (r.mask & IN_IGNORED) {
    table_.erase(r.wd);
    return;
  }
  // A file's metadata (a permission, a time) is of no interest: the index
  // holds names. Dropped before anything is looked up, as a tree whose
  // times are set (an archive unpacked, a copy that keeps them) sends one
  // such record per file.
  if ((r.mask & IN_ATTRIB) && !(r.mask & IN_ISDIR) && !r.name.empty()) return;
  const std::optional<std::string> dir = table_.path_of(r.wd);
  if (!dir) return;  // a watch already dropped; its late records mean nothing
  if (r.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    self_event(r);
    return;
  }
  if (r.mask & IN_ATTRIB) {
    attributes_changed(r, *dir);
    return;
  }
  if (r.name.empty()) return;
  const bool is_dir = r.mask & IN_ISDIR;
  std::string path = util::paths::join(*dir, r.name);
  if (r.mask & IN_CREATE) {
    host_.emit(path, kFSEventStreamEventFlagItemCreated | kind_flag(is_dir));
    if (is_dir) host_.adopt_created(path);
  } else if (r.mask & IN_DELETE) {
    host_.emit(path, kFSEventStreamEventFlagItemRemoved | kind_flag(is_dir));
    // The kernel drops the watches of a deleted folder by itself.
    if (is_dir) table_.take_under(path);
  } else if (r.mask & IN_MOVED_FROM) {
    pending_ = PendingMove{r.cookie, std::move(path), is_dir};
  } else if (r.mask & IN_MOVED_TO) {
    if (pending_ && pending_->cookie == r.cookie) {
      std::string from = std::move(pending_->path);
      pending_.reset();
      host_.emit(from, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
      host_.emit(path, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
      if (is_dir) {
        table_.move_under(from, path);
        // The index drops the old subtree and knows the new folder only by
        // name, so its contents must be reported at the new place too.
        host_.adopt(path);
      }
    } else {
      host_.emit(path, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
      if (is_dir) host_.adopt(path);
    }
  }
}

void Translator::end_pairing() {
  if (!pending_) return;
  PendingMove m = std::move(*pending_);
  pending_.reset();
  moved_out(m);
}

void Translator::moved_out(const PendingMove& m) {
  host_.emit(m.path, kFSEventStreamEventFlagItemRenamed | kind_flag(m.dir));
  // The kernel's watches follow the folder wherever it went; left alone
  // they would report its new place under its old path.
  if (m.dir)
    for (int wd : table_.take_under(m.path)) host_.unwatch(wd);
}

void Translator::attributes_changed(const Record& r, const std::string& dir) {
  // A folder's permissions decide whether its contents can be read at
  // all, so a change of them is a change of the folder: read again, it
  // loses its contents to a refusal or gets them back. Its parent's watch
  // reports it; its own record only matters where no parent is watched (a
  // root).
  std::string folder;
  if (r.name.empty()) {
    const std::string_view parent = util::paths::parent(dir);
    if (!table_.is_root(r.wd) && !parent.empty() && parent != dir && table_.wd_of(parent)) return;
    folder = dir;
  } else {
    folder = util::paths::join(dir, r.name);
  }
  host_.emit(folder_event_path(folder), kAttribFlags);
  // A folder that has no watch could not be watched when the tree was
  // walked (it was unreadable then): it may be now, and everything below
  // it is then to be watched and read as a folder that appeared. So may
  // folders below it that were refused a watch while it was unreadable.
  if (!r.name.empty() && !table_.wd_of(folder)) host_.adopt(folder);
  host_.permissions_changed(folder);
}

void Translator::self_event(const Record& r) {
  // A folder below a root reports its own removal or move through its
  // parent; only a root has no watched parent to do so.
  if (!table_.is_root(r.wd)) return;
  const std::string root = *table_.path_of(r.wd);
  if (r.mask & IN_DELETE_SELF) {
    warn(fmt::format("监视根已被删除: {}", util::debug_str(root)));
    host_.emit(root, kFSEventStreamEventFlagItemRemoved | kFSEventStreamEventFlagItemIsDir);
    table_.take_under(root);
  } else {
    warn(fmt::format("监视根已被移走: {}", util::debug_str(root)));
    host_.emit(root, kFSEventStreamEventFlagItemRenamed | kFSEventStreamEventFlagItemIsDir);
    for (int wd : table_.take_under(root)) host_.unwatch(wd);
  }
}

}  // namespace engine::fsevents::inotify
