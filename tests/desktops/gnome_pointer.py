#!/usr/bin/python3
"""The user's pointer and eyes on a headless GNOME Shell, for the desktop
tests (gnome_pointer.py WIDTH HEIGHT, the screen's size): moves and clicks through mutter's remote-desktop interface (what a
remote-desktop client does) and takes screenshots through the Shell.

Reads one command a line on standard input and answers each with one line,
"ok" or "error TEXT":

  move X Y     put the pointer at X,Y (screen pixels)
  click        press and release the left button where the pointer is
  shot PATH    save a screenshot of the screen as PNG at PATH

The Shell takes screenshots only for callers it knows, so this owns the name
org.gnome.Screenshot first. Runs on the session bus of $DBUS_SESSION_BUS_ADDRESS."""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BTN_LEFT = 0x110  # evdev's left button
RD = "org.gnome.Mutter.RemoteDesktop"


def call(bus, dest, path, iface, method, args=None, reply=None):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 10000, None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                 GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), "(u)").unpack()[0]
    if owned != 1:
        print(f"error could not own org.gnome.Screenshot ({owned})", flush=True)
        return 1
    session = call(bus, RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)").unpack()[0]
    call(bus, RD, session, RD + ".Session", "Start")

    def motion(dx, dy):
        call(bus, RD, session, RD + ".Session", "NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, dy)))

    # The Shell starts in the overview; leave it, as a user does at login.
    call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
         GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))))
    # The pointer starts somewhere; a long move down and right puts it in the
    # bottom right corner (the top left one would open the overview).
    motion(20000, 20000)
    x, y = int(sys.argv[1]) - 1, int(sys.argv[2]) - 1
    print("ok", flush=True)
    for line in sys.stdin:
        words = line.split()
        try:
            if words[0] == "move":
                nx, ny = int(words[1]), int(words[2])
                motion(nx - x, ny - y)
                x, y = nx, ny
            elif words[0] == "click":
                for pressed in (True, False):
                    call(bus, RD, session, RD + ".Session", "NotifyPointerButton",
                         GLib.Variant("(ib)", (BTN_LEFT, pressed)))
            elif words[0] == "shot":
                ok, _ = call(bus, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                             "org.gnome.Shell.Screenshot", "Screenshot",
                             GLib.Variant("(bbs)", (False, False, words[1])), "(bs)").unpack()
                if not ok:
                    raise RuntimeError("the Shell refused the screenshot")
            else:
                raise ValueError(f"unknown command {words[0]!r}")
            print("ok", flush=True)
        except (GLib.Error, RuntimeError, ValueError, IndexError) as e:
            print(f"error {e}", flush=True)
    call(bus, RD, session, RD + ".Session", "Stop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
