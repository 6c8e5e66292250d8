// The icon as an XEmbed system-tray icon, for panels without a
// StatusNotifierWatcher: a small window of our own that the tray (the owner
// of the "_NET_SYSTEM_TRAY_S<screen>" selection) embeds on request. A tray
// that starts later announces itself with a MANAGER client message on the
// root window; one that goes away destroys its window. Clicks and the
// pointer entering arrive as ordinary X events on our window.
//
// xcb, so that an X error (a tray gone between two requests) comes back as
// an event instead of going through Xlib's process-wide error handler.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/logger/logger.h"
#include "app/tray/tray_backend.h"
#include "util/thread_name.h"

namespace tovalo_app::tray {
namespace {

constexpr std::string_view kTarget = "tovalo_app::tray";
using util::log::Level;

constexpr uint32_t kRequestDock = 0;
constexpr uint32_t kXembedMapped = 1;
constexpr uint32_t kAskedSide = 24;

class XembedTray final : public Backend {
 public:
  explicit XembedTray(BackendArgs args) : args_(std::move(args)) {}

  ~XembedTray() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    args_.claim->release(HostClaim::Xembed);
    if (conn_) xcb_disconnect(conn_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool start() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      log_to(Level::Info, kTarget, "托盘:无 DISPLAY,不用 XEmbed");
      return false;
    }
    int screen_num = 0;
    conn_ = xcb_connect(nullptr, &screen_num);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      log_to(Level::Info, kTarget, "托盘:连不上 X 显示,不用 XEmbed");
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_num));
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    manager_ = atom("MANAGER");
    xembed_info_ = atom("_XEMBED_INFO");

    win_ = xcb_generate_id(conn_);
    uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW |
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win_, screen_->root, 0, 0, kAskedSide, kAskedSide, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
    uint32_t info[] = {0, kXembedMapped};
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, xembed_info_, xembed_info_, 32, 2, info);
    // Named apart from the result window ("tovalo"), so tools can find it.
    const std::string title = args_.tooltip + " tray icon";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                        title.data());
    static const char kClass[] = "tovalo\0tovalo";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                        kClass);
    // The tray sizes the icon by what it asks for; without hints a GTK tray
    // gives it one pixel of width.
    uint32_t hints[18] = {};
    hints[0] = 16 | 256;  // PMinSize | PBaseSize
    hints[5] = hints[6] = kAskedSide;
    hints[15] = hints[16] = kAskedSide;
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    // A tray that starts later says so to the root window's listeners.
    uint32_t root_mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn_, screen_->root, XCB_CW_EVENT_MASK, root_mask);
    xcb_flush(conn_);
    present_ = owner() != XCB_NONE;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::exception& e) {
      log_to(Level::Warn, kTarget, "托盘:XEmbed 线程启动失败: {}", e.what());
      return false;
    }
    return true;
  }

  void retry() override {
    retry_ = true;
    wake();
  }
  bool host_present() const override { return present_; }

 private:
  void wake() {
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }

  xcb_atom_t atom(const std::string& name) {
    auto c = xcb_intern_atom(conn_, 0, uint16_t(name.size()), name.c_str());
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn_, c, nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  }

  xcb_window_t owner() {
    auto c = xcb_get_selection_owner(conn_, selection_);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(conn_, c, nullptr);
    xcb_window_t w = r ? r->owner : XCB_NONE;
    free(r);
    return w;
  }

  void try_dock() {
    if (docked_) return;
    xcb_window_t tray = owner();
    if (tray == XCB_NONE) return;
    if (!args_.claim->claim(HostClaim::Xembed)) return;  // the StatusNotifierItem shows already
    tray_ = tray;
    // Its end (the panel quits) comes as DestroyNotify.
    uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn_, tray_, XCB_CW_EVENT_MASK, mask);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = tray_;
    ev.type = opcode_;
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = kRequestDock;
    ev.data.data32[2] = win_;
    xcb_send_event(conn_, 0, tray_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
    docked_ = true;
    log_to(Level::Info, kTarget, "托盘图标已停靠(XEmbed 系统托盘 0x{:x})", tray_);
  }

  void undock() {
    if (!docked_) return;
    docked_ = false;
    tray_ = XCB_NONE;
    // The tray's save-set may hand our window back to the root, mapped.
    xcb_unmap_window(conn_, win_);
    xcb_reparent_window(conn_, win_, screen_->root, 0, 0);
    xcb_flush(conn_);
    log_to(Level::Info, kTarget, "托盘:XEmbed 系统托盘离开");
    args_.claim->release(HostClaim::Xembed);
  }

  // The icon over whatever the tray shows behind it: its background is
  // read back from the window after clearing it to the parent's.
  void draw() {
    auto gc = xcb_get_geometry(conn_, win_);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn_, gc, nullptr);
    if (!g) return;
    int w = g->width, h = g->height;
    free(g);
    if (w <= 0 || h <= 0) return;
    xcb_clear_area(conn_, 0, win_, 0, 0, 0, 0);
    auto ic = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, 0, 0, uint16_t(w), uint16_t(h), ~0u);
    xcb_get_image_reply_t* img = xcb_get_image_reply(conn_, ic, nullptr);
    if (!img) return;
    int len = xcb_get_image_data_length(img);
    uint8_t* data = xcb_get_image_data(img);
    if (img->depth < 24 || len < w * h * 4) {
      free(img);
      return;
    }
    int side = std::min(w, h);
    if (side != cached_side_) {
      cached_ = scaled(args_.icon, side);
      cached_side_ = side;
    }
    int ox = (w - side) / 2, oy = (h - side) / 2;
    // 32 bits a pixel, blue first, as a TrueColor visual of depth 24 lays
    // it out on a little-endian server.
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const uint8_t* s = &cached_.rgba[(size_t(y) * side + x) * 4];
        uint8_t* d = data + (size_t(oy + y) * w + (ox + x)) * 4;
        unsigned a = s[3];
        d[0] = uint8_t((s[2] * a + d[0] * (255 - a) + 127) / 255);
        d[1] = uint8_t((s[1] * a + d[1] * (255 - a) + 127) / 255);
        d[2] = uint8_t((s[0] * a + d[2] * (255 - a) + 127) / 255);
      }
    xcb_gcontext_t gcx = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gcx, win_, 0, nullptr);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, gcx, uint16_t(w), uint16_t(h), 0, 0, 0, img->depth,
                  uint32_t(len), data);
    xcb_free_gc(conn_, gcx);
    free(img);
    xcb_flush(conn_);
  }

  void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        args_.sink(IconEvent{IconEvent::Kind::Click, b->detail, (e->response_type & 0x7f) == XCB_BUTTON_PRESS});
        break;
      }
      case XCB_ENTER_NOTIFY: args_.sink(IconEvent{IconEvent::Kind::Enter}); break;
      case XCB_EXPOSE:
        if (reinterpret_cast<xcb_expose_event_t*>(e)->count == 0) draw();
        break;
      case XCB_CONFIGURE_NOTIFY:
        if (reinterpret_cast<xcb_configure_notify_event_t*>(e)->window == win_) draw();
        break;
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == tray_) undock();
        break;
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == manager_ && m->data.data32[1] == selection_) {
          log_to(Level::Info, kTarget, "托盘:XEmbed 系统托盘出现");
          try_dock();
        }
        break;
      }
      default: break;
    }
  }

  void loop() {
    util::set_current_thread_name("tray-xembed");
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stop_) {
      if (retry_.exchange(false)) try_dock();
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        try {
          handle(e);
        } catch (const std::exception& ex) {
          log_to(Level::Warn, kTarget, "托盘:XEmbed 事件处理异常: {}", ex.what());
        }
        free(e);
      }
      if (xcb_connection_has_error(conn_)) {
        log_to(Level::Warn, kTarget, "托盘:X 连接断开,XEmbed 图标停用");
        args_.claim->release(HostClaim::Xembed);
        return;
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  BackendArgs args_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_atom_t selection_ = 0, opcode_ = 0, manager_ = 0, xembed_info_ = 0;
  xcb_window_t win_ = 0, tray_ = XCB_NONE;
  bool present_ = false, docked_ = false;
  IconImage cached_;
  int cached_side_ = 0;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false}, retry_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Backend> start_xembed(BackendArgs args) {
  auto t = std::make_unique<XembedTray>(std::move(args));
  if (!t->start()) return nullptr;
  return t;
}

}  // namespace tovalo_app::tray
