#!/usr/bin/python3
# A small StatusNotifierWatcher for the tray's end-to-end tests: takes the
# watcher's name on the (private) session bus, accepts registrations and,
# for each, reads the item's properties back and appends one line to the
# file given as the first argument:
#   registered <service> <width>x<height> <bytes> <first byte of pixel (32,10)> <Id>
# With "refuse" as the second argument it answers every registration with
# an error whose text holds an escape sequence and a forged log line.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

W = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPS = "org.freedesktop.DBus.Properties"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
out = sys.argv[1]
refuse = len(sys.argv) > 2 and sys.argv[2] == "refuse"


def note(line):
    with open(out, "a") as f:
        f.write(line + "\n")


class Watcher(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(W, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if refuse:
            note("refused %s" % service)
            raise dbus.exceptions.DBusException("no\x1b]0;owned\x07\n[ERROR] forged line", name="org.example.Refused")
        name = sender if service.startswith("/") else str(service)
        self.items.append(name)
        self.StatusNotifierItemRegistered(name)
        GLib.idle_add(self.describe, name)

    def describe(self, name):
        try:
            obj = bus.get_object(name, "/StatusNotifierItem")
            p = dbus.Interface(obj, PROPS).GetAll(ITEM)
            w, h, data = p["IconPixmap"][0]
            first = int(data[(10 * int(w) + 32) * 4]) if len(data) >= 4 * int(w) * int(h) else -1
            note("registered %s %dx%d %d %d %s" % (name, int(w), int(h), len(data), first, str(p["Id"])))
        except Exception as e:  # noqa: BLE001 - the test reads the line
            note("error %s %s" % (name, e))
        return False

    @dbus.service.method(W, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(W, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


watcher = Watcher()
name = dbus.service.BusName(W, bus)
note("watcher up")
GLib.MainLoop().run()
