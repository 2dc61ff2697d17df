#!/usr/bin/python3
"""A stand-in for the desktop notification service, for tests.

Usage: stub_notifyd.py BUS_ADDRESS [COMMAND ...]
       stub_notifyd.py --activated

Connects to the bus, owns org.freedesktop.Notifications and answers
GetCapabilities, Notify and CloseNotification on /org/freedesktop/Notifications.
Each COMMAND (one argument each, the commands below) is carried out before
the name is owned, so that a service that takes over the name behaves so from
its first call. It ends when its stdin closes. With --activated it is a
service that the bus starts on demand: it takes the bus from
DBUS_STARTER_ADDRESS, answers normally, reads no commands and ends with the
bus. Run it with Debian's /usr/bin/python3, which has
the dbus and gi modules.

Output, one line each, on stdout:
  ready <unique name>          once the name is owned
  call<TAB><sender><TAB><member><TAB><signature><TAB><args>
                               for every method call on the service's object,
                               written before the call is answered
  ok [<text>] | err <text>     the answer to a command

<args> renders each argument by its type, separated by blanks: strings in
JSON quotes, numbers in decimal, booleans true/false, arrays [a,b],
dictionaries {k:v}, structs (a,b), variants <type:value>.

Commands, one a line, on stdin:
  ping                         answers ok; every call received before is
                               already reported
  mode <member> normal         answer as a notification service would:
                               GetCapabilities the capabilities (at first
                               ["actions","body"]); Notify a
                               new id (1, 2, ...); CloseNotification of an
                               open id emits NotificationClosed(id, 3) to all
                               and answers, of any other id an error
  mode <member> hold           keep the calls unanswered until release
  mode <member> error [<name> [<message>]]
                               answer with an error reply
  mode <member> reply <sig>    answer with canned values of the signature
                               (s, i, u, y, b, as; "-" for no values)
  mode <member> silent         CloseNotification only: answer, emit nothing
  release <member>             answer the held calls normally and go back
                               to normal
  release-all                  the same for every member, answering the held
                               calls in the order they came, as a service
                               that stalled and recovers does
  caps <capability> ...        the capabilities GetCapabilities answers
  last-id                      answers "ok <id>": the id of the latest
                               answered Notify (0 before the first)
  open                         answers "ok <id> ...": the ids shown and not
                               closed, in increasing order
  reuse on|off                 Notify with the replaces_id of an open
                               notification answers that id (off: a new id)
  signal <dest|*> <path> <interface> <member> [<type>:<value> ...]
                               emits a signal, to one connection or to all;
                               values are u:5, i:-1, y:1, s:text or
                               s:"json text"; answers ok once sent
"""

import json
import os
import re
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


def out(line):
    sys.stdout.buffer.write(line.encode("utf-8", "surrogateescape") + b"\n")
    sys.stdout.buffer.flush()


def complete_types(sig):
    """Splits a signature into its complete types."""
    types, i = [], 0
    while i < len(sig):
        j = end_of_type(sig, i)
        types.append(sig[i:j])
        i = j
    return types


def end_of_type(sig, i):
    c = sig[i]
    if c == "a":
        return end_of_type(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        depth, j = 0, i
        while True:
            if sig[j] == c:
                depth += 1
            elif sig[j] == close:
                depth -= 1
                if depth == 0:
                    return j + 1
            j += 1
    return i + 1


def type_of(value):
    """The D-Bus type of a value that came in a variant."""
    for cls, code in ((dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"),
                      (dbus.UInt16, "q"), (dbus.Int32, "i"), (dbus.UInt32, "u"),
                      (dbus.Int64, "x"), (dbus.UInt64, "t"), (dbus.Double, "d"),
                      (dbus.ObjectPath, "o"), (dbus.Signature, "g"),
                      (dbus.String, "s")):
        if isinstance(value, cls):
            return code
    if isinstance(value, dbus.Dictionary):
        return "a{" + (value.signature or "sv") + "}"
    if isinstance(value, dbus.Array):
        return "a" + (value.signature or "v")
    if isinstance(value, dbus.Struct):
        return "(" + "".join(type_of(v) for v in value) + ")"
    return "?"


def render(value, t):
    c = t[0]
    if c == "b":
        return "true" if value else "false"
    if c in "ynqiuxth":
        return str(int(value))
    if c == "d":
        return repr(float(value))
    if c in "sog":
        return json.dumps(str(value), ensure_ascii=False)
    if c == "v":
        inner = type_of(value)
        return "<" + inner + ":" + render(value, inner) + ">"
    if c == "a":
        inner = t[1:]
        if inner[0] == "{":
            kt, vt = complete_types(inner[1:-1])
            return "{" + ",".join(render(k, kt) + ":" + render(v, vt)
                                  for k, v in value.items()) + "}"
        return "[" + ",".join(render(v, inner) for v in value) + "]"
    if c == "(":
        return "(" + ",".join(render(v, vt) for v, vt in
                              zip(value, complete_types(t[1:-1]))) + ")"
    return "?"


def render_args(msg):
    sig = msg.get_signature() or ""
    return " ".join(render(v, t) for v, t in
                    zip(msg.get_args_list(), complete_types(sig)))


# Words are separated by blanks; a JSON string may hold blanks.
TOKEN = re.compile(r'(?:[^ "]|"(?:\\.|[^"\\])*")+')

CANNED = {"s": "x", "i": -1, "u": 7, "y": 1, "b": True, "as": []}


def parse_value(token):
    t, _, text = token.partition(":")
    if t == "s":
        return t, json.loads(text) if text.startswith('"') else text
    if t in ("u", "i", "y", "n", "q", "x", "t"):
        return t, int(text)
    if t == "b":
        return t, text == "true"
    raise ValueError("unknown value type in " + token)


class Stub:
    def __init__(self, address, commands=(), activated=False):
        self.loop = GLib.MainLoop()
        self.conn = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.conn.set_exit_on_disconnect(activated)
        self.modes = {}      # member -> (mode, args)
        self.held = []       # messages held, in the order they came
        self.open = set()    # ids shown and not closed
        self.next_id = 1
        self.last_id = 0
        self.reuse = False
        self.inbuf = b""
        self.caps = ["actions", "body"]
        for line in commands:
            self.command(TOKEN.findall(line))
        self.conn.add_message_filter(self.on_message)
        if self.conn.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
                dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise SystemExit("stub: cannot own " + SERVICE)
        if not activated:
            GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                              self.on_stdin)
            out("ready " + self.conn.get_unique_name())

    # Bus side.

    def on_message(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        if msg.get_path() != PATH:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        member = msg.get_member()
        out("call\t%s\t%s\t%s\t%s" % (msg.get_sender(), member,
                                      msg.get_signature() or "", render_args(msg)))
        mode, args = self.modes.get(member, ("normal", []))
        if mode == "hold":
            self.held.append(msg)
        elif mode == "error":
            name = args[0] if args else "org.freedesktop.DBus.Error.Failed"
            text = " ".join(args[1:]) if len(args) > 1 else "stub failure"
            self.send(dbus.lowlevel.ErrorMessage(msg, name, text))
        elif mode == "reply":
            reply = dbus.lowlevel.MethodReturnMessage(msg)
            sig = args[0] if args and args[0] != "-" else ""
            types = complete_types(sig)
            if types:
                reply.append(*[CANNED[t] for t in types], signature=sig)
            self.send(reply)
        else:
            self.answer(msg, silent=(mode == "silent"))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def answer(self, msg, silent=False):
        member = msg.get_member()
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        args = msg.get_args_list()
        if member == "GetCapabilities":
            reply.append(self.caps, signature="as")
        elif member == "Notify":
            replaces = int(args[1]) if len(args) > 1 else 0
            if self.reuse and replaces in self.open:
                nid = replaces
            else:
                nid = self.next_id
                self.next_id += 1
            self.open.add(nid)
            self.last_id = nid
            reply.append(nid, signature="u")
        elif member == "CloseNotification":
            nid = int(args[0]) if args else 0
            if nid not in self.open and not silent:
                self.send(dbus.lowlevel.ErrorMessage(
                    msg, "org.freedesktop.Notifications.Error.InvalidId",
                    "no notification with id %d" % nid))
                return
            if not silent:
                self.open.discard(nid)
                self.emit("*", PATH, IFACE, "NotificationClosed", [("u", nid), ("u", 3)])
        else:
            self.send(dbus.lowlevel.ErrorMessage(
                msg, "org.freedesktop.DBus.Error.UnknownMethod", "no method " + member))
            return
        self.send(reply)

    def send(self, msg):
        self.conn.send_message(msg)
        self.conn.flush()

    def emit(self, dest, path, iface, member, values):
        sig = dbus.lowlevel.SignalMessage(path, iface, member)
        if dest != "*":
            sig.set_destination(dest)
        if values:
            sig.append(*[v for _, v in values], signature="".join(t for t, _ in values))
        self.send(sig)

    # Control side.

    def on_stdin(self, fd, condition):
        data = os.read(fd, 65536) if condition & GLib.IO_IN else b""
        if not data:
            self.loop.quit()
            return False
        self.inbuf += data
        while b"\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\n", 1)
            try:
                result = self.command(TOKEN.findall(line.decode("utf-8")))
                out("ok" if not result else "ok " + result)
            except Exception as e:  # the test sees the failure as an answer
                out("err %s: %s" % (type(e).__name__, e))
        return True

    def command(self, words):
        cmd, args = words[0], words[1:]
        if cmd == "ping":
            return ""
        if cmd == "mode":
            self.modes[args[0]] = (args[1], args[2:])
            return ""
        if cmd in ("release", "release-all"):
            members = [args[0]] if cmd == "release" else [m for m, (mode, _) in self.modes.items() if mode == "hold"]
            for member in members:
                self.modes.pop(member, None)
            released = [m for m in self.held if m.get_member() in members]
            self.held = [m for m in self.held if m.get_member() not in members]
            for msg in released:
                self.answer(msg)
            return ""
        if cmd == "caps":
            self.caps = list(args)
            return ""
        if cmd == "last-id":
            return str(self.last_id)
        if cmd == "open":
            return " ".join(str(i) for i in sorted(self.open))
        if cmd == "reuse":
            self.reuse = args[0] == "on"
            return ""
        if cmd == "signal":
            dest, path, iface, member = args[:4]
            self.emit(dest, path, iface, member, [parse_value(a) for a in args[4:] if a])
            return ""
        raise ValueError("unknown command " + cmd)


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: stub_notifyd.py BUS_ADDRESS [COMMAND ...] | --activated")
    if sys.argv[1] == "--activated":
        # Nobody reads what it reports, and the bus may have given it no
        # usable standard output.
        sys.stdout = open(os.devnull, "w")
        stub = Stub(os.environ["DBUS_STARTER_ADDRESS"], activated=True)
    else:
        stub = Stub(sys.argv[1], sys.argv[2:])
    stub.loop.run()


if __name__ == "__main__":
    main()
