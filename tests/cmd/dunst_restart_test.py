#!/usr/bin/python3
"""The real dunst restarted under a running agent.

A headless desktop of its own (Xvfb, a private session bus, dunst), the
scriptable event server (tests/cmd/event_server.py) and the built agent
($VARDEL_AGENT_BIN). The agent shows an alert; dunst is killed and started
again, and another application shows a notification there at once. The new
dunst numbers from 1 again, so the agent's old id now names nothing of the
agent's. Checked, from what dbus-monitor saw on the bus and from the logs:

  - the alert comes back on the new dunst, as it was shown, and the agent
    logs it;
  - an update of the event replaces the alert's new notification, and an
    "acked" frame closes it; nothing of the agent's ever goes to the other
    application's notification (no CloseNotification of its id, no Notify
    that replaces it), which is still displayed at the end;
  - the agent logs no ERROR and stops with status 0.

Exits with 77 (skipped) when the desktop tools are not installed."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
AGENT = os.environ.get("VARDEL_AGENT_BIN") or os.path.join(REPO, "build", "vardel-agent")
TOOLS = ["Xvfb", "dbus-daemon", "dbus-monitor", "dunst", "dunstctl"]
TOKEN = "restart-test-token"
SERVICE = "org.freedesktop.Notifications"
WAIT = 20  # seconds; a safety net for a broken agent, never reached when it works

# The other application: waits until the new dunst owns the name, shows one
# notification that never expires, prints its id.
OTHER_APP = r"""
import sys, time, dbus
bus = dbus.SessionBus()
end = time.monotonic() + 20
while not bus.name_has_owner("org.freedesktop.Notifications"):
    if time.monotonic() > end:
        sys.exit("no notification service")
    time.sleep(0.005)
n = dbus.Interface(bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
                   "org.freedesktop.Notifications")
print(int(n.Notify("other-app", 0, "", "build finished", "not an alert", [], {}, 0)), flush=True)
"""


def eventually(check, what, seconds=WAIT):
    """Polls check until it returns something true, and returns that; fails
    after seconds."""
    end = time.monotonic() + seconds
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("never happened: " + what)
        time.sleep(0.05)


class Lines:
    """The lines a process writes to one pipe, gathered by a thread."""

    def __init__(self, pipe):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for raw in pipe:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, start=0):
        """The first line from index start on that matches; fails after WAIT."""
        end = time.monotonic() + WAIT
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if re.search(pattern, self.lines[i]):
                        return i, self.lines[i]
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))
                self.cond.wait(left)


def parse_monitor(text):
    """dbus-monitor's output as messages: dicts of the header fields and a
    list of argument lines."""
    messages = []
    for line in text.splitlines():
        m = re.match(r"^(method call|method return|signal|error) .*?sender=(\S+) -> destination=(\S+)"
                     r"(?: serial=\S+)?(?:.*?member=(\w+))?", line)
        if m:
            messages.append({"type": m.group(1), "sender": m.group(2), "destination": m.group(3),
                             "member": m.group(4) or "", "args": []})
        elif messages and line.startswith("   "):
            messages[-1]["args"].append(line.strip())
    return messages


class Desktop:
    """What the tests under a real dunst share: the processes they start
    (self.procs, ended by stop_all), the session bus in self.env, the event
    server in self.server."""

    def start_session(self, drop):
        """A session of its own in self.work: a private bus that starts no
        service on demand, and an X server. self.env is this environment
        without the variables named in drop, pointed at both."""
        env = {k: v for k, v in os.environ.items() if k not in drop}
        bus = self.start(["dbus-daemon", "--config-file=" + os.path.join(REPO, "demo", "session-bus.conf"),
                          "--address=unix:dir=" + self.work, "--nofork", "--print-address=1"], env)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"], env,
                   pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            env["DISPLAY"] = ":" + f.readline().strip()
        self.env = env

    def start_dunst_with_menu(self):
        """dunst on the session, its context menu answered by
        demo/headless/choose-action, which picks the entry named in the file
        "choice" of self.work (see press_acknowledge)."""
        self.start(["dunst", "-config", os.path.join(REPO, "demo", "dunstrc")],
                   dict(self.env, PATH=os.path.join(REPO, "demo", "headless") + ":" + self.env["PATH"],
                        VARDEL_DEMO_RUN=self.work), stdout=subprocess.DEVNULL)
        eventually(self.owner, "dunst took " + SERVICE)

    def press_acknowledge(self, nid):
        """Chooses acknowledge of notification nid in dunst's context menu."""
        chosen = os.path.join(self.work, "chosen")
        with open(os.path.join(self.work, "choice"), "w") as f:
            f.write("[%d,vardel-ack]\n" % nid)
        subprocess.run(["dunstctl", "context"], env=self.env, check=True)
        eventually(lambda: os.path.exists(chosen), "dunst's context menu ran")
        with open(chosen, encoding="utf-8") as f:
            line = f.read().strip()
        os.remove(chosen)
        self.assertTrue(line.endswith("[%d,vardel-ack]" % nid), "dunst's context menu offered no %r" % line)

    def start(self, argv, env, stdout=subprocess.PIPE, pass_fds=()):
        p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                             pass_fds=pass_fds)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
            for pipe in (p.stdin, p.stdout, p.stderr):
                if pipe:
                    pipe.close()

    def owner(self):
        """The unique bus name that owns the notification service, if any."""
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + SERVICE],
                             env=self.env, capture_output=True, text=True)
        m = re.search(r'string "(\S+)"', out.stdout)
        return m.group(1) if m else None

    def send(self, frame):
        """Has the event server send frame on the open stream."""
        self.server.stdin.write(("send " + json.dumps("data: " + json.dumps(frame)) + "\n").encode())
        self.server.stdin.flush()

    def displayed(self):
        out = subprocess.run(["dunstctl", "count", "displayed"], env=self.env, capture_output=True, text=True)
        return int(out.stdout.strip())


class DunstRestart(Desktop, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vardel-restart-")
        self.procs = []
        self.start_session(("DISPLAY", "WAYLAND_DISPLAY"))
        env = self.env
        self.monitor_out = open(os.path.join(self.work, "monitor.txt"), "wb")
        self.start(["dbus-monitor", "--monitor", "type='method_call'", "type='method_return'", "type='signal'"],
                   env, stdout=self.monitor_out)
        self.dunst = self.start_dunst()
        self.server = self.start(["/usr/bin/python3", os.path.join(REPO, "tests", "cmd", "event_server.py"), TOKEN],
                                 env)
        self.server_out = Lines(self.server.stdout)
        _, ready = self.server_out.wait(r"^ready ")
        self.base = "http://127.0.0.1:" + ready.split()[1]

    def tearDown(self):
        self.stop_all()
        self.monitor_out.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_dunst(self):
        dunst = self.start(["dunst", "-config", os.path.join(REPO, "demo", "dunstrc")], self.env,
                           stdout=subprocess.DEVNULL)
        end = time.monotonic() + WAIT
        while self.owner() is None:
            self.assertLess(time.monotonic(), end, "dunst did not take the name")
            time.sleep(0.05)
        return dunst

    def test_the_alert_comes_back_and_the_other_applications_notification_stays_untouched(self):
        home = os.path.join(self.work, "home")
        os.mkdir(home)
        agent = subprocess.Popen([AGENT, "--server", self.base, "--token", TOKEN],
                                 env=dict(self.env, HOME=home, LANG="C.UTF-8"), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        self.procs.append(agent)
        log = Lines(agent.stderr)
        log.wait(r"INFO connected to notification stream")
        alert = {"delivery_id": "d-1", "event_id": "e-1", "title": "数据库主库不可达", "body": "db-1 & db-2",
                 "level": "L0", "ack_url": self.base + "/events/e-1/ack", "url": "https://example.test/e-1"}
        self.send(alert)
        log.wait(r"INFO notification shown and acknowledged delivery_id=d-1 ")

        # dunst dies without a word about its notifications; a new one
        # takes its place, and another application shows a notification.
        self.dunst.send_signal(signal.SIGKILL)
        self.dunst.wait()
        other = self.start(["/usr/bin/python3", "-c", OTHER_APP], self.env)
        self.dunst = self.start_dunst()
        new_dunst = self.owner()
        other_id = other.stdout.readline().decode().strip()
        self.assertTrue(other_id.isdigit(), other.stderr.read().decode())
        log.wait(r"WARN notification service left the session bus waiting=1$")
        log.wait(r"INFO notification shown again event_id=e-1$")

        # An update replaces it, an "acked" frame closes it.
        self.send(dict(alert, delivery_id="d-2", title="数据库主库仍不可达"))
        log.wait(r"INFO notification shown and acknowledged delivery_id=d-2 ")
        self.send({"type": "acked", "event_id": "e-1"})
        log.wait(r"INFO notification dismissed, event acknowledged elsewhere event_id=e-1$")
        self.assertEqual(self.displayed(), 1)  # the other application's

        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(WAIT), 0)
        for line in log.lines:
            self.assertNotRegex(line, r" ERROR ")

        # What went to the new dunst from the agent.
        time.sleep(0.2)  # dbus-monitor writes what it saw
        self.monitor_out.flush()
        with open(os.path.join(self.work, "monitor.txt"), encoding="utf-8", errors="replace") as f:
            messages = parse_monitor(f.read())
        agent_name = next(m["sender"] for m in messages
                          if m["type"] == "method call" and m["member"] == "GetCapabilities")
        # From the moment the new dunst took the name.
        took = next(i for i, m in enumerate(messages) if m["member"] == "NameOwnerChanged"
                    and m["args"] == ['string "%s"' % SERVICE, 'string ""', 'string "%s"' % new_dunst])
        to_new = [m for m in messages[took:] if m["type"] == "method call" and m["sender"] == agent_name
                  and m["member"] in ("Notify", "CloseNotification")]
        # The first call that reached the new dunst is the alert again, as
        # first shown (replaces nothing).
        again = next(m for m in to_new if m["member"] == "Notify" and '"数据库主库不可达"' in " ".join(m["args"]))
        self.assertEqual(again["args"][1], "uint32 0")
        for m in to_new:
            if m["member"] == "CloseNotification":
                self.assertNotEqual(m["args"], ["uint32 " + other_id], m)
            else:
                self.assertNotEqual(m["args"][1], "uint32 " + other_id, m)
        self.assertEqual([m["member"] for m in to_new], ["Notify", "Notify", "CloseNotification"])


def main():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
