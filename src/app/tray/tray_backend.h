// The panel icon behind a narrow interface: a backend shows the picture
// through one kind of panel host and reports what the user does to it. One
// file per backend: sni_tray.cpp (StatusNotifierItem on the session bus),
// xembed_tray.cpp (an XEmbed system-tray icon).
//
// IconHost picks the host: StatusNotifierItem when a watcher is on the bus,
// else XEmbed when a system tray owns its selection, else none for now.
// Both backends keep watching for their host to appear (a session started
// at login often runs the application before the panel) and to go away,
// and at most one of them shows the icon at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/tray/tray_icon.h"

namespace tovalo_app::tray {

struct IconEvent {
  enum class Kind {
    Click,        // a button went down or up
    Activate,     // the host's primary action (a left click on a StatusNotifierItem)
    ContextMenu,  // the host asks for the menu
    Enter,        // the pointer entered the icon
    Other,        // moves, leaving, double clicks, scrolling
  };
  Kind kind = Kind::Other;
  int button = 0;  // Click: 1 left, 2 middle, 3 right
  bool down = false;
  bool operator==(const IconEvent&) const = default;
};
using IconSink = std::function<void(const IconEvent&)>;

// Which backend shows the icon; shared by the two so they never both do.
class HostClaim {
 public:
  enum Who { None = 0, Sni = 1, Xembed = 2 };
  bool claim(Who who);
  void release(Who who);
  Who holder() const { return Who(held_.load()); }
  // Called after a release, so the other backend can try its host again.
  void set_on_release(std::function<void(Who released)> f);
  // Called each time a backend takes the free claim: a host is there.
  void set_on_claim(std::function<void()> f);

 private:
  std::atomic<int> held_{None};
  std::mutex mu_;
  // Recursive: a callback's retry may itself give the claim up again.
  std::recursive_mutex release_call_mu_;
  std::function<void(Who)> on_release_;
  std::function<void()> on_claim_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Tries again to show the icon (the other backend gave it up).
  virtual void retry() = 0;
  // Whether a host of this kind was there when it started.
  virtual bool host_present() const = 0;
};

struct BackendArgs {
  IconImage icon;
  std::string tooltip;
  IconSink sink;
  std::shared_ptr<HostClaim> claim;
};

// Nothing (after a log line) when there is no session bus / no display.
std::unique_ptr<Backend> start_sni(BackendArgs args);
std::unique_ptr<Backend> start_xembed(BackendArgs args);

class IconHost {
 public:
  IconHost(std::unique_ptr<Backend> sni, std::unique_ptr<Backend> xembed, std::shared_ptr<HostClaim> claim);
  ~IconHost();
  // "StatusNotifierItem", "XEmbed" or "".
  std::string active() const;
  bool any_backend() const { return sni_ || xembed_; }

 private:
  std::shared_ptr<HostClaim> claim_;
  std::unique_ptr<Backend> sni_, xembed_;
};

}  // namespace tovalo_app::tray
