// Font files as the atlas reads them: mapped, never read through, and
// looked up by family without fontconfig.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovalo_app::ui::host {

// A font file mapped read-only; empty when it cannot be. Paths come from
// fontconfig's caches, which may name what is no longer a font file: the
// open never waits (a FIFO's would, for a writer; a terminal's for its
// line), and only a regular file is mapped.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  // stb_truetype reads a face it is given; it never writes to it.
  void* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return !data_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The index of the face of a font file (one face, or a collection of them)
// whose family (name 1) or typographic family (name 16) is `family`; -1
// when none is, or the data is no font file.
int face_index(const void* data, size_t size, std::string_view family);

}  // namespace tovalo_app::ui::host
