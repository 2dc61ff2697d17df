#!/usr/bin/python3
"""The agent restarted under the real dunst, as systemd restarts it.

A headless desktop of its own (Xvfb, a private session bus, dunst with
dunst's context menu answered by demo/headless/choose-action), the scriptable
event server (tests/cmd/event_server.py) and the built agent
($VARDEL_AGENT_BIN), with a runtime directory of its own. The agent shows
three alerts with an acknowledge button and is then ended and started again,
once with SIGTERM (systemctl restart) and once with SIGKILL after it had
written down what it shows (a crash; Restart=on-failure). dunst keeps the
alerts on screen throughout, and sends a notification's signals only to the
connection that showed it. Checked, from dunst, the server, the logs and what
dbus-monitor saw:

  - the new run takes the three over in place: one Notify each, replacing
    the id dunst gave it, and dunst still shows three;
  - acknowledge chosen on the first in dunst's context menu reaches the
    server, and the alert closes;
  - an "acked" frame for the second closes it on dunst;
  - an update of the third replaces it in place;
  - nothing is ever shown twice, neither run logs a WARN or an ERROR, and
    the second stops with status 0.

Exits with 77 (skipped) when the desktop tools are not installed."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # the source tree stays clean
from dunst_restart_test import Desktop, Lines, eventually  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
AGENT = os.environ.get("VARDEL_AGENT_BIN") or os.path.join(REPO, "build", "vardel-agent")
TOOLS = ["Xvfb", "dbus-daemon", "dbus-monitor", "dbus-send", "dunst", "dunstctl"]
TOKEN = "agent-restart-test-token"
WAIT = 20  # seconds; a safety net for a broken agent, never reached when it works
LOG = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|WARN|ERROR) (.*)")
HEADER = re.compile(r"^(method call|method return|signal|error) time=\S+ sender=(\S+) -> destination=(\S+) "
                    r"serial=(\d+)(?: reply_serial=(\d+))?(?:.*?member=(\w+))?")
TITLES = {"e-1": "数据库主库不可达", "e-2": "磁盘空间不足", "e-3": "API latency p99 850 ms"}


class AgentRestart(Desktop, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vardel-agent-restart-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.procs = []
        self.addCleanup(self.stop_all)
        self.start_session(("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"))
        env = self.env
        self.monitor_file = os.path.join(self.work, "monitor.txt")
        self.monitor_out = open(self.monitor_file, "wb")
        self.addCleanup(self.monitor_out.close)
        self.start(["dbus-monitor", "--monitor", "type='method_call'", "type='method_return'", "type='signal'"],
                   env, stdout=self.monitor_out)
        self.start_dunst_with_menu()
        self.server = self.start(["/usr/bin/python3", os.path.join(HERE, "event_server.py"), TOKEN], env)
        self.server_out = Lines(self.server.stdout)
        _, ready = self.server_out.wait(r"^ready ")
        self.base = "http://127.0.0.1:" + ready.split()[1]
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)

    def start_agent(self):
        agent = self.start([AGENT, "--server", self.base, "--token", TOKEN],
                           dict(self.env, HOME=self.home, XDG_RUNTIME_DIR=self.runtime, LANG="C.UTF-8"),
                           stdout=subprocess.DEVNULL)
        return agent, Lines(agent.stderr)

    def kept(self):
        """The agent's file of notifications on screen (the one file of its
        server, notifications-<hash>): {event: (owner, id, flags)}, or {}
        while there is none."""
        files = glob.glob(os.path.join(self.runtime, "vardel-agent", "notifications-" + "[0-9a-f]" * 16))
        if not files:
            return {}
        assert len(files) == 1, files
        with open(files[0], encoding="utf-8") as f:
            lines = f.read().splitlines()
        return {f[4]: (f[1], int(f[2]), f[3]) for f in (line.split("\t") for line in lines[3:]) if f[0] == "n"}

    def monitor(self):
        """What dbus-monitor has written so far: dicts of the header fields
        and a list of argument lines."""
        messages = []
        with open(self.monitor_file, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = HEADER.match(line)
                if m:
                    messages.append({"type": m.group(1), "sender": m.group(2), "destination": m.group(3),
                                     "serial": m.group(4), "reply_serial": m.group(5), "member": m.group(6) or "",
                                     "args": []})
                elif messages and line.startswith("   "):
                    messages[-1]["args"].append(line.strip())
        return messages

    def calls_of_last_run(self):
        """The Notify and CloseNotification calls of the agent's latest run
        (the last to ask for the service's capabilities), each once dunst
        has answered it."""
        messages = self.monitor()
        run = [m["sender"] for m in messages if m["type"] == "method call" and m["member"] == "GetCapabilities"][-1]
        answered = {m["reply_serial"] for m in messages if m["type"] == "method return" and m["destination"] == run}
        return [(m["member"], m["args"][1] if m["member"] == "Notify" else m["args"][0]) for m in messages
                if m["type"] == "method call" and m["sender"] == run and m["serial"] in answered
                and m["member"] in ("Notify", "CloseNotification")]

    def restart_under_dunst(self, sig):
        # The first run shows three alerts, each acknowledged as a delivery.
        first, log1 = self.start_agent()
        log1.wait(r"INFO connected to notification stream")
        for n, (event, title) in enumerate(TITLES.items(), 1):
            self.send({"delivery_id": "d-%d" % n, "event_id": event, "title": title, "body": "on db-%d" % n,
                       "level": "L0", "ack_url": "%s/events/%s/ack" % (self.base, event),
                       "url": "https://example.test/" + event})
            log1.wait(r"INFO notification shown and acknowledged delivery_id=d-%d " % n)
        self.assertEqual(eventually(lambda: self.displayed() == 3 and 3, "dunst shows 3"), 3)

        if sig == signal.SIGTERM:
            first.send_signal(signal.SIGTERM)
            self.assertEqual(first.wait(WAIT), 0)
        else:
            # A crash once the file has all three, as on screen.
            eventually(lambda: len([v for v in self.kept().values() if "w" not in v[2]]) == 3,
                       "the file holds the three alerts")
            first.send_signal(signal.SIGKILL)
            first.wait(WAIT)
        kept = self.kept()
        dunst = self.owner()
        self.assertEqual(sorted(kept), sorted(TITLES))
        self.assertEqual({owner for owner, _, _ in kept.values()}, {dunst})
        ids = {event: nid for event, (_, nid, _) in kept.items()}
        self.assertEqual(self.displayed(), 3)  # dunst keeps them

        second, log2 = self.start_agent()
        log2.wait(r"INFO notifications of the last run restored taken_over=3 shown_again=0$")
        log2.wait(r"INFO connected to notification stream")
        # Taken over in place, oldest first: one Notify each that replaces
        # the id dunst gave it, and dunst still shows three.
        takeover = [("Notify", "uint32 %d" % ids[e]) for e in TITLES]
        eventually(lambda: self.calls_of_last_run() == takeover, "the second run took the three over")
        self.assertEqual(self.displayed(), 3)

        # Acknowledge pressed in dunst reaches the server; the alert closes.
        self.press_acknowledge(ids["e-1"])
        self.server_out.wait(r"^req\tPOST\t/events/e-1/ack\t")
        log2.wait(r"INFO event acknowledged from the desktop event_id=e-1$")
        eventually(lambda: self.displayed() == 2, "the acknowledged alert closed")

        # Acknowledged elsewhere: closed.
        self.send({"type": "acked", "event_id": "e-2"})
        log2.wait(r"INFO notification dismissed, event acknowledged elsewhere event_id=e-2$")
        eventually(lambda: self.displayed() == 1, "the alert acknowledged elsewhere closed")

        # An update replaces the third in place.
        self.send({"delivery_id": "d-4", "event_id": "e-3", "title": "API latency p99 1200 ms", "body": "worse",
                   "level": "L0", "ack_url": self.base + "/events/e-3/ack"})
        log2.wait(r"INFO notification shown and acknowledged delivery_id=d-4 ")
        self.assertEqual(self.displayed(), 1)

        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(WAIT), 0)
        log2.wait(r"INFO vardel-agent stopped$")
        for line in log1.lines + log2.lines:
            m = LOG.fullmatch(line)
            self.assertTrue(m and m.group(1) == "INFO", "agent wrote %r" % line)

        # Everything the second run asked of dunst: the takeover, the close
        # of the second, the update of the third in place, and no Notify
        # that shows anything anew. The agent closes the first after its
        # answer unless dunst closed it first on the press.
        calls = [c for c in self.calls_of_last_run() if c != ("CloseNotification", "uint32 %d" % ids["e-1"])]
        self.assertEqual(calls, takeover + [("CloseNotification", "uint32 %d" % ids["e-2"]),
                                            ("Notify", "uint32 %d" % ids["e-3"])])

    def test_systemctl_restart(self):
        self.restart_under_dunst(signal.SIGTERM)

    def test_crash_and_restart(self):
        self.restart_under_dunst(signal.SIGKILL)


def main():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
