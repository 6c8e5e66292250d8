#include "app/platform/appearance_portal.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <fstream>

#include "testing/app/test_support.h"
#include "testing/temp_dir.h"

namespace {

using namespace tovalo_app::platform::appearance;
using namespace std::chrono_literals;
using tvltest::app::Child;
using tvltest::app::poll_until;

// A stand-in for the desktop portal: answers Read with the colour scheme
// as the real one does (a variant in a variant), or never answers; the
// test's Flip call makes it announce a change.
constexpr const char* kFakePortal = R"PY(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
mode = sys.argv[1]
bus = dbus.SessionBus()
IFACE = 'org.freedesktop.portal.Settings'
class Portal(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature='ss', out_signature='v', async_callbacks=('ok', 'err'))
    def Read(self, ns, key, ok, err):
        if mode == 'hang':
            return
        if ns == 'org.freedesktop.appearance' and key == 'color-scheme':
            ok(dbus.UInt32(1, variant_level=2))
        else:
            err(dbus.exceptions.DBusException('not found', name='org.freedesktop.portal.Error.NotFound'))
    @dbus.service.signal(IFACE, signature='ssv')
    def SettingChanged(self, ns, key, value):
        pass
    @dbus.service.method('test.Control', in_signature='', out_signature='')
    def Flip(self):
        self.SettingChanged('org.freedesktop.appearance', 'color-scheme', dbus.UInt32(2, variant_level=1))
portal = Portal(bus, '/org/freedesktop/portal/desktop')
name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
print('ready', flush=True)
GLib.MainLoop().run()
)PY";

// A private session bus, and on it the stand-in when asked for.
class PortalBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start(dir_)) << bus_.err();
  }
  void start_portal(const std::string& mode) {
    std::ofstream(dir_.file("portal.py")) << kFakePortal;
    portal_ = std::make_unique<Child>("/usr/bin/python3", std::vector<std::string>{dir_.file("portal.py"), mode},
                                      tvltest::app::environment_with({"DBUS_SESSION_BUS_ADDRESS=" + bus_.address}),
                                      dir_.file("portal.out"), dir_.file("portal.err"));
    ASSERT_TRUE(poll_until([&] { return portal_->out() == "ready\n"; }, 20s)) << portal_->err();
  }
  void TearDown() override {
    portal_.reset();
    bus_.daemon.reset();
  }

  tvltest::TempDir dir_{"portal"};
  tvltest::app::PrivateBus bus_;
  std::unique_ptr<Child> portal_;
};

TEST_F(PortalBus, NoPortalGivesNoAnswer) {
  auto w = PortalWatch::start(bus_.address);
  ASSERT_TRUE(w->wait_first(20s));
  EXPECT_EQ(w->color_scheme(), std::nullopt);
}

TEST_F(PortalBus, TheAnswerAndThenItsChanges) {
  start_portal("dark");
  auto w = PortalWatch::start(bus_.address);
  ASSERT_TRUE(w->wait_first(20s));
  EXPECT_EQ(w->color_scheme(), 1u);
  auto conn = sdbus::createSessionBusConnectionWithAddress(bus_.address);
  auto control = sdbus::createProxy(*conn, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop");
  control->callMethod("Flip").onInterface("test.Control");
  EXPECT_TRUE(poll_until([&] { return w->color_scheme() == 2u; }, 20s));
}

TEST_F(PortalBus, APortalThatNeverAnswersCostsTheCallerNothing) {
  start_portal("hang");
  auto w = PortalWatch::start(bus_.address, 300ms);
  // The caller reads at once; the thread's call is still out.
  EXPECT_FALSE(w->wait_first(0ms));
  EXPECT_EQ(w->color_scheme(), std::nullopt);
  // And the thread gives up after its own limit.
  ASSERT_TRUE(w->wait_first(20s));
  EXPECT_EQ(w->color_scheme(), std::nullopt);
}

TEST(Portal, NoBusAtAllGivesNoAnswer) {
  tvltest::TempDir dir("portal");
  auto w = PortalWatch::start("unix:path=" + dir.file("nobody"));
  ASSERT_TRUE(w->wait_first(20s));
  EXPECT_EQ(w->color_scheme(), std::nullopt);
}

}  // namespace
