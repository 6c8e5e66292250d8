# A stand-in file manager for the reveal tests: owns
# org.freedesktop.FileManager1 on the bus it is started on, writes the URIs
# of each ShowItems call to the record file (one per line) and, once its name
# is taken, its process id and the bus address to the ready file. With
# "hang" as third argument it never answers; with "forge" it answers with an
# error whose text holds an escape sequence and a forged log line.
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

record, ready = sys.argv[1], sys.argv[2]
mode = sys.argv[3] if len(sys.argv) > 3 else ""
hang = mode == "hang"
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="",
                         async_callbacks=("reply", "error"))
    def ShowItems(self, uris, startup_id, reply, error):
        with open(record, "a") as f:
            for u in uris:
                f.write(u + "\n")
        if mode == "forge":
            error(dbus.exceptions.DBusException("gone\x1b[2J\n[ERROR] forged line", name="org.example.Failed"))
        elif not hang:
            reply()


name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
FileManager(bus, "/org/freedesktop/FileManager1")
with open(ready + ".tmp", "w") as f:
    f.write("%d\n%s" % (os.getpid(), os.environ["DBUS_SESSION_BUS_ADDRESS"]))
os.rename(ready + ".tmp", ready)
GLib.MainLoop().run()
