// The catalogue against the application's sources, as the build lists them
// (the files the first font atlas takes its characters from): every entry
// is named by some code, no code chooses a text by the language itself, and
// each text is in its own language.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n/i18n.h"
#include "testing/files.h"

namespace {

using namespace tovalo_app::i18n;

constexpr std::string_view kNames[] = {
#define TVL_X(name, zh, en) #name,
    TVL_I18N_CATALOG(TVL_X)
#undef TVL_X
};
static_assert(std::size(kNames) == kCatalogSize);

// Entries that stay for their number although this platform shows them
// nowhere, each with why.
struct Unnamed {
  std::string_view name, why;
};
constexpr Unnamed kShownNowhere[] = {
    {"CancelRecordingTooltip", "a recording shortcut field has no tooltip: the hint under its row says the same"},
};

// Lines that name the language without choosing a text, each by a part of
// its own text.
struct Allowed {
  std::string_view file, line_part, why;
};
constexpr Allowed kLanguageUses[] = {
    {"src/app/ui/host/fonts.cpp", "{i18n::Lang::ZhHans, i18n::Lang::En}",
     "the atlas holds both catalogues' characters"},
    {"src/app/update/update.cpp", "\"/en/#download\"", "the download page's address, not a text"},
};

bool ident(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

struct Literal {
  size_t line;  // 1-based
  std::string text;
};

// The source with the insides of its comments, string and character
// literals blanked (line breaks kept, so lines keep their numbers); the
// quotes of a string stay, so that a literal argument can still be seen.
// The string literals are given to `literals` when asked.
std::string code_of(std::string_view src, std::vector<Literal>* literals = nullptr) {
  std::string out(src);
  // Asked in order, so the count goes on from the last place.
  auto line_at = [&, pos = size_t(0), line = size_t(1)](size_t at) mutable {
    line += size_t(std::count(src.begin() + pos, src.begin() + at, '\n'));
    pos = at;
    return line;
  };
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  size_t i = 0;
  while (i < src.size()) {
    if (src.substr(i, 2) == "//") {
      size_t e = std::min(src.find('\n', i), src.size());
      blank(i, e);
      i = e;
    } else if (src.substr(i, 2) == "/*") {
      size_t e = std::min(src.find("*/", i + 2), src.size() - 2) + 2;
      blank(i, e);
      i = e;
    } else if (src[i] == '"' && i > 0 && src[i - 1] == 'R' &&
               (i < 2 || !ident(src[i - 2]) || (i >= 3 && src.substr(i - 3, 2) == "u8"))) {
      size_t open = src.find('(', i);
      if (open == std::string_view::npos) break;
      std::string close = ")" + std::string(src.substr(i + 1, open - i - 1)) + "\"";
      size_t e = std::min(src.find(close, open), src.size());
      if (literals) literals->push_back({line_at(i), std::string(src.substr(open + 1, e - open - 1))});
      blank(i + 1, e + close.size() - 1);
      i = e + close.size();
    } else if (src[i] == '"' || (src[i] == '\'' && !(i > 0 && ident(src[i - 1])))) {
      // A quote after a digit is a digit separator (1'000), not a literal.
      const char q = src[i];
      size_t j = i + 1;
      while (j < src.size() && src[j] != q && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
      if (literals && q == '"') literals->push_back({line_at(i), std::string(src.substr(i + 1, j - i - 1))});
      blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The entry names the code gives as Text::<name>.
std::set<std::string, std::less<>> named_entries(std::string_view code) {
  std::set<std::string, std::less<>> out;
  constexpr std::string_view kMark = "Text::";
  for (size_t p = code.find(kMark); p != std::string_view::npos; p = code.find(kMark, p + 1)) {
    if (p > 0 && ident(code[p - 1])) continue;
    size_t b = p + kMark.size(), e = b;
    while (e < code.size() && ident(code[e])) ++e;
    if (e > b) out.emplace(code.substr(b, e - b));
  }
  return out;
}

struct Finding {
  size_t line;  // 1-based
  std::string what;
};

// Where the code chooses a text by the language at its point of use: a
// pick() of a literal, or (outside the catalogue's own folder) a language
// value or the language byte.
std::vector<Finding> language_choices(std::string_view code, bool catalogue_folder) {
  std::vector<Finding> out;
  size_t line = 1, start = 0;
  for (size_t at = 0; at <= code.size(); ++at) {
    if (at < code.size() && code[at] != '\n') continue;
    std::string_view l = code.substr(start, at - start);
    for (size_t p = l.find("pick"); p != std::string_view::npos; p = l.find("pick", p + 1)) {
      if ((p > 0 && ident(l[p - 1])) || (p + 4 < l.size() && ident(l[p + 4]))) continue;
      // The call's first argument, on this line or the next ones.
      size_t q = start + p + 4;
      while (q < code.size() && (code[q] == ' ' || code[q] == '\n')) ++q;
      if (q >= code.size() || code[q] != '(') continue;
      ++q;
      while (q < code.size() && (code[q] == ' ' || code[q] == '\n')) ++q;
      if (code.substr(q, 1) == "\"" || code.substr(q, 3) == "u8\"")
        out.push_back({line, "a text in two languages picked by the language"});
    }
    auto reads_language = [&](std::string_view mark) {
      for (size_t p = l.find(mark); p != std::string_view::npos; p = l.find(mark, p + 1))
        if (!(p > 0 && ident(l[p - 1])) && !(p + mark.size() < l.size() && ident(l[p + mark.size()]))) return true;
      return false;
    };
    if (!catalogue_folder)
      for (std::string_view mark : {"Lang::En", "Lang::ZhHans", "LANG_BITS", "i18n::current("})
        if (reads_language(mark)) {
          out.push_back({line, "the language read outside the catalogue (" + std::string(mark) + ")"});
          break;
        }
    ++line;
    start = at + 1;
  }
  return out;
}

// A Chinese character: the ideographs, CJK punctuation and the full-width
// forms (Chinese texts write "，" and "（").
bool chinese(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

struct Source {
  std::string path;  // from "src/app/"
  std::string text, code;
  std::vector<Literal> literals;
};

std::vector<Source> app_sources() {
  std::vector<Source> out;
  std::istringstream list(tvltest::slurp(TVL_OWN_TEXT_SOURCES));
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    std::string text = tvltest::slurp(path);
    EXPECT_FALSE(text.empty()) << "cannot read " << path;
    size_t at = path.rfind("/src/app/");
    std::string shown = at == std::string::npos ? path : path.substr(at + 1);
    std::vector<Literal> literals;
    std::string code = code_of(text, &literals);
    out.push_back({std::move(shown), std::move(text), std::move(code), std::move(literals)});
  }
  return out;
}

std::string_view line_of(std::string_view text, size_t n) {
  size_t b = 0;
  for (size_t k = 1; k < n && b != std::string_view::npos; ++k) b = text.find('\n', b) + 1;
  size_t e = text.find('\n', b);
  return text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// The sources as the build lists them, with the files these tests lean on.
TEST(CatalogUse, TheBuildListsTheApplicationsSources) {
  std::vector<Source> all = app_sources();
  auto has = [&](std::string_view p) {
    return std::any_of(all.begin(), all.end(), [&](const Source& s) { return s.path == p; });
  };
  EXPECT_TRUE(has("src/app/i18n/texts.h"));
  EXPECT_TRUE(has("src/app/ui/palette/palette.cpp"));
  EXPECT_TRUE(has("src/app/main.cpp"));
  for (const Source& s : all) EXPECT_FALSE(s.path.ends_with("_test.cpp")) << s.path;
}

TEST(CatalogUse, EveryEntryIsNamedByTheApplication) {
  std::set<std::string, std::less<>> named;
  for (const Source& s : app_sources()) named.merge(named_entries(s.code));
  ASSERT_FALSE(named.empty());
  for (size_t n = 0; n < kCatalogSize; ++n) {
    const auto nowhere = std::find_if(std::begin(kShownNowhere), std::end(kShownNowhere),
                                      [&](const Unnamed& u) { return u.name == kNames[n]; });
    const bool is_named = named.contains(kNames[n]);
    if (nowhere != std::end(kShownNowhere)) {
      EXPECT_FALSE(is_named) << "catalogue entry " << n << " " << kNames[n]
                             << " is named by the application now: take it off the list of entries shown nowhere";
      continue;
    }
    EXPECT_TRUE(is_named) << "catalogue entry " << n << " " << kNames[n] << " (\"" << entry(Lang::ZhHans, n)
                          << "\" / \"" << entry(Lang::En, n)
                          << "\") is named by no source of the application: use it as Text::" << kNames[n]
                          << " or leave it out";
  }
}

TEST(CatalogUse, NoTextIsChosenByTheLanguageOutsideTheCatalogue) {
  for (const Source& s : app_sources()) {
    const bool catalogue_folder = s.path.starts_with("src/app/i18n/");
    std::vector<Finding> found = language_choices(s.code, catalogue_folder);
    // The catalogue's own code reads the language to look entries up; a
    // text written there beside the list is found by its Chinese.
    if (catalogue_folder && s.path != "src/app/i18n/texts.h")
      for (const Literal& l : s.literals) {
        const std::u32string cps = code_points(l.text);
        if (std::any_of(cps.begin(), cps.end(), chinese))
          found.push_back({l.line, "a Chinese text beside the catalogue's list"});
      }
    for (const Finding& f : found) {
      std::string_view raw = line_of(s.text, f.line);
      const bool allowed = std::any_of(std::begin(kLanguageUses), std::end(kLanguageUses), [&](const Allowed& a) {
        return a.file == s.path && raw.find(a.line_part) != std::string_view::npos;
      });
      EXPECT_TRUE(allowed) << s.path << ":" << f.line << ": " << f.what
                           << ": give the text an entry in src/app/i18n/texts.h and name it with tr()\n  " << raw;
    }
  }
}

// The check's reading of code, on small cases: comments and literals hide
// what is in them, a literal argument is seen across lines.
TEST(CatalogUse, ReadsCodeAsTheCompilerDoes) {
  struct Case {
    std::string_view src;
    std::vector<std::string> named;
    size_t choices;  // outside the catalogue's folder
  };
  const Case cases[] = {
      {"tr(Text::Quit); tr(i18n::Text::Open)", {"Open", "Quit"}, 0},
      {"// tr(Text::Quit)\n/* Text::Open */ x", {}, 0},
      {"f(\"Text::Quit\"); g(R\"x(Text::Open \")x\"); h(1'000, Text::Hide)", {"Hide"}, 0},
      {"MyText::Quit", {}, 0},
      {"pick(\"中\", \"en\")", {}, 1},
      {"i18n::pick(\n    \"中\",\n    \"en\")", {}, 1},
      {"c.fill = pick({0, 0, 0, 5}, {10, 10, 10, 10}); pick(light, dark);", {}, 0},
      {"x = i18n::current() == i18n::Lang::En ? a : b;", {}, 1},
      {"// i18n::current() == i18n::Lang::En\n\"Lang::En\"", {}, 0},
      {"LANG_BITS.load()", {}, 1},
      {"MyLang::En; LanguageSetting::En", {}, 0},
  };
  for (const Case& c : cases) {
    std::string code = code_of(c.src);
    auto named = named_entries(code);
    EXPECT_EQ(std::vector<std::string>(named.begin(), named.end()), c.named) << c.src;
    EXPECT_EQ(language_choices(code, false).size(), c.choices) << c.src;
  }
  std::vector<Literal> lits;
  code_of("a(\"x\"); // \"no\"\nb('\"', R\"(y\nz)\", \"\\\"w\")", &lits);
  ASSERT_EQ(lits.size(), 3u);
  EXPECT_EQ(lits[0].line, 1u);
  EXPECT_EQ(lits[0].text, "x");
  EXPECT_EQ(lits[1].line, 2u);
  EXPECT_EQ(lits[1].text, "y\nz");
  EXPECT_EQ(lits[2].text, "\\\"w");
  // The catalogue's own folder reads the language; a literal pick there is
  // still one.
  EXPECT_EQ(language_choices(code_of("lang == Lang::En ? EN[n] : ZH_HANS[n]"), true).size(), 0u);
  EXPECT_EQ(language_choices(code_of("pick(\"中\", \"en\")"), true).size(), 1u);
}

// The text without its placeholders.
std::string words_of(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t close = s[i] == '{' ? s.find('}', i) : std::string_view::npos;
    if (close != std::string_view::npos) i = close;
    else out += s[i];
  }
  return out;
}

// A pair written the wrong way round, or an English text with Chinese in
// it: the English has no Chinese character, and a Chinese text with Latin
// letters has Chinese ones too. A language's own name reads the same in
// both ("简体中文", "English").
TEST(Catalog, EachTextIsInItsLanguage) {
  for (size_t n = 0; n < kCatalogSize; ++n) {
    const std::string_view zh = entry(Lang::ZhHans, n), en = entry(Lang::En, n);
    if (zh == en) continue;
    const std::u32string z = code_points(words_of(zh)), e = code_points(words_of(en));
    const bool zh_letters =
        std::any_of(z.begin(), z.end(), [](char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
    EXPECT_TRUE(std::none_of(e.begin(), e.end(), chinese))
        << "catalogue entry " << n << " " << kNames[n] << ": the English text \"" << en
        << "\" has Chinese in it; are the two texts swapped?";
    EXPECT_TRUE(!zh_letters || std::any_of(z.begin(), z.end(), chinese))
        << "catalogue entry " << n << " " << kNames[n] << ": the Chinese text \"" << zh
        << "\" has no Chinese in it; are the two texts swapped?";
  }
}

}  // namespace
