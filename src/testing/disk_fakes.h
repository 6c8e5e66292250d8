// Stand-ins for the disk behind util::fs::FolderReader: the real file
// system, with a test's own step before a folder is opened and listings
// that fail on request. Safe to use from several crawl workers at once.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/folder_reader.h"
#include "util/paths.h"

namespace tvltest {

class HookedDisk final : public util::fs::FolderReader {
 public:
  // Runs with the folder's whole path before each open; may change the
  // disk, or throw to stand in for a failing worker.
  std::function<void(const std::string& path)> before_open;
  // A listing of this folder hands out its first item, then fails with
  // `list_errno` (once per reader: meant for one walk).
  std::string failing_list;
  int list_errno = EIO;
  // Opening this folder is refused, as the kernel refuses a folder the
  // user may not read: a permission gap without dropping privileges.
  std::string refused_open;

  util::Result<util::fs::Fd> open(int parent, std::string_view name, util::fs::Follow follow) override {
    const std::string path = path_of(parent, name);
    if (before_open) before_open(path);
    if (!refused_open.empty() && path == refused_open) return util::fail(util::Error::os(EACCES));
    auto fd = util::fs::disk().open(parent, name, follow);
    if (fd) {
      std::lock_guard lock(mu_);
      paths_[fd->get()] = path;
    }
    return fd;
  }

  util::Result<bool> read(int folder, util::fs::ListBuffer& buffer) override {
    if (path_of(folder, {}) != failing_list) return util::fs::disk().read(folder, buffer);
    bool first;
    {
      std::lock_guard lock(mu_);
      first = torn_.insert(folder).second;
    }
    if (!first) return util::fail(util::Error::os(list_errno));
    auto more = util::fs::disk().read(folder, buffer);
    if (!more || !*more) return more;
    // Keeps only the first item of the batch.
    std::string name;
    unsigned char type = 0;
    for (const util::fs::FolderItem& it : buffer) {
      name = it.name;
      type = it.type;
      break;
    }
    buffer.set_filled(0);
    if (!name.empty()) buffer.append(name, type);
    return true;
  }

  util::Result<struct stat> lstat(int folder, std::string_view name) override {
    return util::fs::disk().lstat(folder, name);
  }

 private:
  // The path of a folder this reader opened, joined with `name`.
  std::string path_of(int parent, std::string_view name) {
    if (parent == util::fs::kNoFolder) return std::string(name);
    std::lock_guard lock(mu_);
    auto it = paths_.find(parent);
    const std::string base = it == paths_.end() ? std::string() : it->second;
    return name.empty() ? base : util::paths::join(base, name);
  }

  std::mutex mu_;
  std::map<int, std::string> paths_;  // open descriptor -> folder path
  std::set<int> torn_;                // failing listings that handed out their item
};

}  // namespace tvltest
