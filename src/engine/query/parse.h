// The query language shared by the command line, the application's search
// boxes and the daemon: query text in, a plan of patterns out. A pure
// function of the text; it needs no index and takes no lock.
//
// Words are separated by runs of Unicode white space (the ideographic and
// the no-break space included) and must all match. "*" and "?" make a word
// a whole-name pattern; a word without them is a substring. "path:" puts a
// word against the folder path; "case:" makes every name word keep its
// letter case; "whole:" makes every literal part match between non-word
// characters. Prefixes are lower case only, and the rest after a prefix is
// never examined for a further one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::query {

// Stands for one "?" inside a pattern part; every other byte is literal.
inline constexpr char kAnyChar = '\x01';

// One word of the query as the tokenizer left it.
struct Word {
  bool is_path = false;
  std::string text;  // without its prefix; UTF-8
  bool operator==(const Word&) const = default;
};

// One compiled word: literal parts split at "*", in text order.
struct Pattern {
  std::vector<std::string> parts;  // never empty strings; kAnyChar is a "?"
  bool anchored_start = false;     // the first part starts the subject
  bool anchored_end = false;       // the last part ends the subject
  bool operator==(const Pattern&) const = default;
};

struct QueryPlan {
  std::vector<Pattern> name_patterns;  // matched against names
  std::vector<Pattern> path_patterns;  // matched against folder paths, always case-insensitive
  bool case_sensitive = false;         // applies to every name word, never to path words
  bool whole_word = false;             // applies to name and path words alike
  bool operator==(const QueryPlan&) const = default;
};

// Nothing when the text holds no word (empty, white space only, only bare
// flags) or when a bare "path:" is its last token. Text that is not valid
// UTF-8 is read with U+FFFD in place of each invalid sequence.
std::optional<QueryPlan> parse(std::string_view text);

// Normalises the word the way the names it is compared with are normalised
// (NFC, and lower case unless `case_sensitive`), then splits it at "*".
Pattern compile_pattern(std::string_view word, bool case_sensitive);

// The query's tokens: maximal runs of characters without the White_Space
// property.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace engine::query
