// What one search may ask and spend, the same for every place that runs
// one: the daemon over its index and a client over "index.bin". A query
// past the size of text, words or parts is refused before it runs; one
// whose matching spends the work budget is stopped there. The words of a
// refusal are the same wherever it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/query/parse.h"

namespace engine::query {

inline constexpr size_t kMaxQueryBytes = 4096;
inline constexpr size_t kMaxQueryWords = 32;
inline constexpr size_t kMaxQueryParts = 64;  // literal parts of all words together

// The costliest search the query language holds (32 words, 64 parts, each
// charged for every byte of every name and folder path it is put to, twice
// under "whole:") over 5,000,000 names of 64 bytes and their folders spends
// under 2^36 units; matching is linear in the names, so nothing the
// language can say costs much more, and a search past it is stopped there.
inline constexpr uint64_t kQueryWorkBudget = uint64_t{1} << 36;

// A search stopped by the work budget.
inline constexpr std::string_view kWorkSpentText = "查询的匹配计算量超过上限,已中止;请用更具体的词";

struct Refusal {
  enum class Kind {
    Empty,  // no word: "空查询"
    Limit,  // past one of the limits above
  };
  Kind kind;
  std::string message;
};

// The plan of a query that may run, or why it may not.
std::expected<QueryPlan, Refusal> parse_within_limits(std::string_view text);

}  // namespace engine::query
