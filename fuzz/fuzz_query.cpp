// Query text as a client may send it, parsed and run over a small index in
// every order, with the limits and the budget the daemon applies.
#include <string_view>

#include "daemon/dispatch.h"  // the limits only: header constants
#include "engine/index/index.h"
#include "engine/query/query.h"
#include "harness.h"

namespace {

const engine::index::Index& sample() {
  static const engine::index::Index* idx = [] {
    using engine::entry::kFolder;
    using engine::entry::kNoParent;
    auto* i = new engine::index::Index;
    const char* names[] = {"Report.TXT", "café.md", "cafe\xCC\x81.md", "照片", "ΣΊΣΥΦΟΣ", "a b c", "x*y?z",
                           "STRASSE", "straße", "node_modules", ".git", "Ünïcödé", "\xFF\xFEraw", "",
                           "main.cpp", "util.cpp", "readme", "R", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    uint32_t root = *i->insert("/home/ann", kNoParent, kFolder);
    std::vector<uint32_t> folders{root};
    for (int n = 0; n < 600; ++n) {
      const bool dir = n % 4 == 0;
      std::string name = std::string(names[n % std::size(names)]) + (n % 3 ? std::to_string(n) : "");
      auto id = i->insert(name, folders[static_cast<size_t>(n * 7) % folders.size()], dir ? kFolder : 0);
      if (id && dir) folders.push_back(*id);
    }
    return i;
  }();
  return *idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the order and direction; the rest is the query.
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.size() > tovalo::daemon::kMaxQueryBytes) return 0;
  auto plan = engine::query::parse(text);
  if (!plan) return 0;
  size_t words = plan->name_patterns.size() + plan->path_patterns.size(), parts = 0;
  for (const auto& p : plan->name_patterns) parts += p.parts.size();
  for (const auto& p : plan->path_patterns) parts += p.parts.size();
  if (words > tovalo::daemon::kMaxQueryWords || parts > tovalo::daemon::kMaxQueryParts) return 0;

  const auto& idx = sample();
  const auto key = engine::query::kSortKeys[pick % std::size(engine::query::kSortKeys)];
  const bool desc = pick & 0x80;
  const size_t limit = (pick >> 3) & 0x0F;
  engine::query::StatFn stat = [](std::span<const uint32_t> ids) {
    std::vector<engine::query::StatPair> out;
    for (uint32_t id : ids) out.push_back({id % 3 ? std::optional<uint64_t>(id * 37u % 101u) : std::nullopt, id % 5});
    return out;
  };
  const engine::query::Budget budget{tovalo::daemon::kQueryWorkBudget};
  auto ex = engine::query::execute_sorted(idx, *plan, limit, key, desc, stat, &budget);
  TVL_FUZZ_CHECK(ex.ids.size() <= limit);
  TVL_FUZZ_CHECK(ex.ids.size() <= ex.total);
  for (uint32_t id : ex.ids) TVL_FUZZ_CHECK(id < idx.size() && !idx.entries()[id].is_removed());
  // The relevance order and the column orders count the same matches.
  auto rel = engine::query::execute(idx, *plan, engine::query::kNoLimit);
  TVL_FUZZ_CHECK(rel.total == ex.total);
  TVL_FUZZ_CHECK(rel.ids.size() == rel.total);
  return 0;
}
