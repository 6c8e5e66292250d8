#!/usr/bin/python3
# A stand-in notification service for the application's end-to-end tests:
# takes org.freedesktop.Notifications on the (private) session bus and
# appends one line per notification to the file given as the argument:
#   notify <summary> | <body>
# after a first line "notifier up".
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

N = "org.freedesktop.Notifications"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
out = sys.argv[1]


def note(line):
    with open(out, "a") as f:
        f.write(line + "\n")


class Notifier(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last = 0

    @dbus.service.method(N, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        note("notify %s | %s" % (summary, body))
        return dbus.UInt32(self.last)

    @dbus.service.method(N, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]


notifier = Notifier()
name = dbus.service.BusName(N, bus)
note("notifier up")
GLib.MainLoop().run()
