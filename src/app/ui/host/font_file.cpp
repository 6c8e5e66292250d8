#include "app/ui/host/font_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace tovalo_app::ui::host {

MappedFile::MappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT32_MAX) {
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      data_ = p;
      size_ = size_t(st.st_size);
    }
  }
  ::close(fd);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

namespace {

uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }

// Whether the face whose table directory starts at `face` is of `family`.
// Every offset is checked against the data before it is read.
bool face_named(const unsigned char* d, size_t n, size_t face, std::string_view family) {
  if (face > n || n - face < 12) return false;
  const size_t tables = be16(d + face + 4);
  if ((n - face - 12) / 16 < tables) return false;
  for (size_t t = 0; t < tables; ++t) {
    const unsigned char* rec = d + face + 12 + 16 * t;
    if (std::memcmp(rec, "name", 4) != 0) continue;
    const size_t table = be32(rec + 8);
    if (table > n || n - table < 6) return false;
    const size_t count = be16(d + table + 2), strings = table + be16(d + table + 4);
    if ((n - table - 6) / 12 < count) return false;
    for (size_t r = 0; r < count; ++r) {
      const unsigned char* nr = d + table + 6 + 12 * r;
      const uint32_t platform = be16(nr), id = be16(nr + 6), len = be16(nr + 8);
      const size_t at = strings + be16(nr + 10);
      if ((id != 1 && id != 16) || at > n || n - at < len) continue;
      const unsigned char* text = d + at;
      if (platform == 0 || platform == 3) {  // UTF-16, big-endian
        if (len != 2 * family.size()) continue;
        bool same = true;
        for (size_t i = 0; i < family.size() && same; ++i)
          same = be16(text + 2 * i) == static_cast<unsigned char>(family[i]);
        if (same) return true;
      } else if (platform == 1) {  // Mac Roman: ASCII for the names asked
        if (std::string_view(reinterpret_cast<const char*>(text), len) == family) return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

int face_index(const void* data, size_t size, std::string_view family) {
  const auto* d = static_cast<const unsigned char*>(data);
  if (!d || size < 12) return -1;
  if (std::memcmp(d, "ttcf", 4) != 0) return face_named(d, size, 0, family) ? 0 : -1;
  const size_t faces = be32(d + 8);
  if ((size - 12) / 4 < faces) return -1;
  for (size_t i = 0; i < faces; ++i)
    if (face_named(d, size, be32(d + 12 + 4 * i), family)) return int(i);
  return -1;
}

}  // namespace tovalo_app::ui::host
