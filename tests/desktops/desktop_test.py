#!/usr/bin/python3
"""The agent on real notification services, each driven the way its users
drive it.

  desktop_test.py [--runs N] [--shots DIR] SERVICE...

For each SERVICE of the table in services.py this starts a desktop of its own
(a display server, a private session bus, the notification service), the
demo event server (demo/server.py) and the built agent ($VARDEL_AGENT_BIN,
default build/vardel-agent), watches the bus with dbus-monitor, and sends
frames to the agent one step at a time through the server's /demo/frames:

  update    an event, then an update of it: the update replaces the shown
            notification in place (same id, nothing more on screen);
  acked     word that the event was acknowledged elsewhere: the agent closes
            the notification and the service reports it closed;
  markup    a body with &, < and >: it reaches the service escaped (&amp;
            &lt; &gt;) exactly when the service advertises body-markup;
  ack       the user presses the acknowledge button: ActionInvoked, a bare
            POST to the event's ack URL, the notification ends up closed,
            and no page opens;
  snooze    the same with the snooze button and the snooze URL;
  open      the user activates the notification: the stand-in xdg-open
            (demo/headless/xdg-open) starts with the event's link as its one
            argument and fetches the page; XDG_ACTIVATION_TOKEN and
            DESKTOP_STARTUP_ID in its environment are the activation token
            that the service sent for the press (Plasma does), or unset,
            never the stale ones the agent was started with;
  demo      the demo scenario's eight deliveries and its acked frame: each is
            shown (Notify answered) and acknowledged to the server, and the
            acked event's notification is closed.

The agent must stop cleanly and log nothing but INFO lines (one WARN is
allowed: a close after a press that the service had closed itself). --shots DIR saves a screenshot of
the demo on each service as DIR/desktop-SERVICE.png. --runs N runs each
service N times in a row; the last line gives each service's runs, failed
runs (with the steps that failed) and seconds per run.

Exits 0 when every run passed, 1 when one failed, 77 (skipped) when a service
is not installed here. Needs Debian's /usr/bin/python3 (python3-gi), as root:
some services run as the user nobody (sway and mako, GNOME Shell refuse
root), the others as root."""

import argparse
import importlib.util
import json
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import services  # noqa: E402

AGENT = os.environ.get("VARDEL_AGENT_BIN") or os.path.join(REPO, "build", "vardel-agent")
TOKEN = "desktop-test-token"
IFACE = "org.freedesktop.Notifications"

# The body of the markup step: every character that markup gives a meaning.
MARKUP_BODY = "AT&T p99 <5 ms & a > b <b>bold</b> <a href=\"http://127.0.0.1:9/x\">link</a>"


Failed = services.Failed


def escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


wait_until = services.wait_until


# --- processes ---------------------------------------------------------------

class Processes:
    """Starts the processes of one run, each in a process group of its own,
    as root or as the desktop's user, and stops them in reverse order."""

    def __init__(self, work, user):
        self.work = work
        self.user = user  # None for root, else a pwd entry
        self.started = []  # (name, Popen)

    def start(self, name, argv, env, pipes=False):
        """Starts ARGV with its output in NAME.log, or with PIPES, its input
        and output on pipes (its errors still in NAME.log)."""
        log = open(os.path.join(self.work, name + ".log"), "wb")
        extra = {}
        if self.user:
            extra = dict(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if pipes else subprocess.DEVNULL,
                                stdout=subprocess.PIPE if pipes else log,
                                stderr=log, start_new_session=True, cwd=self.work, text=pipes, **extra)
        log.close()
        self.started.append((name, proc))
        return proc

    def run(self, argv, env, timeout=10):
        """Runs a short command as the desktop's user; gives its output."""
        extra = {}
        if self.user:
            extra = dict(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        try:
            return subprocess.run(argv, env=env, capture_output=True, timeout=timeout, cwd=self.work,
                                  stdin=subprocess.DEVNULL, **extra)
        except subprocess.TimeoutExpired:
            raise Failed(f"{' '.join(argv)}: still running after {timeout} s")

    def check_running(self):
        for name, proc in self.started:
            if proc.poll() is not None:
                raise Failed(f"{name} ended with status {proc.returncode}: {self.tail(name)}")

    def tail(self, name, lines=5):
        try:
            with open(os.path.join(self.work, name + ".log"), encoding="utf-8", errors="replace") as f:
                return " | ".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def stop(self, name):
        for n, proc in self.started:
            if n == name:
                self._stop(proc)

    def stop_all(self):
        for _, proc in reversed(self.started):
            self._stop(proc)

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of its group (children of a service, say).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


# --- the bus, as dbus-monitor saw it ----------------------------------------

class BusLog:
    """Reads dbus-monitor's pcap output as it grows and keeps what concerns
    notifications: the agent's Notify calls with the ids they got,
    CloseNotification and GetCapabilities, and the service's signals."""

    def __init__(self, path, is_agent):
        self.path = path
        self.is_agent = is_agent  # whether a unique bus name is the agent's
        self.offset = 24  # the pcap file header
        self.notifies = []  # the agent's: dicts of serial, sender, args, id (None until answered)
        self.calls = {}  # (sender, serial) -> what the reply answers
        self.events = []  # ("closed", id, reason), ("action", id, key), ("token", id, token), ("close", id)
        self.capabilities = None

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        pos = 0
        while len(data) - pos >= 16:
            length = struct.unpack_from("<I", data, pos + 8)[0]
            if len(data) - pos - 16 < length:
                break
            self._message(Gio.DBusMessage.new_from_blob(data[pos + 16:pos + 16 + length],
                                                        Gio.DBusCapabilityFlags.NONE))
            pos += 16 + length
        self.offset += pos

    def _message(self, m):
        kind = m.get_message_type()
        body = m.get_body()
        args = body.unpack() if body is not None else ()
        if kind == Gio.DBusMessageType.METHOD_CALL:
            member = m.get_member()
            key = (m.get_sender(), m.get_serial())
            # Only the agent's calls: GNOME's helper that owns the service's
            # name passes each call on to the Shell.
            if m.get_interface() == IFACE and member == "Notify" and self.is_agent(m.get_sender()):
                call = {"serial": m.get_serial(), "sender": m.get_sender(), "args": args, "id": None}
                self.notifies.append(call)
                self.calls[key] = call
            elif m.get_interface() == IFACE and member == "CloseNotification":
                self.events.append(("close", args[0]))
            elif m.get_interface() == IFACE and member == "GetCapabilities":
                self.calls[key] = "capabilities"
        elif kind == Gio.DBusMessageType.METHOD_RETURN:
            call = self.calls.pop((m.get_destination(), m.get_reply_serial()), None)
            if call == "capabilities":
                self.capabilities = list(args[0])
            elif isinstance(call, dict):
                call["id"] = args[0] if args else None
        elif kind == Gio.DBusMessageType.SIGNAL and m.get_interface() == IFACE:
            member = m.get_member()
            if member == "NotificationClosed":
                self.events.append(("closed", args[0], args[1] if len(args) > 1 else None))
            elif member == "ActionInvoked":
                self.events.append(("action", args[0], args[1]))
            elif member == "ActivationToken":
                self.events.append(("token", args[0], args[1]))

    def notify_for(self, summary):
        """The answered Notify call with this summary, if any."""
        self.update()
        for call in self.notifies:
            if call["args"][3] == summary and call["id"] is not None:
                return call
        return None

    def has(self, event):
        self.update()
        return event in self.events

    def closed(self, nid):
        self.update()
        return any(e[0] == "closed" and e[1] == nid for e in self.events)


# --- a run -------------------------------------------------------------------

class Run:
    """One run of the checks on one service."""

    def __init__(self, service, work, shots):
        self.service = service
        self.work = work
        self.shots = shots
        self.user = pwd.getpwnam("nobody") if service.unprivileged else None
        self.procs = Processes(work, self.user)
        self.env = {}  # the desktop session's environment, for every process
        self.answers_seen = 0  # answers the server received in earlier steps
        self.pages_seen = 0  # pages visited in earlier steps, which failed for it
        self.opens_seen = 0  # xdg-open runs of earlier steps, which failed for it
        self.failures = []  # (step, what failed); all but the last did not stop the run
        self.bus_names = {}  # unique bus name -> whether it is the agent's
        self.step = "start"
        self.not_drawn = None  # the service drew nothing for a notification: why the run ended

    # The session ------------------------------------------------------------

    def base_env(self):
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        if self.user:
            for d in (self.work, runtime, home):
                os.chown(d, self.user.pw_uid, self.user.pw_gid)
        return {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "LANG": "C.UTF-8",
        }

    def start_bus(self, name="bus", config=None):
        """Starts a private bus; gives its address."""
        config = config or os.path.join(REPO, "demo", "session-bus.conf")
        self.procs.start(name, ["dbus-daemon", f"--config-file={config}",
                                f"--address=unix:dir={self.env['XDG_RUNTIME_DIR']}",
                                "--nofork", "--print-address=1"], self.env)
        log = os.path.join(self.work, name + ".log")

        def address():
            self.procs.check_running()
            with open(log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("unix:"):
                        return line.strip()
            return None
        return wait_until(f"{name} address", 10, address)

    def name_owned(self, name):
        out = self.procs.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              f"string:{name}"], self.env)
        return b"boolean true" in out.stdout

    def wait_for_name(self, name, seconds=20):
        def owned():
            self.procs.check_running()
            return self.name_owned(name)
        wait_until(f"{name} on the session bus", seconds, owned, interval=0.1)

    # The demo server and the agent --------------------------------------------

    def start_server(self):
        frames = os.path.join(self.work, "frames.json")
        with open(frames, "w") as f:
            f.write("[]")
        self.received = os.path.join(self.work, "received.jsonl")
        self.procs.start("server", ["/usr/bin/python3", "-u", os.path.join(REPO, "demo", "server.py"),
                                    "--port", "0", "--token", TOKEN, "--frames", frames, "--burst",
                                    "--log", self.received], self.env)
        log = os.path.join(self.work, "server.log")

        def listening():
            self.procs.check_running()
            with open(log, encoding="utf-8") as f:
                first = f.readline()
            return first.split()[-1] if first.startswith("listening on ") and first.endswith("\n") else None
        self.base = wait_until("demo server", 10, listening)

    def post(self, *frames):
        req = urllib.request.Request(self.base + "/demo/frames", data=json.dumps(frames).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as resp:
            resp.read()

    def received_lines(self):
        try:
            with open(self.received, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def start_agent(self):
        env = dict(self.env, PATH=os.path.join(REPO, "demo", "headless") + ":" + self.env["PATH"],
                   VARDEL_DEMO_OUT=self.work)
        # A sanitizer build of the agent reports as the test run asks.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        # What a desktop session may leave in the environment of a program
        # it started; none of it may reach xdg-open.
        env.update(XDG_ACTIVATION_TOKEN="stale-token-of-the-session", DESKTOP_STARTUP_ID="stale-startup-id")
        self.agent = self.procs.start("agent", [AGENT, "--server", self.base, "--token", TOKEN], env)

    def xdg_opens(self):
        try:
            with open(os.path.join(self.work, "xdg-open.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    # Steps --------------------------------------------------------------------

    def event(self, n, title, ack=True, snooze=0, page=True, severity="critical", body=None):
        eid = f"e-{n}"
        return {"delivery_id": f"d-{n}", "title": title, "body": body if body is not None else f"检查 {title}",
                "severity": severity, "event_id": eid,
                "ack_url": f"{{base}}/api/v1/events/{eid}/ack" if ack else "",
                "snooze_url": f"{{base}}/api/v1/events/{eid}/snooze" if snooze else "",
                "snooze_seconds": snooze, "url": f"{{base}}/events/{eid}" if page else ""}

    def show(self, frame, seconds=15):
        """Posts FRAME and waits until the service answered its Notify and
        the agent acknowledged the delivery; gives the Notify call."""
        self.post(frame)
        call = wait_until(f"Notify of {frame['title']!r} answered", seconds,
                          lambda: self.alive() and self.bus.notify_for(frame["title"]))
        wait_until(f"delivery {frame['delivery_id']} acknowledged", seconds,
                   lambda: any(r["kind"] == "ack" and r.get("delivery_id") == frame["delivery_id"]
                               and r["status"] == 204 for r in self.received_lines()))
        return call

    def alive(self):
        self.procs.check_running()
        return True

    def wait_closed(self, nid, what, seconds=15):
        wait_until(f"{what}: NotificationClosed for {nid}", seconds, lambda: self.alive() and self.bus.closed(nid))

    def wait_gone(self, what):
        """The service shows no notification any more."""
        if self.service.closed_stays_drawn and self.service.count(self):
            self.service.clear_stale(self)
        wait_until(f"{what}: nothing on screen", 15, lambda: self.service.count(self) == 0, interval=0.2)

    def check(self, cond, message):
        if not cond:
            raise Failed(message)

    def step_update(self):
        self.step = "update"
        first = self.show(self.event(11, "更新前：磁盘空间不足", snooze=900))
        nid = first["id"]
        self.service.wait_shown(self, nid)
        update = dict(self.event(11, "更新后：磁盘空间不足（持续恶化）", snooze=900), delivery_id="d-11b")
        second = self.show(update)
        self.check(second["args"][1] == nid, f"the update's replaces_id is {second['args'][1]}, want {nid}")
        self.check(second["id"] == nid, f"the update got id {second['id']}, not the replaced {nid}")
        self.service.wait_shown(self, nid)
        self.check(self.service.count(self) == 1,
                   f"{self.service.count(self)} notifications on screen after the update, want 1")
        self.check(not self.bus.closed(nid), "the service closed the notification it replaced")

        self.step = "acked"
        self.post({"type": "acked", "event_id": "e-11"})
        wait_until("CloseNotification from the agent", 10, lambda: self.alive() and self.bus.has(("close", nid)))
        self.wait_closed(nid, "acked")
        self.wait_gone("acked")

    def step_markup(self):
        self.step = "markup"
        call = self.show(self.event(12, "标记检查", snooze=0, page=False, body=MARKUP_BODY))
        # On screen before it is closed: Budgie 10.7 still brings up a popup
        # that was closed a moment after its Notify, and keeps it there for
        # its 6 s (or while the pointer rests on it).
        self.service.wait_shown(self, call["id"])
        caps = self.bus.capabilities
        self.check(caps is not None, "the agent's GetCapabilities and its answer were not seen")
        want = escaped(MARKUP_BODY) if "body-markup" in caps else MARKUP_BODY
        if call["args"][4] != want:
            # The steps after this one do not depend on it: note the failure
            # and go on, so that one run tells all that is wrong.
            self.failures.append(("markup", f"body {call['args'][4]!r} reached the service, want {want!r} "
                                            f"({'with' if 'body-markup' in caps else 'without'} body-markup)"))
        self.post({"type": "acked", "event_id": "e-12"})
        self.wait_closed(call["id"], "markup notification acked")
        self.wait_gone("markup notification acked")

    def step_answer(self, n, key, answer):
        self.step = answer
        frame = self.event(n, f"请按{'已处理' if key == 'vardel-ack' else '等待'}：主库复制延迟", snooze=3600)
        call = self.show(frame)
        nid = call["id"]
        self.service.wait_shown(self, nid)
        self.service.press(self, nid, key)
        wait_until(f"ActionInvoked({nid}, {key})", 10, lambda: self.alive() and self.bus.has(("action", nid, key)))
        eid = frame["event_id"]
        path = f"/api/v1/events/{eid}/{answer}"

        def answered():
            self.alive()
            return [r for r in self.received_lines() if r["kind"] == "answer"][self.answers_seen:]
        answers = wait_until(f"{answer} POST for {eid}", 10, answered)
        time.sleep(0.2)  # a second POST would come at once
        answers = answered()
        self.check(answers == [dict(answers[0], answer=answer, event_id=eid, path=path, authorization=False,
                                    body="", status=200)],
                   f"the server received {answers}, want one bare POST to {path}")
        self.answers_seen += len(answers)
        self.wait_closed(nid, f"{answer} pressed")
        self.wait_gone(f"{answer} pressed")
        # One press, one answer: no page opens behind the user's answer, even
        # where the service follows the button's key with "default" (Budgie).
        # The steps after this one do not depend on it: note a failure and
        # go on.
        pages = [r for r in self.received_lines() if r["kind"] == "open"][self.pages_seen:]
        opens = self.xdg_opens()[self.opens_seen:]
        if pages or opens:
            self.failures.append((answer, f"pressing {key} also opened a page: xdg-open got "
                                          f"{[o['argv'] for o in opens]}, the server saw {pages}"))
            self.pages_seen += len(pages)
            self.opens_seen += len(opens)

    def step_open(self):
        self.step = "open"
        frame = self.event(15, "请点击：支付网关错误率升高", snooze=900)
        call = self.show(frame)
        nid = call["id"]
        self.service.wait_shown(self, nid)
        self.service.press(self, nid, "default")
        wait_until(f"ActionInvoked({nid}, default)", 10, lambda: self.alive() and self.bus.has(("action", nid, "default")))
        opens = wait_until("xdg-open started", 10, lambda: self.alive() and self.xdg_opens()[self.opens_seen:])
        url = self.base + "/events/e-15"
        self.check([o["argv"] for o in opens] == [[url]], f"xdg-open got {[o['argv'] for o in opens]}, want [{url!r}]")
        self.check(opens[0]["status"] == 200, f"xdg-open fetched the page with status {opens[0]['status']}")
        # The service's activation token for the press (Plasma sends one right
        # before each ActionInvoked) goes to xdg-open, and the stale ones the
        # agent inherited never do.
        tokens = [e[2] for e in self.bus.events if e[0] == "token" and e[1] == nid]
        want = tokens[-1] if tokens else None
        got = {k: opens[0].get(k) for k in ("XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID")}
        self.check(got == {"XDG_ACTIVATION_TOKEN": want, "DESKTOP_STARTUP_ID": want},
                   f"xdg-open's environment has {got}, want {want!r} in both")
        if want:
            self.note(f"activation token handed to xdg-open: {want}", quiet=True)
        # Close it for the demo, whether or not the service closed it already.
        self.post({"type": "acked", "event_id": "e-15"})
        self.wait_gone("clicked notification acked")

    def is_agent(self, name):
        """Whether the unique bus name NAME is the agent's connection."""
        if name not in self.bus_names:
            out = self.procs.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                  f"string:{name}"], self.env)
            words = out.stdout.split()
            self.bus_names[name] = out.returncode == 0 and words[-1] == str(self.agent.pid).encode()
        return self.bus_names[name]


    def step_demo(self):
        self.step = "demo"
        frames = demo_scenario()
        before = len(self.bus.notifies)
        self.service.expect(self)
        self.post(*frames)
        deliveries = [f["delivery_id"] for f in frames if f.get("type") != "acked"]
        wait_until("the demo's deliveries acknowledged", 30, lambda: self.alive() and {
            r.get("delivery_id") for r in self.received_lines() if r["kind"] == "ack" and r["status"] == 204
        } >= set(deliveries))
        def answered():
            self.bus.update()
            return [c for c in self.bus.notifies[before:] if c["id"] is not None]
        # dbus-monitor may write the last answers a moment after the agent
        # has acted on them: wait a little for all of them, then count.
        deadline = time.monotonic() + 5
        while len(answered()) < len(deliveries) and time.monotonic() < deadline:
            time.sleep(0.05)
        shown = answered()
        self.check(len(shown) == len(deliveries), f"{len(shown)} demo notifications shown, want {len(deliveries)}")
        # The scenario ends with word that e-3 was acknowledged elsewhere:
        # its notification is closed then, if the service had not let it go
        # before (GNOME Shell keeps three per application).
        acked = next(f for f in frames if f.get("type") == "acked")["event_id"]
        title = next(f["title"] for f in frames if f.get("event_id") == acked and f.get("type") != "acked")
        self.wait_closed(next(c["id"] for c in shown if c["args"][3] == title), "the demo's acked frame")
        self.service.settle(self)
        self.check(self.service.count(self) >= 1, "no demo notification on screen")
        if self.shots:
            self.service.screenshot(self, os.path.join(self.shots, f"desktop-{self.service.name}.png"))

    def check_agent_log(self):
        """The agent stops cleanly on SIGTERM and has logged only INFO lines
        (a sanitizer's report is not a log line either)."""
        self.step = "agent log"
        self.procs.stop("agent")
        self.check(self.agent.returncode == 0, f"the agent ended with status {self.agent.returncode}")
        with open(os.path.join(self.work, "agent.log"), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        # A service that closes a notification itself after a press may not
        # have said so yet when the agent, its answer posted, closes it too;
        # the service then refuses, and the agent says so at WARN.
        late = [line for line in lines if re.fullmatch(
            stamp + r'WARN dismissing notification event_id=e-1[34] error="closing notification: .*"', line)]
        for line in late:
            self.note(f"the agent's close came after the service's own: {line}")
        bad = [line for line in lines if not re.fullmatch(stamp + "INFO .*", line) and line not in late]
        self.check(not bad, f"the agent wrote {bad[:5]}")
        self.check(lines and lines[-1].endswith("INFO vardel-agent stopped"), "the agent did not log its stop")

    def note(self, text, quiet=False):
        """Writes TEXT to notes.log in the work directory, and unless QUIET
        to the output too."""
        with open(os.path.join(self.work, "notes.log"), "a", encoding="utf-8") as f:
            f.write(text + "\n")
        if not quiet:
            print(f"  {self.service.name}: {text}", flush=True)

    def run(self):
        try:
            self.env = self.base_env()
            self.service.start(self)
            self.procs.start("monitor", ["dbus-monitor", "--session", "--pcap"], self.env)
            self.bus = BusLog(os.path.join(self.work, "monitor.log"), self.is_agent)
            self.step = "dbus-monitor"
            # Once dbus-monitor sees a call of ours, it sees the agent's.
            wait_until("dbus-monitor", 10, lambda: self.alive() and self.name_owned("org.freedesktop.DBus")
                       and os.path.getsize(self.bus.path) > 24)
            self.start_server()
            self.start_agent()
            self.step_update()
            self.step_markup()
            self.step_answer(13, "vardel-ack", "ack")
            self.step_answer(14, "vardel-snooze", "snooze")
            self.step_open()
            self.step_demo()
            self.check_agent_log()
        except services.NotDrawn as e:
            self.not_drawn = f"{self.step}: {e}"
        except Failed as e:
            self.failures.append((self.step, str(e)))
        finally:
            self.procs.stop_all()
        return self.failures


def demo_scenario():
    """The frames of demo/server.py's demo scenario."""
    spec = importlib.util.spec_from_file_location("demo_server", os.path.join(REPO, "demo", "server.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.SCENARIOS["demo"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("services", nargs="+", choices=sorted(services.TABLE))
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--shots", metavar="DIR", help="save a screenshot of the demo per service here")
    p.add_argument("--keep", action="store_true", help="keep the work directory of a failed run")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (some services run as the user nobody)")
        return 77
    if not os.access(AGENT, os.X_OK):
        print(f"no agent at {AGENT}")
        return 1
    missing = {name: services.TABLE[name].missing() for name in args.services}
    missing = {k: v for k, v in missing.items() if v}
    if missing:
        print("SKIP: not installed:", "; ".join(f"{k}: {' '.join(v)}" for k, v in missing.items()))
        return 77
    results = []
    failed = False
    for name in args.services:
        service = services.TABLE[name]
        times = []
        failures = {}  # step -> runs in which it failed
        failed_runs = 0
        redone = 0
        for i in range(args.runs):
            work = tempfile.mkdtemp(prefix=f"vardel-desktop-{name}.")
            os.chmod(work, 0o755)
            started = time.monotonic()
            run = Run(service, work, args.shots)
            failure = run.run()
            if run.not_drawn and not failure:
                # The service drew nothing for a notification that it had
                # taken (Budgie, for about 1 in 30, measured without the
                # agent): its fault, which ends the run early. The run is
                # done again once, and the summary counts it.
                print(f"{name} run {i + 1}: redone, {run.not_drawn} ({time.monotonic() - started:.1f} s)", flush=True)
                redone += 1
                shutil.rmtree(work, ignore_errors=True)
                work = tempfile.mkdtemp(prefix=f"vardel-desktop-{name}.")
                os.chmod(work, 0o755)
                started = time.monotonic()
                run = Run(service, work, args.shots)
                failure = run.run()
                if run.not_drawn:
                    failure = failure + [("drawn", run.not_drawn)]
            elif run.not_drawn:
                failure = failure + [("drawn", run.not_drawn)]
            times.append(time.monotonic() - started)
            text = "; ".join(f"{step}: {what}" for step, what in failure)
            print(f"{name} run {i + 1}: {'FAIL ' + text if failure else 'ok'} ({times[-1]:.1f} s)", flush=True)
            if failure:
                failed = True
                failed_runs += 1
                for step in {step for step, _ in failure}:
                    failures[step] = failures.get(step, 0) + 1
                print(f"  work directory: {work}")
                for log in sorted(os.listdir(work)):
                    if log.endswith(".log") and log != "monitor.log":
                        print(f"  --- {log}: {Processes(work, None).tail(log[:-4], 8)}")
                if args.keep:
                    continue
            shutil.rmtree(work, ignore_errors=True)
        by_step = ", ".join(f"{k} {v}" for k, v in sorted(failures.items()))
        results.append(f"{name}: {len(times)} runs, {failed_runs} failed{f' ({by_step})' if by_step else ''}, "
                       f"{f'{redone} redone for a popup the service did not draw, ' if redone else ''}"
                       f"{sum(times) / len(times):.1f} s per run")
    print("summary: " + "; ".join(results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
