// Preview contents: pictures through the bounded picture decoder, plain
// reads for text and the project's folder reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/platform/picture.h"
#include "app/platform/preview.h"
#include "util/folder_reader.h"
#include "util/utf8.h"

namespace tovalo_app::platform::preview {
namespace {

// Up to `n` bytes from the start of the open file.
std::string read_start(int fd, uint64_t n) {
  std::string bytes(size_t(n), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  bytes.resize(got);
  return bytes;
}

Image image_of(picture::Picture&& p, bool scalable) {
  picture::unpremultiply(p);
  Image img;
  img.width = p.source_width;
  img.height = p.source_height;
  img.scalable = scalable;
  img.texture_w = p.width;
  img.texture_h = p.height;
  img.rgba = std::move(p.rgba);
  return img;
}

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

std::variant<Image, Text, Folder, Summary> file_body(const std::string& path, const Limits& limits, Room room) {
  // Non-blocking: should the item have turned into a FIFO since it was
  // looked at, the open returns at once and the check below refuses it.
  util::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Summary{Why::Unreadable};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Summary{Why::NotRegular};

  // The bytes decide what it is, never its name.
  std::string bytes = read_start(fd.get(), std::min<uint64_t>(limits.text_bytes, uint64_t(st.st_size)));
  picture::Format format = picture::sniff(bytes);
  if (format != picture::Format::None) {
    // The helper maps the open file itself: none of it is read here.
    picture::Limits pl;
    pl.max_pixels = limits.max_pixels;
    pl.max_memory = limits.max_memory;
    pl.max_drawing_bytes = limits.max_drawing_bytes;
    pl.time = limits.decode_time;
    if (format == picture::Format::Svg) {
      auto p = picture::render_svg_file(fd.get(), limits.svg_side, false, pl);
      if (p) return image_of(std::move(*p), true);
      // Markup the drawing refused is still worth reading as text; a
      // drawing that never ended is not worth trying again.
      if (p.error() == picture::Fault::TooLarge) return Summary{Why::TooLarge};
      if (p.error() == picture::Fault::TimedOut || p.error() == picture::Fault::Unavailable) return Summary{Why::BadImage};
    } else {
      const int side = limits.texture_side;
      picture::Fit fit{room.w > 0 ? std::min(room.w, side) : side, room.h > 0 ? std::min(room.h, side) : side};
      auto p = picture::decode_file(fd.get(), pl, fit);
      if (!p) return Summary{p.error() == picture::Fault::TooLarge ? Why::TooLarge : Why::BadImage};
      return image_of(std::move(*p), false);
    }
  }
  size_t got = bytes.size();
  if (bytes.find('\0') != std::string::npos) return Summary{Why::Binary};
  if (bytes.empty()) return Summary{};
  bool truncated = uint64_t(st.st_size) > got;
  return Text{text_of(bytes, truncated), truncated};
}

}  // namespace

util::Result<Content> decode(const std::string& path, const Limits& limits, Room room) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::fail(util::last_os_error());
  Content c;
  c.path = path;
  c.is_dir = S_ISDIR(st.st_mode);
  if (!c.is_dir) c.size = uint64_t(st.st_size);
  c.mtime = int64_t(st.st_mtime);
  if (c.is_dir) c.body = folder_body(path, limits);
  else if (S_ISREG(st.st_mode)) c.body = file_body(path, limits, room);
  else c.body = Summary{Why::NotRegular};
  return c;
}

}  // namespace tovalo_app::platform::preview
