// Font files as the atlas maps them: what is no regular file is never
// waited on, and faces are found by their family as fontconfig reads it.
#include "app/ui/host/font_file.h"

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <vector>

#include "testing/fifo.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::host {
namespace {

using namespace std::chrono_literals;

const std::string kSansFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(MappedFont, OnlyARegularFileIsMappedAndNothingElseIsWaitedOn) {
  tvltest::TempDir dir("fontfile");
  const std::string fifo = dir.file("evil.ttf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::ofstream(dir.file("empty.ttf"));
  std::filesystem::create_directory(dir.file("folder.ttf"));
  struct Case {
    std::string path;
    bool mapped;
  } cases[] = {{fifo, false}, {"/dev/null", false}, {"/dev/zero", false}, {dir.file("empty.ttf"), false},
               {dir.file("folder.ttf"), false}, {dir.file("missing.ttf"), false}, {kSansFile, true}};
  for (const Case& c : cases) {
    if (c.mapped && !std::filesystem::exists(c.path)) continue;
    SCOPED_TRACE(c.path);
    bool empty = true;
    size_t size = 0;
    ASSERT_TRUE(tvltest::ends_within(
        [&] {
          MappedFile f(c.path);
          empty = f.empty();
          size = f.size();
        },
        {fifo}, 20s))
        << "waited on the open";
    EXPECT_EQ(!empty, c.mapped);
    if (c.mapped) EXPECT_EQ(size, std::filesystem::file_size(c.path));
  }
}

// Every face of the installed files of the two families, by the index
// fontconfig gives it: the first face of a family is found at its index.
TEST(MappedFont, AFaceIsFoundByItsFamilyAtTheIndexFontconfigGivesIt) {
  int checked = 0;
  for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                           "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}) {
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE(path);
    MappedFile file(path);
    ASSERT_FALSE(file.empty());
    FcFontSet* set = FcFontSetCreate();
    FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(path), -1, nullptr, nullptr, set);
    std::map<std::string, int> first;  // family -> index of its first face
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      int index = 0;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) continue;
      FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
      first.emplace(reinterpret_cast<char*>(family), index & 0xFFFF);
    }
    FcFontSetDestroy(set);
    ASSERT_FALSE(first.empty());
    for (auto& [family, index] : first) {
      EXPECT_EQ(face_index(file.data(), file.size(), family), index) << family;
      ++checked;
    }
    EXPECT_EQ(face_index(file.data(), file.size(), "Not A Family"), -1);
    // Cut short anywhere, the file is read no further than it goes.
    const auto* bytes = static_cast<const unsigned char*>(file.data());
    for (size_t cut : {size_t(0), size_t(4), size_t(11), size_t(12), size_t(64), size_t(300), size_t(4096)}) {
      std::vector<unsigned char> head(bytes, bytes + std::min(cut, file.size()));
      EXPECT_EQ(face_index(head.data(), head.size(), first.begin()->first), -1) << cut;
    }
  }
  if (checked == 0) GTEST_SKIP() << "neither DejaVu nor Noto Sans CJK is installed";
}

}  // namespace
}  // namespace tovalo_app::ui::host
