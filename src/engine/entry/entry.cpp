#include "engine/entry/entry.h"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace engine::entry {
namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return n;
}

icu::UnicodeString composed(std::string_view name) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  if (const icu::Normalizer2* n = nfc()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(s, status);
    if (U_SUCCESS(status)) return out;
  }
  return s;
}

}  // namespace

std::string normalize_for_match(std::string_view name) {
  // ASCII is already composed, and its lower case is byte-wise; nearly every
  // name on a real disk takes this path.
  if (all_ascii(name)) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  icu::UnicodeString s = composed(name);
  // The root locale gives the default (language-independent) mappings,
  // including the context-dependent final sigma.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalize_for_match_case_sensitive(std::string_view name) {
  if (all_ascii(name)) return std::string(name);
  std::string out;
  composed(name).toUTF8String(out);
  return out;
}

}  // namespace engine::entry
