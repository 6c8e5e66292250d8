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

// The bytes of an index file that only damage could produce: a root named
// `root` and below it a chain of `depth` nested folders named "a", each
// inside the one before. Every folder path repeats the whole chain above
// it, so rebuilding them costs the square of the depth; the file's own
// folder-path pool is left empty. Written field by field, because building
// such an index in memory would cost exactly that square.
inline std::string deep_chain_file(uint32_t depth, std::string_view root = "/r") {
  const uint32_t n = depth + 1;
  std::string names(root);
  names.append(depth, 'a');
  std::string b;
  auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); };
  b.append("TVLI", 4);
  u32(1);  // version
  u32(n);
  u32(0);  // removed
  u32(n);  // folder-path pairs
  u64(1700000000);
  u64(0);
  u32(0);  // roots
  u32(0);  // exclusion entries
  u64(names.size());
  u64(names.size());
  u64(0);
  b += names;  // display arena
  b += names;  // match arena (already lower case)
  b.append(8 * size_t{n}, '\0');
  while (b.size() % 4) b.push_back('\0');
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t off = i == 0 ? 0 : static_cast<uint32_t>(root.size()) + i - 1;
    const uint32_t len = i == 0 ? static_cast<uint32_t>(root.size()) : 1;
    u32(off);
    u32(len);
    u32(off);
    u32(len);
    u32(i == 0 ? engine::entry::kNoParent : i - 1);
    b.push_back(static_cast<char>(engine::entry::kFolder));
    b.append(3, '\0');
  }
  return b;
}

}  // namespace tvltest
