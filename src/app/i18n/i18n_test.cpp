#include "app/i18n/i18n.h"

#include <gtest/gtest.h>

#include <map>

#include "app/i18n/preferred_languages.h"

namespace {

using namespace tovalo_app::i18n;
using tovalo_app::platform::mac::preferred_languages_from;

// Restores the display language a test changed.
class LangGuard {
 public:
  explicit LangGuard(Lang lang) : saved_(LANG_BITS.load()) { set_current(lang); }
  ~LangGuard() { LANG_BITS.store(saved_); }

 private:
  uint8_t saved_;
};

TEST(Catalog, BothListsAreFullAndPlaceholdersMatch) {
  for (size_t n = 0; n < kCatalogSize; ++n) {
    EXPECT_FALSE(catalog::ZH_HANS[n].empty()) << n;
    EXPECT_FALSE(catalog::EN[n].empty()) << n;
    auto names = [](std::string_view s) {
      std::vector<std::string> out;
      for (size_t p = s.find('{'); p != std::string_view::npos; p = s.find('{', p + 1))
        out.emplace_back(s.substr(p, s.find('}', p) - p + 1));
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(names(catalog::ZH_HANS[n]), names(catalog::EN[n])) << n;
  }
}

TEST(Catalog, EntriesByNumber) {
  EXPECT_EQ(entry(Lang::ZhHans, 0), "设置");
  EXPECT_EQ(entry(Lang::En, 0), "Settings");
  EXPECT_EQ(entry(Lang::ZhHans, 136), "未找到引擎可执行文件(tovalo),已搜索以下路径:");
  EXPECT_EQ(entry(Lang::En, 137), "Place tovalo next to the app or add it to PATH, then try again.");
  EXPECT_EQ(entry(Lang::ZhHans, 141), "请查看 {log} 了解启动失败原因");
  EXPECT_EQ(entry(Lang::ZhHans, 23), "检查失败，请稍后重试");
  EXPECT_EQ(entry(Lang::En, 159), "File Manager");
  EXPECT_EQ(entry(Lang::En, kCatalogSize), "");
}

TEST(Catalog, NamesAreTheEntryNumbers) {
  EXPECT_EQ(tr(Lang::ZhHans, Text::Settings), entry(Lang::ZhHans, 0));
  EXPECT_EQ(tr(Lang::En, Text::UpdateCheckFailed), entry(Lang::En, 23));
  EXPECT_EQ(tr(Lang::En, Text::EngineNotReady), "Engine not ready");
  EXPECT_EQ(tr(Lang::ZhHans, Text::SeeLogForDetails), "请查看 {log} 了解启动失败原因");
  EXPECT_EQ(tr(Lang::En, Text::FileManager), entry(Lang::En, 159));
  EXPECT_EQ(tr(Lang::En, Text::ExternalDisksAlsoReset), entry(Lang::En, 160));
  EXPECT_EQ(tr(Lang::En, Text::SystemErrorNumbered), entry(Lang::En, 181));
  EXPECT_EQ(tr(Lang::En, Text::UnfollowedGaps), entry(Lang::En, kCatalogSize - 1));
}

TEST(Catalog, FollowsTheLanguageByte) {
  {
    LangGuard g(Lang::En);
    EXPECT_EQ(tr(Text::OpenQuickSearch), "Open Quick Search");
  }
  {
    LangGuard g(Lang::ZhHans);
    EXPECT_EQ(tr(Text::OpenQuickSearch), "打开搜索");
  }
  uint8_t saved = LANG_BITS.load();
  LANG_BITS.store(7);  // any value but 1 reads as Chinese
  EXPECT_EQ(current(), Lang::ZhHans);
  LANG_BITS.store(saved);
}

struct ResolveCase {
  LanguageSetting setting;
  std::vector<std::string> tags;
  Lang want;
};

TEST(ResolveLanguage, SettingThenTags) {
  const ResolveCase cases[] = {
      {LanguageSetting::ZhHans, {"en-US"}, Lang::ZhHans},
      {LanguageSetting::En, {"zh-CN"}, Lang::En},
      {LanguageSetting::System, {"fr-FR", "en-GB"}, Lang::En},
      {LanguageSetting::System, {"zh-Hant-TW", "en-US"}, Lang::ZhHans},
      {LanguageSetting::System, {"de"}, Lang::En},
      {LanguageSetting::System, {}, Lang::ZhHans},
      {LanguageSetting::System, {"z", "   ", "ZH-cn"}, Lang::ZhHans},
      {LanguageSetting::System, {" e ", "  En_US  "}, Lang::En},
      {LanguageSetting::System, {"x"}, Lang::En},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language(c.setting, c.tags), c.want)
        << debug_name(c.setting) << " " << ::testing::PrintToString(c.tags);
  }
}

struct FillCase {
  std::string tmpl;
  std::vector<Pair> pairs;
  std::string want;
};

TEST(Fill, Placeholders) {
  const FillCase cases[] = {
      {"See {log} for details", {{"log", "/tmp/x"}}, "See /tmp/x for details"},
      {"keep {foo} as is", {{"log", "x"}}, "keep {foo} as is"},
      {"ends in a lone {", {}, "ends in a lone {"},
      {"lone { then {log}", {{"log", "L"}}, "lone { then {log}"},
      {"{log}", {{"log", "{log}"}}, "{log}"},
      {"{a}{b}{a}", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "121"},
      {"{{a}", {{"{a", "X"}}, "X"},
      {"", {{"a", "1"}}, ""},
      {"{}", {{"", "empty"}}, "empty"},
      {"保存的唤起快捷键 {custom} 不可用,已改用 {name}", {{"custom", "⌥F"}, {"name", "⌥⇧Space"}},
       "保存的唤起快捷键 ⌥F 不可用,已改用 ⌥⇧Space"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.pairs), c.want) << c.tmpl;
}

// What the system says, as util::Error::os writes it, in the display
// language; the rest of a text, and anything only like that form, as it is.
TEST(SystemErrors, InTheDisplayLanguageWhereTheTextIsTheSystems) {
  struct Case {
    std::string text, zh, en;
  };
  const Case cases[] = {
      {"Permission denied (os error 13)", "没有访问权限", "Permission denied"},
      {"No such file or directory (os error 2)", "文件或文件夹不存在", "No such file or folder"},
      {"读取文件夹失败: Not a directory (os error 20)", "读取文件夹失败: 不是文件夹", "读取文件夹失败: Not a folder"},
      {"a: Permission denied (os error 13); b: Too many levels of symbolic links (os error 40)",
       "a: 没有访问权限; b: 符号链接层级过多", "a: Permission denied; b: Too many levels of symbolic links"},
      // An error number the catalogue has no words for: the number and the
      // library's words.
      {"Remote I/O error (os error 121)", "系统错误 121(Remote I/O error)", "System error 121 (Remote I/O error)"},
      // Not the library's words for that number, or not the whole form.
      {"Permission denied (os error 2)", "Permission denied (os error 2)", "Permission denied (os error 2)"},
      {"denied (os error 13", "denied (os error 13", "denied (os error 13"},
      {"(os error 13)", "(os error 13)", "(os error 13)"},
      {"(os error )", "(os error )", "(os error )"},
      {"扫描根不存在或不可读,请检查路径(如主目录是否被重命名)", "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)",
       "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    {
      LangGuard g(Lang::ZhHans);
      EXPECT_EQ(system_errors_shown(c.text), c.zh) << c.text;
    }
    LangGuard g(Lang::En);
    EXPECT_EQ(system_errors_shown(c.text), c.en) << c.text;
  }
}

TEST(CountPhrases, SingularOnlyForOneInEnglish) {
  {
    LangGuard g(Lang::En);
    EXPECT_EQ(format::items(1), "1 item");
    EXPECT_EQ(format::items(0), "0 items");
    EXPECT_EQ(format::gaps(1), "1 folder not indexed");
    EXPECT_EQ(format::gaps(3), "3 folders not indexed");
    EXPECT_EQ(format::gaps_header(1), "Permission Gaps (1 folder not indexed):");
    EXPECT_EQ(format::gaps_header(2), "Permission Gaps (2 folders not indexed):");
    EXPECT_EQ(format::unfollowed_header(1), "Changes Not Tracked (1 folder, indexed):");
    EXPECT_EQ(format::unfollowed_header(31), "Changes Not Tracked (31 folders, indexed):");
    EXPECT_EQ(format::unfollowed(1), "1 folder's changes not tracked");
    EXPECT_EQ(format::unfollowed(31), "31 folders' changes not tracked");
    EXPECT_EQ(format::total_items(1), "Total: 1 item");
    EXPECT_EQ(format::total_items(5), "Total: 5 items");
    EXPECT_EQ(format::index_building_count(1), "Building index (1 entry)");
    EXPECT_EQ(format::index_building_count(10000000000ULL), "Building index (10000000000 entries)");
    EXPECT_EQ(format::counts(1200, 1000, "3.1", "0.4"), "1200 items · Match 3.1 ms · Read 0.4 ms · Showing first 1000");
    EXPECT_EQ(format::counts(1000, 1000, "3", "1"), "1000 items · Match 3 ms · Read 1 ms");
  }
  LangGuard g(Lang::ZhHans);
  EXPECT_EQ(format::items(1), "1 项");
  EXPECT_EQ(format::items(0), "0 项");
  EXPECT_EQ(format::gaps_header(2), "权限缺口(2 个目录,未收录):");
  EXPECT_EQ(format::total_items(1), "共 1 项");
  EXPECT_EQ(format::index_building_count(7), "索引构建中(7 条)");
  EXPECT_EQ(format::gaps(1), "1 个目录未收录");
  EXPECT_EQ(format::unfollowed_header(1), "变化未跟踪(1 个目录,已收录):");
  EXPECT_EQ(format::unfollowed_header(31), "变化未跟踪(31 个目录,已收录):");
  EXPECT_EQ(format::unfollowed(31), "31 个目录变化未跟踪");
  EXPECT_EQ(format::counts(1200, 1000, "3.1", "0.4"), "1200 项 · 匹配 3.1 ms · 读取 0.4 ms · 展示前 1000 条");
}

// The badge's and the tray's phrase names each kind of gap there is, and
// only those.
TEST(CountPhrases, TheGapsSummaryNamesEachKindThereIs) {
  struct Case {
    uint64_t not_indexed, unfollowed;
    const char *zh, *en;
  } cases[] = {
      {3, 0, "3 个目录未收录", "3 folders not indexed"},
      {0, 31, "31 个目录变化未跟踪", "31 folders' changes not tracked"},
      {1, 1, "1 个目录未收录 · 1 个目录变化未跟踪", "1 folder not indexed · 1 folder's changes not tracked"},
      {0, 0, "", ""},
  };
  for (const Case& c : cases) {
    {
      LangGuard g(Lang::ZhHans);
      EXPECT_EQ(format::gaps_summary(c.not_indexed, c.unfollowed), c.zh);
    }
    LangGuard g(Lang::En);
    EXPECT_EQ(format::gaps_summary(c.not_indexed, c.unfollowed), c.en);
  }
}

struct EnvCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> want;
};

TEST(PreferredLanguages, FromLocaleVariables) {
  const EnvCase cases[] = {
      {{}, {}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}, {"LC_ALL", "C"}}, {}},
      {{{"LANGUAGE", "fr:en_GB::de"}, {"LANG", "zh_TW.UTF-8"}}, {"fr", "en-GB", "de", "zh-TW"}},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE@euro"}, {"LANG", "zh_CN"}}, {"en-US", "de-DE", "zh-CN"}},
      {{{"LANGUAGE", ""}, {"LANG", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto got = preferred_languages_from([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(PreferredLanguages, DecideTheLanguageWithTheSetting) {
  // What start-up does: the locale's tags feed the System setting.
  auto tags = preferred_languages_from([](std::string_view name) -> std::optional<std::string> {
    if (name == "LANG") return std::string("de_DE.UTF-8");
    if (name == "LANGUAGE") return std::string("fr_FR:zh_CN");
    return std::nullopt;
  });
  EXPECT_EQ(resolve_language(LanguageSetting::System, tags), Lang::ZhHans);
  EXPECT_EQ(resolve_language(LanguageSetting::En, tags), Lang::En);
  auto none = preferred_languages_from([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(resolve_language(LanguageSetting::System, none), Lang::ZhHans);
}

}  // namespace
