#!/usr/bin/python3
"""The agent on a real notification daemon: runs demo/run on a headless desktop
of its own (Xvfb, a private session bus, dunst) with the built agent
($VARDEL_AGENT_BIN, default build/vardel-agent) and checks, from what demo/run,
the demo server, the agent and the stand-in xdg-open leave behind, that

  - dunst shows the demo events (its count matches, the screenshot is not blank);
  - "acknowledge" and "snooze" chosen in dunst's context menu reach the server as
    bare POSTs to the event's URLs and close the notification;
  - a click on a notification starts xdg-open with exactly the event's link;
  - the agent logs each of these and no WARN or ERROR line;
  - Ctrl-C stops every process that demo/run started.

Exits with 77 (skipped) when the desktop tools are not installed."""

import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
AGENT = os.environ.get("VARDEL_AGENT_BIN") or os.path.join(REPO, "build", "vardel-agent")
TOOLS = ["Xvfb", "dbus-daemon", "dbus-send", "dunst", "dunstctl", "import", "convert", "identify"]

# The demo scenario's events by id (the latest frame of each), for the URLs and
# the snooze button's label.
_spec = importlib.util.spec_from_file_location("demo_server", os.path.join(REPO, "demo", "server.py"))
_server = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_server)
EVENTS = {f["event_id"]: f for f in _server.SCENARIOS["demo"] if f.get("type") != "acked"}
SNOOZE_LABELS = {900: "等 15 分钟", 3600: "等 1 小时", 5400: "等 1 小时 30 分钟"}

LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|WARN|ERROR) (.*)")
CHOSEN = re.compile(r'chose "#(.+) \((.*)\) \[(\d+),(vardel-ack|vardel-snooze)\]" in dunst\'s context menu')


def alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return not re.search(r"^State:\s*Z", f.read(), re.M)
    except OSError:
        return False


class Demo:
    """One run of demo/run --headless in a session of its own, as a terminal
    starts it, with its output in a file."""

    def __init__(self, work, name, *args):
        self.out = os.path.join(work, name)
        self.output_file = os.path.join(work, name + ".txt")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(TMPDIR=work, VARDEL_DEMO_OUT=self.out, VARDEL_AGENT_BIN=AGENT, VARDEL_DEMO_TIMEOUT="60")
        with open(self.output_file, "wb") as f:
            self.proc = subprocess.Popen(
                [os.path.join(REPO, "demo", "run"), "--headless", "--interval", "0.3", *args],
                stdout=f, stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def wait(self, seconds):
        """demo/run's exit status; kills its process group when it takes longer."""
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return f"still running after {seconds} s"

    def lines(self, prefix):
        """demo/run's output lines that start with PREFIX ("demo", "server",
        "agent"), without it."""
        with open(self.output_file, encoding="utf-8", errors="replace") as f:
            head = f"{prefix:6} | "
            return [line[len(head):].rstrip("\n") for line in f if line.startswith(head)]

    def file_lines(self, name):
        try:
            with open(os.path.join(self.out, name), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def output(self):
        with open(self.output_file, encoding="utf-8", errors="replace") as f:
            return f.read()


class DunstTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(AGENT, os.X_OK), f"no agent at {AGENT}")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)  # after the cleanups that print the output
        self.work = tmp.name

    def run_demo(self, name, *args):
        """Runs demo/run; its output is printed when the test ends."""
        demo = Demo(self.work, name, *args)
        self.addCleanup(lambda: sys.stdout.write(demo.output()))
        return demo

    def check_agent_log(self, demo):
        """The agent's whole output is INFO lines; gives their messages."""
        messages = []
        for line in demo.file_lines("agent.log"):
            m = LOG_LINE.fullmatch(line)
            self.assertTrue(m and m.group(1) == "INFO", f"agent wrote {line!r}")
            messages.append(m.group(2))
        self.assertEqual(messages[-1], "vardel-agent stopped")
        return messages

    def check_screenshot(self, demo):
        shots = [line.split(": ", 1)[1] for line in demo.lines("demo") if line.startswith("screenshot: ")]
        self.assertEqual(len(shots), 1)
        w, h, deviation = subprocess.run(
            ["identify", "-format", "%w %h %[fx:standard_deviation]", shots[0]],
            capture_output=True, text=True, check=True).stdout.split()
        self.assertGreater(int(w), 200)
        self.assertGreater(int(h), 60)
        self.assertGreater(float(deviation), 0, "blank screenshot")

    def check_clean(self, demo):
        """Nothing runs any more with demo/run's VARDEL_DEMO_OUT in its
        environment (every process it starts inherits it), and its temporary
        directory is gone."""
        marker = f"VARDEL_DEMO_OUT={demo.out}".encode()
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker in f.read().split(b"\0") and alive(pid):
                        left.append(int(pid))
            except OSError:
                pass
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "processes left running")
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith("vardel-demo.")], [])

    def test_sequence_answers_and_click(self):
        demo = self.run_demo("once", "--once")
        self.assertEqual(demo.wait(120), 0)
        said = demo.lines("demo")
        server = demo.lines("server")
        self.assertIn("sequence done: all 8 deliveries acknowledged", server)
        base = next(line.split()[-1] for line in server if line.startswith("listening on "))
        url = lambda event, key: EVENTS[event][key].replace("{base}", base)

        # Seven events were shown (one of them twice, replacing the first) and
        # one was closed by its acked frame; each answer closes one more, the
        # click none.
        counts = [int(m.group(1)) for line in said if (m := re.fullmatch(r"dunst shows (\d+) notifications", line))]
        self.assertEqual(counts, [6, 5, 4, 4])

        # The two entries chosen in dunst's context menu: the labels the agent
        # gave, and each notification closed after its answer.
        chosen = [m.groups() for line in said if (m := CHOSEN.fullmatch(line))]
        self.assertEqual([c[3] for c in chosen], ["vardel-ack", "vardel-snooze"], said)
        titles = {f["title"]: eid for eid, f in EVENTS.items()}
        (ack_label, ack_title, ack_id, _), (snooze_label, snooze_title, snooze_id, _) = chosen
        acked, snoozed = titles[ack_title], titles[snooze_title]
        self.assertEqual(ack_label, "已处理")
        self.assertEqual(snooze_label, SNOOZE_LABELS[EVENTS[snoozed]["snooze_seconds"]])
        for nid in (ack_id, snooze_id):
            self.assertIn(f"dunst closed notification {nid}", said)

        # The answers reached the server as POSTs to the events' own URLs,
        # with neither a token nor a body.
        received = [json.loads(line) for line in demo.file_lines("received.jsonl")]
        answers = [{k: r[k] for k in ("answer", "event_id", "path", "authorization", "body", "status")}
                   for r in received if r["kind"] == "answer"]
        self.assertEqual(answers, [
            {"answer": "ack", "event_id": acked, "path": urllib.parse.urlsplit(url(acked, "ack_url")).path,
             "authorization": False, "body": "", "status": 200},
            {"answer": "snooze", "event_id": snoozed,
             "path": urllib.parse.urlsplit(url(snoozed, "snooze_url")).path,
             "authorization": False, "body": "", "status": 200}])

        # The click started xdg-open once, with the event's link as its one
        # argument, and the page it fetched was that event's.
        opens = [json.loads(line) for line in demo.file_lines("xdg-open.jsonl")]
        self.assertEqual(len(opens), 1, opens)
        link = opens[0]["argv"]
        opened = urllib.parse.urlsplit(link[0]).path.rsplit("/", 1)[-1] if link else None
        self.assertIn(opened, EVENTS)
        self.assertEqual(link, [url(opened, "url")])
        self.assertEqual(opens[0]["status"], 200)
        self.assertEqual([r["event_id"] for r in received if r["kind"] == "open"], [opened])

        messages = self.check_agent_log(demo)
        for line in [f"event acknowledged from the desktop event_id={acked}",
                     f"event postponed from the desktop event_id={snoozed}",
                     f"event link opened from the desktop event_id={opened}",
                     "notification dismissed, event acknowledged elsewhere event_id=e-3"]:
            self.assertEqual(messages.count(line), 1, line)
        self.assertEqual(sum(m.startswith("notification shown and acknowledged ") for m in messages), 8)
        self.check_screenshot(demo)
        self.check_clean(demo)

    def test_ctrl_c(self):
        demo = self.run_demo("int")
        deadline = time.monotonic() + 60
        while (sum(line.startswith("ack ") for line in demo.file_lines("server.log")) < 3
               and demo.proc.poll() is None and time.monotonic() < deadline):
            time.sleep(0.1)
        # What Ctrl-C on a terminal does: SIGINT to the foreground process group.
        os.killpg(demo.proc.pid, signal.SIGINT)
        self.assertEqual(demo.wait(30), 0)
        self.assertGreaterEqual(sum(line.startswith("ack ") for line in demo.lines("server")), 3)
        self.check_agent_log(demo)
        self.check_screenshot(demo)
        self.check_clean(demo)


if __name__ == "__main__":
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        print("SKIP: not installed:", " ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
