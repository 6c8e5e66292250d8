// Preview contents through stb_image (PNG, JPEG, GIF and the other formats
// it reads), plain reads for text and the project's folder reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include "app/platform/preview.h"
#include "util/folder_reader.h"
#include "util/utf8.h"

namespace tovalo_app::platform::preview {
namespace {

// stb reads the open file through these, so the file is opened once, by us,
// with the flags chosen below.
struct FdStream {
  int fd;
  off_t at = 0;
  bool end = false;
};

int read_cb(void* user, char* data, int size) {
  auto* s = static_cast<FdStream*>(user);
  ssize_t n;
  do {
    n = pread(s->fd, data, size_t(size), s->at);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    s->end = true;
    return 0;
  }
  s->at += n;
  return int(n);
}
void skip_cb(void* user, int n) { static_cast<FdStream*>(user)->at += n; }
int eof_cb(void* user) { return static_cast<FdStream*>(user)->end ? 1 : 0; }
const stbi_io_callbacks kCallbacks{read_cb, skip_cb, eof_cb};

std::string text_of(std::string_view bytes, bool truncated) {
  // A character cut by the limit would show as a replacement sign.
  if (truncated) {
    size_t end = bytes.size(), k = end;
    while (k > 0 && end - k < 3 && (static_cast<unsigned char>(bytes[k - 1]) & 0xC0) == 0x80) --k;
    if (k > 0) {
      auto lead = static_cast<unsigned char>(bytes[k - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (end - (k - 1) < need) bytes = bytes.substr(0, k - 1);
    }
  }
  return util::to_lossy_utf8(bytes);
}

std::variant<Image, Text, Folder, Summary> folder_body(const std::string& path, const Limits& limits) {
  auto& reader = util::fs::disk();
  auto fd = reader.open(util::fs::kNoFolder, path, util::fs::Follow::Yes);
  if (!fd) return Summary{Why::Unreadable};
  Folder f;
  util::fs::ListBuffer buffer;
  auto r = util::fs::list(reader, fd->get(), buffer, [&](const util::fs::FolderItem& item) {
    if (f.names.size() >= limits.folder_names) {
      f.more = true;
      return false;
    }
    f.names.emplace_back(item.name);
    return true;
  });
  if (!r && f.names.empty()) return Summary{Why::Unreadable};
  std::sort(f.names.begin(), f.names.end());
  return f;
}

std::variant<Image, Text, Folder, Summary> file_body(const std::string& path, const Limits& limits) {
  // Non-blocking: should the item have turned into a FIFO since it was
  // looked at, the open returns at once and the check below refuses it.
  util::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Summary{Why::Unreadable};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Summary{Why::NotRegular};

  FdStream probe{fd.get()};
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_callbacks(&kCallbacks, &probe, &w, &h, &channels)) {
    if (w <= 0 || h <= 0) return Summary{Why::BadImage};
    if (uint64_t(w) * uint64_t(h) > limits.max_pixels || uint64_t(st.st_size) > limits.max_image_bytes)
      return Summary{Why::TooLarge};
    FdStream in{fd.get()};
    int lw = 0, lh = 0, ln = 0;
    stbi_uc* px = stbi_load_from_callbacks(&kCallbacks, &in, &lw, &lh, &ln, 4);
    if (!px) return Summary{Why::BadImage};
    Image img;
    img.width = lw;
    img.height = lh;
    double k = std::min(1.0, double(limits.texture_side) / double(std::max(lw, lh)));
    img.texture_w = std::max(1, int(lw * k + 0.5));
    img.texture_h = std::max(1, int(lh * k + 0.5));
    img.rgba.resize(size_t(img.texture_w) * img.texture_h * 4);
    if (k < 1.0) {
      stbir_resize_uint8(px, lw, lh, 0, img.rgba.data(), img.texture_w, img.texture_h, 0, 4);
    } else {
      std::copy(px, px + img.rgba.size(), img.rgba.begin());
    }
    stbi_image_free(px);
    return img;
  }

  std::string bytes(std::min<uint64_t>(limits.text_bytes, uint64_t(st.st_size)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(fd.get(), bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  if (bytes.find('\0') != std::string::npos) return Summary{Why::Binary};
  if (bytes.empty()) return Summary{};
  bool truncated = uint64_t(st.st_size) > got;
  return Text{text_of(bytes, truncated), truncated};
}

}  // namespace

util::Result<Content> decode(const std::string& path, const Limits& limits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::fail(util::last_os_error());
  Content c;
  c.path = path;
  c.is_dir = S_ISDIR(st.st_mode);
  if (!c.is_dir) c.size = uint64_t(st.st_size);
  c.mtime = int64_t(st.st_mtime);
  if (c.is_dir) c.body = folder_body(path, limits);
  else if (S_ISREG(st.st_mode)) c.body = file_body(path, limits);
  else c.body = Summary{Why::NotRegular};
  return c;
}

}  // namespace tovalo_app::platform::preview
