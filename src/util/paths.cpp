#include "util/paths.h"

namespace util::paths {
namespace {

// Iterates the meaningful components of a path without allocating.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool next(std::string_view* out) {
    while (i < s.size()) {
      while (i < s.size() && s[i] == '/') ++i;
      size_t b = i;
      while (i < s.size() && s[i] != '/') ++i;
      std::string_view c = s.substr(b, i - b);
      if (c.empty() || c == ".") continue;
      *out = c;
      return true;
    }
    return false;
  }
};

bool absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  Cursor c{path};
  std::string_view part;
  while (c.next(&part)) out.push_back(part);
  return out;
}

size_t component_count(std::string_view path) {
  size_t n = 0;
  Cursor c{path};
  std::string_view part;
  while (c.next(&part)) ++n;
  return n;
}

bool starts_with(std::string_view path, std::string_view prefix) {
  if (absolute(path) != absolute(prefix)) return false;
  Cursor p{path}, q{prefix};
  std::string_view a, b;
  while (q.next(&b)) {
    if (!p.next(&a) || a != b) return false;
  }
  return true;
}

bool same_path(std::string_view a, std::string_view b) {
  if (absolute(a) != absolute(b)) return false;
  Cursor p{a}, q{b};
  std::string_view x, y;
  for (;;) {
    bool hx = p.next(&x), hy = q.next(&y);
    if (hx != hy) return false;
    if (!hx) return true;
    if (x != y) return false;
  }
}

bool is_normal(std::string_view path) {
  if (path == "/") return true;
  if (path.empty()) return true;
  if (path.back() == '/') return false;
  for (size_t i = 0; i + 1 < path.size(); ++i)
    if (path[i] == '/' && path[i + 1] == '/') return false;
  // "." components
  size_t i = 0;
  while (i < path.size()) {
    size_t e = path.find('/', i);
    if (e == std::string_view::npos) e = path.size();
    if (path.substr(i, e - i) == "." ) return false;
    i = e + 1;
  }
  return true;
}

std::string normalize(std::string_view path) {
  if (is_normal(path)) return std::string(path);
  std::string out;
  out.reserve(path.size());
  if (absolute(path)) out.push_back('/');
  Cursor c{path};
  std::string_view part;
  bool first = true;
  while (c.next(&part)) {
    if (!first) out.push_back('/');
    out.append(part);
    first = false;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t s = path.rfind('/');
  return s == std::string_view::npos ? path : path.substr(s + 1);
}

std::string_view parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t s = path.rfind('/');
  if (s == std::string_view::npos) return {};
  if (s == 0) return path.substr(0, 1);
  std::string_view p = path.substr(0, s);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace util::paths
