#include "app/i18n/i18n.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace tovalo_app::i18n {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string counted(Text one, Text other, uint64_t n) {
  return fill(tr(n == 1 ? one : other), {{"n", std::to_string(n)}});
}

std::string system_error(int code) {
  std::optional<Text> t;
  switch (code) {
    case EACCES: t = Text::SystemErrorPermissionDenied; break;
    case EPERM: t = Text::SystemErrorNotPermitted; break;
    case ENOENT: t = Text::SystemErrorNotFound; break;
    case ENOTDIR: t = Text::SystemErrorNotAFolder; break;
    case EISDIR: t = Text::SystemErrorIsAFolder; break;
    case ELOOP: t = Text::SystemErrorLinkLoop; break;
    case ENAMETOOLONG: t = Text::SystemErrorNameTooLong; break;
    case EIO: t = Text::SystemErrorIo; break;
    case ENODEV:
    case ENXIO: t = Text::SystemErrorNoDevice; break;
    case ESTALE: t = Text::SystemErrorStale; break;
    case EBUSY: t = Text::SystemErrorBusy; break;
    case EEXIST: t = Text::SystemErrorExists; break;
    case EINVAL: t = Text::SystemErrorInvalid; break;
    case EMFILE:
    case ENFILE: t = Text::SystemErrorTooManyOpen; break;
    case ENOMEM: t = Text::SystemErrorOutOfMemory; break;
    case ENOSPC:
    case EDQUOT: t = Text::SystemErrorNoSpace; break;
    case EROFS: t = Text::SystemErrorReadOnly; break;
    case ETIMEDOUT: t = Text::SystemErrorTimedOut; break;
    case ECONNREFUSED: t = Text::SystemErrorConnectionRefused; break;
    default: break;
  }
  if (t) return std::string(tr(*t));
  // The library's words without the number it is written with.
  std::string words = util::Error::os(code).outermost();
  if (auto tail = words.rfind(" (os error "); tail != std::string::npos) words.resize(tail);
  return fill(tr(Text::SystemErrorNumbered), {{"code", std::to_string(code)}, {"text", words}});
}

std::string system_errors_shown(std::string_view text) {
  static constexpr std::string_view kMark = "(os error ";
  std::string out;
  size_t done = 0;  // text before this is in `out`
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    size_t d = at + kMark.size(), e = d;
    while (e < text.size() && e - d < 6 && text[e] >= '0' && text[e] <= '9') ++e;
    if (e == d || e >= text.size() || text[e] != ')') continue;
    const int code = std::stoi(std::string(text.substr(d, e - d)));
    // Only the whole form, words and number, as the C library writes it.
    const std::string whole = util::Error::os(code).outermost();
    const size_t end = e + 1;
    if (end < whole.size() || end - whole.size() < done || text.substr(end - whole.size(), whole.size()) != whole)
      continue;
    out += text.substr(done, end - whole.size() - done);
    out += system_error(code);
    done = end;
  }
  out += text.substr(done);
  return out;
}

std::string_view debug_name(Lang lang) { return lang == Lang::En ? "En" : "ZhHans"; }

std::string_view debug_name(LanguageSetting setting) {
  switch (setting) {
    case LanguageSetting::System: return "System";
    case LanguageSetting::ZhHans: return "ZhHans";
    case LanguageSetting::En: return "En";
  }
  return "System";
}

Lang current() { return LANG_BITS.load(std::memory_order_relaxed) == 1 ? Lang::En : Lang::ZhHans; }

void set_current(Lang lang) { LANG_BITS.store(static_cast<uint8_t>(lang), std::memory_order_relaxed); }

std::string_view entry(Lang lang, size_t n) {
  if (n >= kCatalogSize) return {};
  return lang == Lang::En ? catalog::EN[n] : catalog::ZH_HANS[n];
}

std::string_view tr(Lang lang, Text text) { return entry(lang, static_cast<size_t>(text)); }

std::string_view tr(Text text) { return tr(current(), text); }

Lang resolve_language(LanguageSetting setting, std::span<const std::string> preferred) {
  if (setting == LanguageSetting::ZhHans) return Lang::ZhHans;
  if (setting == LanguageSetting::En) return Lang::En;
  if (preferred.empty()) return Lang::ZhHans;
  for (const std::string& raw : preferred) {
    std::string_view tag = trim(raw);
    if (tag.size() < 2) continue;
    char a = tag[0] >= 'A' && tag[0] <= 'Z' ? static_cast<char>(tag[0] - 'A' + 'a') : tag[0];
    char b = tag[1] >= 'A' && tag[1] <= 'Z' ? static_cast<char>(tag[1] - 'A' + 'a') : tag[1];
    if (a == 'z' && b == 'h') return Lang::ZhHans;
    if (a == 'e' && b == 'n') return Lang::En;
  }
  return Lang::En;
}

std::string fill(std::string_view tmpl, std::span<const Pair> pairs) {
  std::string out;
  out.reserve(tmpl.size());
  size_t pos = 0;
  for (;;) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(open));
      return out;
    }
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    bool found = false;
    for (const Pair& p : pairs) {
      if (p.first == name) {
        out.append(p.second);
        found = true;
        break;
      }
    }
    if (!found) out.append(tmpl.substr(open, close - open + 1));
    pos = close + 1;
  }
}

std::string fill(std::string_view tmpl, std::initializer_list<Pair> pairs) {
  return fill(tmpl, std::span<const Pair>(pairs.begin(), pairs.size()));
}

namespace format {

std::string gaps_header(uint64_t n) { return counted(Text::GapsHeaderOne, Text::GapsHeader, n); }

std::string total_items(uint32_t n) { return counted(Text::TotalItemsOne, Text::TotalItems, n); }

std::string index_building_count(uint64_t n) {
  return counted(Text::IndexBuildingCountOne, Text::IndexBuildingCount, n);
}

std::string gaps(uint32_t n) { return counted(Text::GapsOne, Text::Gaps, n); }

std::string unfollowed_header(uint64_t n) {
  return counted(Text::UnfollowedGapsHeaderOne, Text::UnfollowedGapsHeader, n);
}

std::string unfollowed(uint64_t n) {
  return counted(Text::UnfollowedGapsOne, Text::UnfollowedGaps, n);
}

std::string gaps_summary(uint64_t not_indexed, uint64_t unfollowed_n) {
  std::string out;
  if (not_indexed > 0) out = gaps(uint32_t(std::min<uint64_t>(not_indexed, UINT32_MAX)));
  if (unfollowed_n > 0) {
    if (!out.empty()) out += " · ";
    out += unfollowed(unfollowed_n);
  }
  return out;
}

std::string items(uint32_t n) { return counted(Text::ItemsOne, Text::Items, n); }

std::string counts(uint32_t total, uint32_t shown, std::string_view match_ms, std::string_view read_ms) {
  const std::string n = items(total), first = std::to_string(shown);
  return fill(tr(total > shown ? Text::CountsShowingFirst : Text::Counts),
              {{"items", n}, {"match", match_ms}, {"read", read_ms}, {"shown", first}});
}

}  // namespace format

}  // namespace tovalo_app::i18n
