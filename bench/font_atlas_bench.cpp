// The font atlas's costs with the installed fonts: the first atlas (Latin,
// the alphabets of most names, the application's own texts), the part of
// the common ideographs appended to it, one new character's part, and the
// atlas of all of them baked whole, as a growth once did. Medians of a few
// tries, in milliseconds, and the texture each leaves.
//
//   font_atlas_bench [tries]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/ui/host/fonts.h"
#include "common/measure.h"

namespace host = tovalo_app::ui::host;

int main(int argc, char** argv) {
  int tries = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<double> first, ideographs, one, whole;
  int h_first = 0, h_full = 0, h_grown = 0, h_whole = 0;
  for (int i = 0; i < tries; ++i) {
    auto t0 = bench::Clock::now();
    auto fonts = host::Fonts::build(host::FontOptions{.common_ideographs = false});
    first.push_back(bench::ms_since(t0));
    h_first = fonts->tex_h;
    host::FontOptions next = fonts->options;
    next.common_ideographs = true;
    t0 = bench::Clock::now();
    auto part = host::Fonts::build_part(next, fonts->part_chars(next), fonts->tex_w);
    bool ok = fonts->append(*part);
    ideographs.push_back(bench::ms_since(t0));
    h_full = fonts->tex_h;
    next = fonts->options;
    next.extra.push_back(0x9F98);  // 龘, beyond the common ideographs
    t0 = bench::Clock::now();
    auto more = host::Fonts::build_part(next, fonts->part_chars(next), fonts->tex_w);
    ok = fonts->append(*more) && ok;
    one.push_back(bench::ms_since(t0));
    h_grown = fonts->tex_h;
    t0 = bench::Clock::now();
    auto all = host::Fonts::build(next);
    whole.push_back(bench::ms_since(t0));
    h_whole = all->tex_h;
    if (!ok || fonts->loaded_names.size() < 3) {
      std::fprintf(stderr, "font_atlas_bench: the installed fonts lack DejaVu or Noto Sans CJK SC\n");
      return 1;
    }
  }
  std::printf("| step (median of %d) | ms | texture after |\n|---|---|---|\n", tries);
  std::printf("| first atlas | %.1f | 2048×%d |\n", bench::median(first), h_first);
  std::printf("| common ideographs appended | %.1f | 2048×%d |\n", bench::median(ideographs), h_full);
  std::printf("| one new character appended | %.1f | 2048×%d |\n", bench::median(one), h_grown);
  std::printf("| the same atlas baked whole | %.1f | 2048×%d |\n", bench::median(whole), h_whole);
  return 0;
}
