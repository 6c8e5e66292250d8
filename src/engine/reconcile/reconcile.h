// Exclusion entries as configured ("~/Library", "node_modules") turned into
// the exclusion paths the crawler and the folder diff test against, and the
// full rescan the daemon falls back to when events were lost or the
// exclusions changed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scanner/scanner.h"
#include "util/error.h"

namespace engine::reconcile {

// "~" is the home folder, "~/rest" the home folder joined with the rest;
// everything else (relative names, ~user/x) stays as written, and so does
// every entry when there is no home folder.
std::string expand_one(std::string_view entry, const std::optional<std::string>& home);

// Expands every entry, in order, with HOME read once. An empty HOME counts
// as no home: "~/Library" would otherwise become the relative "Library"
// and exclude every folder of that name.
std::vector<std::string> expand_excludes(std::span<const std::string> entries);

// A complete new crawl: exactly scanner::scan_roots with these arguments.
util::Result<scanner::Scan> full_rescan(std::span<const std::string> roots, std::span<const std::string> excludes,
                                        unsigned threads, util::fs::FolderReader& reader = util::fs::disk());

}  // namespace engine::reconcile
