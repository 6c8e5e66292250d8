#include "app/ui/fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <list>
#include <map>
#include <set>

#include "app/i18n/i18n.h"
#include "util/fs.h"
#include "util/utf8.h"

namespace tovalo_app::ui::host {

static_assert(sizeof(ImWchar) == sizeof(CodePoint));

namespace {

Fonts* g_fonts = nullptr;
// Code points wanted since the installed atlas was made (main thread).
std::set<CodePoint> g_wanted;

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

// The characters the catalogues and the palette use beyond ASCII and the
// common ideographs: punctuation, arrows, the replacement character that
// stands for a missing glyph.
const ImWchar kExtraRanges[] = {
    0x00A0, 0x00FF,  // Latin-1
    // The alphabets of most names, from DejaVu's TrueType outlines, which
    // bake quickly: Latin Extended-A and -B, combining marks, Greek,
    // Cyrillic, Latin Extended Additional (Vietnamese).
    0x0100, 0x024F,
    0x0300, 0x036F,
    0x0370, 0x03FF,
    0x0400, 0x052F,
    0x1E00, 0x1EFF,
    0x2000, 0x206F,  // general punctuation (…, quotes)
    0x2190, 0x21FF,  // arrows (↵ ← →)
    0x3000, 0x303F,  // CJK punctuation
    0xFF00, 0xFFEF,  // full-width forms
    0xFFFD, 0xFFFD,  // replacement character: the fallback glyph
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
    for (size_t n = 0; n < i18n::kCatalogSize; ++n) add_code_points(i18n::tr(lang, n), cps);
  return {cps.begin(), cps.end()};
}

std::unique_ptr<Fonts> Fonts::build(bool with_system_fonts, bool with_cjk) {
  FontOptions o;
  o.system_fonts = with_system_fonts;
  o.cjk = with_cjk;
  return build(o);
}

namespace {

// fontconfig's view of the installed fonts, loaded once: reading its caches
// for every face on the system is most of a small atlas's build time.
// Builds run one at a time (the host's font thread, or a test's thread).
FcConfig* font_config() {
  static FcConfig* config = FcInitLoadConfigAndFonts();
  return config;
}

}  // namespace

std::unique_ptr<Fonts> Fonts::build(const FontOptions& options) {
  auto fonts = std::make_unique<Fonts>();
  fonts->options = options;
  fonts->atlas = std::make_unique<ImFontAtlas>();
  ImFontAtlas& atlas = *fonts->atlas;
  std::optional<FontFile> sans, cjk, mono;
  FaceSet faces;
  // Faces for wanted characters that neither family has, each with its
  // characters.
  std::map<FontFile*, std::vector<CodePoint>> more;
  std::vector<CodePoint> named = catalogue_code_points();
  named.insert(named.end(), options.extra.begin(), options.extra.end());
  if (options.system_fonts) {
    FcConfig* config = font_config();
    sans = find_font(config, "DejaVu Sans");
    if (options.cjk) cjk = find_font(config, "Noto Sans CJK SC");
    mono = find_font(config, "DejaVu Sans Mono");
    if (config && sans) {
      std::map<std::string, FontFile*> by_file;
      for (CodePoint cp : options.extra) {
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
  // Each face is offered every named character; ImGui takes a glyph from
  // the first face of a merged font that has it.
  const ImWchar* latin_ranges = keep(ranges_of({atlas.GetGlyphRangesDefault(), kExtraRanges}, named));
  const ImWchar* cjk_ranges =
      keep(options.common_ideographs
               ? ranges_of({atlas.GetGlyphRangesChineseSimplifiedCommon(), kExtraRanges}, named)
               : ranges_of({kExtraRanges}, named));
  std::vector<std::pair<FontFile*, const ImWchar*>> more_ranges;
  for (auto& [face, cps] : more) more_ranges.emplace_back(face, keep(ranges_of({}, cps)));
  // Each file is read once for all its sizes; the atlas only borrows it,
  // and drops it once the glyphs are baked.
  std::map<std::string, std::string> files;
  auto add = [&](const FontFile& f, float size, ImFontConfig cfg, const ImWchar* r) -> ImFont* {
    auto it = files.find(f.path);
    if (it == files.end()) {
      auto data = util::fs::read_file(f.path);
      it = files.emplace(f.path, data ? std::move(*data) : std::string()).first;
    }
    if (it->second.empty()) return nullptr;
    cfg.FontDataOwnedByAtlas = false;
    cfg.FontNo = f.index;
    return atlas.AddFontFromMemoryTTF(it->second.data(), int(it->second.size()), size, &cfg, r);
  };
  for (float size : {13.0f, 16.0f, 22.0f}) {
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
  atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
  // The font files (tens of megabytes for the CJK face) are not needed once
  // the glyphs are in the texture.
  atlas.ClearInputData();
  ImFont* probe = fonts->proportional.front().second;
  for (int cp = 0; cp < 0x10000; ++cp)
    if (probe->FindGlyphNoFallback(ImWchar(cp))) fonts->known.set(size_t(cp));
  // Asked for and still missing: no face has them.
  for (CodePoint cp : options.extra) fonts->known.set(cp);
  for (auto& f : {&sans, &cjk, &mono})
    if (*f && (*f)->charset) FcCharSetDestroy((*f)->charset);
  return fonts;
}

void install_fonts(Fonts* fonts) {
  g_fonts = fonts;
  g_wanted.clear();
}

Fonts* installed_fonts() { return g_fonts; }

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
