#include "app/ui/host/fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/ui/host/font_dirs.h"
#include "app/ui/host/font_file.h"
#include "util/debug_form.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/utf8.h"

namespace tovalo_app::ui::host {

static_assert(sizeof(ImWchar) == sizeof(CodePoint));

namespace {

constexpr float kSizes[] = {13.0f, 16.0f, 22.0f};
// Every atlas is as wide as this, so a part fits below the one it extends.
constexpr int kAtlasWidth = 2048;

Fonts* g_fonts = nullptr;
// Code points wanted since the installed atlas was made (main thread).
std::set<CodePoint> g_wanted;
uint64_t g_generation = 0;

struct FontFile {
  std::string path;
  int index = 0;
  FcCharSet* charset = nullptr;  // owned
};

class FaceSet {
 public:
  ~FaceSet() {
    for (auto& f : owned_)
      if (f.charset) FcCharSetDestroy(f.charset);
  }
  FontFile* keep(FontFile f) {
    owned_.push_back(std::move(f));
    return &owned_.back();
  }

 private:
  std::list<FontFile> owned_;  // stable addresses
};

std::optional<FontFile> file_of(FcPattern* match) {
  FcChar8* file = nullptr;
  int index = 0;
  FcCharSet* cs = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FcPatternGetCharSet(match, FC_CHARSET, 0, &cs);
  return FontFile{reinterpret_cast<char*>(file), index, cs ? FcCharSetCopy(cs) : nullptr};
}

std::optional<FontFile> find_font(FcConfig* config, const char* family) {
  if (!config) return std::nullopt;
  std::optional<FontFile> out;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
    FcChar8* got_family = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &got_family) == FcResultMatch) {
      // fontconfig always answers with something; only the family asked for
      // counts.
      std::string want(family), got(reinterpret_cast<char*>(got_family));
      if (got.starts_with(want.substr(0, want.find(':')))) out = file_of(match);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

// A scalable, monochrome face that has `cp`, as fontconfig ranks them for a
// sans-serif text; nothing when no installed face has it.
std::optional<FontFile> face_search(FcConfig* config, CodePoint cp) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  FcCharSet* want = FcCharSetCreate();
  FcCharSetAddChar(want, cp);
  FcPatternAddCharSet(pattern, FC_CHARSET, want);
  FcCharSetDestroy(want);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  std::optional<FontFile> out;
  FcResult result;
  if (FcFontSet* set = FcFontSort(config, pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < set->nfont && !out; ++i) {
      FcPattern* f = set->fonts[i];
      FcCharSet* cs = nullptr;
      FcBool color = FcFalse, scalable = FcTrue;
      FcPatternGetBool(f, FC_COLOR, 0, &color);
      FcPatternGetBool(f, FC_SCALABLE, 0, &scalable);
      // Colour (emoji) faces are bitmaps the rasteriser cannot read.
      if (color || !scalable) continue;
      if (FcPatternGetCharSet(f, FC_CHARSET, 0, &cs) != FcResultMatch || !FcCharSetHasChar(cs, cp)) continue;
      out = file_of(f);
    }
    FcFontSetDestroy(set);
  }
  FcPatternDestroy(pattern);
  return out;
}

// face_search, remembered: every rebuild asks again for the characters of
// the ones before. Only the file and face index are kept.
std::optional<FontFile> face_with(FcConfig* config, CodePoint cp) {
  static std::map<CodePoint, std::optional<std::pair<std::string, int>>> cache;
  auto it = cache.find(cp);
  if (it == cache.end()) {
    auto f = face_search(config, cp);
    std::optional<std::pair<std::string, int>> kept;
    if (f) {
      kept.emplace(f->path, f->index);
      if (f->charset) FcCharSetDestroy(f->charset);
    }
    it = cache.emplace(cp, std::move(kept)).first;
  }
  if (!it->second) return std::nullopt;
  return FontFile{it->second->first, it->second->second, nullptr};
}

bool has(const std::optional<FontFile>& f, CodePoint cp) { return f && f->charset && FcCharSetHasChar(f->charset, cp); }

// What the first atlas holds beyond the application's own characters:
// ASCII and Latin-1, and the replacement character that stands for a
// missing glyph.
const ImWchar kFirstRanges[] = {
    0x0020, 0x00FF,
    0xFFFD, 0xFFFD,
    0,
};

// What follows it with the common ideographs: the alphabets of most names,
// from DejaVu's TrueType outlines, which bake quickly (Latin Extended-A
// and -B, combining marks, Greek, Cyrillic, Latin Extended Additional for
// Vietnamese) and the punctuation names use.
const ImWchar kNameRanges[] = {
    0x0100, 0x024F,
    0x0300, 0x036F,
    0x0370, 0x03FF,
    0x0400, 0x052F,
    0x1E00, 0x1EFF,
    0x2000, 0x206F,  // general punctuation (…, quotes)
    0x2190, 0x21FF,  // arrows (↵ ← →)
    0x3000, 0x303F,  // CJK punctuation
    0xFF00, 0xFFEF,  // full-width forms
    0,
};

std::vector<CodePoint> ranges_of(std::initializer_list<const ImWchar*> base, const std::vector<CodePoint>& chars) {
  ImFontGlyphRangesBuilder b;
  for (const ImWchar* r : base) b.AddRanges(r);
  for (CodePoint c : chars) b.AddChar(c);
  ImVector<ImWchar> out;
  b.BuildRanges(&out);
  return std::vector<CodePoint>(out.begin(), out.end());
}

void add_code_points(std::string_view text, std::set<CodePoint>& out) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += util::decode_at(text, i, cp);
    if (cp >= 0x80 && cp <= 0xFFFF) out.insert(CodePoint(cp));
  }
}

}  // namespace

Fonts::~Fonts() {
  if (g_fonts == this) g_fonts = nullptr;
}

std::vector<CodePoint> catalogue_code_points() {
  std::set<CodePoint> cps;
  for (auto lang : {i18n::Lang::ZhHans, i18n::Lang::En})
    for (size_t n = 0; n < i18n::kCatalogSize; ++n) add_code_points(i18n::entry(lang, n), cps);
  return {cps.begin(), cps.end()};
}

std::vector<CodePoint> own_code_points() {
  static const CodePoint kOwn[] = {
#include TVL_OWN_GLYPHS_INC
  };
  std::set<CodePoint> cps(std::begin(kOwn), std::end(kOwn));
  for (CodePoint cp : catalogue_code_points()) cps.insert(cp);
  return {cps.begin(), cps.end()};
}

std::unique_ptr<Fonts> Fonts::build(bool with_system_fonts, bool with_cjk) {
  FontOptions o;
  o.system_fonts = with_system_fonts;
  o.cjk = with_cjk;
  return build(o);
}

namespace {

constexpr std::string_view kLogTarget = "tovalo_app::ui::host";

// fontconfig's view of the installed fonts, loaded once: reading its caches
// for every face on the system is most of a small atlas's build time. It
// loads on a thread of its own, which a build waits for only so long: the
// load may never end (a font source that does not answer), and is then
// left to itself. The record outlives every thread that may still touch it.
struct FontconfigLoad {
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;
  FcConfig* config = nullptr;
  std::vector<std::function<void()>> waiting;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  // What the load is at, for the log when it does not answer.
  std::atomic<const char*> step{"读取配置"};
  bool gave_up_logged = false;
};

void log_plan(const FontDirPlan& plan) {
  if (!plan.looked_through) {
    util::log::write(util::log::Level::Warn, kLogTarget, "字体目录筛查:条目过多,未逐一查看,按 fontconfig 原样扫描");
    return;
  }
  if (plan.left_out.empty()) return;
  std::string names;
  for (size_t i = 0; i < plan.left_out.size() && i < 5; ++i) names += (i ? ", " : "") + util::debug_str(plan.left_out[i]);
  if (plan.left_out.size() > 5) names += ", …";
  util::log::write(util::log::Level::Warn, kLogTarget,
                   fmt::format("字体目录筛查:{} 项不是字体文件(FIFO、设备或套接字),不打开: {};"
                               "其余照常:{} 个目录整体扫描,{} 个文件逐一加入",
                               plan.left_out.size(), names, plan.folders.size(), plan.files.size()));
}

void load_fontconfig(FontconfigLoad& load) {
  FcConfig* config = nullptr;
  try {
    config = FcInitLoadConfig();
    if (config) {
      load.step = "扫描字体目录";
      log_plan(build_screened_fonts(config));
    }
  } catch (const std::exception& e) {
    util::log::write(util::log::Level::Error, kLogTarget, fmt::format("fontconfig 载入异常: {}", e.what()));
  }
  if (!config) util::log::write(util::log::Level::Warn, kLogTarget, "fontconfig 未能载入配置:界面文字取自已知字体文件");
  std::vector<std::function<void()>> waiting;
  bool late;
  {
    std::lock_guard lock(load.mu);
    load.config = config;
    load.done = true;
    late = load.gave_up_logged;
    waiting.swap(load.waiting);
  }
  load.answered.notify_all();
  if (late)
    util::log::write(util::log::Level::Info, kLogTarget,
                     fmt::format("字体来源 fontconfig 已应答(启动后 {:.1f}s)",
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - load.began).count()));
  for (auto& fn : waiting) {
    try {
      fn();
    } catch (const std::exception& e) {
      util::log::write(util::log::Level::Error, kLogTarget, fmt::format("fontconfig 应答回调异常: {}", e.what()));
    }
  }
}

FontconfigLoad& fontconfig_load() {
  static FontconfigLoad* load = [] {
    auto* l = new FontconfigLoad;
    auto started = util::start_long_thread("fontconfig", [l] { load_fontconfig(*l); });
    if (!started) load_fontconfig(*l);  // no thread to be had: here, then
    return l;
  }();
  return *load;
}

// fontconfig's view once it has loaded; nothing when it failed, or when it
// has not answered by kFontconfigWait after its load began.
FcConfig* font_config() {
  FontconfigLoad& load = fontconfig_load();
  std::unique_lock lock(load.mu);
  if (load.answered.wait_until(lock, load.began + kFontconfigWait, [&] { return load.done; })) return load.config;
  if (!std::exchange(load.gave_up_logged, true))
    util::log::write(util::log::Level::Warn, kLogTarget,
                     fmt::format("字体来源未应答:fontconfig {}s 内未载入字体(停在{}),界面文字先取自已知字体文件;"
                                 "应答后字体图集重建",
                                 std::chrono::duration<double>(kFontconfigWait).count(), load.step.load()));
  return nullptr;
}

// Where Debian's packages install the two families, for the atlas built
// without fontconfig.
struct KnownFace {
  const char* family;
  const char* path;
};
constexpr KnownFace kKnownFaces[] = {
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
    {"Noto Sans CJK SC", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
};

std::optional<FontFile> known_font(std::string_view family) {
  for (const KnownFace& k : kKnownFaces) {
    if (family != k.family) continue;
    MappedFile file(k.path);
    if (file.empty()) return std::nullopt;
    int index = face_index(file.data(), file.size(), family);
    if (index < 0) return std::nullopt;
    return FontFile{k.path, index, nullptr};
  }
  return std::nullopt;
}

}  // namespace

bool fontconfig_answered() {
  FontconfigLoad& load = fontconfig_load();
  std::lock_guard lock(load.mu);
  return load.done && load.config;
}

void when_fontconfig_answers(std::function<void()> fn) {
  FontconfigLoad& load = fontconfig_load();
  {
    std::lock_guard lock(load.mu);
    if (!load.done) {
      load.waiting.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::unique_ptr<Fonts> Fonts::build(const FontOptions& options) {
  std::vector<CodePoint> named = own_code_points();
  named.insert(named.end(), options.extra.begin(), options.extra.end());
  // The application's own characters that neither family has come from
  // other faces too.
  return assemble(options, named, named, true, 0);
}

std::unique_ptr<Fonts> Fonts::build_part(const FontOptions& next, const std::vector<CodePoint>& chars, int width) {
  // Only the characters asked for by name are looked for beyond the two
  // families: the blocks of a tier are what those have.
  std::set<CodePoint> asked(next.extra.begin(), next.extra.end());
  std::vector<CodePoint> searched;
  for (CodePoint cp : chars)
    if (asked.contains(cp)) searched.push_back(cp);
  return assemble(next, chars, searched, false, width);
}

// One atlas: the Latin faces offered `named` (with kFirstRanges when
// `base_ranges`, and kNameRanges in a full atlas whose options ask for the
// common ideographs), the Chinese face the same and those ideographs; and
// the first installed face
// that has it for each character of `searched` that neither family has.
// A part (not `base_ranges`) is `width` pixels wide, as tall as its glyphs,
// and without the white pixel's neighbours a full atlas bakes.
std::unique_ptr<Fonts> Fonts::assemble(const FontOptions& options, const std::vector<CodePoint>& named,
                                       const std::vector<CodePoint>& searched, bool base_ranges, int width) {
  auto fonts = std::make_unique<Fonts>();
  fonts->options = options;
  fonts->atlas = std::make_unique<ImFontAtlas>();
  ImFontAtlas& atlas = *fonts->atlas;
  if (!base_ranges) {
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoBakedLines;
    atlas.TexDesiredWidth = width;
  } else {
    // Parts go below, so the height is what the glyphs need.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.TexDesiredWidth = kAtlasWidth;
  }
  std::optional<FontFile> sans, cjk, mono;
  FaceSet faces;
  // Faces for wanted characters that neither family has, each with its
  // characters.
  std::map<FontFile*, std::vector<CodePoint>> more;
  if (options.system_fonts) {
    FcConfig* config = font_config();
    auto face = [&](const char* family) { return config ? find_font(config, family) : known_font(family); };
    fonts->without_fontconfig = !config;
    sans = face("DejaVu Sans");
    if (options.cjk) cjk = face("Noto Sans CJK SC");
    mono = face("DejaVu Sans Mono");
    if (config && sans) {
      std::map<std::string, FontFile*> by_file;
      for (CodePoint cp : searched) {
        if (has(sans, cp) || has(cjk, cp)) continue;
        auto f = face_with(config, cp);
        if (!f) continue;
        std::string key = f->path + "#" + std::to_string(f->index);
        auto it = by_file.find(key);
        if (it == by_file.end()) it = by_file.emplace(key, faces.keep(std::move(*f))).first;
        else if (f->charset) FcCharSetDestroy(f->charset);
        more[it->second].push_back(cp);
      }
    }
  }
  auto keep = [&](std::vector<CodePoint> r) -> const ImWchar* {
    fonts->ranges.push_back(std::move(r));
    return reinterpret_cast<const ImWchar*>(fonts->ranges.back().data());
  };
  fonts->ranges.reserve(4 + more.size());
  // A part's every font holds the space at least: a font without glyphs
  // has no fallback to answer with.
  static const ImWchar kSpace[] = {0x20, 0x20, 0};
  const bool whole = base_ranges && options.common_ideographs;
  // Each face is offered every named character; ImGui takes a glyph from
  // the first face of a merged font that has it.
  const ImWchar* latin_ranges = keep(whole         ? ranges_of({kFirstRanges, kNameRanges}, named)
                                     : base_ranges ? ranges_of({kFirstRanges}, named)
                                                   : ranges_of({kSpace}, named));
  const ImWchar* cjk_ranges =
      keep(whole ? ranges_of({atlas.GetGlyphRangesChineseSimplifiedCommon(), kNameRanges, kFirstRanges}, named)
                 : ranges_of({base_ranges ? kFirstRanges : kSpace}, named));
  std::vector<std::pair<FontFile*, const ImWchar*>> more_ranges;
  for (auto& [face, cps] : more) more_ranges.emplace_back(face, keep(ranges_of({}, cps)));
  // Each file is mapped once for all its sizes; the atlas only borrows it,
  // and drops it once the glyphs are baked. Mapped, not read: the glyphs
  // of a few hundred characters touch a small part of a 19 MB face.
  std::map<std::string, MappedFile> files;
  auto add = [&](const FontFile& f, float size, ImFontConfig cfg, const ImWchar* r) -> ImFont* {
    auto it = files.find(f.path);
    if (it == files.end()) it = files.emplace(f.path, MappedFile(f.path)).first;
    if (it->second.empty()) return nullptr;
    cfg.FontDataOwnedByAtlas = false;
    cfg.FontNo = f.index;
    return atlas.AddFontFromMemoryTTF(it->second.data(), int(it->second.size()), size, &cfg, r);
  };
  for (float size : kSizes) {
    ImFont* font = nullptr;
    if (sans) {
      ImFontConfig cfg;
      cfg.OversampleH = 2;
      font = add(*sans, size, cfg, latin_ranges);
    }
    if (!font) {
      ImFontConfig cfg;
      cfg.SizePixels = size;
      font = atlas.AddFontDefault(&cfg);
    } else {
      if (cjk) {
        ImFontConfig cfg;
        cfg.MergeMode = true;
        cfg.OversampleH = 1;
        // Sizes are taken as ascent-to-descent height; the CJK face's is much
        // taller than DejaVu's for the same em, so the same number would draw
        // its ideographs about a fifth too small next to Latin text.
        add(*cjk, size * 1.24f, cfg, cjk_ranges);
      }
      for (auto& [face, r] : more_ranges) {
        ImFontConfig cfg;
        cfg.MergeMode = true;
        cfg.OversampleH = 1;
        add(*face, size, cfg, r);
      }
    }
    fonts->proportional.emplace_back(size, font);
  }
  if (mono) {
    fonts->monospace = add(*mono, 15.0f, ImFontConfig{}, latin_ranges);
  }
  if (!fonts->monospace) fonts->monospace = fonts->proportional.front().second;
  if (sans) fonts->loaded_names.push_back("DejaVu Sans");
  if (cjk) fonts->loaded_names.push_back("Noto Sans CJK SC");
  if (mono) fonts->loaded_names.push_back("DejaVu Sans Mono");
  unsigned char* pixels;
  int w, h;
  atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
  fonts->tex_w = w;
  fonts->tex_h = h;
  // The font files (tens of megabytes for the CJK face) are not needed once
  // the glyphs are in the texture.
  atlas.ClearInputData();
  ImFont* probe = fonts->proportional.front().second;
  for (int cp = 0; cp < 0x10000; ++cp)
    if (probe->FindGlyphNoFallback(ImWchar(cp))) fonts->known.set(size_t(cp));
  // Asked for and still missing: no face has them.
  for (CodePoint cp : searched) fonts->known.set(cp);
  for (CodePoint cp : options.extra) fonts->known.set(cp);
  for (auto& f : {&sans, &cjk, &mono})
    if (*f && (*f)->charset) FcCharSetDestroy((*f)->charset);
  return fonts;
}

std::vector<CodePoint> Fonts::part_chars(const FontOptions& next) const {
  std::set<CodePoint> had(options.extra.begin(), options.extra.end());
  std::vector<CodePoint> out;
  for (CodePoint cp : next.extra)
    if (!had.contains(cp)) out.push_back(cp);
  if (next.common_ideographs && !options.common_ideographs && !proportional.empty()) {
    // Those the atlas has already (the application's own) are not baked
    // twice.
    ImFont* probe = proportional.front().second;
    for (const ImWchar* ranges : {kNameRanges, atlas->GetGlyphRangesChineseSimplifiedCommon()})
      for (const ImWchar* r = ranges; r[0]; r += 2)
        for (uint32_t c = r[0]; c <= r[1]; ++c)
          if (c >= 0x100 && !probe->FindGlyphNoFallback(ImWchar(c))) out.push_back(CodePoint(c));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Fonts::append(const Fonts& part) {
  if (part.proportional.size() != proportional.size() || part.tex_w != tex_w || !part.atlas) return false;
  ImFontAtlas& a = *atlas;
  const float old_h = float(tex_h), new_h = float(tex_h + part.tex_h);
  const float keep = old_h / new_h, below = float(part.tex_h) / new_h;
  auto fit_old = [&](ImFont* f) {
    for (ImFontGlyph& g : f->Glyphs) {
      g.V0 *= keep;
      g.V1 *= keep;
    }
  };
  std::vector<std::pair<ImFont*, ImFont*>> pairs;
  for (size_t i = 0; i < proportional.size(); ++i) pairs.emplace_back(proportional[i].second, part.proportional[i].second);
  if (monospace != proportional.front().second) pairs.emplace_back(monospace, part.monospace);
  for (ImFont* f : a.Fonts) fit_old(f);
  a.TexUvWhitePixel.y *= keep;
  for (ImVec4& l : a.TexUvLines) {
    l.y *= keep;
    l.w *= keep;
  }
  for (auto& [mine, theirs] : pairs) {
    for (const ImFontGlyph& g : theirs->Glyphs) {
      if (mine->FindGlyphNoFallback(ImWchar(g.Codepoint))) continue;
      mine->AddGlyph(nullptr, ImWchar(g.Codepoint), g.X0, g.Y0, g.X1, g.Y1, g.U0, keep + g.V0 * below, g.U1,
                     keep + g.V1 * below, g.AdvanceX);
    }
    mine->BuildLookupTable();
  }
  tex_h += part.tex_h;
  a.TexHeight = tex_h;
  a.TexUvScale = ImVec2(1.0f / float(a.TexWidth), 1.0f / float(a.TexHeight));
  known |= part.known;
  options = part.options;
  return true;
}

void install_fonts(Fonts* fonts) {
  g_fonts = fonts;
  // The atlas was baked from what was asked before it; what was noted
  // while it baked (off the main thread) is wanted still, and asked for
  // next, unless it is in.
  if (!fonts) g_wanted.clear();
  else std::erase_if(g_wanted, [&](CodePoint cp) { return fonts->known.test(cp); });
  ++g_generation;
}

std::vector<std::string> installed_font_names() { return g_fonts ? g_fonts->loaded_names : std::vector<std::string>{}; }

uint64_t atlas_generation() { return g_generation; }

void note_text(std::string_view text) {
  if (!g_fonts) return;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    i += util::decode_at(text, i, cp);
    if (cp <= 0xFFFF && !g_fonts->known.test(size_t(cp))) g_wanted.insert(CodePoint(cp));
  }
}

std::optional<FontOptions> take_growth() {
  if (!g_fonts || g_wanted.empty() || !g_fonts->options.system_fonts) return std::nullopt;
  FontOptions next = g_fonts->options;
  std::set<CodePoint> all(next.extra.begin(), next.extra.end());
  for (CodePoint cp : g_wanted) {
    // A name in an alphabet brings its neighbours soon: take the whole
    // block of 128, so a script costs one rebuild rather than one per
    // letter. Ideographs and Hangul syllables come one by one.
    bool alphabet = cp < 0x2E80 || (cp >= 0x3040 && cp < 0x3100);
    CodePoint first = alphabet ? CodePoint(cp & ~0x7F) : cp, last = alphabet ? CodePoint(first + 0x7F) : cp;
    for (uint32_t c = first; c <= last; ++c) {
      if (g_fonts->known.test(c) && c != cp) continue;
      all.insert(CodePoint(c));
      // Asked for once: the atlas being built answers it either way.
      g_fonts->known.set(c);
    }
  }
  g_wanted.clear();
  next.extra.assign(all.begin(), all.end());
  return next;
}

ImFont* font_for(float size) {
  if (!g_fonts || g_fonts->proportional.empty()) return ImGui::GetFont();
  // The smallest baked size at least as large as wanted, so text is scaled
  // down (crisp) rather than up (blurred).
  for (auto& [baked, font] : g_fonts->proportional)
    if (baked >= size - 0.5f) return font;
  return g_fonts->proportional.back().second;
}

FontScope::FontScope(float size) : font_(font_for(size)) {
  old_scale_ = font_->Scale;
  font_->Scale = size / font_->FontSize;
  ImGui::PushFont(font_);
}

FontScope::~FontScope() {
  font_->Scale = old_scale_;
  ImGui::PopFont();
}

namespace {
bool g_text_log_on = false;
std::vector<std::string> g_text_log;
}  // namespace

void draw_text(ImDrawList* dl, float size, float x, float y, unsigned int color, std::string_view text) {
  if (g_text_log_on) g_text_log.emplace_back(text);
  note_text(text);
  ImFont* font = font_for(size);
  dl->AddText(font, size, ImVec2(x, y), color, text.data(), text.data() + text.size());
}

std::pair<float, float> measure_text(float size, std::string_view text) {
  ImFont* font = font_for(size);
  ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  return {s.x, s.y};
}

void set_text_log(bool on) { g_text_log_on = on; }
std::vector<std::string> text_log() { return g_text_log; }
void clear_text_log() { g_text_log.clear(); }

}  // namespace tovalo_app::ui::host
