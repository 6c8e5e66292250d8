// The clipboard owner on X11, through xcb: errors come back as values on
// this thread's own connection instead of through Xlib's process-wide error
// handler (a requestor that vanishes before its answer is normal).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/clipboard.h"
#include "util/thread_name.h"

namespace tovalo_app::platform::clipboard {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::clipboard";
using util::log::Level;
using namespace std::chrono_literals;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += file_uri(p) + "\r\n";
  return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + file_uri(p);
  return out;
}

std::string latin1_of(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = utf8[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // A two-byte sequence for U+0080..U+00FF maps to one byte; anything
    // else (longer sequences, broken bytes) is one '?'.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    out += '?';
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::vector<size_t> answered_requests(const std::vector<RequestKey>& batch, size_t per_requestor) {
  std::map<RequestKey, size_t> where;  // into out
  std::map<uint32_t, size_t> per;
  std::vector<size_t> out;
  for (size_t i = 0; i < batch.size(); ++i) {
    const RequestKey& k = batch[i];
    if (auto it = where.find(k); it != where.end()) {
      // The same question again: one answer, to the newest asking.
      out[it->second] = i;
      continue;
    }
    if (per[k.requestor] >= per_requestor) continue;
    ++per[k.requestor];
    where.emplace(k, out.size());
    out.push_back(i);
  }
  return out;
}

struct Owner::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t window = 0;
  int wake_fd = -1;
  std::thread thread;

  // Atoms.
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text = 0, plain_utf8 = 0, plain = 0, uri_list = 0,
             gnome = 0, stamp_prop = 0;

  // Shared with offer().
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Content> pending;
  uint64_t asked = 0, answered = 0;
  std::optional<std::string> failure;  // of the last answered offer
  bool stop = false;

  // The owner thread's own.
  std::optional<Content> content;
  xcb_timestamp_t owned_since = 0;
  size_t max_bytes = 0;
  uint64_t dropped_total = 0;
  bool flood_logged = false;

  xcb_atom_t atom(const char* name) {
    auto c = xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn, c, nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  }

  void loop();
  void handle(xcb_generic_event_t* ev);
  void take(Content c);
  std::optional<xcb_timestamp_t> server_time();
  void answer(const xcb_selection_request_event_t& r);
};

util::Result<std::unique_ptr<Owner>> Owner::start(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  int screen_no = 0;
  impl->conn = xcb_connect(display_name, &screen_no);
  if (!impl->conn || xcb_connection_has_error(impl->conn)) {
    if (impl->conn) xcb_disconnect(impl->conn);
    impl->conn = nullptr;
    return util::fail("无法连接 X 显示");
  }
  // No child started later may inherit the connection.
  int fd = xcb_get_file_descriptor(impl->conn);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  const xcb_setup_t* setup = xcb_get_setup(impl->conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return util::fail("X 显示无屏幕");
  impl->window = xcb_generate_id(impl->conn);
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(impl->conn, XCB_COPY_FROM_PARENT, impl->window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  impl->clipboard = impl->atom("CLIPBOARD");
  impl->targets = impl->atom("TARGETS");
  impl->timestamp = impl->atom("TIMESTAMP");
  impl->utf8 = impl->atom("UTF8_STRING");
  impl->text = impl->atom("TEXT");
  impl->plain_utf8 = impl->atom("text/plain;charset=utf-8");
  impl->plain = impl->atom("text/plain");
  impl->uri_list = impl->atom("text/uri-list");
  impl->gnome = impl->atom("x-special/gnome-copied-files");
  impl->stamp_prop = impl->atom("_TVL_CLIPBOARD_STAMP");
  // Answers above this size would be refused by the server; 4-byte units,
  // with room for the request's own header.
  impl->max_bytes = size_t(xcb_get_maximum_request_length(impl->conn)) * 4 - 64;
  xcb_flush(impl->conn);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    xcb_disconnect(impl->conn);
    return util::fail(util::last_os_error().context("eventfd"));
  }
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      util::set_current_thread_name("clipboard-owner");
      try {
        raw->loop();
      } catch (const std::exception& e) {
        log_to(Level::Error, kTarget, "剪贴板线程异常: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    close(impl->wake_fd);
    xcb_disconnect(impl->conn);
    return util::fail("剪贴板线程创建失败: {}", e.what());
  }
  return std::unique_ptr<Owner>(new Owner(std::move(impl)));
}

Owner::Owner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Owner::~Owner() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->wake_fd);
  xcb_disconnect(impl_->conn);
}

util::Status Owner::offer(Content content) {
  std::unique_lock lock(impl_->mu);
  uint64_t ticket = ++impl_->asked;
  impl_->pending = std::move(content);
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  // Bounded: the frame loop calls this.
  if (!impl_->cv.wait_for(lock, 1s, [&] { return impl_->answered >= ticket; }))
    return util::fail("X 服务器未及时确认剪贴板归属");
  if (impl_->answered == ticket && impl_->failure) return util::fail("{}", *impl_->failure);
  return {};
}

void Owner::Impl::loop() {
  int xfd = xcb_get_file_descriptor(conn);
  for (;;) {
    // What has come in, a bounded batch at a time, read before any of it is
    // answered: a client that floods the owner with the same request gets
    // one answer per batch, and the next client's request behind the flood
    // is reached at once instead of after an answer to every one of them.
    std::vector<xcb_selection_request_event_t> requests;
    size_t seen = 0;
    while (seen < kBatchEvents) {
      xcb_generic_event_t* ev = xcb_poll_for_event(conn);
      if (!ev) break;
      ++seen;
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST)
        requests.push_back(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
      else
        handle(ev);
      free(ev);
    }
    if (!requests.empty()) {
      std::vector<RequestKey> keys;
      keys.reserve(requests.size());
      for (const auto& r : requests) keys.push_back(RequestKey{r.requestor, r.selection, r.target, r.property});
      auto chosen = answered_requests(keys, kAnswersPerRequestor);
      for (size_t i : chosen) answer(requests[i]);
      xcb_flush(conn);
      size_t dropped = requests.size() - chosen.size();
      dropped_total += dropped;
      if (dropped && !flood_logged) {
        flood_logged = true;
        log_to(Level::Warn, kTarget, "剪贴板:同一程序的重复请求过多,只答其一(本批丢弃 {} 个)", dropped);
      }
    }
    if (seen == kBatchEvents) {
      // More may be waiting: a new offer still goes first, then the next batch.
      std::lock_guard lock(mu);
      if (stop) return;
      if (!pending) continue;
    }
    if (xcb_connection_has_error(conn)) {
      log_to(Level::Error, kTarget, "剪贴板的 X 连接已断开");
      std::lock_guard lock(mu);
      failure = "X 连接已断开";
      answered = asked;
      cv.notify_all();
      return;
    }
    std::optional<Content> next;
    {
      std::lock_guard lock(mu);
      if (stop) return;
      next = std::exchange(pending, std::nullopt);
    }
    if (next) {
      take(std::move(*next));
      continue;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!read(wake_fd, &n, sizeof n);
    }
  }
}

// A time from the server itself, as the selection rules ask of an owner:
// an empty append to a property of our window comes back with one.
std::optional<xcb_timestamp_t> Owner::Impl::server_time() {
  xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, stamp_prop, XCB_ATOM_STRING, 8, 0, "");
  xcb_flush(conn);
  auto until = std::chrono::steady_clock::now() + 1s;
  int xfd = xcb_get_file_descriptor(conn);
  while (std::chrono::steady_clock::now() < until) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == window && p->atom == stamp_prop) {
          xcb_timestamp_t t = p->time;
          free(ev);
          return t;
        }
      }
      handle(ev);
      free(ev);
    }
    xcb_flush(conn);
    if (xcb_connection_has_error(conn)) return std::nullopt;
    pollfd fd{xfd, POLLIN, 0};
    poll(&fd, 1, 50);
  }
  return std::nullopt;
}

void Owner::Impl::take(Content c) {
  std::optional<std::string> err;
  auto t = server_time();
  if (!t) {
    err = "X 服务器未回送时间戳";
  } else {
    xcb_set_selection_owner(conn, window, clipboard, *t);
    auto cookie = xcb_get_selection_owner(conn, clipboard);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(conn, cookie, nullptr);
    bool ours = r && r->owner == window;
    free(r);
    if (ours) {
      content = std::move(c);
      owned_since = *t;
    } else {
      err = "未能取得剪贴板(CLIPBOARD)归属";
    }
  }
  std::lock_guard lock(mu);
  failure = err;
  answered = asked;
  cv.notify_all();
}

void Owner::Impl::handle(xcb_generic_event_t* ev) {
  switch (ev->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
      xcb_flush(conn);
      break;
    case XCB_SELECTION_CLEAR: {
      auto* c = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      // Another program copied something; only a clear newer than our own
      // taking counts.
      if (c->selection == clipboard && c->time >= owned_since) content.reset();
      break;
    }
    default: break;
  }
}

void Owner::Impl::answer(const xcb_selection_request_event_t& r) {
  xcb_selection_notify_event_t ev{};
  ev.response_type = XCB_SELECTION_NOTIFY;
  ev.time = r.time;
  ev.requestor = r.requestor;
  ev.selection = r.selection;
  ev.target = r.target;
  ev.property = XCB_NONE;
  // Old clients name no property: the answer goes into the target's.
  xcb_atom_t prop = r.property == XCB_NONE ? r.target : r.property;
  bool ok = r.selection == clipboard && content && r.owner == window &&
            (r.time == XCB_CURRENT_TIME || r.time >= owned_since);
  if (ok) {
    const bool files = !content->files.empty();
    std::optional<std::string> data;
    xcb_atom_t type = r.target;
    if (r.target == targets) {
      std::vector<xcb_atom_t> list{targets, timestamp, utf8, plain_utf8, text, XCB_ATOM_STRING, plain};
      if (files) list.insert(list.end(), {uri_list, gnome});
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, prop, XCB_ATOM_ATOM, 32, uint32_t(list.size()),
                          list.data());
      ev.property = prop;
    } else if (r.target == timestamp) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, prop, XCB_ATOM_INTEGER, 32, 1, &owned_since);
      ev.property = prop;
    } else if (r.target == utf8 || r.target == plain_utf8 || r.target == text) {
      data = content->text;
      type = r.target == text ? utf8 : r.target;
    } else if (r.target == XCB_ATOM_STRING || r.target == plain) {
      data = latin1_of(content->text);
    } else if (files && r.target == uri_list) {
      data = clipboard::uri_list(content->files);
    } else if (files && r.target == gnome) {
      data = gnome_copied_files(content->files);
    }
    if (data) {
      if (data->size() > max_bytes) {
        log_to(Level::Warn, kTarget, "剪贴板内容 {} 字节超过单次应答上限 {} 字节,拒绝该请求", data->size(), max_bytes);
      } else {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, prop, type, 8, uint32_t(data->size()),
                            data->data());
        ev.property = prop;
      }
    }
  }
  xcb_send_event(conn, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
}

namespace {

std::mutex g_mu;
std::unique_ptr<Owner>& owner_cell() {
  static std::unique_ptr<Owner> owner;
  return owner;
}

util::Status offer(Content c) {
  auto started = std::chrono::steady_clock::now();
  size_t bytes = c.text.size();
  std::lock_guard lock(g_mu);
  auto& owner = owner_cell();
  if (!owner) {
    auto o = Owner::start();
    if (!o) return util::fail(std::move(o.error()));
    owner = std::move(*o);
  }
  auto r = owner->offer(std::move(c));
  log_to(Level::Info, kTarget, "剪贴板:{} 字节,取得归属用时 {:.1f}ms", bytes,
         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  return r;
}

}  // namespace

util::Status copy_text(std::string text) { return offer(Content{std::move(text), {}}); }

util::Status copy_paths_as_files(const std::vector<std::string>& paths) {
  return offer(Content{fmt::to_string(fmt::join(paths, "\n")), paths});
}

}  // namespace tovalo_app::platform::clipboard

namespace tovalo_app::platform::mac {

util::Status copy_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto r = clipboard::copy_paths_as_files(paths);
  if (!r) {
    log_to(util::log::Level::Warn, "tovalo_app::platform::mac", "拷贝文件:剪贴板写入失败:{}", r.error().to_string());
    return util::fail(util::Error(std::string(i18n::tr(i18n::Text::CopyFileFailed))));
  }
  log_to(util::log::Level::Info, "tovalo_app::platform::mac", "拷贝文件:{} 项已写入剪贴板", paths.size());
  return {};
}

}  // namespace tovalo_app::platform::mac
