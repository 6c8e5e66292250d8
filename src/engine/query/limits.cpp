#include "engine/query/limits.h"

#include <fmt/format.h>

namespace engine::query {

std::expected<QueryPlan, Refusal> parse_within_limits(std::string_view text) {
  auto limit = [](std::string message) { return std::unexpected(Refusal{Refusal::Kind::Limit, std::move(message)}); };
  if (text.size() > kMaxQueryBytes)
    return limit(fmt::format("查询过长: {} 字节,上限 {} 字节", text.size(), kMaxQueryBytes));
  std::optional<QueryPlan> plan = parse(text);
  if (!plan) return std::unexpected(Refusal{Refusal::Kind::Empty, "空查询"});
  // Every word, and every literal part of one, is tested against every
  // entry: a query of too many would make each entry cost too much.
  const size_t words = plan->name_patterns.size() + plan->path_patterns.size();
  if (words > kMaxQueryWords) return limit(fmt::format("查询词过多: {} 个,上限 {} 个", words, kMaxQueryWords));
  size_t parts = 0;
  for (const auto* list : {&plan->name_patterns, &plan->path_patterns})
    for (const auto& p : *list) parts += p.parts.size();
  if (parts > kMaxQueryParts) return limit(fmt::format("通配分段过多: {} 段,上限 {} 段", parts, kMaxQueryParts));
  return std::move(*plan);
}

}  // namespace engine::query
