// The desktop's own previewer, when the session has one: the
// org.gnome.NautilusPreviewer service's second interface. Calls are sent
// without waiting for their answers; its Visible property is followed on
// the connection's own thread, so the frame loop notices when the user
// closes the previewer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tovalo_app::platform::previewer {

class Previewer {
 public:
  // Nothing when there is no session bus or the service neither runs nor
  // can be started; the question is bounded by `timeout`.
  static std::unique_ptr<Previewer> connect(std::chrono::milliseconds timeout);
  virtual ~Previewer() = default;

  // `window` is the X window the previewer is to stay above.
  virtual void show_file(const std::string& uri, unsigned long window) = 0;
  virtual void close() = 0;
  virtual bool visible() const = 0;
};

}  // namespace tovalo_app::platform::previewer
