// The display language and the fixed texts of the application.
//
// Every text the user sees exists in Simplified Chinese and in English, as
// an entry of the catalogue (texts.h), texts with numbers or names in them
// included: code names entries and fills their placeholders, and never
// chooses between two texts of its own by the language, so no text can
// lack a language (the app's tests hold the sources to this). The
// language is one process-wide byte, read again at every use, so a change
// made by the settings window shows on the next frame. Log lines and the
// daemon's own messages are Chinese only and do not come from here.
//
//   i18n::LANG_BITS.store(uint8_t(i18n::Lang::En), std::memory_order_relaxed);
//   std::string s = i18n::fill(i18n::tr(i18n::Text::SeeLogForDetails), {{"log", path}});
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/i18n/texts.h"

namespace tovalo_app::i18n {

enum class Lang : uint8_t { ZhHans = 0, En = 1 };

// The user's choice in "settings.toml": "system", "zh-hans" or "en".
enum class LanguageSetting : uint8_t { System = 0, ZhHans = 1, En = 2 };

// "ZhHans", "En".
std::string_view debug_name(Lang lang);
// "System", "ZhHans", "En".
std::string_view debug_name(LanguageSetting setting);

// The process-wide display language: 0 (Chinese) until start-up stores the
// resolved one. Readers take 1 as English and anything else as Chinese; no
// ordering is needed, a reader on another thread may see the old value once.
inline std::atomic<uint8_t> LANG_BITS{0};

Lang current();
void set_current(Lang lang);

using Catalog = std::array<std::string_view, kCatalogSize>;

namespace catalog {
extern const Catalog ZH_HANS;
extern const Catalog EN;
}  // namespace catalog

// The named entry in the current language.
std::string_view tr(Text text);
// The named entry in the given language.
std::string_view tr(Lang lang, Text text);
// Catalogue entry n by its number, for code that walks every entry; an
// out-of-range n gives the empty text rather than undefined behaviour.
std::string_view entry(Lang lang, size_t n);

// The setting decides unless it is System; then the first preferred tag that
// begins with "zh" or "en" (after trimming, ASCII letters lower-cased, tags
// shorter than two bytes skipped) decides; an empty list gives Chinese and a
// list where no tag decides gives English.
Lang resolve_language(LanguageSetting setting, std::span<const std::string> preferred);

// The C library's text of an errno value, in the display language: the
// common ones by the catalogue, any other as "system error N" with the
// library's own words.
std::string system_error(int code);
// `text` with each system error in it as this process writes one
// ("Permission denied (os error 13)", the form of util::Error::os) given in
// the display language instead; the rest stays as it is, and so does a
// "(os error N)" whose words are not the C library's for N. Texts from the
// daemon carry its errors in the same form.
std::string system_errors_shown(std::string_view text);

using Pair = std::pair<std::string_view, std::string_view>;

// Replaces each "{name}" by the value of the first pair with that name.
// Unknown names stay as written, a "{" without a closing "}" keeps the rest
// of the template, and inserted values are never scanned again.
std::string fill(std::string_view tmpl, std::span<const Pair> pairs);
std::string fill(std::string_view tmpl, std::initializer_list<Pair> pairs);

// A counted text: entry `one` for exactly 1, else entry `other`, with its
// "{n}" filled. Chinese has one form, so the two entries' Chinese texts are
// the same; English uses the singular only for exactly 1.
std::string counted(Text one, Text other, uint64_t n);

// Count phrases in the current language, each a pair of counted entries.
namespace format {
std::string gaps_header(uint64_t n);
std::string total_items(uint32_t n);
std::string index_building_count(uint64_t n);
std::string gaps(uint32_t n);
// The folders indexed whose changes go unseen: the gaps panel's header of
// their list, and the count phrase.
std::string unfollowed_header(uint64_t n);
std::string unfollowed(uint64_t n);
// The badge's and the tray's phrase for both kinds of gap: each count
// phrase that is not zero, joined by " · ".
std::string gaps_summary(uint64_t not_indexed, uint64_t unfollowed);
std::string items(uint32_t n);
// "<items of total> · 匹配 <match> ms · 读取 <read> ms", plus the part about
// the number shown when fewer than the total are shown.
std::string counts(uint32_t total, uint32_t shown, std::string_view match_ms, std::string_view read_ms);
}  // namespace format

}  // namespace tovalo_app::i18n
