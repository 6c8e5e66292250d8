// The font folders looked through before fontconfig scans them: what is no
// font file is left out, only the folders above it are split, and a scan
// of folders holding a FIFO ends with every font in them.
#include "app/ui/host/font_dirs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "testing/fifo.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A tree from lines: "name/" a folder, "name|" a FIFO, "name=" a socket,
// "name>target" a symbolic link, any other a regular file.
void make_tree(const std::string& top, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    const char kind = l.back();
    std::string path = top + "/" + l.substr(0, l.find('>'));
    if (kind != '/' && l.find('>') == std::string::npos && (kind == '|' || kind == '=')) path.pop_back();
    fs::create_directories(fs::path(path).parent_path());
    if (kind == '/') {
      fs::create_directories(path);
    } else if (l.find('>') != std::string::npos) {
      fs::create_symlink(l.substr(l.find('>') + 1), path);
    } else if (kind == '|') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    } else if (kind == '=') {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof sa.sun_path);
      std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
      ::close(s);
    } else {
      std::ofstream(path) << "x";
    }
  }
}

std::set<std::string> under(const std::string& top, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths) out.insert(p.starts_with(top) ? p.substr(top.size()) : p);
  return out;
}

TEST(FontDirs, WhatIsNoFontIsLeftOutAndOnlyTheFoldersAboveItAreSplit) {
  struct Case {
    const char* what;
    std::vector<std::string> tree;
    std::vector<std::string> roots;  // under the top
    std::set<std::string> folders, files, left_out;
  } cases[] = {
      {"nothing to leave out: the roots as they are",
       {"a/x.ttf", "a/sub/y.ttf", "b/"},
       {"/a", "/b", "/missing"},
       {"/a", "/b"}, {}, {}},
      {"a FIFO in a root: its files one by one, its other folders whole",
       {"a/x.ttf", "a/evil.ttf|", "a/sub/y.ttf", "a/sub/deeper/z.ttf", "b/w.ttf"},
       {"/a", "/b"},
       {"/a/sub", "/b"}, {"/a/x.ttf"}, {"/a/evil.ttf"}},
      {"a FIFO deep down: every folder above it split, none beside it",
       {"a/x.ttf", "a/one/two/evil.ttf|", "a/one/two/y.ttf", "a/one/three/z.ttf", "a/four/"},
       {"/a"},
       {"/a/one/three", "/a/four"}, {"/a/x.ttf", "/a/one/two/y.ttf"}, {"/a/one/two/evil.ttf"}},
      {"a socket, a link to a FIFO, a dangling link; a link to a folder followed",
       {"a/s.ttf=", "a/f|", "a/l.ttf>f", "a/gone.ttf>nowhere", "a/x.ttf", "c/y.ttf", "a/c>../c"},
       {"/a"},
       {"/a/c"}, {"/a/x.ttf"}, {"/a/s.ttf", "/a/f", "/a/l.ttf"}},
      {"a link loop beside a FIFO ends, and nothing is taken twice",
       {"a/x.ttf", "a/evil.ttf|", "a/sub/y.ttf", "a/sub/up>.."},
       {"/a"},
       {}, {"/a/x.ttf", "/a/sub/y.ttf"}, {"/a/evil.ttf"}},
      {"a root that is no folder is left out",
       {"a|", "b/x.ttf"},
       {"/a", "/b"},
       {"/b"}, {}, {"/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tvltest::TempDir top("fontdirs");
    make_tree(top.path(), c.tree);
    std::vector<std::string> roots;
    for (const std::string& r : c.roots) roots.push_back(top.path() + r);
    FontDirPlan plan;
    std::vector<std::string> fifos;
    for (const std::string& l : c.tree)
      if (l.back() == '|') fifos.push_back(top.path() + "/" + l.substr(0, l.size() - 1));
    ASSERT_TRUE(tvltest::ends_within([&] { plan = plan_font_dirs(roots); }, fifos, 20s));
    EXPECT_TRUE(plan.looked_through);
    if (c.left_out.empty()) {
      // Nothing changes: the plan is not used.
      EXPECT_TRUE(plan.left_out.empty());
      continue;
    }
    EXPECT_EQ(under(top.path(), plan.folders), c.folders);
    EXPECT_EQ(under(top.path(), plan.files), c.files);
    EXPECT_EQ(under(top.path(), plan.left_out), c.left_out);
  }
}

TEST(FontDirs, FoldersBeyondWhatIsLookedThroughAreScannedAsTheyAre) {
  tvltest::TempDir top("fontdirs");
  make_tree(top.path(), {"a/x.ttf", "a/y.ttf", "a/evil.ttf|", "a/sub/z.ttf"});
  FontDirPlan plan = plan_font_dirs({top.path() + "/a"}, 3);
  EXPECT_FALSE(plan.looked_through);
  EXPECT_EQ(plan.folders, std::vector<std::string>{top.path() + "/a"});
  EXPECT_TRUE(plan.files.empty());
}

// fontconfig's own scan of these folders would wait in the open of the
// FIFO for as long as it stands.
TEST(FontDirs, AScanOfFoldersHoldingAFifoEndsWithEveryFontInThem) {
  if (!fs::exists(kDejaVu) || !fs::exists(kDejaVuMono)) GTEST_SKIP() << "DejaVu is not installed";
  tvltest::TempDir top("fontdirs");
  const std::string fonts = top.path() + "/fonts";
  make_tree(top.path(), {"fonts/evil.ttf|", "fonts/more/evil.otf|", "fonts/more/deeper/", "cache/"});
  fs::copy_file(kDejaVu, fonts + "/Mine.ttf");
  fs::copy_file(kDejaVuMono, fonts + "/more/deeper/MineMono.ttf");
  FcConfig* config = FcConfigCreate();
  const std::string xml = "<fontconfig><dir>" + fonts + "</dir><cachedir>" + top.path() + "/cache</cachedir></fontconfig>";
  ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
  FontDirPlan plan;
  ASSERT_TRUE(tvltest::ends_within([&] { plan = build_screened_fonts(config); },
                                   {fonts + "/evil.ttf", fonts + "/more/evil.otf"}, 20s))
      << "the scan waited on a FIFO";
  EXPECT_EQ(plan.left_out.size(), 2u);
  std::set<std::string> found;
  FcPattern* all = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* set = FcFontList(config, all, os);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch) found.insert(reinterpret_cast<char*>(file));
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(all);
  FcConfigDestroy(config);
  EXPECT_EQ(found, (std::set<std::string>{fonts + "/Mine.ttf", fonts + "/more/deeper/MineMono.ttf"}));
}

}  // namespace
}  // namespace tovalo_app::ui::host
