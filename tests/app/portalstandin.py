# A stand-in for the desktop's GlobalShortcuts portal on a private session bus, for the tests.
# Usage: /usr/bin/python3 portalstandin.py grant|refuse
# It answers CreateSession and BindShortcuts with the Request/Response protocol of the portal,
# keeps what BindShortcuts was sent (Recorded, as JSON), and emits Activated when the test calls
# Activate. "refuse" answers BindShortcuts with response 2, as a desktop whose user said no.
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.GlobalShortcuts"
MODE = sys.argv[1]


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        portal.closed.append(str(self.__dbus_object_path__))
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = []
        self.closed = []
        self.bound = []

    def answer(self, sender, token, response, results):
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(self.bus, path)

        def emit():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        # After the method's reply, as the portal does.
        GLib.idle_add(emit)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                         out_signature="v")
    def Get(self, interface, name):
        if interface == IFACE and name == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = "%s/session/%s/%s" % (PATH, sender_part(sender),
                                        options["session_handle_token"])
        Session(self.bus, session)
        self.sessions.append(session)
        # A string, not an object path: what real portals send.
        return self.answer(sender, options["handle_token"], 0,
                           {"session_handle": dbus.String(session)})

    @dbus.service.method(IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.bound = [{"id": str(sid), "description": str(opts.get("description", "")),
                       "preferred_trigger": str(opts.get("preferred_trigger", ""))}
                      for sid, opts in shortcuts]
        self.bound_session = str(session)
        if MODE == "refuse":
            return self.answer(sender, options["handle_token"], 2, {})
        results = {"shortcuts": dbus.Array(
            [dbus.Struct((sid, dict(opts, trigger_description=opts.get("preferred_trigger", ""))),
                         signature="sa{sv}") for sid, opts in shortcuts], signature="(sa{sv})")}
        return self.answer(sender, options["handle_token"], 0, results)

    @dbus.service.signal(IFACE, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method("org.tavrel.test.PortalStandIn", in_signature="", out_signature="s")
    def Recorded(self):
        return json.dumps({"session": getattr(self, "bound_session", ""),
                           "shortcuts": self.bound, "closed": self.closed})

    @dbus.service.method("org.tavrel.test.PortalStandIn", in_signature="os", out_signature="")
    def Activate(self, session, shortcut_id):
        self.Activated(session, shortcut_id, dbus.UInt64(1), dbus.Dictionary({}, signature="sv"))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
GLib.MainLoop().run()
