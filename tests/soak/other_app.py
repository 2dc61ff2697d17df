#!/usr/bin/python3
"""Another application on the soak's bus, showing and closing its own
notifications, and a peer that sends the agent forged button presses.

Usage: other_app.py BUS_ADDRESS APP_NAME

It behaves as a careful client should: it follows who owns
org.freedesktop.Notifications, sends every call to that owner's unique name,
and drops its ids when the owner changes, so that it never touches a
notification of someone else. The soak harness drives it through stdin, one
JSON object per line, and reads its records from stdout. Run it with Debian's
/usr/bin/python3.

Records: {"ev":"ready","name":UNIQUE_NAME}, {"ev":"shown","id":ID,"owner":O},
{"ev":"failed","error":TEXT}, {"ev":"spoofed","dest":D,"id":ID,"key":K}
Commands:
  {"cmd":"show","expire":MS}     a new notification
  {"cmd":"replace","pick":N}     replaces one of its open notifications
  {"cmd":"close","pick":N}       closes one of them
  {"cmd":"spoof","dest":NAME,"id":ID,"key":K}
                                 sends ActionInvoked(ID, K) to NAME as if it
                                 were the notification service
pick chooses among the open notifications, oldest first, modulo their number.
It ends when its stdin closes.
"""

import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.dont_write_bytecode = True  # the source tree stays clean
from jsonlines import out, watch_commands  # noqa: E402

SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


class App:
    def __init__(self, address, app_name):
        self.app_name = app_name
        self.loop = GLib.MainLoop()
        self.conn = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.conn.set_exit_on_disconnect(False)
        self.open = []  # ids shown by the current owner and not closed, oldest first
        self.count = 0
        self.conn.add_signal_receiver(self.on_owner, "NameOwnerChanged", "org.freedesktop.DBus",
                                      "org.freedesktop.DBus", "/org/freedesktop/DBus", arg0=SERVICE)
        self.conn.add_signal_receiver(self.on_closed, "NotificationClosed", IFACE, None, PATH,
                                      sender_keyword="sender")
        try:
            self.owner = str(self.conn.get_name_owner(SERVICE))
        except dbus.DBusException:
            self.owner = ""
        watch_commands(self.loop, self.command)
        out({"ev": "ready", "name": self.conn.get_unique_name()})

    def on_owner(self, name, old, new):
        self.owner = str(new)
        self.open = []  # they died with the old owner

    def on_closed(self, nid, reason, sender=None):
        if sender == self.owner and int(nid) in self.open:
            self.open.remove(int(nid))

    def call(self, member, signature, args, on_reply):
        if not self.owner:
            return
        owner = self.owner
        self.conn.call_async(owner, PATH, IFACE, member, signature, args,
                             lambda *r: on_reply(owner, *r),
                             lambda e: out({"ev": "failed", "error": str(e)}))

    def notify(self, replaces, expire):
        self.count += 1
        args = (self.app_name, dbus.UInt32(replaces), "", "other %d" % self.count, "not an alert",
                dbus.Array(["default", "Open", "reply", "Reply"], signature="s"),
                dbus.Dictionary({"urgency": dbus.Byte(1)}, signature="sv"), dbus.Int32(expire))

        def shown(owner, nid):
            nid = int(nid)
            if owner == self.owner and nid not in self.open:
                self.open.append(nid)
            out({"ev": "shown", "id": nid, "owner": owner})
        self.call("Notify", "susssasa{sv}i", args, shown)

    def command(self, c):
        cmd = c["cmd"]
        if cmd == "show":
            self.notify(0, c["expire"])
        elif cmd == "replace" and self.open:
            self.notify(self.open[c["pick"] % len(self.open)], c.get("expire", 0))
        elif cmd == "close" and self.open:
            nid = self.open.pop(c["pick"] % len(self.open))
            self.call("CloseNotification", "u", (dbus.UInt32(nid),), lambda owner: None)
        elif cmd == "spoof":
            sig = dbus.lowlevel.SignalMessage(PATH, IFACE, "ActionInvoked")
            sig.set_destination(c["dest"])
            sig.append(dbus.UInt32(c["id"]), c["key"], signature="us")
            self.conn.send_message(sig)
            self.conn.flush()
            out({"ev": "spoofed", "dest": c["dest"], "id": c["id"], "key": c["key"]})


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: other_app.py BUS_ADDRESS APP_NAME")
    app = App(sys.argv[1], sys.argv[2])
    app.loop.run()


if __name__ == "__main__":
    main()
