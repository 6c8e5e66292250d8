#include "util/mounts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdlib>

#include "util/folder_stamp.h"
#include "util/fs.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace util::mounts {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The non-empty pieces of `text` between `sep` bytes: the fields of a
// mountinfo line (which never holds a raw blank inside a field) and the
// lines of a text file (where neither reader has a use for an empty line).
std::vector<std::string_view> pieces_of(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(sep, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<std::string> login_name() {
  auto text = util::fs::read_file("/etc/passwd");
  if (!text) return std::nullopt;
  return login_name_in(*text, ::geteuid());
}

}  // namespace

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xFF) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  for (std::string_view line : pieces_of(text, '\n')) {
    // id, parent id, major:minor, root, mount point, options, optional
    // fields ending at "-", then type, source, super-block options.
    auto f = pieces_of(line, ' ');
    if (f.size() < 8) continue;
    auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (sep == f.end() || f.end() - sep < 3) continue;
    uint64_t id = 0;
    (void)std::from_chars(f[0].data(), f[0].data() + f[0].size(), id);
    out.push_back(Mount{unescape(f[4]), unescape(sep[1]), unescape(sep[2]), id, std::string(f[2])});
  }
  return out;
}

util::Result<std::vector<Mount>> read_mountinfo(const std::string& file) {
  auto text = util::fs::read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_mountinfo(*text);
}

bool is_network_type(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {
      "nfs",        "nfs4",           "cifs",           "smb3",          "smbfs",       "smb",
      "afp",        "afpfs",          "ftp",            "webdav",        "ncpfs",       "ncp",
      "9p",         "ceph",           "glusterfs",      "lustre",        "afs",         "coda",
      "davfs",      "sshfs",          "curlftpfs",      "fuse.sshfs",    "fuse.curlftpfs",
      "fuse.davfs2", "fuse.glusterfs", "fuse.rclone",   "fuse.s3fs",     "fuse.gcsfuse", "fuse.ceph",
      "fuse.smbnetfs"};
  return std::find(std::begin(kNetwork), std::end(kNetwork), t) != std::end(kNetwork);
}

const Mount* mount_at(std::span<const Mount> mounts, std::string_view path) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (it->mount_point == path) return &*it;
  return nullptr;
}

std::optional<MountIdentity> identity_at(std::span<const Mount> mounts, const std::string& path) {
  const Mount* m = mount_at(mounts, path);
  if (!m) return std::nullopt;
  MountIdentity id{m->mount_id, m->device};
  const FolderStamp stamp = folder_stamp(path);
  id.unique_id = stamp.unique_mount_id;
  id.born_sec = stamp.born_sec;
  id.born_nsec = stamp.born_nsec;
  return id;
}

std::optional<std::string> login_name_in(std::string_view passwd, uint32_t uid) {
  for (std::string_view line : pieces_of(passwd, '\n')) {
    // name:password:uid:...; comments and the old "+"/"-" inclusion lines
    // name nobody.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    const size_t c1 = line.find(':');
    if (c1 == 0 || c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = std::min(line.find(':', c2 + 1), line.size());
    std::string_view field = line.substr(c2 + 1, c3 - c2 - 1);
    uint32_t value = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || ec != std::errc() || p != field.data() + field.size() || value != uid) continue;
    return std::string(line.substr(0, c1));
  }
  return std::nullopt;
}

std::vector<std::string> volume_folders() {
  if (const char* dir = std::getenv("TVL_VOLUMES_DIR")) {
    if (!*dir) return {};
    return {util::paths::normalize(dir)};
  }
  auto name = login_name();
  if (!name) return {};
  return {"/run/media/" + *name, "/media/" + *name};
}

std::optional<std::string> volume_root_of(std::string_view path, std::span<const std::string> folders) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto comps = util::paths::components(path);
  for (const auto& folder : folders) {
    if (folder.empty() || folder.front() != '/') continue;
    const auto fc = util::paths::components(folder);
    if (comps.size() <= fc.size() || !std::equal(fc.begin(), fc.end(), comps.begin())) continue;
    std::string root = "/";
    for (size_t i = 0; i <= fc.size(); ++i) {
      if (i) root += '/';
      root += comps[i];
    }
    return root;
  }
  return std::nullopt;
}

bool is_local_volume(std::string_view path, std::span<const Mount> mounts) {
  std::string_view name = util::paths::file_name(path);
  if (name.empty() || !util::is_valid_utf8(name) || name.front() == '.') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  const Mount* m = mount_at(mounts, path);
  if (!m || is_network_type(m->fs_type)) return false;
  // Only now is the path touched, so a hung network mount is never waited
  // on; a file bind-mounted over a file is no volume.
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_local_volumes() {
  auto mounts = read_mountinfo();
  if (!mounts) return {};
  std::vector<std::string> out;
  for (const auto& folder : volume_folders()) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = util::paths::join(folder, n);
      if (is_local_volume(p, *mounts)) out.push_back(std::move(p));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace util::mounts
