// A registry for tests: some ids are taken by "another program", and a
// duplicate inside the process is refused as the real one refuses it.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/hotkey/hotkey_runtime.h"
#include "util/channel.h"

namespace tovalo_app::hotkey::fakes {

class FakeRegistrar : public KeyRegistrar {
 public:
  std::set<uint32_t> taken, registered;
  // Ids whose unregistration fails (the binding stays registered).
  std::set<uint32_t> unregister_fails;
  // Every register call, refused or not, in order.
  std::vector<uint32_t> register_calls;
  util::Sender<RegistryEvent> tx;
  util::Receiver<RegistryEvent> rx;
  FakeRegistrar() { std::tie(tx, rx) = util::channel<RegistryEvent>(); }
  std::expected<void, std::string> register_key(const HotkeySpec& s) override {
    register_calls.push_back(s.id);
    if (taken.contains(s.id) || registered.contains(s.id)) return std::unexpected(std::string("taken"));
    registered.insert(s.id);
    return {};
  }
  std::expected<void, std::string> unregister_key(const HotkeySpec& s) override {
    if (unregister_fails.contains(s.id)) return std::unexpected(std::string("stuck"));
    if (!registered.erase(s.id)) return std::unexpected(std::string("not registered"));
    return {};
  }
  std::optional<RegistryEvent> next_event() override {
    auto e = rx.recv();
    if (!e) return std::nullopt;
    return *e;
  }
};

}  // namespace tovalo_app::hotkey::fakes
