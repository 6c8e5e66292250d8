// The file icons of result rows, shared by the palette and the result
// window. A frame never waits for one: the desktop's icon calls run on
// loader threads, answers are turned into textures at the start of a frame,
// and until then (or when there is none) a row draws the outline.
//
// Types are keyed by MIME type, so their textures are bounded by the MIME
// database whatever names scroll past; the name-to-type memo is capped too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/platform/desktop_icons.h"
#include "app/ui/host/host.h"
#include "app/ui/icons/row_icons.h"
#include "util/channel.h"

namespace tovalo_app::ui::icons {

using Pixels = platform::mac::IconPixels;

enum class Kind : uint8_t { Type = 0, Path = 1 };
struct IconRequest {
  Kind kind = Kind::Type;
  std::string key;  // MIME type or full path
};
struct IconResponse {
  Kind kind = Kind::Type;
  std::string key;
  Pixels rgba;  // 64 × 64 premultiplied RGBA
};

// "type:folder", "ext:" + the extension with A-Z lowered, or "type:noext".
// A name has an extension when its last full stop is neither its first nor
// its last character.
std::string type_key(std::string_view name, bool is_folder);
std::optional<std::string_view> extension_of(std::string_view name);

// The desktop calls, replaceable by tests.
struct Native {
  std::function<Pixels(std::string_view)> type_icon;    // loader thread
  std::function<Pixels(std::string_view)> custom_icon;  // loader thread
  std::function<std::string(std::optional<std::string_view>, bool)> uti_for;  // main thread
  static Native desktop();
};

// The body of a loader thread: answers each request until `stop` is set or
// either channel is closed.
void worker_loop(util::Receiver<IconRequest> requests, util::Sender<IconResponse> responses,
                 std::shared_ptr<std::atomic<bool>> stop, Native native);

// Hashing that finds std::string keys by string_view, so a lookup of a row
// that is already known allocates nothing.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StrMap = std::unordered_map<std::string, V, StrHash, std::equal_to<>>;
using StrSet = std::unordered_set<std::string, StrHash, std::equal_to<>>;

class IconCache : public RowIcons {
 public:
  static constexpr size_t kMaxPathIcons = 2048;
  static constexpr size_t kMaxTypeKeys = 4096;
  static constexpr size_t kAnswersPerFrame = 8;
  static constexpr std::chrono::seconds kStallLimit{5};

  explicit IconCache(host::ContextPtr ctx, Native native = Native::desktop());
  ~IconCache() override;
  IconCache(const IconCache&) = delete;
  IconCache& operator=(const IconCache&) = delete;

  // The viewport whose frame uses the cache next; repaints go to every
  // viewport that drew rows with it.
  void use_in(host::ViewportId viewport);
  void begin_frame(host::Context& ctx) override;
  void begin_frame(host::Context& ctx, host::Clock::time_point now);
  void* icon(host::Context& ctx, const protocol::HitEntry& hit) override;
  void* icon(host::Context& ctx, std::string_view name, const std::string& path, bool is_folder);
  // Forgets which paths had no custom icon, so they are asked again.
  void on_reset();

  // For tests and diagnostics.
  size_t path_icon_count() const { return path_icons_.size(); }
  bool has_path_entry(std::string_view path) const { return path_icons_.find(path) != path_icons_.end(); }
  const std::deque<std::string>& path_order() const { return path_order_; }
  size_t type_key_count() const { return type_utis_.size(); }
  size_t type_texture_count() const { return type_textures_.size(); }
  bool type_failed(std::string_view uti) const { return failed_types_.contains(uti); }
  size_t pending() const { return pending_types_.size() + pending_paths_.size(); }
  bool loader_running() const { return static_cast<bool>(types_tx_); }
  void store_path_icon(const std::string& path, void* texture);

 private:
  void repaint_soon(host::Context& ctx, std::chrono::milliseconds after);
  void* load_texture(host::Context& ctx, std::string_view name, const Pixels& rgba);
  void trim_path_icons();
  void fail_pending();
  void release(void* texture);

  host::ContextPtr ctx_;
  Native native_;
  // Types and paths have a thread each: a path on a stuck mount must not
  // hold up the type icons of every other row.
  util::Sender<IconRequest> types_tx_, paths_tx_;
  util::Receiver<IconResponse> responses_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread type_thread_, path_thread_;

  std::deque<std::string> path_order_;
  std::deque<IconResponse> inbox_;
  std::optional<host::Clock::time_point> stall_since_;
  StrMap<std::string> type_utis_;
  std::deque<std::string> type_key_order_;
  StrMap<void*> type_textures_;
  StrSet failed_types_;
  StrMap<void*> path_icons_;  // null: no custom icon
  StrSet pending_types_, pending_paths_;
  std::array<host::ViewportId, 4> viewports_{};
  size_t viewport_count_ = 0;
  std::string key_buf_;
};


}  // namespace tovalo_app::ui::icons
