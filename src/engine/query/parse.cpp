#include "engine/query/parse.h"

#include <algorithm>

#include "engine/entry/entry.h"
#include "util/utf8.h"

namespace engine::query {
namespace {

// Length of the white-space character at text[i], 0 when there is none.
size_t space_at(std::string_view text, size_t i) {
  char32_t cp;
  const size_t n = util::decode_at(text, i, cp);
  return util::is_white_space(cp) ? n : 0;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t sp = space_at(text, i);
    if (sp) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // Step over a whole character so a multi-byte one is never split.
    i = std::min(text.size(), i + util::char_len(static_cast<unsigned char>(text[i])));
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

Pattern compile_pattern(std::string_view word, bool case_sensitive) {
  const std::string norm = case_sensitive ? entry::normalize_for_match_case_sensitive(word) : entry::normalize_for_match(word);
  Pattern p;
  std::string cur;
  bool wild = false;
  for (char c : norm) {
    if (c == '*') {
      wild = true;
      if (!cur.empty()) p.parts.push_back(std::move(cur));
      cur.clear();
    } else if (c == '?') {
      wild = true;
      cur.push_back(kAnyChar);
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) p.parts.push_back(std::move(cur));
  if (wild) {
    p.anchored_start = norm.front() != '*';
    p.anchored_end = norm.back() != '*';
  }
  return p;
}

std::optional<QueryPlan> parse(std::string_view raw) {
  std::string lossy;
  std::string_view text = raw;
  if (!util::is_valid_utf8(raw)) {
    lossy = util::to_lossy_utf8(raw);
    text = lossy;
  }
  const std::vector<std::string_view> tokens = split_white_space(text);
  std::vector<Word> words;
  bool case_sensitive = false;
  bool whole_word = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    if (t.size() >= 5 && t.starts_with("case:")) {
      case_sensitive = true;
      if (t.size() > 5) words.push_back({false, std::string(t.substr(5))});
    } else if (t.size() >= 6 && t.starts_with("whole:")) {
      whole_word = true;
      if (t.size() > 6) words.push_back({false, std::string(t.substr(6))});
    } else if (t.starts_with("path:")) {
      if (t.size() > 5) {
        words.push_back({true, std::string(t.substr(5))});
      } else {
        // A bare prefix takes the next token whole; with none the query is
        // incomplete and runs nothing rather than something unintended.
        if (i + 1 == tokens.size()) return std::nullopt;
        words.push_back({true, std::string(tokens[++i])});
      }
    } else {
      words.push_back({false, std::string(t)});
    }
  }
  if (words.empty()) return std::nullopt;

  // Compiled only now, so a flag standing after a word still applies to it.
  QueryPlan plan;
  plan.case_sensitive = case_sensitive;
  plan.whole_word = whole_word;
  for (const Word& w : words) {
    if (w.is_path)
      plan.path_patterns.push_back(compile_pattern(w.text, false));
    else
      plan.name_patterns.push_back(compile_pattern(w.text, case_sensitive));
  }
  return plan;
}

}  // namespace engine::query
