#include "daemon/gaps_file.h"

#include <cerrno>
#include <cstring>

#include "daemon/state.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tovalo::daemon {
namespace {

// "TVLGAPS" and a version byte, then the gap count (u32), the build time
// (u64) and per gap the path and the reason, each a u32 length and its
// UTF-8 bytes. Numbers little-endian.
constexpr std::string_view kMagic{"TVLGAPS\x01", 8};
constexpr size_t kHeader = kMagic.size() + 4 + 8;

template <typename T>
void put(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  template <typename T>
  bool get(T& v) {
    if (b_.size() - at_ < sizeof(T)) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<unsigned char>(b_[at_ + i])) << (8 * i);
    at_ += sizeof(T);
    return true;
  }
  bool text(std::string& out) {
    uint32_t n = 0;
    if (!get(n) || b_.size() - at_ < n) return false;
    out.assign(b_.substr(at_, n));
    at_ += n;
    return util::is_valid_utf8(out);
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::string_view b_;
  size_t at_ = kMagic.size();
};

util::Error damaged(std::string_view why) { return util::Error(std::string("权限缺口文件损坏: ") + std::string(why)); }

}  // namespace

std::string gaps_file(const client::DaemonPaths& paths) { return util::paths::join(paths.data_dir, client::kGapsFile); }

std::string encode_gaps(uint64_t built_at, std::span<const protocol::Gap> gaps) {
  std::string body;
  uint32_t count = 0;
  for (const protocol::Gap& g : gaps) {
    const size_t size = 8 + g.path.size() + g.reason.size();
    if (count == kMaxSavedGaps || kHeader + body.size() + size > kMaxGapsFileBytes) break;
    // Texts as status shows them; anything else is made so here, so that
    // the file always reads back.
    const std::string path = util::to_lossy_utf8(g.path), reason = util::to_lossy_utf8(g.reason);
    put<uint32_t>(body, static_cast<uint32_t>(path.size()));
    body += path;
    put<uint32_t>(body, static_cast<uint32_t>(reason.size()));
    body += reason;
    ++count;
  }
  std::string out(kMagic);
  put<uint32_t>(out, count);
  put<uint64_t>(out, built_at);
  return out + body;
}

util::Result<SavedGaps> decode_gaps(std::string_view bytes) {
  if (bytes.size() > kMaxGapsFileBytes) return std::unexpected(damaged("过大"));
  if (bytes.size() < kHeader || bytes.substr(0, kMagic.size()) != kMagic) return std::unexpected(damaged("magic 不符"));
  Reader r(bytes);
  uint32_t count = 0;
  SavedGaps out;
  (void)r.get(count);
  (void)r.get(out.built_at);
  if (count > kMaxSavedGaps) return std::unexpected(damaged("条目过多"));
  out.gaps.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    protocol::Gap g;
    if (!r.text(g.path) || !r.text(g.reason)) return std::unexpected(damaged("截断或非 UTF-8"));
    out.gaps.push_back(std::move(g));
  }
  if (!r.done()) return std::unexpected(damaged("尾部多余字节"));
  return out;
}

util::Status save_gaps(const std::string& file, uint64_t built_at, std::span<const protocol::Gap> gaps) {
  auto tmp = util::fs::tmp_path_for(file);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  return util::fs::replace_file(file, *tmp, encode_gaps(built_at, gaps), {.mode = 0600});
}

util::Result<SavedGaps> load_gaps(const std::string& file) {
  auto bytes = util::fs::read_file(file, kMaxGapsFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_gaps(*bytes);
}

namespace {

SavedGaps gaps_now(EngineState& state) {
  SavedGaps now;
  {
    std::lock_guard lock(state.gaps_mu);
    now.gaps = state.gaps;
  }
  now.built_at = state.built_at.load(std::memory_order_relaxed);
  return now;
}

// Under persist_lock.
void save_if_changed(EngineState& state, const client::DaemonPaths& paths, SavedGaps now) {
  if (state.saved_gaps == now) return;
  if (auto st = save_gaps(gaps_file(paths), now.built_at, now.gaps); !st) {
    util::log::warn("权限缺口文件写入失败: {}", st.error().to_string());
    return;
  }
  state.saved_gaps = std::move(now);
}

}  // namespace

void persist_gaps(EngineState& state, const client::DaemonPaths& paths) {
  SavedGaps now = gaps_now(state);
  std::lock_guard plock(state.persist_lock);
  if (state.shutdown.load()) return;
  save_if_changed(state, paths, std::move(now));
}

void persist_gaps_at_stop(EngineState& state, const client::DaemonPaths& paths) {
  save_if_changed(state, paths, gaps_now(state));
}

void restore_gaps(EngineState& state, const client::DaemonPaths& paths) {
  auto saved = load_gaps(gaps_file(paths));
  if (!saved) {
    if (saved.error().os_code() != ENOENT)
      util::log::warn("权限缺口文件不可用({}),缺口待下次全量扫描时报告", saved.error().to_string());
    return;
  }
  // Another crawl's gaps say nothing of this index.
  if (saved->built_at != state.built_at.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(state.gaps_mu);
    // A crawl that ran meanwhile reported its own.
    if (!state.gaps.empty()) return;
    state.gaps = saved->gaps;
  }
  std::lock_guard plock(state.persist_lock);
  state.saved_gaps = std::move(*saved);
}

}  // namespace tovalo::daemon
