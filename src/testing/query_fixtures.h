// Helpers shared by the query tests: a small index built from relative
// paths, and results turned back into those paths.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index.h"
#include "engine/query/execute.h"
#include "engine/query/parse.h"

namespace tvltest {

// An index under one root; paths are relative to it, folders end in "/",
// and every folder comes before its contents.
struct Tree {
  engine::index::Index idx;
  std::string root_name;
  std::map<std::string, uint32_t, std::less<>> ids;  // relative path (no trailing "/") -> entry

  explicit Tree(std::string root, const std::vector<std::string>& paths = {}) : root_name(std::move(root)) {
    ids[""] = insert(root_name, engine::entry::kNoParent, engine::entry::kFolder);
    for (const std::string& p : paths) add(p);
  }

  uint32_t add(std::string_view rel) {
    const bool dir = rel.ends_with('/');
    if (dir) rel.remove_suffix(1);
    const size_t slash = rel.rfind('/');
    const std::string parent(slash == std::string_view::npos ? "" : rel.substr(0, slash));
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    auto it = ids.find(parent);
    EXPECT_NE(it, ids.end()) << "no folder " << parent;
    const uint32_t id = insert(name, it == ids.end() ? 0 : it->second, dir ? engine::entry::kFolder : 0);
    ids[std::string(rel)] = id;
    return id;
  }

  uint32_t id(std::string_view rel) const {
    auto it = ids.find(rel);
    EXPECT_NE(it, ids.end()) << rel;
    return it == ids.end() ? 0 : it->second;
  }

  // The entry's path relative to the root ("" for the root itself).
  std::string rel(uint32_t e) const {
    for (const auto& [path, num] : ids)
      if (num == e) return path;
    return "?";
  }

  std::vector<std::string> rels(const std::vector<uint32_t>& entries) const {
    std::vector<std::string> out;
    for (uint32_t e : entries) out.push_back(rel(e));
    return out;
  }

 private:
  uint32_t insert(std::string_view name, uint32_t parent, uint8_t flags) {
    auto r = idx.insert(name, parent, flags);
    EXPECT_TRUE(r.has_value());
    return r.value_or(0);
  }
};

inline engine::query::QueryPlan plan_of(std::string_view text) {
  auto plan = engine::query::parse(text);
  EXPECT_TRUE(plan.has_value()) << text;
  return plan.value_or(engine::query::QueryPlan{});
}

}  // namespace tvltest
