#!/usr/bin/python3
"""A stand-in for logind's sleep signal on a private system bus, for tests.

Usage: stub_logind.py BUS_ADDRESS

Connects to the bus and prints "ready <unique name>". Then it reads commands,
one a line, on stdin, and answers each with "ok [<text>]" or "err <text>" on
stdout. It ends when its stdin closes. Run it with Debian's /usr/bin/python3,
which has the dbus module. Several may run at once: the one that owns
org.freedesktop.login1 is logind, the others are impostors.

Commands:
  own                    owns org.freedesktop.login1 (err when another
                         connection does)
  release                gives the name up
  sleep true|false [DEST]
                         emits PrepareForSleep(b) from /org/freedesktop/login1,
                         interface org.freedesktop.login1.Manager, to every
                         subscriber, or to the connection DEST alone
  bad DEST               emits PrepareForSleep to DEST with bodies of the wrong
                         type: none, "s" false, "bb" false false, "u" 0
  peer PID               answers "ok <unique name>" of the connection of
                         process PID, once it has made at least two match
                         rules (waits up to 20 s for that)
  ping DEST              calls org.freedesktop.DBus.Peer.Ping on DEST and waits
                         for the answer: DEST has handled everything this
                         connection sent it before
"""

import sys
import time

import dbus
import dbus.bus
import dbus.lowlevel

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
IFACE = "org.freedesktop.login1.Manager"
DBUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus")


def emit(bus, dest, signature, *args):
    msg = dbus.lowlevel.SignalMessage(PATH, IFACE, "PrepareForSleep")
    if signature:
        msg.append(*args, signature=signature)
    if dest:
        msg.set_destination(dest)
    bus.send_message(msg)
    bus.flush()


def peer(bus, pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        names = bus.call_blocking(*DBUS, "org.freedesktop.DBus", "ListNames", "", ())
        for name in names:
            if not name.startswith(":") or name == bus.get_unique_name():
                continue
            try:
                if bus.call_blocking(*DBUS, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                     "s", (name,)) != pid:
                    continue
                stats = bus.call_blocking(*DBUS, "org.freedesktop.DBus.Debug.Stats",
                                          "GetConnectionStats", "s", (name,))
            except dbus.DBusException:
                continue  # gone meanwhile
            if stats.get("MatchRules", 0) >= 2:
                return name
        time.sleep(0.02)
    raise RuntimeError("no subscribed connection of process %d" % pid)


def run(bus, words):
    cmd, args = words[0], words[1:]
    if cmd == "own":
        r = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if r not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
            raise RuntimeError("name not owned: %d" % r)
    elif cmd == "release":
        bus.release_name(NAME)
    elif cmd == "sleep":
        emit(bus, args[1] if len(args) > 1 else None, "b", args[0] == "true")
    elif cmd == "bad":
        emit(bus, args[0], "")
        emit(bus, args[0], "s", "false")
        emit(bus, args[0], "bb", False, False)
        emit(bus, args[0], "u", 0)
    elif cmd == "peer":
        return peer(bus, int(args[0]))
    elif cmd == "ping":
        bus.call_blocking(args[0], "/", "org.freedesktop.DBus.Peer", "Ping", "", ())
    else:
        raise RuntimeError("unknown command " + cmd)
    return ""


def main():
    bus = dbus.bus.BusConnection(sys.argv[1])
    print("ready", bus.get_unique_name(), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            text = run(bus, words)
            print(("ok " + text) if text else "ok", flush=True)
        except (dbus.DBusException, RuntimeError, IndexError, ValueError) as e:
            print("err", str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
