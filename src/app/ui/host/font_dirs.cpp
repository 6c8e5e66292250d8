#include "app/ui/host/font_dirs.h"

#include <sys/stat.h>

#include <map>
#include <utility>

#include "util/folder_reader.h"

namespace tovalo_app::ui::host {
namespace {

// Deeper than any font tree; a link loop stops here too.
constexpr int kMaxDepth = 32;

// What an item is as the scan takes it: links followed.
enum class Kind { Folder, File, NotAFont, Gone };

Kind kind_of(int folder, const std::string& name, unsigned char type) {
  switch (type) {
    case DT_DIR:
      return Kind::Folder;
    case DT_REG:
      return Kind::File;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return Kind::NotAFont;
    default:
      break;  // a link, or a listing that does not say
  }
  struct stat st {};
  // A dangling link: the scan's open fails at once, nothing to leave out.
  if (::fstatat(folder, name.c_str(), &st, 0) != 0) return Kind::Gone;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::NotAFont;
}

struct Node {
  std::string path;
  bool clean = true;                // nothing below to leave out
  std::vector<std::string> files;   // kept while it may be needed
  std::vector<Node> folders;        // the same
};

class Walk {
 public:
  Walk(FontDirPlan& plan, size_t budget) : plan_(plan), budget_(budget) {}

  // Fills `node` from the open folder `fd`; false when the walk gave up.
  bool fill(Node& node, util::fs::Fd fd, int depth) {
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0) return true;
    const std::pair<dev_t, ino_t> key{self.st_dev, self.st_ino};
    if (auto it = seen_.find(key); it != seen_.end()) {
      // Reached again, under another name or through a loop: its items
      // are taken where the walk met it first. Split here, with nothing of
      // its own, when it holds something to leave out or is being walked.
      node.clean = it->second == State::Clean;
      return true;
    }
    if (depth > kMaxDepth) return false;
    seen_[key] = State::Walking;
    std::vector<std::pair<std::string, unsigned char>> items;
    util::fs::ListBuffer buffer(16 * 1024);
    bool over = false;
    // A folder that cannot be listed cannot be scanned either.
    (void)util::fs::list(util::fs::disk(), fd.get(), buffer, [&](const util::fs::FolderItem& item) {
      if (budget_ == 0) {
        over = true;
        return false;
      }
      --budget_;
      items.emplace_back(std::string(item.name), item.type);
      return true;
    });
    if (over) return false;
    for (auto& [name, type] : items) {
      std::string path = node.path + "/" + name;
      switch (kind_of(fd.get(), name, type)) {
        case Kind::Folder: {
          Node sub{std::move(path)};
          if (auto child = util::fs::disk().open(fd.get(), name, util::fs::Follow::Yes)) {
            if (!fill(sub, std::move(*child), depth + 1)) return false;
          }
          node.clean = node.clean && sub.clean;
          node.folders.push_back(std::move(sub));
          break;
        }
        case Kind::File:
          node.files.push_back(std::move(path));
          break;
        case Kind::NotAFont:
          node.clean = false;
          plan_.left_out.push_back(std::move(path));
          break;
        case Kind::Gone:
          break;
      }
    }
    seen_[key] = node.clean ? State::Clean : State::Split;
    if (node.clean) {
      node.files.clear();
      node.folders.clear();
    }
    return true;
  }

  void emit(Node& node) {
    if (node.clean) {
      plan_.folders.push_back(std::move(node.path));
      return;
    }
    for (auto& f : node.files) plan_.files.push_back(std::move(f));
    for (auto& sub : node.folders) emit(sub);
  }

 private:
  enum class State { Walking, Clean, Split };
  FontDirPlan& plan_;
  size_t budget_;
  std::map<std::pair<dev_t, ino_t>, State> seen_;
};

}  // namespace

FontDirPlan plan_font_dirs(const std::vector<std::string>& roots, size_t max_entries) {
  FontDirPlan plan;
  Walk walk(plan, max_entries);
  std::vector<Node> nodes;
  for (const std::string& root : roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) continue;  // not there: the scan passes it by
    if (!S_ISDIR(st.st_mode)) {
      plan.left_out.push_back(root);
      continue;
    }
    Node node{root};
    if (auto fd = util::fs::disk().open(util::fs::kNoFolder, root, util::fs::Follow::Yes)) {
      if (!walk.fill(node, std::move(*fd), 0)) {
        FontDirPlan as_they_are;
        as_they_are.folders = roots;
        as_they_are.looked_through = false;
        return as_they_are;
      }
    }
    nodes.push_back(std::move(node));
  }
  for (Node& n : nodes) walk.emit(n);
  return plan;
}

FontDirPlan build_screened_fonts(FcConfig* config) {
  std::vector<std::string> roots;
  if (FcStrList* dirs = FcConfigGetFontDirs(config)) {
    while (FcChar8* d = FcStrListNext(dirs)) roots.emplace_back(reinterpret_cast<const char*>(d));
    FcStrListDone(dirs);
  }
  // Under a system root the folders' names are the root's, not ours.
  FontDirPlan plan;
  if (FcConfigGetSysRoot(config)) {
    plan.folders = roots;
    plan.looked_through = false;
  } else {
    plan = plan_font_dirs(roots);
  }
  if (!plan.looked_through || plan.left_out.empty()) {
    FcConfigBuildFonts(config);
    return plan;
  }
  // fontconfig offers no call that drops a font folder; its configuration
  // language does. The plan's folders and files are then the fonts of the
  // application set, which matching and listing search as they search the
  // system one, and whose folders have their caches as well.
  FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>("<fontconfig><reset-dirs/></fontconfig>"),
                                 FcTrue);
  FcConfigBuildFonts(config);
  for (const std::string& f : plan.folders) FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(f.c_str()));
  for (const std::string& f : plan.files) FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(f.c_str()));
  return plan;
}

}  // namespace tovalo_app::ui::host
