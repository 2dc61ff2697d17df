#!/usr/bin/python3
"""Prints what goes to and from the notification service on a session bus,
one JSON object a line, for the tests under a real notification service.

Usage: notify_watch.py    (the bus of $DBUS_SESSION_BUS_ADDRESS)

It becomes a monitor of the bus (org.freedesktop.DBus.Monitoring), prints
{"ready": true} once it is one, then one line for each call of the
org.freedesktop.Notifications interface, each reply to such a call, and
each signal of that interface:
  {"t": T, "type": "call", "sender": NAME, "serial": N, "member": M, "args": [...]}
  {"t": T, "type": "reply" or "error", "dest": NAME, "reply_serial": N, "member": M, "args": [...]}
  {"t": T, "type": "signal", "sender": NAME, "dest": NAME or null, "member": M, "args": [...]}
t is time.monotonic() (CLOCK_MONOTONIC) when it arrived; arguments are plain
JSON, variants unwrapped (the urgency hint is a number). Unlike
dbus-monitor's text, a string with line ends or quotes stays one value. Run
it with Debian's /usr/bin/python3, which has the dbus and gi modules; it runs
until it is killed.
"""

import json
import os
import time

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


def plain(value):
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def main():
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"], mainloop=DBusGMainLoop())
    bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                      "BecomeMonitor", "asu",
                      (["type='method_call',interface='%s'" % IFACE, "type='signal',interface='%s'" % IFACE,
                        "type='method_return'", "type='error'"], 0))
    calls = {}  # (sender, serial) -> member, of calls not answered yet

    def on_message(conn, msg):
        t = time.monotonic()
        kind = msg.get_type()
        rec = None
        if kind == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL and msg.get_interface() == IFACE:
            calls[msg.get_sender(), msg.get_serial()] = msg.get_member()
            rec = {"type": "call", "sender": msg.get_sender(), "serial": msg.get_serial(), "member": msg.get_member()}
        elif kind in (dbus.lowlevel.MESSAGE_TYPE_METHOD_RETURN, dbus.lowlevel.MESSAGE_TYPE_ERROR):
            member = calls.pop((msg.get_destination(), msg.get_reply_serial()), None)
            if member is not None:
                rec = {"type": "reply" if kind == dbus.lowlevel.MESSAGE_TYPE_METHOD_RETURN else "error",
                       "dest": msg.get_destination(), "reply_serial": msg.get_reply_serial(), "member": member}
        elif kind == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and msg.get_interface() == IFACE:
            rec = {"type": "signal", "sender": msg.get_sender(), "dest": msg.get_destination(),
                   "member": msg.get_member()}
        if rec is not None:
            rec["t"] = t
            rec["args"] = plain(msg.get_args_list())
            print(json.dumps(rec, ensure_ascii=False), flush=True)
        # A monitor must never answer: every message is taken as handled.
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(on_message)
    print(json.dumps({"ready": True}), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
