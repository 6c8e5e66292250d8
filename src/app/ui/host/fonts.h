// The shared font atlas and text drawing. The proportional family is DejaVu
// Sans with Noto Sans CJK SC merged in, at a few pixel sizes; the monospace
// one is DejaVu Sans Mono. The first atlas holds ASCII and Latin-1, the
// alphabets and punctuation of most names and every character of the
// application's own texts: it bakes in tens of milliseconds. The common
// Chinese ideographs follow in a part baked beside it and appended below.
// Names may hold any character: the code points of text drawn (and typed)
// that the atlas lacks are collected, and the host bakes a part of them
// between frames, taking each from the first installed face that has it
// (fontconfig's choice for the scripts DejaVu and Noto CJK lack).
//
// fontconfig loads its view of the fonts once, on a thread of its own; a
// build waits for it until kFontconfigWait after that load began, and then
// goes on without it: the two families from the files their packages
// install, and no other face. A font source that never answers (a file
// whose open waits, a folder on a server gone) thus delays the first atlas
// by that much, never more.
#pragma once

#include <atomic>
#include <bit>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ImFontAtlas;
struct ImFont;
struct ImDrawList;

namespace tovalo_app::ui::host {

// ImWchar in this build: 16 bits, so characters beyond U+FFFF draw as the
// fallback glyph.
using CodePoint = uint16_t;

struct FontOptions {
  // False: ImGui's own font only (tests).
  bool system_fonts = true;
  // False leaves the Chinese face out, which makes the build a matter of
  // milliseconds instead of a second.
  bool cjk = true;
  // The common ideographs (a few thousand) and the alphabets of most
  // names; the first atlas, and tests that only need named characters,
  // leave them out.
  bool common_ideographs = true;
  // Code points beyond the first atlas's ranges, ascending.
  std::vector<CodePoint> extra;
};

struct Fonts {
  std::unique_ptr<ImFontAtlas> atlas;
  std::vector<std::pair<float, ImFont*>> proportional;  // by size, ascending
  ImFont* monospace = nullptr;
  std::vector<std::string> loaded_names;  // families found and added
  int tex_w = 0, tex_h = 0;  // the atlas's size, parts appended included
  FontOptions options;
  // Code points the atlas draws, or that no installed face has (asking for
  // them again would not help).
  std::bitset<0x10000> known;
  std::vector<std::vector<CodePoint>> ranges;  // kept alive for the atlas
  // Built while fontconfig had not answered: the families came from their
  // known files.
  bool without_fontconfig = false;

  static std::unique_ptr<Fonts> build(const FontOptions& options);
  static std::unique_ptr<Fonts> build(bool with_system_fonts, bool with_cjk = true);
  // Growth without baking again what is there: the characters an atlas of
  // `next` holds beyond this one (main thread), a part holding only those,
  // `width` pixels wide like this atlas (any thread), and the part's glyphs
  // added to this atlas's fonts, its pixels going below this atlas's rows
  // `tex_h` onwards (main thread, between frames; the texture must follow).
  // False, and nothing changed, when the part does not fit this atlas.
  std::vector<CodePoint> part_chars(const FontOptions& next) const;
  static std::unique_ptr<Fonts> build_part(const FontOptions& next, const std::vector<CodePoint>& chars, int width);
  bool append(const Fonts& part);
  ~Fonts();

 private:
  static std::unique_ptr<Fonts> assemble(const FontOptions& options, const std::vector<CodePoint>& named,
                                         const std::vector<CodePoint>& searched, bool base_ranges, int width);
};

inline constexpr std::chrono::milliseconds kFontconfigWait{2000};

// Whether fontconfig's view of the fonts has loaded, with fonts (any
// thread).
bool fontconfig_answered();
// Runs `fn` once fontconfig's load has ended, with fonts or without: at
// once on the calling thread when it has, else on the thread that loads.
void when_fontconfig_answers(std::function<void()> fn);

// The font of the proportional family best suited to text of `size` pixels;
// the current context's default font when no atlas was installed.
ImFont* font_for(float size);
void install_fonts(Fonts* fonts);  // process-wide, main thread
// The families of the installed atlas (main thread); none before one is.
std::vector<std::string> installed_font_names();
// Counts the atlases installed, a part appended included (main thread):
// text measured under another count was measured with other glyphs (the
// fallback's width for a character the atlas lacked then), and is
// measured again.
uint64_t atlas_generation();

// Main thread: the code points of `utf8` that the installed atlas lacks are
// wanted in the next one. Text drawn through draw_text is noted already;
// ui::text_field notes what a field holds.
void note_text(std::string_view utf8);
// The options of the next atlas when characters are wanted (each asked for
// once), else nothing; an atlas without system fonts never grows.
std::optional<FontOptions> take_growth();

// The characters of both text catalogues.
std::vector<CodePoint> catalogue_code_points();
// Every character the application's own texts use: the catalogues, the
// texts written inline, the tray's prefixes, the keycap and status symbols.
// The first atlas holds them all.
std::vector<CodePoint> own_code_points();

// While alive, text drawn through ImGui's own widgets uses the proportional
// font at `size` pixels.
class FontScope {
 public:
  explicit FontScope(float size);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  ImFont* font_;
  float old_scale_;
};

// Text painted through the draw list in the proportional font at `size`
// pixels, colour as ImGui packs it (straight alpha). While the text log is
// on (tests), every run is also recorded.
void draw_text(ImDrawList* dl, float size, float x, float y, unsigned int color, std::string_view text);
// Width and height of one line of text at `size`.
std::pair<float, float> measure_text(float size, std::string_view text);
void set_text_log(bool on);
std::vector<std::string> text_log();
void clear_text_log();

// The text scale (0.9, 1.0, 1.15) as float bits, read by every text size.
namespace font {
inline std::atomic<uint32_t> SCALE_BITS{0x3f800000u};
inline float scale() { return std::bit_cast<float>(SCALE_BITS.load(std::memory_order_relaxed)); }
}  // namespace font

}  // namespace tovalo_app::ui::host
