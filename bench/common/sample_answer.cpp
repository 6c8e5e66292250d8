#include "common/sample_answer.h"

#include "common/tree_gen.h"

namespace bench {

protocol::response::Query sample_answer(size_t hits) {
  auto nodes = generate_tree(hits * 5);
  protocol::response::Query q;
  for (size_t i = 0; q.entries.size() < hits && i < nodes.size(); ++i) {
    const std::string& rel = nodes[i].rel_path;
    const size_t slash = rel.rfind('/');
    protocol::HitEntry h;
    h.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    h.path = "/home/ann/" + rel;
    h.is_dir = nodes[i].is_dir;
    if (i % 4 != 3) {
      h.size = 1000 + i * 7919;
      h.mtime = 1718000000 + i;
    }
    q.entries.push_back(std::move(h));
  }
  q.total = 48213;
  q.elapsed_ms = 1.234567;
  q.stat_ms = 0.25;
  q.sort_echo = "relevance";
  return q;
}

}  // namespace bench
