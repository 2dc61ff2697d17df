#!/usr/bin/python3
"""The soak's desktop notification service, with faults on demand.

Usage: notifyd.py BUS_ADDRESS STYLE_JSON

Owns org.freedesktop.Notifications on the bus and behaves like a real
service: it numbers notifications from 1, reuses the id on a replace, lets
notifications sent with expire_timeout -1 expire, and sends ActionInvoked and
NotificationClosed. The soak harness drives it through stdin and reads what it
did from stdout, one JSON object per line each way. Run it with Debian's
/usr/bin/python3, which has the dbus and gi modules.

STYLE_JSON picks how it differs from other services, as real ones do:
  unicast              signals go to the connection that showed the
                       notification (dunst), not to everyone (xfce4-notifyd)
  close_on_action      a button press also closes the notification, reason 2
  unknown_close_error  CloseNotification of an id that is not open answers an
                       error (dunst answers success)
  expire_ms            how long a notification sent with expire_timeout -1
                       stays
  spare_app            Notify calls with this app_name never get a fault

Records on stdout; "t" is time.monotonic() (CLOCK_MONOTONIC, the same clock in
every process), taken before the thing recorded goes out:
  {"ev":"ready","name":UNIQUE_NAME}
  {"ev":"call","serial":N,"sender":..,"dest":..,"member":..,"sig":..,"args":[..]}
                       every method call on the service's object, on arrival
  {"ev":"reply","sender":..,"serial":N,"member":..,"ok":true,"id":ID}
  {"ev":"reply","sender":..,"serial":N,"member":..,"ok":false,"error":NAME,"injected":B}
                       injected: the failure was a fault asked for
  {"ev":"closed","id":ID,"reason":R}       NotificationClosed sent
  {"ev":"pressed","id":ID,"key":K,"dest":D} ActionInvoked sent
  {"ev":"pong","seq":N}                    every record before it is out
  {"ev":"list","items":[{"id","owner","args"}],"delayed":N}  the open
                               notifications, and how many Notify calls
                               a "slow" still holds back

Commands on stdin:
  {"cmd":"fail","n":N}         answer the next N Notify calls with an error
  {"cmd":"slow","ms":[..]}     answer the next Notify calls after these delays
  {"cmd":"hang"}               never answer the next Notify call
  {"cmd":"calm"}               forget the faults asked for and not used yet
  {"cmd":"press","id":ID,"key":K,"to":"owner"|"all"|NAME,"close":B,"reserve":B,"open":B}
                       send ActionInvoked(ID, K); close: then close it as
                       the user's press does (reason 2); reserve: never give
                       out ID from now on; open: only if ID is open (else
                       the record says "skipped")
  {"cmd":"dismiss","id":ID}    the user closes it (reason 2)
  {"cmd":"ping","seq":N}  {"cmd":"list"}
It ends when its stdin closes.
"""

import json
import sys
import time

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.dont_write_bytecode = True  # the source tree stays clean
from jsonlines import out, watch_commands  # noqa: E402

SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
NOTIFY_SIGNATURE = "susssasa{sv}i"


def plain(value):
    """A D-Bus value as JSON: a variant becomes [type code, value]."""
    if getattr(value, "variant_level", 0) > 0:
        code = {dbus.Byte: "y", dbus.Boolean: "b", dbus.Int32: "i", dbus.UInt32: "u",
                dbus.String: "s", dbus.Int64: "x", dbus.UInt64: "t", dbus.Double: "d"}
        t = next((c for cls, c in code.items() if isinstance(value, cls)), "?")
        return [t, plain(type(value)(value))]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


class Service:
    def __init__(self, address, style):
        self.style = style
        self.loop = GLib.MainLoop()
        self.conn = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.conn.set_exit_on_disconnect(False)
        self.shown = {}        # id -> {"owner", "args", "timer"}
        self.next_id = 1
        self.reserved = set()  # ids never to give out
        self.fail = 0          # faults asked for and not used yet
        self.slow = []
        self.delayed = 0       # Notify calls that a "slow" holds back now
        self.hang = False
        self.held = []         # Notify calls never to be answered
        self.conn.add_message_filter(self.on_message)
        # The old service may still be on its way out: wait for the name.
        deadline = time.monotonic() + 10
        while self.conn.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
                dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            if time.monotonic() > deadline:
                raise SystemExit("notifyd: cannot own " + SERVICE)
            time.sleep(0.05)
        watch_commands(self.loop, self.command)
        out({"ev": "ready", "name": self.conn.get_unique_name()})

    # The bus side.

    def on_message(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL or msg.get_path() != PATH:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        member = msg.get_member()
        args = msg.get_args_list()
        out({"ev": "call", "serial": msg.get_serial(), "sender": msg.get_sender(),
             "dest": msg.get_destination(), "member": member, "sig": msg.get_signature() or "",
             "args": plain(args)})
        if member == "GetCapabilities":
            self.reply(msg, [(["actions", "body", "persistence"], "as")])
        elif member == "GetServerInformation":
            self.reply(msg, [("soak-notifyd", "s"), ("vardel", "s"), ("1.0", "s"), ("1.2", "s")])
        elif member == "Notify":
            self.on_notify(msg, args)
        elif member == "CloseNotification":
            self.on_close(msg, args)
        else:
            self.error(msg, "org.freedesktop.DBus.Error.UnknownMethod", "no method " + member)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def on_notify(self, msg, args):
        if (msg.get_signature() or "") != NOTIFY_SIGNATURE:
            self.error(msg, "org.freedesktop.DBus.Error.InvalidArgs", "want " + NOTIFY_SIGNATURE)
            return
        if str(args[0]) != self.style.get("spare_app"):
            if self.fail > 0:
                self.fail -= 1
                self.error(msg, "org.freedesktop.Notifications.Error.Failed", "injected failure", True)
                return
            if self.hang:
                self.hang = False
                self.held.append(msg)  # answered by no one: the harness kills this service
                return
            if self.slow:
                self.delayed += 1
                GLib.timeout_add(self.slow.pop(0), self.show_late, msg, args)
                return
        self.show(msg, args)

    def show_late(self, msg, args):
        self.delayed -= 1
        return self.show(msg, args)

    def show(self, msg, args):
        """Shows the notification and answers its Notify call."""
        replaces = int(args[1])
        expire = int(args[7])
        if replaces in self.shown:  # any owner's: services do not check
            nid = replaces
            self.stop_timer(nid)
        else:
            while self.next_id in self.reserved:
                self.next_id += 1
            nid = self.next_id
            self.next_id += 1
        entry = {"owner": msg.get_sender(), "args": plain(args), "timer": None}
        self.shown[nid] = entry
        lifetime = self.style["expire_ms"] if expire < 0 else expire
        if lifetime > 0:
            entry["timer"] = GLib.timeout_add(lifetime, self.close, nid, 1)
        self.reply(msg, [(dbus.UInt32(nid), "u")], nid)
        return False  # a one-shot timer

    def on_close(self, msg, args):
        if (msg.get_signature() or "") != "u":
            self.error(msg, "org.freedesktop.DBus.Error.InvalidArgs", "want u")
            return
        nid = int(args[0])
        if nid in self.shown:
            self.close(nid, 3)
        elif self.style["unknown_close_error"]:
            self.error(msg, "org.freedesktop.Notifications.Error.InvalidId", "no notification %d" % nid)
            return
        self.reply(msg, [])

    def close(self, nid, reason):
        entry = self.shown.pop(nid, None)
        if entry is None:
            return False
        self.stop_timer(nid, entry)
        self.signal(entry["owner"], "NotificationClosed", [(nid, "u"), (reason, "u")],
                    {"ev": "closed", "id": nid, "reason": reason})
        return False

    def stop_timer(self, nid, entry=None):
        entry = entry or self.shown.get(nid)
        if entry and entry["timer"] is not None:
            GLib.source_remove(entry["timer"])
            entry["timer"] = None

    def reply(self, msg, values, nid=None):
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        if values:
            reply.append(*[v for v, _ in values], signature="".join(s for _, s in values))
        record = {"ev": "reply", "sender": msg.get_sender(), "serial": msg.get_serial(), "member": msg.get_member(),
                  "ok": True}
        if nid is not None:
            record["id"] = nid
        record["t"] = time.monotonic()
        self.conn.send_message(reply)
        self.conn.flush()
        out(record)

    def error(self, msg, name, text, injected=False):
        record = {"ev": "reply", "sender": msg.get_sender(), "serial": msg.get_serial(), "member": msg.get_member(),
                  "ok": False, "error": name, "injected": injected, "t": time.monotonic()}
        self.conn.send_message(dbus.lowlevel.ErrorMessage(msg, name, text))
        self.conn.flush()
        out(record)

    def signal(self, owner, member, values, record):
        sig = dbus.lowlevel.SignalMessage(PATH, IFACE, member)
        dest = owner if self.style["unicast"] and owner else None
        if dest:
            sig.set_destination(dest)
        sig.append(*[dbus.UInt32(v) if s == "u" else v for v, s in values],
                   signature="".join(s for _, s in values))
        record["dest"] = dest or "*"
        record["t"] = time.monotonic()
        self.conn.send_message(sig)
        self.conn.flush()
        out(record)

    # The harness's side.

    def command(self, c):
        cmd = c["cmd"]
        if cmd == "fail":
            self.fail += c["n"]
        elif cmd == "slow":
            self.slow.extend(c["ms"])
        elif cmd == "hang":
            self.hang = True
        elif cmd == "calm":
            self.fail, self.slow, self.hang = 0, [], False
        elif cmd == "press":
            nid, key = c["id"], c["key"]
            if c.get("reserve"):
                self.reserved.add(nid)
            entry = self.shown.get(nid)
            if c.get("open") and entry is None:  # it expired or was closed meanwhile
                out({"ev": "pressed", "id": nid, "key": key, "skipped": True})
                return
            to = c.get("to", "owner")
            owner = (entry["owner"] if entry else None) if to == "owner" else None if to == "all" else to
            # The destination is explicit here: the style decides only for
            # the service's own signals about a notification.
            sig = dbus.lowlevel.SignalMessage(PATH, IFACE, "ActionInvoked")
            if owner:
                sig.set_destination(owner)
            sig.append(dbus.UInt32(nid), key, signature="us")
            record = {"ev": "pressed", "id": nid, "key": key, "dest": owner or "*", "t": time.monotonic()}
            self.conn.send_message(sig)
            self.conn.flush()
            out(record)
            if c.get("close") and entry:
                self.close(nid, 2)
        elif cmd == "dismiss":
            self.close(c["id"], 2)
        elif cmd == "ping":
            out({"ev": "pong", "seq": c["seq"]})
        elif cmd == "list":
            out({"ev": "list", "items": [{"id": i, "owner": e["owner"], "args": e["args"]}
                                         for i, e in sorted(self.shown.items())],
                 "delayed": self.delayed})
        else:
            raise ValueError("unknown command " + cmd)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: notifyd.py BUS_ADDRESS STYLE_JSON")
    service = Service(sys.argv[1], json.loads(sys.argv[2]))
    service.loop.run()


if __name__ == "__main__":
    main()
