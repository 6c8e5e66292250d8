#include "common/tree_gen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/entry/entry.h"
#include "util/fs.h"
#include "util/pool.h"

namespace bench {
namespace {

// splitmix64: tiny, fast, and the same sequence on every platform (the
// standard distributions are not).
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // [0, n)
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
  // [lo, hi]
  size_t range(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T, size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[below(N)];
  }
  // Skewed towards small values, with a long tail up to `hi`: most folders
  // are small, a few are huge.
  size_t skewed(size_t lo, size_t hi) {
    double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return lo + static_cast<size_t>(u * u * u * static_cast<double>(hi - lo));
  }
};

using Words = std::array<std::string_view, 16>;

constexpr Words kAdjectives = {"fast", "tiny", "red", "quiet", "rusty", "open", "deep", "blue",
                               "lazy", "smart", "dark", "bright", "wild", "solid", "swift", "old"};
constexpr Words kNouns = {"parser", "server", "engine", "widget", "cache", "router", "tracker", "bridge",
                          "compiler", "gateway", "planner", "viewer", "player", "scanner", "sync", "notes"};
constexpr Words kModules = {"core", "util", "net", "io", "ui", "model", "storage", "config",
                            "auth", "render", "audio", "text", "math", "cli", "api", "db"};
constexpr Words kStems = {"main", "parser", "lexer", "buffer", "socket", "thread_pool", "logger", "options",
                          "table", "cache", "stream", "format", "error", "index", "handler", "session"};
constexpr std::array<std::string_view, 24> kPackages = {
    "react", "lodash", "express", "chalk", "debug", "semver", "commander", "glob",
    "minimist", "yargs", "uuid", "ws", "axios", "moment", "webpack", "typescript",
    "eslint", "rimraf", "mkdirp", "inherits", "ms", "tslib", "acorn", "esbuild"};
constexpr std::array<std::string_view, 6> kScopes = {"@types", "@babel", "@vue", "@emotion", "@jest", "@eslint"};
constexpr std::array<std::string_view, 12> kDocTopics = {
    "Taxes", "Invoices", "Work", "Letters", "Receipts", "Contracts", "旅行", "会議", "Scans", "École", "Reports", "年度计划"};
constexpr std::array<std::string_view, 20> kDocBases = {
    "Invoice", "Meeting notes", "Report", "Budget", "Letter", "Contract", "Receipt", "Statement", "Minutes", "Plan",
    "报告", "会议记录", "发票", "議事録", "見積書", "請求書",
    // The same accented words composed here and decomposed below: both
    // forms occur on real disks.
    "Résumé", "Café menu", "Re\u0301sume\u0301", "Cafe\u0301 menu"};
constexpr std::array<std::string_view, 10> kDocExts = {"pdf", "docx", "xlsx", "txt", "md", "odt", "pages", "key", "csv", "pptx"};
constexpr std::array<std::string_view, 12> kEvents = {"", " Birthday", " Beach", " Wedding", " 京都", " 北京", " Hiking",
                                                      " Zürich", " Zu\u0308rich", " 春节", " Party", " Trip"};
constexpr std::array<std::string_view, 14> kArtists = {
    "Beyoncé", "Sigur Rós", "Motörhead", "Bjo\u0308rk", "宇多田ヒカル", "坂本龍一", "周杰伦", "王菲",
    "The Beatles", "Miles Davis", "Daft Punk", "Radiohead", "Nirvana", "Queen"};
constexpr std::array<std::string_view, 12> kTitleWords = {"Love", "Night", "Blue", "Home", "夜空", "さくら",
                                                          "月亮", "Rêve", "Danse", "Summer", "Rain", "Heart"};
constexpr std::array<std::string_view, 12> kDownloads = {"setup", "installer", "paper", "slides", "archive", "photo",
                                                         "dataset", "manual", "ebook", "driver", "ダウンロード", "资料"};
constexpr std::array<std::string_view, 10> kDownloadExts = {"zip", "tar.gz", "pdf", "dmg", "iso", "deb", "png", "mp4", "epub", "json"};
constexpr std::array<std::string_view, 8> kCacheApps = {"pip", "npm", "thumbnails", "fontconfig", "mesa_shader_cache",
                                                        "chromium", "go-build", "yarn"};
constexpr std::array<std::string_view, 5> kSrcExts = {"cpp", "h", "py", "ts", "rs"};

// The home folder's own names, with each folder's share of the tree.
constexpr std::array<std::string_view, 9> kTopDirs = {"code",  "Documents", "Pictures", "Music",  "Downloads",
                                                      ".cache", "文档",      "写真",     "Desktop"};
constexpr std::array<unsigned, 9> kTopWeights = {40, 12, 14, 10, 6, 10, 2, 3, 3};
constexpr std::array<std::string_view, 4> kTopFiles = {".bashrc", ".profile", ".gitconfig", "notes.txt"};

class Gen {
 public:
  Gen(size_t budget, uint64_t seed) : budget_(budget), rng_{seed} { out_.reserve(budget + 16); }

  std::vector<GenNode> run() {
    using Unit = void (Gen::*)(const std::string&);
    const std::array<Unit, kTopDirs.size()> units = {&Gen::project,   &Gen::documents, &Gen::photos,
                                                     &Gen::music,     &Gen::downloads, &Gen::cache,
                                                     &Gen::documents, &Gen::photos,    &Gen::downloads};
    std::vector<std::string> paths;
    unsigned total = 0;
    for (size_t i = 0; i < kTopDirs.size(); ++i) {
      paths.push_back(dir("", kTopDirs[i]));
      total += kTopWeights[i];
    }
    for (std::string_view f : kTopFiles) file("", f);
    while (!full()) {
      size_t r = rng_.below(total);
      size_t i = 0;
      while (r >= kTopWeights[i]) r -= kTopWeights[i++];
      (this->*units[i])(paths[i]);
    }
    return std::move(out_);
  }

 private:
  bool full() const { return out_.size() >= budget_; }

  // Returns the new folder's path, or "" when the budget is spent (then
  // nothing is emitted below it either).
  std::string dir(const std::string& parent, std::string_view name) {
    if (full()) return {};
    std::string p = parent.empty() ? std::string(name) : fmt::format("{}/{}", parent, name);
    out_.push_back(GenNode{p, true});
    return p;
  }
  void file(const std::string& parent, std::string_view name) {
    if (full()) return;
    out_.push_back(GenNode{parent.empty() ? std::string(name) : fmt::format("{}/{}", parent, name), false});
  }
  // A unit's folder name that is new in `parent`.
  std::string unique(const std::string& parent, std::string name) {
    auto& used = used_[parent];
    if (used.insert(name).second) return name;
    for (int k = 2;; ++k) {
      std::string n = fmt::format("{}-{}", name, k);
      if (used.insert(n).second) return n;
    }
  }

  // Up to `count` distinct names drawn from the words; numbered once the
  // words run out.
  template <size_t N>
  std::vector<std::string> sample(const std::array<std::string_view, N>& words, size_t count) {
    std::array<size_t, N> idx;
    for (size_t i = 0; i < N; ++i) idx[i] = i;
    for (size_t i = N; i > 1; --i) std::swap(idx[i - 1], idx[rng_.below(i)]);
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (i < N)
        out.emplace_back(words[idx[i]]);
      else
        out.push_back(fmt::format("{}{}", words[idx[i % N]], i / N + 1));
    }
    return out;
  }

  void sources(const std::string& folder, std::string_view ext, int depth) {
    for (const std::string& stem : sample(kStems, rng_.range(2, 14))) {
      file(folder, fmt::format("{}.{}", stem, ext));
      if (ext == "cpp" && rng_.chance(60)) file(folder, fmt::format("{}_test.cpp", stem));
    }
    if (depth >= 4) return;
    size_t subs = depth == 0 ? rng_.range(1, 6) : rng_.skewed(0, 5);
    for (const std::string& m : sample(kModules, subs)) {
      std::string d = dir(folder, m);
      if (d.empty()) return;
      sources(d, ext, depth + 1);
    }
  }

  void git(const std::string& project, size_t objects) {
    std::string g = dir(project, ".git");
    if (g.empty()) return;
    for (const char* f : {"HEAD", "config", "description", "index", "packed-refs"}) file(g, f);
    std::string hooks = dir(g, "hooks");
    for (const char* f : {"pre-commit.sample", "pre-push.sample", "commit-msg.sample", "update.sample"}) file(hooks, f);
    std::string refs = dir(g, "refs");
    file(dir(refs, "heads"), "main");
    dir(refs, "tags");
    std::string obj = dir(g, "objects");
    if (obj.empty()) return;
    dir(obj, "pack");
    // Loose objects land in 256 fan-out folders by the hash's first byte.
    std::vector<std::string> fan(256);
    for (size_t i = 0; i < objects && !full(); ++i) {
      uint64_t a = rng_.next(), b = rng_.next(), c = rng_.next();
      unsigned byte = static_cast<unsigned>(a >> 56);
      if (fan[byte].empty()) fan[byte] = dir(obj, fmt::format("{:02x}", byte));
      if (fan[byte].empty()) return;
      file(fan[byte], fmt::format("{:014x}{:016x}{:08x}", a & 0xFFFFFFFFFFFFFFull, b, c >> 32));
    }
  }

  // Up to `count` distinct package names: the well-known ones, then
  // hyphenated pairs, as the registry's long tail looks.
  std::vector<std::string> packages(size_t count) {
    std::vector<std::string> out = sample(kPackages, std::min(count, kPackages.size()));
    const size_t offset = rng_.below(256);
    for (size_t k = 0; out.size() < count; ++k) {
      size_t j = (offset + k * 37) % 256;  // 37 is odd: walks all 256 pairs
      std::string n = fmt::format("{}-{}", kAdjectives[j % 16], kNouns[j / 16]);
      if (k >= 256) n += fmt::format("-{}", k / 256);
      out.push_back(std::move(n));
    }
    return out;
  }

  void package(const std::string& nm, std::string_view name, int depth) {
    std::string p = dir(nm, name);
    if (p.empty()) return;
    for (const char* f : {"package.json", "README.md", "LICENSE", "index.js"}) file(p, f);
    if (rng_.chance(50)) file(p, "index.d.ts");
    if (rng_.chance(40)) file(p, "CHANGELOG.md");
    std::string lib = dir(p, rng_.chance(50) ? "lib" : "dist");
    for (const std::string& s : sample(kStems, rng_.skewed(1, 40))) {
      file(lib, s + ".js");
      if (rng_.chance(30)) file(lib, s + ".js.map");
    }
    if (depth == 0 && rng_.chance(12)) {
      std::string inner = dir(p, "node_modules");
      for (const std::string& n : packages(rng_.range(1, 5))) package(inner, n, depth + 1);
    }
  }

  void node_modules(const std::string& project, size_t count) {
    std::string nm = dir(project, "node_modules");
    if (nm.empty()) return;
    dir(nm, ".bin");
    for (const std::string& n : packages(count)) {
      if (full()) return;
      package(nm, n, 0);
    }
    for (const std::string& scope : sample(kScopes, rng_.range(1, 4))) {
      std::string s = dir(nm, scope);
      if (s.empty()) return;
      for (const std::string& n : sample(kPackages, rng_.range(1, 8))) package(s, n, 1);
    }
  }

  void build_output(const std::string& project, std::string_view ext, std::string_view name) {
    if (ext == "rs") {
      std::string t = dir(project, "target");
      std::string deps = dir(dir(t, "debug"), "deps");
      for (size_t i = 0, n = rng_.skewed(5, 400); i < n; ++i) {
        std::string crate = fmt::format("{}-{:016x}", kPackages[rng_.below(kPackages.size())], rng_.next());
        file(deps, "lib" + crate + ".rlib");
        file(deps, crate + ".d");
      }
      return;
    }
    std::string b = dir(project, "build");
    if (b.empty()) return;
    for (const char* f : {"CMakeCache.txt", "build.ninja", "compile_commands.json"}) file(b, f);
    std::string cm = dir(b, "CMakeFiles");
    std::string obj = dir(cm, fmt::format("{}.dir", name));
    for (const std::string& s : sample(kStems, rng_.range(4, 30))) {
      file(obj, s + ".cpp.o");
      file(obj, s + ".cpp.o.d");
    }
    file(b, std::string(name));
  }

  void project(const std::string& code) {
    std::string name =
        unique(code, fmt::format("{}-{}", kAdjectives[rng_.below(16)], kNouns[rng_.below(16)]));
    std::string p = dir(code, name);
    if (p.empty()) return;
    std::string_view ext = rng_.pick(kSrcExts);
    const bool js = ext == "ts";
    for (const char* f : {"README.md", "LICENSE", ".gitignore"}) file(p, f);
    if (ext == "cpp" || ext == "h") file(p, "CMakeLists.txt");
    if (ext == "rs") file(p, "Cargo.toml");
    if (ext == "py") file(p, "pyproject.toml");
    if (js) {
      file(p, "package.json");
      file(p, "package-lock.json");
      file(p, "tsconfig.json");
    }
    std::string src = dir(p, "src");
    if (!src.empty()) sources(src, ext == "h" ? "cpp" : ext, 0);
    if (ext == "cpp" || ext == "h") {
      std::string inc = dir(dir(p, "include"), name);
      for (const std::string& s : sample(kStems, rng_.range(2, 12))) file(inc, s + ".h");
    }
    if (std::string t = dir(p, "tests"); !t.empty())
      for (const std::string& s : sample(kStems, rng_.range(1, 8))) file(t, fmt::format("test_{}.{}", s, ext));
    if (rng_.chance(40)) {
      std::string d = dir(p, "docs");
      for (const char* f : {"index.md", "设计.md", "architecture.md"}) file(d, f);
    }
    if (ext != "py" && rng_.chance(70)) build_output(p, ext, name);
    if (js || rng_.chance(15)) node_modules(p, rng_.skewed(5, 300));
    if (ext == "py" && rng_.chance(50)) {
      std::string venv = dir(p, ".venv");
      std::string site = dir(dir(dir(venv, "lib"), "python3.11"), "site-packages");
      for (const std::string& n : packages(rng_.skewed(3, 80))) {
        std::string pkg = dir(site, n);
        for (const std::string& s : sample(kStems, rng_.range(2, 12))) file(pkg, s + ".py");
      }
    }
    git(p, rng_.skewed(10, 1200));
  }

  std::string date(int year) {
    return fmt::format("{}-{:02}-{:02}", year, rng_.range(1, 12), rng_.range(1, 28));
  }

  void documents(const std::string& docs) {
    int year = static_cast<int>(rng_.range(2008, 2024));
    std::string y = unique(docs, fmt::format("{}", year));
    std::string yd = dir(docs, y);
    if (yd.empty()) return;
    for (const std::string& topic : sample(kDocTopics, rng_.range(1, 5))) {
      std::string t = dir(yd, topic);
      if (t.empty()) return;
      size_t n = rng_.skewed(1, 120);
      for (size_t i = 0; i < n; ++i) {
        // The running number keeps names distinct within the folder.
        file(t, fmt::format("{} {} ({}).{}", rng_.pick(kDocBases), date(year), i + 1, rng_.pick(kDocExts)));
      }
    }
  }

  void photos(const std::string& pics) {
    int year = static_cast<int>(rng_.range(2005, 2024));
    std::string y = dir(pics, unique(pics, fmt::format("{}", year)));
    if (y.empty()) return;
    for (size_t e = 0, events = rng_.range(1, 12); e < events; ++e) {
      std::string_view event = e ? rng_.pick(kEvents) : std::string_view{};
      std::string ev = dir(y, fmt::format("{}{} #{}", date(year), event, e + 1));
      if (ev.empty()) return;
      for (size_t i = 0, n = rng_.skewed(3, 400); i < n; ++i) {
        unsigned num = static_cast<unsigned>((photo_ + i) % 10000);
        const char* kind = rng_.chance(80) ? "IMG" : "DSC";
        std::string stem = fmt::format("{}_{:04}", kind, num);
        if (i >= 10000) stem += fmt::format("_{}", i / 10000);
        file(ev, stem + (rng_.chance(75) ? ".JPG" : ".HEIC"));
        if (rng_.chance(8)) file(ev, stem + ".MOV");
        if (rng_.chance(5)) file(ev, stem + ".AAE");
      }
      photo_ += 997;
    }
  }

  void music(const std::string& mus) {
    std::string a = dir(mus, unique(mus, std::string(rng_.pick(kArtists))));
    if (a.empty()) return;
    for (size_t al = 0, albums = rng_.range(1, 6); al < albums; ++al) {
      std::string album = dir(a, fmt::format("{} {} ({})", rng_.pick(kTitleWords), al + 1, rng_.range(1965, 2023)));
      if (album.empty()) return;
      const char* ext = rng_.chance(70) ? "mp3" : "flac";
      for (size_t t = 0, n = rng_.range(6, 18); t < n; ++t)
        file(album, fmt::format("{:02} {} {}.{}", t + 1, rng_.pick(kTitleWords), rng_.pick(kTitleWords), ext));
      if (rng_.chance(60)) file(album, "cover.jpg");
    }
  }

  void downloads(const std::string& dl) {
    std::string d = dir(dl, unique(dl, fmt::format("{} {}", rng_.pick(kDownloads), rng_.range(1, 99))));
    if (d.empty()) return;
    for (size_t i = 0, n = rng_.skewed(1, 60); i < n; ++i)
      file(d, fmt::format("{} ({}).{}", rng_.pick(kDownloads), i + 1, rng_.pick(kDownloadExts)));
  }

  void cache(const std::string& cache) {
    std::string app = dir(cache, unique(cache, std::string(rng_.pick(kCacheApps))));
    if (app.empty()) return;
    for (size_t b = 0, buckets = rng_.range(1, 16); b < buckets; ++b) {
      std::string bucket = dir(app, fmt::format("{:02x}", (b * 37 + rng_.below(7)) % 256 + 256 * b));
      if (bucket.empty()) return;
      for (size_t i = 0, n = rng_.skewed(1, 200); i < n; ++i) file(bucket, fmt::format("{:016x}", rng_.next()));
    }
  }

  size_t budget_;
  Rng rng_;
  std::vector<GenNode> out_;
  std::unordered_map<std::string, std::unordered_set<std::string>> used_;
  uint64_t photo_ = 1;
};

constexpr std::string_view kMarker = ".tvl-tree-complete";

std::string_view last_component(std::string_view rel) {
  size_t s = rel.rfind('/');
  return s == std::string_view::npos ? rel : rel.substr(s + 1);
}

std::string_view parent_of(std::string_view rel) {
  size_t s = rel.rfind('/');
  return s == std::string_view::npos ? std::string_view{} : rel.substr(0, s);
}

}  // namespace

std::vector<GenNode> generate_tree(size_t entries, uint64_t seed) { return Gen(entries, seed).run(); }

util::Status write_tree(const std::string& root, std::span<const GenNode> nodes) {
  if (auto s = util::fs::create_dirs(root, 0755); !s) return std::unexpected(std::move(s.error()).context(root));
  util::fs::Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return util::fail(util::last_os_error().context(root));
  // Folders first, in order (parents come first), then the files in
  // parallel: creating empty files is most of the work.
  for (const GenNode& n : nodes) {
    if (!n.is_dir) continue;
    if (::mkdirat(rootfd.get(), n.rel_path.c_str(), 0755) != 0 && errno != EEXIST)
      return util::fail(util::last_os_error().context(n.rel_path));
  }
  std::mutex mu;
  std::optional<util::Error> first;
  util::pool::parallel_for(nodes.size(), 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const GenNode& n = nodes[i];
      if (n.is_dir) continue;
      int fd = ::openat(rootfd.get(), n.rel_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
        std::lock_guard lk(mu);
        if (!first) first = util::last_os_error().context(n.rel_path);
        return;
      }
      ::close(fd);
    }
  });
  if (first) return util::fail(std::move(*first));
  return {};
}

util::Result<bool> ensure_tree(const std::string& root, size_t entries, uint64_t seed) {
  const std::string done = root + "/" + std::string(kMarker);
  const std::string want = fmt::format("{} {}\n", entries, seed);
  if (auto have = util::fs::read_file(done); have) {
    if (*have == want) return false;
    std::string_view h = *have;
    while (!h.empty() && (h.back() == '\n' || h.back() == ' ')) h.remove_suffix(1);
    return util::fail("{} 已有另一棵生成的树（条目数与种子：{}），请先删除", root, h);
  }
  // Never write into a folder that holds something else; a run that was
  // cut short left only its own names, which are written again harmlessly.
  if (DIR* d = ::opendir(root.c_str())) {
    bool foreign = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || std::ranges::find(kTopDirs, n) != kTopDirs.end() ||
          std::ranges::find(kTopFiles, n) != kTopFiles.end())
        continue;
      foreign = true;
    }
    ::closedir(d);
    if (foreign) return util::fail("{} 不是空文件夹，也不是生成的树", root);
  }
  if (auto s = write_tree(root, generate_tree(entries, seed)); !s) return std::unexpected(std::move(s.error()));
  util::fs::Fd fd(::open(done.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return util::fail(util::last_os_error().context(done));
  if (auto s = util::fs::write_all(fd.get(), want); !s) return std::unexpected(std::move(s.error()));
  return true;
}

engine::index::Index index_from_tree(std::string_view root, std::span<const GenNode> nodes) {
  size_t name_bytes = root.size();
  for (const GenNode& n : nodes) name_bytes += last_component(n.rel_path).size();
  engine::index::Index idx;
  idx.reserve(nodes.size() + 1, name_bytes);
  const uint32_t root_id = *idx.insert(root, engine::entry::kNoParent, engine::entry::kFolder);
  std::unordered_map<std::string_view, uint32_t> dirs;
  dirs.reserve(nodes.size() / 4 + 16);
  // Consecutive nodes mostly share a folder, so the last lookup is kept.
  std::string_view last_parent = "\x01";
  uint32_t last_id = root_id;
  for (const GenNode& n : nodes) {
    std::string_view rel = n.rel_path;
    std::string_view par = parent_of(rel);
    if (par != last_parent) {
      if (par.empty()) {
        last_id = root_id;
      } else {
        auto it = dirs.find(par);
        if (it == dirs.end()) continue;  // a parent missing from the list
        last_id = it->second;
      }
      last_parent = par;
    }
    auto id = idx.insert(last_component(rel), last_id, n.is_dir ? engine::entry::kFolder : 0);
    if (!id) break;  // 32-bit limits: the index stays as far as it got
    if (n.is_dir) dirs.emplace(rel, *id);
  }
  return idx;
}

}  // namespace bench
