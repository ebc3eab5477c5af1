#!/usr/bin/python3
"""mutter_cast.py COMMAND [ARG...]: records mutter's primary monitor through mutter's own
org.gnome.Mutter.ScreenCast interface (no person is asked, unlike the portal) and runs COMMAND
while the stream runs, with TAVREL_CAST_NODE set to the stream's PipeWire node id. Stops the
session when COMMAND ends and exits with its status. Needs Debian's /usr/bin/python3 (dbus, gi).
"""
import os
import subprocess
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

SERVICE = "org.gnome.Mutter.ScreenCast"
TIMEOUT_S = 20


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    cast = dbus.Interface(bus.get_object(SERVICE, "/org/gnome/Mutter/ScreenCast"),
                          SERVICE)
    session_path = cast.CreateSession(dbus.Dictionary({}, signature="sv"))
    session = dbus.Interface(bus.get_object(SERVICE, session_path), SERVICE + ".Session")
    # An empty connector is the primary monitor; cursor-mode 1 embeds the pointer in the pixels.
    stream_path = session.RecordMonitor(
        "", dbus.Dictionary({"cursor-mode": dbus.UInt32(1)}, signature="sv"))
    stream = bus.get_object(SERVICE, stream_path)
    loop = GLib.MainLoop()
    result = {"status": 1}

    def added(node_id):
        env = dict(os.environ, TAVREL_CAST_NODE=str(int(node_id)))
        result["status"] = subprocess.call(sys.argv[1:], env=env)
        loop.quit()

    def timed_out():
        print("mutter_cast: no PipeWireStreamAdded within %d s" % TIMEOUT_S, file=sys.stderr)
        loop.quit()
        return False

    stream.connect_to_signal("PipeWireStreamAdded", added,
                             dbus_interface=SERVICE + ".Stream")
    session.Start()
    GLib.timeout_add_seconds(TIMEOUT_S, timed_out)
    loop.run()
    try:
        session.Stop()
    except dbus.DBusException:
        pass
    sys.exit(result["status"])


if __name__ == "__main__":
    main()
