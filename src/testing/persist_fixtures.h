// Helpers shared by the index-file tests: a scratch folder, whole-file reads
// and writes, and a small index with every kind of entry.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "engine/index/index.h"
#include "engine/persist/persist.h"
#include "testing/temp_dir.h"

namespace tvltest {


inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline uint32_t get_u32(std::string_view bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

inline void set_u32(std::string& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

inline uint32_t must(util::Result<uint32_t> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r.value_or(0);
}

// Two roots; nested folders; composed and decomposed accents, Chinese and
// Japanese names; a removed folder with its subtree; a file whose folder is
// a root.
inline engine::index::Index sample_index() {
  using engine::entry::kFolder;
  using engine::entry::kNoParent;
  engine::index::Index idx;
  uint32_t root = must(idx.insert("/Users/Ann", kNoParent, kFolder));
  uint32_t docs = must(idx.insert("Docs", root, kFolder));
  must(idx.insert("Report.TXT", docs, 0));
  must(idx.insert("caf\xC3\xA9.md", docs, 0));
  must(idx.insert("cafe\xCC\x81.md", docs, 0));
  uint32_t photos = must(idx.insert("照片", root, kFolder));
  uint32_t trip = must(idx.insert("旅行 2023", photos, kFolder));
  must(idx.insert("ＩＭＧ_0001.JPG", trip, 0));
  must(idx.insert("写真.png", trip, 0));
  uint32_t old = must(idx.insert("Old", root, kFolder));
  uint32_t old_sub = must(idx.insert("Sub", old, kFolder));
  must(idx.insert("gone.txt", old_sub, 0));
  must(idx.insert("STRASSE \xE1\xBA\x9E.txt", root, 0));
  uint32_t vol = must(idx.insert("/Volumes/Backup", kNoParent, kFolder));
  must(idx.insert("Σ.log", vol, 0));
  uint32_t old_list[] = {old};
  idx.remove_many(old_list);
  return idx;
}

inline engine::persist::IndexMeta sample_meta() {
  return {{"/Users/Ann", "/Volumes/Backup"}, {"~/Library", "node_modules"}, 1700000000, 987654321};
}

}  // namespace tvltest
