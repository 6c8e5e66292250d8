#include "engine/reconcile/reconcile.h"

#include <cstdlib>

namespace engine::reconcile {

std::string expand_one(std::string_view entry, const std::optional<std::string>& home) {
  if (!home) return std::string(entry);
  if (entry == "~") return *home;
  if (entry.starts_with("~/")) {
    std::string_view rest = entry.substr(2);
    // Ordinary path joining: an absolute rest replaces the home folder, an
    // empty one leaves it with a trailing separator.
    if (rest.starts_with('/')) return std::string(rest);
    std::string out = *home;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(rest);
    return out;
  }
  return std::string(entry);
}

std::vector<std::string> expand_excludes(std::span<const std::string> entries) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) out.push_back(expand_one(e, home));
  return out;
}

util::Result<scanner::Scan> full_rescan(std::span<const std::string> roots, std::span<const std::string> excludes,
                                        unsigned threads, util::fs::FolderReader& reader) {
  return scanner::scan_roots(roots, excludes, threads, reader);
}

}  // namespace engine::reconcile
