#!/usr/bin/python3
"""The agent's notice that alerts cannot reach the desktop, under the real dunst.

A headless desktop of its own (Xvfb, a private session bus, dunst with
dunst's context menu answered by demo/headless/choose-action), the scriptable
event server (tests/cmd/event_server.py), a monitor of the notification
traffic on the bus (tests/cmd/notify_watch.py) and the built agent
($VARDEL_AGENT_BIN). The notice: the agent's application name, no button (a
default action at most), normal urgency, never expiring; one at a time,
replaced in place; closed when a stream opens. Checked:

  - the server refuses the token (401 with a JSON error body): the notice
    "告警服务器拒绝了令牌" is on dunst at once; the server takes the token: the
    notice leaves dunst within a few seconds of the stream opening; an alert
    then shows, and acknowledge chosen in dunst's context menu reaches the
    server;
  - nothing listens on the server's port, and VARDEL_OFFLINE_WARNING=3: the
    notice "告警无法送达" is on dunst after about 3 s, not before; the server
    comes up: the notice leaves dunst.

Exits with 77 (skipped) when the desktop tools are not installed."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # the source tree stays clean
from dunst_restart_test import WAIT, Desktop, Lines, eventually  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
AGENT = os.environ.get("VARDEL_AGENT_BIN") or os.path.join(REPO, "build", "vardel-agent")
TOOLS = ["Xvfb", "dbus-daemon", "dbus-send", "dunst", "dunstctl"]
TOKEN = "notice-test-token"
REFUSED = "告警服务器拒绝了令牌"
OFFLINE = "告警无法送达"
NOTICES = (REFUSED, OFFLINE)
OFFLINE_AFTER = 3  # VARDEL_OFFLINE_WARNING of the second case, in seconds
GONE_WITHIN = 5    # seconds from the stream's opening to the notice's close
SOON = 3           # seconds a notice may take beyond its moment


class Notice(Desktop, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vardel-notice-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.procs = []
        self.addCleanup(self.stop_all)
        self.start_session(("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"))
        watch = self.start(["/usr/bin/python3", os.path.join(HERE, "notify_watch.py")], self.env)
        self.watch = Lines(watch.stdout)
        self.watch.wait(r'^\{"ready": true\}$')
        self.start_dunst_with_menu()
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)

    def start_server(self, port=0):
        self.server = self.start(["/usr/bin/python3", os.path.join(HERE, "event_server.py"), TOKEN, "127.0.0.1",
                                  str(port)], self.env)
        self.server_out = Lines(self.server.stdout)
        _, ready = self.server_out.wait(r"^ready ")
        self.base = "http://127.0.0.1:" + ready.split()[1]

    def command(self, line):
        """Sends the event server a command; its answer."""
        start = len(self.server_out.lines)
        self.server.stdin.write((line + "\n").encode())
        self.server.stdin.flush()
        _, answer = self.server_out.wait(r"^(ok|err)\b", start)
        self.assertTrue(answer.startswith("ok"), answer)
        return answer

    def start_agent(self, server, **env):
        agent = self.start([AGENT, "--server", server, "--token", TOKEN],
                           dict(self.env, HOME=self.home, XDG_RUNTIME_DIR=self.runtime, LANG="C.UTF-8", **env),
                           stdout=subprocess.DEVNULL)
        return agent, Lines(agent.stderr)

    # What dunst was asked and answered, from the monitor.

    def records(self):
        return [json.loads(line) for line in list(self.watch.lines)[1:]]

    def shown(self, summaries):
        """The Notify calls with one of these summaries that dunst answered,
        in order: (call, the id dunst gave)."""
        recs = self.records()
        calls = {(r["sender"], r["serial"]): r for r in recs if r["type"] == "call" and r["member"] == "Notify"}
        found = []
        for r in recs:
            call = calls.get((r.get("dest"), r.get("reply_serial")))
            if r["type"] == "reply" and call is not None and call["args"][3] in summaries:
                found.append((call, r["args"][0]))
        return found

    def closed(self, nid, after):
        """dunst's NotificationClosed for id nid later than after, or None."""
        return next((r for r in self.records() if r["type"] == "signal" and r["member"] == "NotificationClosed"
                     and r["args"][0] == nid and r["t"] > after), None)

    def on_screen(self, summary):
        """The latest notice with this summary, (call, id), while dunst
        displays it and nothing else; None otherwise."""
        shown = self.shown(NOTICES)
        if not shown or shown[-1][0]["args"][3] != summary:
            return None
        call, nid = shown[-1]
        if self.closed(nid, call["t"]) or self.displayed() != 1:
            return None
        return call, nid

    def gone(self, nid, log):
        """Waits for the stream to open, then for the notice nid to leave
        dunst; fails unless it leaves within GONE_WITHIN seconds. Returns
        when dunst said it closed."""
        log.wait(r"INFO connected to notification stream$")
        opened = time.monotonic()
        closed = eventually(lambda: self.closed(nid, 0), "the notice %d closed" % nid, GONE_WITHIN)
        self.assertLess(closed["t"] - opened, GONE_WITHIN, "the notice stayed after the stream opened")
        eventually(lambda: self.displayed() == 0, "dunst displays nothing")
        return closed["t"]

    def show_alert(self, log):
        """An alert sent on the stream, once dunst shows it: (call, id)."""
        self.send({"delivery_id": "d-1", "event_id": "e-1", "title": "数据库主库不可达", "body": "db-1 & db-2",
                   "level": "L0", "ack_url": self.base + "/events/e-1/ack"})
        log.wait(r"INFO notification shown and acknowledged delivery_id=d-1 ")
        return eventually(lambda: self.shown(["数据库主库不可达"]), "dunst answered the alert's Notify")[-1]

    def check_notices(self, summary, alert, closed_at):
        """What every notice asked of dunst: the contract, one at a time
        (each later one replaces the first in place), none after it closed."""
        notices = self.shown(NOTICES)
        self.assertTrue(notices)
        first = notices[0][1]
        for call, nid in notices:
            app, replaces, _, said, _, actions, hints, expire = call["args"]
            self.assertEqual(said, summary)
            self.assertLess(call["t"], closed_at, "a notice after the stream opened")
            self.assertEqual(app, alert["args"][0], "the notice's app_name")
            self.assertEqual([k for k in actions[0::2] if k != "default"], [], "the notice has buttons")
            self.assertEqual((hints.get("urgency"), expire), (1, 0), "urgency and expire_timeout of the notice")
            self.assertEqual(nid, first, "a notice not shown in place of the first")
            if call is not notices[0][0]:
                self.assertEqual(replaces, first, "a later notice does not replace the first")

    def stop(self, agent, log):
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(WAIT), 0)
        log.wait(r"INFO vardel-agent stopped$")

    def test_refused_token_then_taken(self):
        self.start_server()
        self.command("stream-status 401 " + json.dumps('{"error":"unknown agent"}'))
        agent, log = self.start_agent(self.base)
        self.server_out.wait(r"^req\tGET\t/api/v1/agent/stream")
        _, nid = eventually(lambda: self.on_screen(REFUSED), "the notice %r on dunst" % REFUSED, SOON)
        refused_at = float(self.command("stream-times").split()[1])
        self.assertLess(self.shown(NOTICES)[0][0]["t"] - refused_at, SOON, "the notice came late")
        # Refused again: still the one notice.
        _, second = log.wait(r"WARN stream ended, reconnecting ", log.wait(r"WARN stream ended, reconnecting ")[0] + 1)
        self.assertIn("401", second)
        eventually(lambda: self.on_screen(REFUSED), "the one notice %r on dunst" % REFUSED, SOON)

        self.command("stream-status 200")
        closed_at = self.gone(nid, log)

        alert, alert_id = self.show_alert(log)
        self.assertEqual(self.displayed(), 1)
        self.press_acknowledge(alert_id)
        self.server_out.wait(r"^req\tPOST\t/events/e-1/ack\t")
        log.wait(r"INFO event acknowledged from the desktop event_id=e-1$")
        eventually(lambda: self.displayed() == 0, "the acknowledged alert closed")
        self.stop(agent, log)
        self.check_notices(REFUSED, alert, closed_at)

    def test_out_of_reach_then_back(self):
        with socket.socket() as s:  # a port nothing listens on, until the server takes it
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        started = time.monotonic()
        agent, log = self.start_agent("http://127.0.0.1:%d" % port, VARDEL_OFFLINE_WARNING=str(OFFLINE_AFTER))
        _, nid = eventually(lambda: self.on_screen(OFFLINE), "the notice %r on dunst" % OFFLINE, OFFLINE_AFTER + SOON)
        self.assertGreaterEqual(self.shown(NOTICES)[0][0]["t"] - started, OFFLINE_AFTER, "the notice came early")

        self.start_server(port)
        closed_at = self.gone(nid, log)
        alert, _ = self.show_alert(log)
        self.stop(agent, log)
        self.check_notices(OFFLINE, alert, closed_at)


def main():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
