#!/usr/bin/python3
"""A stand-in for vardel-agent, to try the demo server and the headless desktop.

Takes the agent's flags (--server, --token, --app-name), reads the event
stream, shows each event through org.freedesktop.Notifications with the
agent's buttons and urgency, acknowledges each delivery, closes the
notification of an "acked" frame, and answers button presses by posting to the
event's ack or snooze URL (or fetching its page for "default"). It reconnects
after one second when the stream ends. Needs Debian's python3-dbus and
python3-gi.
"""

import argparse
import http.client
import json
import signal
import sys
import threading
import time
import urllib.parse
import urllib.request

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def log(level, msg, **attrs):
    extra = "".join(f" {k}={json.dumps(v, ensure_ascii=False) if ' ' in str(v) or not str(v) else v}"
                    for k, v in attrs.items())
    sys.stderr.write(time.strftime("%Y/%m/%d %H:%M:%S ") + f"{level} {msg}{extra}\n")
    sys.stderr.flush()


def snooze_label(seconds):
    if seconds <= 0:
        return "等会儿"
    hours, minutes = seconds // 3600, seconds % 3600 // 60
    if hours == 0:
        return f"等 {minutes} 分钟"
    return f"等 {hours} 小时" if seconds % 3600 == 0 else f"等 {hours} 小时 {minutes} 分钟"


def urgency(level, severity):
    by_level = {"L0": 2, "L1": 1, "L2": 0, "L3": 0}
    if level in by_level:
        return by_level[level]
    return {"critical": 2, "error": 2, "warning": 1, "info": 0, "debug": 0}.get(severity, 1)


def actions(frame):
    out = []
    if frame.get("ack_url"):
        out += ["vardel-ack", "已处理"]
        if frame.get("snooze_url"):
            out += ["vardel-snooze", snooze_label(frame.get("snooze_seconds") or 0)]
    if frame.get("url"):
        out += ["default", "打开"]
    return out


def post(url, headers=None, body=b""):
    req = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return resp.status


class StandIn:
    def __init__(self, args):
        self.server = args.server.rstrip("/")
        self.token = args.token
        self.app_name = args.app_name
        bus = dbus.SessionBus()
        self.service = dbus.Interface(bus.get_object(BUS_NAME, PATH), BUS_NAME)
        self.service.GetCapabilities()
        bus.add_signal_receiver(self.on_action, "ActionInvoked", BUS_NAME, path=PATH)
        bus.add_signal_receiver(self.on_closed, "NotificationClosed", BUS_NAME, path=PATH)
        self.shown = {}     # notification id -> frame
        self.by_event = {}  # event id -> notification id

    def show(self, frame):
        eid = frame.get("event_id", "")
        if frame.get("type") == "acked":
            nid = self.by_event.get(eid)
            if nid:
                self.service.CloseNotification(dbus.UInt32(nid))
                log("INFO", "notification dismissed, event acknowledged elsewhere", event_id=eid)
            return
        nid = int(self.service.Notify(
            self.app_name, dbus.UInt32(self.by_event.get(eid, 0)), "",
            frame.get("title", ""), frame.get("body", ""),
            dbus.Array(actions(frame), signature="s"),
            {"urgency": dbus.Byte(urgency(frame.get("level", ""), frame.get("severity", "")))},
            dbus.Int32(0 if frame.get("ack_url") else -1)))
        if eid and (frame.get("ack_url") or frame.get("url")):
            self.shown[nid] = frame
            self.by_event[eid] = nid
        body = json.dumps({"delivery_id": frame.get("delivery_id", "")}).encode()
        try:
            post(self.server + "/api/v1/agent/ack", body=body, headers={
                "Content-Type": "application/json", "Authorization": "Bearer " + self.token})
        except OSError as e:
            log("WARN", "acknowledging delivery", delivery_id=frame.get("delivery_id", ""), error=str(e))
            return
        log("INFO", "notification shown and acknowledged", delivery_id=frame.get("delivery_id", ""),
            title=frame.get("title", ""), ackable=bool(frame.get("ack_url")))

    def on_action(self, nid, key):
        frame = self.shown.get(int(nid))
        if not frame:
            return
        try:
            if key == "default":
                urllib.request.urlopen(frame["url"], timeout=10).close()
                log("INFO", "opened event link", url=frame["url"])
                return
            url = {"vardel-ack": frame.get("ack_url"), "vardel-snooze": frame.get("snooze_url")}.get(key)
            if not url:
                return
            post(url, headers={"Accept": "application/json"})
        except OSError as e:
            log("WARN", "answering event", event_id=frame.get("event_id", ""), error=str(e))
            return
        log("INFO", "event acknowledged from the desktop" if key == "vardel-ack" else "event snoozed",
            event_id=frame.get("event_id", ""))
        self.service.CloseNotification(dbus.UInt32(nid))

    def on_closed(self, nid, reason):
        frame = self.shown.pop(int(nid), None)
        if frame and self.by_event.get(frame.get("event_id")) == int(nid):
            del self.by_event[frame["event_id"]]

    def read_stream(self):
        """Runs on its own thread; hands each frame to the main loop, in order."""
        url = urllib.parse.urlsplit(self.server)
        delay = 1
        while True:
            conn = http.client.HTTPConnection(url.hostname, url.port or 80)
            try:
                conn.request("GET", url.path + "/api/v1/agent/stream?ack=1", headers={
                    "Accept": "text/event-stream", "Authorization": "Bearer " + self.token})
                resp = conn.getresponse()
                if resp.status != 200:
                    raise OSError(f"server returned {resp.status}: {resp.read().decode(errors='replace')}")
                log("INFO", "connected to notification stream")
                while line := resp.readline():
                    line = line.rstrip(b"\r\n").decode()
                    if line.startswith("data: "):
                        done = threading.Event()
                        GLib.idle_add(self.handle, json.loads(line[6:]), done)
                        done.wait()
                log("INFO", "stream closed by server, reconnecting", delay=f"{delay}s")
            except (OSError, ValueError) as e:
                log("WARN", "stream ended, reconnecting", error=str(e), delay=f"{delay}s")
            finally:
                conn.close()
            time.sleep(delay)

    def handle(self, frame, done):
        try:
            self.show(frame)
        except dbus.DBusException as e:
            log("ERROR", "rendering notification", delivery_id=frame.get("delivery_id", ""), error=str(e))
        finally:
            done.set()
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--app-name", default="vardel-agent")
    args = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    try:
        standin = StandIn(args)
    except dbus.DBusException as e:
        print(f"connecting to notification service: {e}", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    threading.Thread(target=standin.read_stream, daemon=True).start()
    loop.run()
    log("INFO", "vardel-agent stand-in stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
