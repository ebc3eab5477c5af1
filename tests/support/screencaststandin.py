# A stand-in for the desktop's ScreenCast portal (org.freedesktop.portal.Desktop) on a private
# session bus, for the tests. It answers CreateSession, SelectSources, Start and
# OpenPipeWireRemote with the portal's Request/Response protocol: every answer is a Response
# signal on the request object named after the caller and its handle_token, sent after the
# method's reply, as the real portal does.
#
# Usage: /usr/bin/python3 screencaststandin.py [options]
#   --log FILE              every call, one JSON object a line: {"call": ..., "path": ...,
#                           "options": {...}} (Session.Close and Request.Close too)
#   --stream NODE[,X,Y,W,H] a stream Start hands out (repeatable; position and size when given)
#   --restore-token TOKEN   the token Start hands out when SelectSources asked for persistence;
#                           single-use as the portal's are: later Starts hand out TOKEN-2, -3...
#   --respond STEP=CODE     the response code of CreateSession, SelectSources or Start (0 granted,
#                           1 cancelled by the user, 2 ended otherwise); 0 when not given
#   --hang STEP             never send STEP's Response (the request stays open)
#   --hang-reply STEP       never reply to the STEP call itself (also OpenPipeWireRemote)
#   --malformed STEP        CreateSession without session_handle, Start with streams of the
#                           wrong type
#   --session-handle string|path   how CreateSession's session_handle is typed (real portals
#                           send a string)
#   --cursor-modes N --source-types N --version N   the interface's properties (7, 3, 4)
#   --no-screencast         own the name but offer no ScreenCast interface
#   --pipewire-socket PATH  OpenPipeWireRemote hands out a socket connected to PATH (a PipeWire
#                           daemon's socket); without it, one end of a socket pair
# A test method org.tavrel.test.ScreenCastStandIn.EndSessions() closes every session as the
# desktop does when the user stops sharing (Session.Closed).
import argparse
import json
import socket

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.ScreenCast"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"
TEST_IFACE = "org.tavrel.test.ScreenCastStandIn"
STEPS = ("CreateSession", "SelectSources", "Start", "OpenPipeWireRemote")


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--stream", action="append", default=[])
    parser.add_argument("--restore-token", default="")
    parser.add_argument("--respond", action="append", default=[])
    parser.add_argument("--hang", action="append", default=[], choices=STEPS)
    parser.add_argument("--hang-reply", action="append", default=[], choices=STEPS)
    parser.add_argument("--malformed", action="append", default=[], choices=STEPS)
    parser.add_argument("--session-handle", default="string", choices=("string", "path"))
    parser.add_argument("--cursor-modes", type=int, default=7)
    parser.add_argument("--source-types", type=int, default=3)
    parser.add_argument("--version", type=int, default=4)
    parser.add_argument("--no-screencast", action="store_true")
    parser.add_argument("--pipewire-socket")
    args = parser.parse_args()
    args.responses = {}
    for item in args.respond:
        step, code = item.split("=")
        if step not in STEPS[:3]:
            parser.error("--respond: no such step " + step)
        args.responses[step] = int(code)
    streams = []
    for item in args.stream:
        fields = [int(f) for f in item.split(",")]
        if len(fields) not in (1, 5):
            parser.error("--stream NODE or NODE,X,Y,W,H")
        streams.append(fields)
    args.streams = streams
    return args


ARGS = parse_args()


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, int):
        return int(value)
    return repr(value)


def log(call, path="", options=None):
    if not ARGS.log:
        return
    with open(ARGS.log, "a") as f:
        f.write(json.dumps({"call": call, "path": str(path), "options": plain(options or {})})
                + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


def failure(text):
    return dbus.exceptions.DBusException(text, name="org.freedesktop.portal.Error.Failed")


# The options' types as the portal checks them: a wrong one fails the call.
OPTION_TYPES = {"handle_token": dbus.String, "session_handle_token": dbus.String,
                "types": dbus.UInt32, "multiple": dbus.Boolean, "cursor_mode": dbus.UInt32,
                "persist_mode": dbus.UInt32, "restore_token": dbus.String}


def check_options(options):
    for key, value in options.items():
        wanted = OPTION_TYPES.get(str(key))
        if wanted is not None and not isinstance(value, wanted):
            raise dbus.exceptions.DBusException(
                "Option %s of the wrong type (%s)" % (key, type(value).__name__),
                name="org.freedesktop.DBus.Error.InvalidArgs")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.open = True

    @dbus.service.signal(REQUEST_IFACE, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST_IFACE, in_signature="", out_signature="")
    def Close(self):
        log("Request.Close", self.path)
        self.finish()

    def finish(self):
        if self.open:
            self.open = False
            self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path, owner):
        super().__init__(bus, path)
        self.path = path
        self.owner = owner
        self.selected = None
        self.started = False
        self.open = True

    @dbus.service.signal(SESSION_IFACE, signature="a{sv}")
    def Closed(self, details):
        pass

    @dbus.service.method(SESSION_IFACE, in_signature="", out_signature="")
    def Close(self):
        log("Session.Close", self.path)
        self.finish()

    def finish(self):
        if self.open:
            self.open = False
            portal.sessions.pop(self.path, None)
            self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.tokens = 0
        # Calls left unanswered and socket ends kept open, so that neither goes away.
        self.kept = []

    def properties(self):
        return {"AvailableSourceTypes": dbus.UInt32(ARGS.source_types),
                "AvailableCursorModes": dbus.UInt32(ARGS.cursor_modes),
                "version": dbus.UInt32(ARGS.version)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.properties() if interface == IFACE and not ARGS.no_screencast else {}
        if name not in props:
            raise dbus.exceptions.DBusException(
                "No such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != IFACE or ARGS.no_screencast:
            # What a GDBus service answers for an interface it does not have.
            raise dbus.exceptions.DBusException(
                "No such interface", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.Dictionary(self.properties(), signature="sv")

    def check(self, step, reply, error, options):
        """False when the call is to stay unanswered or has been answered with an error."""
        if ARGS.no_screencast:
            error(dbus.exceptions.DBusException(
                "No such method", name="org.freedesktop.DBus.Error.UnknownMethod"))
            return False
        try:
            check_options(options)
        except dbus.exceptions.DBusException as e:
            error(e)
            return False
        if step in ARGS.hang_reply:
            self.kept.append((reply, error))
            return False
        return True

    def session(self, path, sender):
        session = self.sessions.get(str(path))
        if session is None or session.owner != sender:
            raise failure("Invalid session")
        return session

    def answer(self, sender, step, token, results):
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(self.bus, path)
        code = ARGS.responses.get(step, 0)
        if code != 0:
            results = {}

        def emit():
            if request.open:
                request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
                request.finish()
            return False

        if step not in ARGS.hang:
            # After the method's reply, as the portal does.
            GLib.idle_add(emit)
        return dbus.ObjectPath(path), code

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender=None, reply=None, error=None):
        log("CreateSession", "", options)
        if not self.check("CreateSession", reply, error, options):
            return
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), options["session_handle_token"])
        results = {}
        if "CreateSession" not in ARGS.malformed:
            handle = dbus.ObjectPath(path) if ARGS.session_handle == "path" else dbus.String(path)
            results["session_handle"] = handle
        request, code = self.answer(sender, "CreateSession", options["handle_token"], results)
        if code == 0:
            self.sessions[path] = Session(self.bus, path, sender)
        reply(request)

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def SelectSources(self, session_path, options, sender=None, reply=None, error=None):
        log("SelectSources", session_path, options)
        if not self.check("SelectSources", reply, error, options):
            return
        try:
            session = self.session(session_path, sender)
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        request, code = self.answer(sender, "SelectSources", options["handle_token"], {})
        if code == 0:
            session.selected = dict(options)
        reply(request)

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def Start(self, session_path, parent_window, options, sender=None, reply=None, error=None):
        log("Start", session_path, dict(options, parent_window=parent_window))
        if not self.check("Start", reply, error, options):
            return
        try:
            session = self.session(session_path, sender)
            if session.selected is None:
                raise failure("Sources not selected")
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        results = {"streams": self.streams()}
        if "Start" in ARGS.malformed:
            results["streams"] = dbus.String("not a list of streams")
        persist = int(session.selected.get("persist_mode", 0))
        if persist != 0 and ARGS.restore_token:
            self.tokens += 1
            token = ARGS.restore_token
            if self.tokens > 1:
                token += "-%d" % self.tokens
            results["persist_mode"] = dbus.UInt32(persist)
            results["restore_token"] = dbus.String(token)
        request, code = self.answer(sender, "Start", options["handle_token"], results)
        if code == 0:
            session.started = True
        reply(request)

    def streams(self):
        lst = []
        for fields in ARGS.streams:
            props = {"source_type": dbus.UInt32(1)}
            if len(fields) == 5:
                props["position"] = dbus.Struct((dbus.Int32(fields[1]), dbus.Int32(fields[2])),
                                                signature="ii")
                props["size"] = dbus.Struct((dbus.Int32(fields[3]), dbus.Int32(fields[4])),
                                            signature="ii")
            lst.append(dbus.Struct((dbus.UInt32(fields[0]), dbus.Dictionary(props, signature="sv")),
                                   signature="ua{sv}"))
        return dbus.Array(lst, signature="(ua{sv})")

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="h", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def OpenPipeWireRemote(self, session_path, options, sender=None, reply=None, error=None):
        log("OpenPipeWireRemote", session_path, options)
        if not self.check("OpenPipeWireRemote", reply, error, options):
            return
        try:
            if not self.session(session_path, sender).started:
                raise failure("Session not started")
            if ARGS.pipewire_socket:
                mine = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                mine.connect(ARGS.pipewire_socket)
            else:
                mine, peer = socket.socketpair()
                self.kept.append(peer)
        except OSError as e:
            error(failure("Cannot connect to PipeWire: %s" % e))
            return
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        # UnixFd holds a duplicate; ours goes.
        reply(dbus.types.UnixFd(mine))
        mine.close()

    @dbus.service.method(TEST_IFACE, in_signature="", out_signature="")
    def EndSessions(self):
        for session in list(self.sessions.values()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.finish()


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
# Last: once the name shows on the bus, everything answers.
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
GLib.MainLoop().run()
