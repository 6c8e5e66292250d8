#include "engine/fsevents/inotify_translate.h"

#include <sys/inotify.h>

#include <algorithm>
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

void Translator::set_instances(size_t n) { instances_ = std::clamp<size_t>(n, 1, kMaxInstances); }

bool Translator::is_half(const Record& r) const {
  return (r.mask & (IN_MOVED_FROM | IN_MOVED_TO)) && !(r.mask & IN_Q_OVERFLOW);
}

void Translator::queue(const Record& r, Clock::time_point now) {
  const size_t q = std::min<size_t>(r.instance, kMaxInstances - 1);
  if (r.mask & IN_Q_OVERFLOW) overflowed_ = true;
  queues_[q].push_back(Item{r, next_seq_[q]++, passes_, now, false});
  Item& it = queues_[q].back();
  if (is_half(r)) {
    Halves& h = halves_[r.cookie];
    if (r.mask & IN_MOVED_FROM)
      h.from = &it;
    else
      h.to = &it;
  }
}

void Translator::feed(const Record& r, Clock::time_point now) {
  queue(r, now);
  run(now);
}

void Translator::end_pass() { ++passes_; }

void Translator::forget(const Item& it) {
  if (!is_half(it.r)) return;
  auto h = halves_.find(it.r.cookie);
  if (h == halves_.end()) return;
  if (h->second.from == &it) h->second.from = nullptr;
  if (h->second.to == &it) h->second.to = nullptr;
  if (!h->second.from && !h->second.to) halves_.erase(h);
}

void Translator::pop(size_t q) {
  forget(queues_[q].front());
  queues_[q].pop_front();
  // Halves taken early leave their queue when they reach its head.
  while (!queues_[q].empty() && queues_[q].front().taken) queues_[q].pop_front();
}

bool Translator::next_is_overflow(size_t q) const {
  return queues_[q].size() > 1 && (queues_[q][1].r.mask & IN_Q_OVERFLOW);
}

Translator::Step Translator::step(size_t q, Clock::time_point now) {
  Item& head = queues_[q].front();
  if (!is_half(head.r)) {
    const Record r = head.r;
    pop(q);
    translate(r);
    return Step::Done;
  }
  const auto h = halves_.find(head.r.cookie);
  const Halves halves = h == halves_.end() ? Halves{} : h->second;
  // A half whose other one may still be unread waits for one more read of
  // every instance: the kernel queues both halves within one rename, the
  // first before the second.
  const bool reread = several() && passes_ < head.pass + 2;
  if (head.r.mask & IN_MOVED_FROM) {
    if (Item* to = halves.to) {
      // Together once the other half is the next thing its own instance
      // says, so that what that instance said before it is taken first.
      const size_t tq = std::min<size_t>(to->r.instance, kMaxInstances - 1);
      const bool next = (!queues_[tq].empty() && &queues_[tq].front() == to) ||
                        (tq == q && queues_[q].size() > 1 && &queues_[q][1] == to);
      if (!next) return Step::Wait;
      const Record from = head.r, dest = to->r;
      forget(*to);
      to->taken = true;
      pop(q);
      if (tq != q && !queues_[tq].empty() && queues_[tq].front().taken) pop(tq);
      moved(from, dest);
      return Step::Done;
    }
    // Anything after it in its own instance means the rename is over and
    // no second half came: the folder left the tree. Otherwise a short
    // while for a read that fell between the two.
    const bool later = queues_[q].size() > 1 && !next_is_overflow(q);
    if (reread || !(later || now >= head.at + kPairingWindow)) return Step::Wait;
    const Record from = head.r;
    pop(q);
    moved_out(from);
    return Step::Done;
  }
  // The second half: its first, when known, takes it along.
  if (halves.from || reread) return Step::Wait;
  const Record to = head.r;
  pop(q);
  moved_in(to);
  return Step::Done;
}

bool Translator::force_one(Clock::time_point now, bool all) {
  (void)now;
  // Two renames that each wait for the other's instance: the first half at
  // a head goes with its other half, wherever that is queued. Not while a
  // head waits for a read or its window: that ends by itself, and what it
  // holds back may come before the other half.
  if (!all)
    for (const auto& q : queues_) {
      if (q.empty() || !is_half(q.front().r)) continue;
      auto h = halves_.find(q.front().r.cookie);
      const bool partner = h != halves_.end() && ((q.front().r.mask & IN_MOVED_FROM) ? h->second.to : h->second.from);
      if (!partner) return false;
    }
  for (size_t q = 0; q < kMaxInstances; ++q) {
    if (queues_[q].empty()) continue;
    Item& head = queues_[q].front();
    if (!is_half(head.r) || !(head.r.mask & IN_MOVED_FROM)) continue;
    auto h = halves_.find(head.r.cookie);
    if (h == halves_.end() || !h->second.to) continue;
    Item* to = h->second.to;
    const Record from = head.r, dest = to->r;
    forget(*to);
    to->taken = true;
    pop(q);
    const size_t tq = std::min<size_t>(dest.instance, kMaxInstances - 1);
    if (!queues_[tq].empty() && queues_[tq].front().taken) pop(tq);
    moved(from, dest);
    return true;
  }
  if (!all) return false;
  for (size_t q = 0; q < kMaxInstances; ++q) {
    if (queues_[q].empty()) continue;
    Item& head = queues_[q].front();
    if (!is_half(head.r)) continue;
    const Record r = head.r;
    if (r.mask & IN_MOVED_FROM) {
      pop(q);
      moved_out(r);
      return true;
    }
    auto h = halves_.find(r.cookie);
    if (h != halves_.end() && h->second.from) {
      // Its first half sits behind this instance's own waiting half.
      Item* from = h->second.from;
      const Record first = from->r;
      forget(*from);
      from->taken = true;
      pop(q);
      const size_t fq = std::min<size_t>(first.instance, kMaxInstances - 1);
      if (!queues_[fq].empty() && queues_[fq].front().taken) pop(fq);
      moved(first, r);
      return true;
    }
    pop(q);
    moved_in(r);
    return true;
  }
  return false;
}

void Translator::run(Clock::time_point now) {
  if (running_) return;  // a walk a record started reads more: its caller's run takes them
  running_ = true;
  for (;;) {
    bool progress = false;
    for (size_t q = 0; q < kMaxInstances; ++q) {
      while (!queues_[q].empty()) {
        if (queues_[q].front().taken) {
          pop(q);
          continue;
        }
        if (queues_[q].front().r.mask & IN_Q_OVERFLOW) {
          lost();
          running_ = false;
          return;
        }
        if (step(q, now) == Step::Wait) break;
        progress = true;
      }
    }
    if (progress) continue;
    if (overflowed_) {
      // What waits before a lost queue goes out as it is; the table is
      // rebuilt anyway.
      lost();
      running_ = false;
      return;
    }
    if (!force_one(now, false)) break;
  }
  running_ = false;
}

void Translator::end_pairing() {
  const Clock::time_point now = Clock::now();
  run(now);
  while (force_one(now, true)) run(now);
}

bool Translator::pairing() const {
  for (const auto& q : queues_)
    if (!q.empty() && is_half(q.front().r)) return true;
  return false;
}

std::optional<Translator::Clock::time_point> Translator::deadline() const {
  std::optional<Clock::time_point> out;
  for (const auto& q : queues_) {
    if (q.empty() || !is_half(q.front().r) || !(q.front().r.mask & IN_MOVED_FROM)) continue;
    const Clock::time_point at = q.front().at + kPairingWindow;
    if (!out || at < *out) out = at;
  }
  return out;
}

bool Translator::wants_reread() const {
  if (!several()) return false;
  for (const auto& q : queues_)
    if (!q.empty() && is_half(q.front().r) && passes_ < q.front().pass + 2) return true;
  return false;
}

std::vector<uint64_t> Translator::marks() const {
  std::vector<uint64_t> out(kMaxInstances);
  for (size_t q = 0; q < kMaxInstances; ++q) out[q] = next_seq_[q];
  return out;
}

bool Translator::translated_up_to(const std::vector<uint64_t>& marks) const {
  for (size_t q = 0; q < kMaxInstances && q < marks.size(); ++q) {
    for (const Item& it : queues_[q]) {
      if (it.seq >= marks[q]) break;
      if (!it.taken) return false;
    }
  }
  return true;
}

void Translator::place(const Placement& p, std::vector<WatchKey>& orphans) {
  if (const std::optional<std::string> known = table_.path_of(p.key)) {
    if (*known == p.path) {
      if (p.root) table_.add(p.key, p.path, true);
      return;
    }
    // Reached a second way (a bind mount, a root met again), or this
    // placement's path is the stale one: what is known stays.
    if (host_.is_folder_at(*known, p.dev, p.ino)) return;
    if (host_.is_folder_at(p.path, p.dev, p.ino)) {
      table_.move_under(*known, p.path, &orphans);
      if (p.root) table_.add(p.key, p.path, true);
    } else {
      // At neither place any more: it moved on after this placement too,
      // and the records or placements that say where are to come.
      for (WatchKey k : table_.take_under(*known)) orphans.push_back(k);
    }
    return;
  }
  if (!p.root && !table_.has_row(util::paths::parent(p.path)) && !host_.is_folder_at(p.path, p.dev, p.ino)) {
    orphans.push_back(p.key);
    return;
  }
  table_.add(p.key, p.path, p.root);
}

void Translator::lost() {
  // The watch table can no longer be trusted either (folders created in
  // the lost stretch have no watch), so it is rebuilt before the consumer
  // hears of the loss and starts its rescan. Halves still waiting go out
  // as they are.
  for (auto& q : queues_) {
    if (!q.empty() && is_half(q.front().r) && !q.front().taken) {
      if (auto path = path_in(q.front().r))
        host_.emit(*path, kFSEventStreamEventFlagItemRenamed | kind_flag(q.front().r.mask & IN_ISDIR));
    }
    q.clear();
  }
  halves_.clear();
  overflowed_ = false;
  host_.resync();
  host_.emit(lost_path_, kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped);
}

std::optional<std::string> Translator::path_in(const Record& r) const {
  const std::optional<std::string> dir = table_.path_of(r.key());
  if (!dir || r.name.empty()) return std::nullopt;
  return util::paths::join(*dir, r.name);
}

void Translator::translate(const Record& r) {
  if (r.mask & IN_IGNORED) {
    table_.erase(r.key());
    return;
  }
  // A file's metadata (a permission, a time) is of no interest: the index
  // holds names. Dropped before anything is looked up, as a tree whose
  // times are set (an archive unpacked, a copy that keeps them) sends one
  // such record per file.
  if ((r.mask & IN_ATTRIB) && !(r.mask & IN_ISDIR) && !r.name.empty()) return;
  const std::optional<std::string> dir = table_.path_of(r.key());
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
  }
}

void Translator::moved(const Record& from_rec, const Record& to_rec) {
  const std::optional<std::string> from = path_in(from_rec);
  const std::optional<std::string> to = path_in(to_rec);
  if (!from) {
    // Out of a folder no longer watched: as good as from outside.
    moved_in(to_rec);
    return;
  }
  if (!to) {
    moved_out(from_rec);
    return;
  }
  const bool is_dir = to_rec.mask & IN_ISDIR;
  host_.emit(*from, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
  host_.emit(*to, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
  if (!is_dir) return;
  // The kernel's watches follow the folder. A placement newer than this
  // record may have put it at its new place already: then there is nothing
  // at the old place to move, and what is at the new place stays.
  if (table_.holds(*from)) table_.move_under(*from, *to);
  // The index drops the old subtree and knows the new folder only by
  // name, so its contents must be reported at the new place too.
  host_.adopt(*to);
}

void Translator::moved_out(const Record& from_rec) {
  const std::optional<std::string> from = path_in(from_rec);
  if (!from) return;
  const bool is_dir = from_rec.mask & IN_ISDIR;
  host_.emit(*from, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
  // The kernel's watches follow the folder wherever it went; left alone
  // they would report its new place under its old path. A placement newer
  // than this record that met the folder elsewhere in the tree has taken
  // its rows there already.
  if (is_dir)
    for (WatchKey wd : table_.take_under(*from)) host_.unwatch(wd);
}

void Translator::moved_in(const Record& to_rec) {
  const std::optional<std::string> to = path_in(to_rec);
  if (!to) return;
  const bool is_dir = to_rec.mask & IN_ISDIR;
  host_.emit(*to, kFSEventStreamEventFlagItemRenamed | kind_flag(is_dir));
  if (is_dir) host_.adopt(*to);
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
    if (!table_.is_root(r.key()) && !parent.empty() && parent != dir && table_.wd_of(parent)) return;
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
  if (!table_.is_root(r.key())) return;
  const std::string root = *table_.path_of(r.key());
  if (r.mask & IN_DELETE_SELF) {
    warn(fmt::format("监视根已被删除: {}", util::debug_str(root)));
    host_.emit(root, kFSEventStreamEventFlagItemRemoved | kFSEventStreamEventFlagItemIsDir);
    table_.take_under(root);
  } else {
    warn(fmt::format("监视根已被移走: {}", util::debug_str(root)));
    host_.emit(root, kFSEventStreamEventFlagItemRenamed | kFSEventStreamEventFlagItemIsDir);
    for (WatchKey wd : table_.take_under(root)) host_.unwatch(wd);
  }
}

}  // namespace engine::fsevents::inotify
