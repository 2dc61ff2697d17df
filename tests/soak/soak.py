#!/usr/bin/python3
"""Soak: the built agent under hours of bad luck in minutes, nothing lost.

Usage: soak.py    (settings from the environment)
       soak.py --trace WORK_DIRECTORY EVENT...   what a kept run did with events
  SOAK_SECONDS      how long the faults go on (default 600); a warm-up comes
                    before, and the drain after (up to 135 s: the agent's
                    reconnect pause of up to 30 s, and the 30 s and 60 s
                    after which it gives up a hung acknowledgement or answer)
  SOAK_SEED         the seed of every random choice (default: a new one,
                    printed); the same seed replays the same schedule of
                    faults, as far as the agent's timing lets it
  VARDEL_AGENT_BIN  the agent (default build/vardel-agent)
  SOAK_FAULTS       the faults to inject, by name, comma-separated (default
                    all; "none" for traffic alone): %s
  SOAK_TOKEN_FROM   how the agent gets its token: env (VARDEL_TOKEN, the
                    default) or file (agent.env)
  SOAK_KEEP         keep the work directory (the agent's whole log) even
                    when nothing was found
Run it with Debian's /usr/bin/python3, which has the dbus and gi modules.

It runs the agent against an event server (server.py), a notification
service that is killed and replaced now and then (notifyd.py), another
application with notifications of its own (other_app.py), all on a private
dbus-daemon, and a stand-in xdg-open (xdg_open.py). The agent itself is
stopped, killed and cut off from the bus (through a relay of its own,
relay.py), and started again as its systemd unit would; it keeps its
notifications in a private XDG_RUNTIME_DIR (kept.py reads what it left). The
schedule below injects the faults; checks.py holds the invariants. At the end
every alert of the agent's on screen is pressed, and each press must reach the
server. It prints every violation as it finds it and ends with one line that
begins with "soak:"; the exit status is 1 when anything was found, 2 when the
harness itself failed.
"""

import collections
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # the source tree stays clean

import kept  # noqa: E402
from checks import Checker  # noqa: E402
from relay import Relay  # noqa: E402
from server import EventServer  # noqa: E402

OTHER_APP = "soak-other"
OPEN_CAP = 150          # open ackable events the server keeps at most
PRESS_WINDOW = 20.0     # seconds a press may hold back a service kill
DRAIN_LIMIT = 135       # seconds the drain may take at most (see the usage)
# Seconds an agent may take to exit after SIGTERM or the loss of its bus
# before it counts as hung: a safety net, far beyond what it needs.
EXIT_LIMIT = 30
FINAL_PRESSES = 8       # presses under way at once at the end (the agent queues 16)
# Where the agent "started": the most of each figure over the first quarter
# of the fault phase (at least BASE_SECONDS), sampled every second. Its
# connection cache holds one to three connections as requests happen to
# overlap, so one quiet moment is no fair start. The end, after the drain,
# may exceed that by BOUNDS (dirty memory in KiB). The agent's memory climbs
# for about two minutes to a level it then keeps (2.5 to 2.8 MiB here), so in
# a one-minute run the end is up to 0.9 MiB above the start with no leak.
# The agent keeps a transfer with its connection for every request that ran
# alongside others (stream, acks, late acks, answers) until it has been
# unused for 90 s; one more than the start saw costs a TCP socket and
# libcurl's two socketpair ends (3 fds), and a connection being replaced one
# more.
# The end is that of the last run of the agent when the harness restarts it:
# the first BASE_SECONDS of every later run count for the start too, since
# what a run makes only once it needs it (a connection pool for
# acknowledgements after a wait, say) may be needed at once by the next.
BASE_SECONDS = 15
BOUNDS = {"fds": 5, "threads": 1, "dirty": 1536}

# Mean seconds between two of each activity of the fault phase: traffic,
# then faults (the stream faults are drawn once per connection).
TRAFFIC = {"deliver": 0.05, "elsewhere": 1.5, "press": 0.7, "other show": 1.0, "other close": 1.5,
           "other replace": 4}
FAULT_MEANS = {"burst": 15, "bad-press": 3, "dismiss": 8, "notify-fail": 6, "notify-slow": 6, "hang": 45,
               "service-kill": 30, "stall": 12, "ack-500": 10, "ack-slow": 10, "answer-slow": 15,
               "agent-stop": 40, "agent-kill": 40, "bus-cut": 40, "ack-hang": 60, "answer-hang": 60,
               "answer-500": 10}
RESTART_SEC = 5  # the unit's RestartSec: a run that failed is started again after it
# How each way of ending the agent is named among the faults, and the status
# it must exit with.
ENDINGS = {"stop": ("agent-stop", 0), "kill": ("agent-kill", -signal.SIGKILL), "cut": ("bus-cut", 1),
           "final": (None, 0), "overdue": (None, -signal.SIGKILL)}
MEANS = {**TRAFFIC, **FAULT_MEANS}
FAULTS = list(FAULT_MEANS) + ["stream"]
__doc__ %= ", ".join(FAULTS)


class Clock:
    def __init__(self):
        self.t0 = time.monotonic()

    def __call__(self):
        return time.monotonic() - self.t0


OUT = threading.Lock()


def say(line):
    with OUT:
        print(line, flush=True)


def spawn(argv, **kw):
    """A child that dies with this process, even when it is killed."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + argv, **kw)


class Bus:
    """A private dbus-daemon that starts no services on demand, with a session
    bus's limits: the daemon's own allow 128 calls waiting for replies per
    connection, a session bus (session.conf) 50,000."""

    def __init__(self, work):
        conf = os.path.join(work, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy>'
                    '<limit name="max_replies_per_connection">50000</limit></busconfig>\n' % work)
        log = os.path.join(work, "dbus-daemon.log")
        with open(log, "wb") as err:
            self.proc = spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--nosyslog",
                               "--print-address=1"], stdout=subprocess.PIPE, stderr=err)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            with open(log) as f:
                raise RuntimeError("dbus-daemon printed no address: " + f.read())


class Peer:
    """A helper process that takes JSON commands on stdin and writes JSON
    records on stdout; a thread hands each record to on_record."""

    def __init__(self, argv, on_record, on_end=None):
        self.proc = spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.on_record = on_record
        self.on_end = on_end
        self.replies = queue.Queue()  # pong and list records
        self.write_lock = threading.Lock()
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("%s did not start" % os.path.basename(argv[1]))
        self.ready = json.loads(first)
        on_record(self.ready)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for line in self.proc.stdout:
                if not line.endswith(b"\n"):
                    break  # a killed process's last record, cut short: a long one takes several writes
                rec = json.loads(line)
                if rec["ev"] in ("pong", "list"):
                    self.replies.put(rec)
                self.on_record(rec)
        finally:
            if self.on_end:
                self.on_end(time.monotonic())

    def send(self, cmd):
        try:
            with self.write_lock:
                self.proc.stdin.write(json.dumps(cmd).encode() + b"\n")
                self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # it was killed

    def ask(self, cmd, timeout=10):
        """Sends ping or list and waits for its answer; None when it has gone."""
        self.send(cmd)
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            return None

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.kill()


class Agent:
    """One run of the agent, from its start to its exit."""

    def __init__(self, n):
        self.n = n
        self.proc = None
        self.ending = None     # how the harness ends it (a key of ENDINGS), once it does
        self.end_t = None      # when it began to
        self.up = False        # it logged its start: it has reached the service and subscribed
        self.lost_bus = False  # it logged the loss of its bus connection
        self.no_service = False  # it ended its start-up: no notification service answered
        self.service_gen = None  # the service running when it started
        self.started = time.monotonic()
        self.gone = threading.Event()


TCP_STATES = {"01": "established", "06": "time-wait", "08": "close-wait", "0A": "listening"}


def fd_kinds(pid):
    """What the process's descriptors are, counted by kind: "tcp to :PORT
    STATE", "unix", "pipe", "anon_inode:[eventfd]" and so on."""
    sockets = {}
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for row in f.readlines()[1:]:
                col = row.split()
                port = int(col[2].rsplit(":", 1)[1], 16)
                sockets[col[9]] = "tcp to :%d %s" % (port, TCP_STATES.get(col[3], col[3]))
    with open("/proc/%d/net/unix" % pid) as f:
        for row in f.readlines()[1:]:
            sockets[row.split()[6]] = "unix"
    kinds = collections.Counter()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        kinds[sockets.get(m.group(1), "socket") if m else re.sub(r":\[\d+\]$", "", target)] += 1
    return kinds


def sample(pid):
    """Open descriptors, threads and private dirty memory (KiB) of a process."""
    kinds = fd_kinds(pid)
    with open("/proc/%d/status" % pid) as f:
        threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    with open("/proc/%d/smaps_rollup" % pid) as f:
        dirty = int(re.search(r"^Private_Dirty:\s+(\d+) kB", f.read(), re.M).group(1))
    return {"fds": sum(kinds.values()), "threads": threads, "dirty": dirty, "kinds": kinds}


class Soak:
    def __init__(self):
        self.seconds = float(os.environ.get("SOAK_SECONDS", "600"))
        chosen = os.environ.get("SOAK_FAULTS", "all")
        self.chosen = set(FAULTS if chosen == "all" else [] if chosen == "none" else chosen.split(","))
        if self.chosen - set(FAULTS):
            raise SystemExit("SOAK_FAULTS: no such fault: %s" % ", ".join(sorted(self.chosen - set(FAULTS))))
        self.token_from = os.environ.get("SOAK_TOKEN_FROM", "env")
        seed = os.environ.get("SOAK_SEED") or str(random.SystemRandom().randrange(10 ** 9))
        self.seed = seed
        # Each activity draws its times and its choices from streams of its
        # own, so that one seed gives the same faults at the same moments
        # however the agent's timing changes what the others find to do.
        self.timers = {name: random.Random("%s-%s-times" % (seed, name)) for name in MEANS}
        self.rngs = {name: random.Random("%s-%s" % (seed, name))
                     for name in list(MEANS) + ["restart", "snooze", "agent-restart"]}
        self.rng = self.rngs["press"]  # the stream of the activity under way
        self.agent_bin = os.path.abspath(os.environ.get("VARDEL_AGENT_BIN", "build/vardel-agent"))
        self.work = tempfile.mkdtemp(prefix="vardel-soak-")
        self.clock = Clock()
        self.lock = threading.RLock()
        self.token = "tok%032x" % random.Random("%s-token" % seed).getrandbits(128)
        self.checker = Checker(self.lock, self.token, say, self.clock)
        self.faults = collections.Counter()
        self.acked_elsewhere = 0
        self.harness_error = False
        self.service = None          # the Peer of the running service
        self.service_gen = 0
        self.restart_at = None       # when to start the next service
        self.kill_at = None          # when to kill a service holding a call
        self.agent = None            # the Agent of the latest run
        self.agents = 0
        self.agent_restart_at = None  # when to start the agent again
        self.agent_env = None
        self.base = None             # the agent's figures at the start (see BOUNDS)
        self.base_until = 0
        self.next_sample = 0
        self.relay = None
        self.log_lock = threading.Lock()
        self.stopping = False
        self.realerts = []           # (when, event) of snoozed events
        self.stream_n = 0            # the stream the next stream fault is drawn for
        self.stream_fault_at = None
        self.due = {}

    # Processes.

    def start_service(self):
        self.service_gen += 1
        r = random.Random("%s-service-%d" % (self.seed, self.service_gen))
        style = {"unicast": r.random() < 0.5, "close_on_action": r.random() < 0.5,
                 "unknown_close_error": r.random() < 0.5, "expire_ms": r.choice([1500, 4000, 8000]),
                 "spare_app": OTHER_APP}
        svc = self.checker.service_started(self.service_gen, style, time.monotonic())
        self.service = Peer(["/usr/bin/python3", os.path.join(HERE, "notifyd.py"), self.bus.address,
                             json.dumps(style)],
                            lambda rec: self.checker.service_record(svc, rec),
                            lambda t: self.checker.service_ended(svc, t))
        self.restart_at = None

    def kill_service(self):
        self.fault("service-kill")
        self.service.kill()
        self.service = None
        self.kill_at = None
        self.restart_at = time.monotonic() + self.rngs["restart"].uniform(0.3, 3.0)

    def prepare_agent(self):
        """What every run of the agent shares: its PATH with the stand-in
        xdg-open, its home, its runtime directory, its bus address."""
        bindir = os.path.join(self.work, "bin")
        os.mkdir(bindir)
        os.symlink(os.path.join(HERE, "xdg_open.py"), os.path.join(bindir, "xdg-open"))
        home = os.path.join(self.work, "home")
        os.mkdir(home)
        # The session's runtime directory, the agent's alone, as systemd's
        # /run/user/UID is.
        self.runtime = os.path.join(self.work, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.saved_path = os.path.join(self.runtime, "vardel-agent", kept.file_name(self.server.base.rstrip("/")))
        address = self.bus.address
        if "bus-cut" in self.chosen:
            # The agent alone reaches the bus through the relay, which can cut it.
            self.relay = Relay(self.bus.address, os.path.join(self.work, "agent-bus.sock"))
            address = self.relay.address
        env = {"PATH": bindir + ":/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_RUNTIME_DIR": self.runtime, "DBUS_SESSION_BUS_ADDRESS": address, "LANG": "C.UTF-8",
               "SOAK_OPEN_SOCKET": self.open_socket_path}
        # Either documented way to hand the agent its token; it must go
        # nowhere else, its children included.
        if self.token_from == "file":
            os.makedirs(os.path.join(home, "config", "vardel"))
            path = os.path.join(home, "config", "vardel", "agent.env")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write("VARDEL_TOKEN=%s\n" % self.token)
        else:
            env["VARDEL_TOKEN"] = self.token
        self.agent_env = env
        self.agent_log = open(os.path.join(self.work, "agent.log"), "wb")

    def start_agent(self):
        if self.agent_env is None:
            self.prepare_agent()
        self.agents += 1
        a = Agent(self.agents)
        a.service_gen = self.service_gen if self.service else None
        with self.lock:
            self.checker.agent_starting(a.n)
        with self.log_lock:
            self.agent_log.write(b"--- run %d of the agent\n" % a.n)
        a.proc = spawn([self.agent_bin, "--server", self.server.base], env=self.agent_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.agent = a
        threading.Thread(target=self.read_agent, args=(a,), daemon=True).start()

    def read_agent(self, a):
        for line in a.proc.stderr:
            with self.log_lock:
                self.agent_log.write(line)
            if not line.endswith(b"\n"):
                with self.lock:
                    self.checker.violation("bad-log-line", "a line without its end: %r" % line[:300])
                continue
            if not a.up and line.startswith(b"no notification service on the session bus: "):
                # The final line of a start-up without a service: not a log
                # line (see agent_exited).
                a.no_service = True
                continue
            if b" INFO vardel-agent starting " in line:
                a.up = True
            elif b" ERROR lost the connection to the session bus " in line:
                a.lost_bus = True
            self.checker.log_line(line[:-1])
        status = a.proc.wait()
        with self.lock:
            self.agent_exited(a, status)

    def agent_exited(self, a, status):
        """Checks how the run ended; the next starts after a pause, as
        systemd's Restart=on-failure does after a failure (and systemctl
        restart at once after a stop). Called with the lock held."""
        how = "was killed by %s" % signal.Signals(-status).name if status < 0 else "exited with status %d" % status
        if a.end_t is None:
            a.end_t = time.monotonic()  # it ended by itself
        self.checker.agent_ended(a.n)
        self.checker.journal("agent exited", run=a.n, status=status)
        # The service it started with was killed (a hang ends that way) before
        # it answered: the run ends with status 1, and systemd starts it again
        # after RestartSec, as the unit says.
        startup_failed = (a.ending is None and not a.up and a.no_service and status == 1
                          and (self.service is None or self.service_gen != a.service_gen))
        if startup_failed:
            self.checker.journal("agent found no service at start-up", run=a.n)
        elif a.ending is None:
            if not self.stopping:  # not the harness's own end
                self.checker.violation("agent-exit", "run %d of the agent %s" % (a.n, how))
        elif status != ENDINGS[a.ending][1]:
            self.checker.violation("agent-exit", "run %d of the agent %s after %s" % (
                a.n, how, {"stop": "SIGTERM", "final": "SIGTERM", "cut": "the loss of its bus connection",
                           "kill": "SIGKILL", "overdue": "SIGKILL"}[a.ending]))
        if a.ending == "cut" and not a.lost_bus:
            self.checker.violation("agent-exit", "run %d of the agent lost its bus connection and did not log it"
                                   % a.n)
        a.gone.set()
        if not self.stopping:
            r = self.rngs["agent-restart"]
            self.agent_restart_at = time.monotonic() + (
                RESTART_SEC if startup_failed else r.uniform(0.1, 0.5) if a.ending == "stop" else r.uniform(0.5, 5))

    def agent_running(self):
        """Whether the latest run of the agent is up, known on the bus, and
        not being ended."""
        a = self.agent
        return (a is not None and a.up and a.ending is None and not a.gone.is_set()
                and self.checker.agent_name is not None)

    def tend_agent(self):
        """Starts the agent again when its pause is over, ends a run that does
        not exit when it should, and samples it. Not under the lock."""
        now = time.monotonic()
        if self.base is not None and now >= self.next_sample:
            self.next_sample = now + 1
            self.measure(now)
        a = self.agent
        if a.ending is not None and a.ending != "overdue" and not a.gone.is_set() and now - a.end_t > EXIT_LIMIT:
            with self.lock:
                self.checker.violation("agent-exit", "run %d of the agent still runs %d s after %s" % (
                    a.n, EXIT_LIMIT, "the loss of its bus connection" if a.ending == "cut" else "SIGTERM"))
                a.ending = "overdue"
            a.proc.kill()
        # A new run needs a notification service to start: without one it
        # exits at once (and systemd would try again).
        if self.agent_restart_at is not None and now >= self.agent_restart_at and self.service:
            self.agent_restart_at = None
            self.restart_agent(a)

    def restart_agent(self, last):
        """Reads what the last run left in its file, then starts the next."""
        if self.service:
            self.service.ask({"cmd": "ping", "seq": last.n})  # every record of the service up to now is in
        try:
            entries = kept.read(self.saved_path)
            if entries:
                modes = kept.mode(self.saved_path)
                if modes != (0o600, 0o700):
                    with self.lock:
                        self.checker.violation("saved-file", "the file of notifications has mode %o in a directory "
                                                             "of mode %o" % modes)
        except ValueError as e:
            entries = []
            with self.lock:
                self.checker.violation("saved-file", str(e))
        with self.lock:
            self.checker.agent_replaced(entries, last.ending in ("stop", "cut"), last.end_t)
        self.start_agent()

    def listen_for_opens(self):
        self.open_socket_path = os.path.join(self.work, "open.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(self.open_socket_path)

        def read():
            while True:
                self.checker.opened(json.loads(sock.recv(1 << 20)))
        threading.Thread(target=read, daemon=True).start()

    # The run.

    def run(self):
        say("seed %s (SOAK_SEED=%s replays this schedule); faults: %s; work directory %s"
            % (self.seed, self.seed, ",".join(sorted(self.chosen)) or "none", self.work))
        self.checker.journal_file = open(os.path.join(self.work, "journal.jsonl"), "w", encoding="utf-8")
        self.bus = Bus(self.work)
        self.server = EventServer(self.lock, self.seed, self.checker)
        self.checker.server = self.server
        self.listen_for_opens()
        self.other = Peer(["/usr/bin/python3", os.path.join(HERE, "other_app.py"), self.bus.address, OTHER_APP],
                          lambda rec: None)
        self.checker.other_name = self.other.ready["name"]
        self.start_service()
        self.start_agent()
        self.base = self.warm_up()
        if self.base is not None:
            self.fault_phase()
            self.drain()
        self.finish()

    def wait_for(self, condition, seconds):
        """Waits for condition, tending the agent meanwhile."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.tend_agent()
            with self.lock:
                if condition():
                    return True
            time.sleep(0.05)
        with self.lock:
            return condition()

    def warm_up(self):
        """Shows, acknowledges and answers, the answers held up while a burst
        is acknowledged: the agent's connections and transfers reach the size
        that requests at the same time need. Then measures the agent."""
        if not self.wait_for(lambda: self.server.stream is not None, 15):
            with self.lock:
                self.checker.violation("lost", "the agent never opened the event stream")
            return None
        with self.lock:
            for kind in ("full", "full", "ack", "ackurl", "url", "plain") * 3:
                self.server.new_event(kind)
        self.wait_for(lambda: not self.server.pending, 20)
        with self.lock:
            self.server.answer_delays = [1.5, 1.5]
        for kind in ("ack", "snooze", "open"):
            self.wait_for(lambda: self.press(kind), 5)
        with self.lock:
            for _ in range(40):
                self.server.new_event()
        self.wait_for(lambda: not self.checker.outstanding and not self.server.pending, 15)
        time.sleep(1)
        if not self.agent_running():
            return None  # it died: a violation says so
        base = sample(self.agent.proc.pid)
        say("warm-up done at %.1fs" % self.clock())
        return base

    def measure(self, now):
        """Raises the start figures to the agent's current ones, early in the
        fault phase or in the life of a later run."""
        a = self.agent
        if a.gone.is_set() or not a.up:
            return
        if now < self.base_until or (a.n > 1 and now - a.started < BASE_SECONDS):
            try:
                s = sample(self.agent.proc.pid)
            except (OSError, AttributeError):
                return  # it has just gone
            for key in BOUNDS:
                if s[key] > self.base[key]:
                    self.base[key] = s[key]
                    if key == "fds":
                        self.base["kinds"] = s["kinds"]

    def fault_phase(self):
        end = time.monotonic() + self.seconds
        now = time.monotonic()
        self.due = {k: now + self.timers[k].expovariate(1 / m) for k, m in MEANS.items()
                    if k not in FAULTS or k in self.chosen}
        next_report = now + 30
        self.base_until = now + max(BASE_SECONDS, self.seconds / 4)
        next_redelivery = now
        while time.monotonic() < end:
            now = time.monotonic()
            if self.restart_at is not None and now >= self.restart_at:
                self.start_service()  # not under the lock: it waits for the new process
            self.tend_agent()
            with self.lock:
                self.tick(now)
            if now >= next_report:
                next_report = now + 30
                self.progress()
            if now >= next_redelivery:
                next_redelivery = now + 1
                with self.lock:
                    self.server.redeliver(now)
            time.sleep(0.02)
        say("faults stop at %.1fs" % self.clock())

    def progress(self):
        try:
            a = sample(self.agent.proc.pid)
            figures = "agent run %d: fds %d, threads %d, dirty %.1f MiB" % (
                self.agent.n, a["fds"], a["threads"], a["dirty"] / 1024)
        except (OSError, AttributeError):
            figures = "agent down"
        with self.lock:
            s = self.server
            say("%6.1fs: %d deliveries, %d waiting, %d faults, %d presses, stream %s, service %s; %s"
                % (self.clock(), len(s.deliveries), len(s.pending), sum(self.faults.values()),
                   self.checker.stats["presses"], "open" if s.stream else "closed",
                   self.service_gen if self.service else "down", figures))

    def tick(self, now):
        """One pass of the schedule: each activity whose time has come."""
        if self.kill_at is not None and now >= self.kill_at and self.service:
            if self.checker.holding(self.checker.current_service(), now, PRESS_WINDOW):
                self.kill_at = now + 0.5
            else:
                self.kill_service()
        for when, event in [r for r in self.realerts if r[0] <= now]:
            self.realerts.remove((when, event))
            ev = self.server.events[event]
            if ev.state == "snoozed":
                self.server.deliver(ev)
        self.schedule_snoozes(now)
        self.schedule_stream_fault(now)
        for name, when in list(self.due.items()):
            if now >= when:
                self.due[name] = now + self.timers[name].expovariate(1 / MEANS[name])
                self.rng = self.rngs[name]
                getattr(self, "do_" + name.replace(" ", "_").replace("-", "_"))(now)

    def schedule_snoozes(self, now):
        for event in self.server.snoozed:
            self.realerts.append((now + self.rngs["snooze"].uniform(2, 6), event))
        self.server.snoozed = []

    def schedule_stream_fault(self, now):
        """One fault that ends the stream, 10-60 s into each of the first
        connections, 30-120 s into the later ones: the agent's pause before it
        connects again doubles from 1 s to 30 s and stays there, and the agent
        should be connected for most of a long run."""
        s = self.server
        if s.stream is None or "stream" not in self.chosen:
            return
        if s.stream.n != self.stream_n:
            self.stream_n = s.stream.n
            self.stream_rng = random.Random("%s-stream-%d" % (self.seed, s.stream.n))
            self.stream_fault_at = now + self.stream_rng.uniform(*((10, 60) if s.stream.n <= 5 else (30, 120)))
        elif self.stream_fault_at is not None and now >= self.stream_fault_at:
            self.stream_fault_at = None
            r = self.stream_rng
            what, code, times, end = (r.choices(["cut", "end", "status", "bad"], [3, 3, 2, 2])[0], r.choice([500, 401]),
                                      r.choice([1, 1, 2]), r.choice(["cut", "end"]))
            if what == "status":
                s.status_faults = [code] * times
                self.fault("status-%d" % code)
                what = end
            self.fault({"cut": "cut", "end": "clean-end", "bad": "bad-frame"}[what])
            s.stream_fault(what, r.random() < 0.5)

    # The activities; each runs with the lock held.

    def fault(self, kind):
        self.faults[kind] += 1
        self.checker.journal("fault", kind=kind)

    def pick(self, items):
        """One of items, or None; one draw either way."""
        i = int(self.rng.random() * len(items))
        return items[i] if items else None

    def open_ackable(self):
        return [e for e in self.server.events.values() if e.state == "open" and e.ackable]

    def busy(self, ev):
        """Whether updates and acknowledgements elsewhere leave the event
        alone: a press waits for its answer, or its answer failed and the
        end is to see its alert back (one in two such events; the others
        meet the traffic, "acked" frames included)."""
        return ev.id in self.checker.outstanding or (
            ev.id in self.checker.failures and random.Random("%s-%s-kept" % (self.seed, ev.id)).random() < 0.5)

    def do_deliver(self, now):
        events = [e for e in self.open_ackable() if not self.busy(e)]
        crowded = len(self.open_ackable()) >= OPEN_CAP
        update, ev, info = self.rng.random() < 0.3, self.pick(events), self.rng.choice(["url", "plain"])
        if ev and (crowded or update):
            self.server.deliver(ev)
        else:
            self.server.new_event(info if crowded else None)

    def do_burst(self, now):
        self.fault("burst")
        for _ in range(self.rng.randint(20, 200)):
            self.do_deliver(now)

    def do_elsewhere(self, now):
        events = [e for e in self.open_ackable() if not self.busy(e)]
        if events:
            self.acked_elsewhere += 1
            self.server.ack_elsewhere(events[int(self.rng.random() * len(events))])
        if len(events) > OPEN_CAP * 0.8:
            self.due["elsewhere"] = now + 0.1  # the population grows: close more

    def do_press(self, now):
        kind = self.rng.choice(["ack", "snooze", "open", "open"])
        if len(self.checker.outstanding) < 3 and self.agent_running():
            self.press(kind)

    def press(self, kind):
        """A press the agent must answer once; False when nothing fits."""
        key = {"ack": "vardel-ack", "snooze": "vardel-snooze", "open": "default"}[kind]
        notes = [n for n in self.checker.press_candidates(time.monotonic()) if key in n.keys()]
        note, to = self.pick(notes), self.rng.choice(["owner", "all"])
        if not note or not self.service:
            return False
        svc = self.checker.current_service()
        self.checker.press_sent(kind, note, key, time.monotonic(), svc.gen)
        self.service.send({"cmd": "press", "id": note.id, "key": key, "to": to, "close": svc.style["close_on_action"],
                           "open": True})
        return True

    def do_bad_press(self, now):
        """A press the agent must not answer."""
        kind = self.rng.choice(["stale", "foreign", "spoof", "unoffered"])
        svc = self.checker.current_service()
        agent = self.checker.agent_name
        if not self.service or not self.agent_running():
            return
        if kind == "stale":
            # An id the agent had from a service that died, sent by the new
            # one; it is the other application's there, or never given out.
            # Ids given out soon are left alone: the agent may be about to
            # get one, and then a press on it is a real one.
            def fits(n):
                here = svc.notes.get(n.id)
                return not self.checker.mine(here.owner) if here else n.id > svc.given + 20
            old = [n for s in self.checker.services[:-1] for n in s.notes.values()
                   if n.died and self.checker.mine(n.owner) and n.keys() and fits(n)]
            note, to = self.pick(old), self.rng.choice([agent, "all"])
            if not note:
                return
            key = self.pick(note.keys())
            self.checker.press_sent(kind, note, key, now, svc.gen)
            self.service.send({"cmd": "press", "id": note.id, "key": key, "to": to,
                               "reserve": note.id not in svc.notes})
        elif kind == "foreign":
            theirs = [n for n in svc.open_notes.values() if n.owner == self.checker.other_name]
            note = self.pick(theirs)
            if not note:
                return
            # The agent's event that had this id on an earlier service.
            was = [s.notes[note.id] for s in self.checker.services[:-1]
                   if note.id in s.notes and self.checker.mine(s.notes[note.id].owner)]
            self.checker.press_sent(kind, note, "default", now, svc.gen, was[-1].event if was else None)
            self.service.send({"cmd": "press", "id": note.id, "key": "default", "to": "all"})
        else:
            note = self.pick(self.checker.press_candidates(now))
            if not note:
                return
            if kind == "spoof":
                key = self.pick(note.keys())
                self.checker.press_sent(kind, note, key, now, svc.gen)
                self.other.send({"cmd": "spoof", "dest": agent, "id": note.id, "key": key})
            else:
                keys = [k for k in ("vardel-snooze", "default", "vardel-other", "") if k not in note.keys()]
                key = self.pick(keys)
                self.checker.press_sent(kind, note, key, now, svc.gen)
                self.service.send({"cmd": "press", "id": note.id, "key": key, "to": "owner"})
        self.fault(kind + "-press")

    def do_other_show(self, now):
        self.other.send({"cmd": "show", "expire": self.rng.choice([0, 0, -1, 3000])})

    def do_other_close(self, now):
        self.other.send({"cmd": "close", "pick": self.rng.randrange(1000)})

    def do_other_replace(self, now):
        self.other.send({"cmd": "replace", "pick": self.rng.randrange(1000)})

    def do_dismiss(self, now):
        svc = self.checker.current_service()
        # Also while no agent runs: an alert closed then may come back when
        # the next run takes over (it cannot know).
        notes = [n for n in svc.open_notes.values() if self.checker.mine(n.owner)
                 and n.event not in self.checker.outstanding] if self.service else []
        note = self.pick(notes)
        if note:
            self.fault("dismiss")
            self.service.send({"cmd": "dismiss", "id": note.id})

    def do_notify_fail(self, now):
        if self.service:
            self.fault("notify-fail")
            self.service.send({"cmd": "fail", "n": self.rng.randint(1, 3)})

    def do_notify_slow(self, now):
        if self.service:
            self.fault("notify-slow")
            self.service.send({"cmd": "slow", "ms": [self.rng.randint(50, 2500) for _ in range(self.rng.randint(1, 5))]})

    def do_hang(self, now):
        if self.service and self.kill_at is None:
            self.fault("notify-hang")
            self.service.send({"cmd": "hang"})
            self.kill_at = now + self.rng.uniform(1, 4)  # what ends the hang

    def do_service_kill(self, now):
        if self.service and (self.checker.holding(self.checker.current_service(), now, PRESS_WINDOW)
                             or self.agent_starting()):
            self.due["service-kill"] = now + 0.5  # a press is on its way, or the agent needs the service: later
        elif self.service:
            self.kill_service()

    def do_stall(self, now):
        if self.server.stream_fault("stall", self.rng.uniform(0.5, 6)):
            self.fault("stall")

    def do_ack_500(self, now):
        self.fault("ack-500")
        self.server.ack_faults += self.rng.randint(1, 3)

    def do_answer_500(self, now):
        self.fault("answer-500")
        self.server.answer_faults += self.rng.randint(1, 2)

    def do_ack_slow(self, now):
        self.fault("ack-slow")
        self.server.ack_delays += [self.rng.uniform(0.2, 2) for _ in range(self.rng.randint(1, 3))]

    def do_answer_slow(self, now):
        self.fault("answer-slow")
        self.server.answer_delays += [self.rng.uniform(0.5, 3) for _ in range(self.rng.randint(1, 3))]

    def do_ack_hang(self, now):
        self.fault("ack-hang")
        self.server.ack_hangs.append(self.rng.random() < 0.5)

    def do_answer_hang(self, now):
        self.fault("answer-hang")
        self.server.answer_hangs += 1

    def do_agent_stop(self, now):
        self.end_agent("stop", now)

    def do_agent_kill(self, now):
        self.end_agent("kill", now)

    def do_bus_cut(self, now):
        self.end_agent("cut", now)

    def agent_starting(self):
        """Whether the latest run is starting: it needs a notification
        service to answer (without one it exits with status 1)."""
        a = self.agent
        return a.ending is None and not a.gone.is_set() and not a.up

    def end_agent(self, how, now):
        """Stops the agent (SIGTERM, as systemctl stop or restart does), kills
        it (SIGKILL, a crash) or cuts its bus connection. Only a run that is
        up: one still starting ends with status 1 on SIGTERM (as it should),
        and may be the one whose first call reaches the service later."""
        name = ENDINGS[how][0]
        if not self.agent_running():
            self.due[name] = now + 0.5
            return
        self.fault(name)
        a = self.agent
        a.ending, a.end_t = how, now
        self.checker.agent_stopping()  # no press from now on: none could be answered
        if how == "stop":
            a.proc.send_signal(signal.SIGTERM)
        elif how == "kill":
            a.proc.kill()
        else:
            self.relay.cut()

    # The end.

    def drain(self):
        """Faults stop; every delivery waiting is sent again, then one more;
        the run has drained when that one is acknowledged, nothing waits and
        every press is answered."""
        with self.lock:
            self.realerts = []
            self.server.status_faults, self.server.ack_faults, self.server.ack_delays = [], 0, []
            self.server.ack_hangs, self.server.answer_hangs, self.server.answer_faults = [], 0, 0
            if self.service:
                self.service.send({"cmd": "calm"})
        if self.kill_at is not None and self.service:
            # A call is held, and only the kill ends it; presses first.
            self.wait_for(lambda: not self.checker.holding(self.checker.current_service(), time.monotonic(),
                                                           PRESS_WINDOW), PRESS_WINDOW)
            with self.lock:
                self.kill_service()
        if not self.service:
            self.start_service()
        # A run of the agent that the last faults ended starts again first.
        self.wait_for(self.agent_running, EXIT_LIMIT + 10)
        with self.lock:
            self.server.resend()
            barrier = self.server.new_event("plain")
        # The agent may be in its longest pause, 30 s, before it connects
        # again, and a hung acknowledgement or answer holds it up to 60 s.
        self.wait_for(lambda: barrier.state == "acked" and not self.server.pending and not self.checker.outstanding,
                      DRAIN_LIMIT)
        say("drained at %.1fs" % self.clock())

    def finish(self):
        c = self.checker
        running = self.agent_running()
        if self.service and self.service.ask({"cmd": "ping", "seq": 1}) is None:
            say("the notification service did not answer a ping")
        with self.lock:
            c.settle_acks()
            if c.pending_acks:
                say("HARNESS ERROR: %d acknowledgements could not be judged (first: %s)"
                    % (len(c.pending_acks), c.pending_acks[0][1]))
                self.harness_error = True
            lost = list(self.server.pending.values())
            for d in lost:
                c.violation("lost", "delivery %s of %s was never acknowledged" % (d.id, d.event))
        if running and self.service:
            self.check_screen()
        end = None
        if running and self.base:
            try:
                end = sample(self.agent.proc.pid)
            except (OSError, AttributeError):
                pass
        if end:
            for key, allowed in BOUNDS.items():
                if end[key] > self.base[key] + allowed:
                    detail = ""
                    if key == "fds":
                        detail = " (at the start: %s; now: %s)" % tuple(
                            ", ".join("%s %d" % kv for kv in sorted(x["kinds"].items())) for x in (self.base, end))
                    was, now = self.base[key], end[key]
                    if key == "dirty":
                        was, now = "%.1f MiB" % (was / 1024), "%.1f MiB of private dirty memory" % (now / 1024)
                    with self.lock:
                        c.violation("resources", "%s grew from %s to %s%s" % (key, was, now, detail))
        pressed = self.press_alerts() if running and self.service else []
        with self.lock:
            for p in c.unanswered():
                c.violation("unanswered-press", c.describe_press(p))
        self.stop_agent(running)
        self.summary(len(lost), end, pressed)

    def check_screen(self):
        """What the last service shows: each open alert once, with its latest
        delivery; nothing of an event closed; as the agent settles."""
        svc = self.checker.current_service()
        deadline = time.monotonic() + 10
        while True:
            got = self.service.ask({"cmd": "list"})
            with self.lock:
                problems = self.checker.screen_problems(svc, got["items"]) if got else [("harness", "no list")]
                if not problems or time.monotonic() > deadline:
                    for kind, text in problems:
                        self.checker.violation(kind, text)
                    return
            time.sleep(0.5)

    def press_alerts(self):
        """The last invariant: every alert of the agent's that the service
        still shows answers a press. Each (one per event, its newest) gets an
        acknowledge press, a few at a time (the agent takes 16 at once and
        drops more, with a warning); each press must reach the server.
        Alerts the agent cannot know are left out (checks.py, orphan): a
        crash lost them, or the reply that gave their id came after the run
        that asked for it had ended. Returns the presses."""
        c = self.checker
        # A Notify that a slow service still holds back may be the running
        # agent's takeover of an alert an ended run showed: until it is
        # answered, the service sends that alert's presses to the ended run.
        # A user pressing then loses that press (the alert comes back, to be
        # pressed again); the check here is of alerts the agent has settled.
        deadline = time.monotonic() + 10
        got = self.service.ask({"cmd": "list"})
        while got is not None and got.get("delayed") and time.monotonic() < deadline:
            time.sleep(0.2)
            got = self.service.ask({"cmd": "list"})
        if got is None:
            say("HARNESS ERROR: the notification service did not list its notifications")
            self.harness_error = True
            return []
        with self.lock:
            svc = c.current_service()
            alerts = {}
            for item in got["items"]:  # by id: a later one is the newer
                note = svc.notes.get(item["id"])
                if note and c.mine(note.owner) and "vardel-ack" in note.keys() and not c.orphan(svc, note):
                    alerts[note.event] = note
        pressed = []
        # Presses the running agent gets and has not answered yet (one on an
        # alert an ended run still owns goes to that run, or is ignored).
        waiting = lambda: [p for p in pressed if p.to_running and c.waits(p) and not p.dead]  # noqa: E731
        for note in alerts.values():
            if not self.wait_for(lambda: len(waiting()) < FINAL_PRESSES, 30):
                self.dead_alerts(svc, waiting())  # had their 30 s: room for the rest
            with self.lock:
                p = c.press_sent("ack", note, "vardel-ack", time.monotonic(), svc.gen)
                p.final, p.to_running = True, note.owner == c.agent_name
            self.service.send({"cmd": "press", "id": note.id, "key": "vardel-ack", "to": "owner",
                               "close": svc.style["close_on_action"], "open": True})
            pressed.append(p)
        # A safety net: the answers come within milliseconds.
        self.wait_for(lambda: not any(c.waits(p) and not p.dead for p in pressed), 30)
        self.dead_alerts(svc, [p for p in pressed if c.waits(p) and not p.dead])
        return pressed

    def dead_alerts(self, svc, presses):
        with self.lock:
            for p in presses:
                p.dead = True
                self.checker.violation("dead-alert", "id %d of service %d, on screen at the end, did not answer an "
                                                     "acknowledge press: %s"
                                       % (p.id, p.gen, self.checker.describe_note(svc, p.id)))

    def stop_agent(self, running):
        self.stopping = True
        a = self.agent
        if not running:
            return
        with self.lock:
            a.ending, a.end_t = "final", time.monotonic()
            self.checker.agent_stopping()
        a.proc.send_signal(signal.SIGTERM)
        if not a.gone.wait(EXIT_LIMIT):
            with self.lock:
                self.checker.violation("agent-exit", "the agent still runs %d s after SIGTERM" % EXIT_LIMIT)
            a.proc.kill()
            a.gone.wait(5)

    def summary(self, lost, end, pressed):
        c = self.checker
        count = lambda n: f"{n:,}"  # noqa: E731
        faults = ", ".join("%s %s" % (k, count(v)) for k, v in sorted(self.faults.items()))
        answered = sum(1 for p in c.presses if p.answered is not None)
        figures = ""
        if end:
            b = self.base
            figures = ", fds %d→%d, threads %d→%d, dirty %.1f→%.1f MiB" % (
                b["fds"], end["fds"], b["threads"], end["threads"], b["dirty"] / 1024, end["dirty"] / 1024)
        found = sum(c.violations.values())
        if found:
            say("violations by kind: " + ", ".join("%s %d" % kv for kv in sorted(c.violations.items())))
            say("the agent's last lines:")
            for line in c.log_tail:
                say("  " + c.redact(line.decode("utf-8", "replace")))
        say("soak: %d s, %s deliveries, %s faults (%s), %s acked elsewhere, %s presses answered, %s agent runs, "
            "%s/%s alerts on screen at the end answered a press, %s lost, %s acked unseen, "
            "%s foreign notifications touched%s, %s violations, seed %s"
            % (self.seconds, count(len(self.server.deliveries)), count(sum(self.faults.values())), faults,
               count(self.acked_elsewhere), count(answered), count(self.agents),
               count(sum(1 for p in pressed if p.answered is not None)), count(len(pressed)), count(lost),
               count(c.violations["acked-unseen"]), count(c.violations["foreign-touched"]), figures, count(found),
               self.seed))
        self.found = found

    def cleanup(self):
        for peer in (getattr(self, "service", None), getattr(self, "other", None)):
            if peer:
                peer.stop()
        if getattr(self, "server", None):
            self.server.close()
        if self.checker.journal_file:
            with self.lock:
                self.checker.journal_file.close()
                self.checker.journal_file = None
        self.stopping = True
        if self.agent and self.agent.proc.poll() is None:
            self.agent.proc.kill()
        if self.relay:
            self.relay.close()
        if getattr(self, "bus", None):
            self.bus.proc.kill()
        if getattr(self, "found", 1) == 0 and not self.harness_error and not os.environ.get("SOAK_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            say("the agent's log and the rest are in %s" % self.work)


def trace(work, events):
    """Prints what the journal of a run holds about some events."""
    deliveries = set()
    with open(os.path.join(work, "journal.jsonl"), encoding="utf-8") as f:
        entries = sorted((json.loads(line) for line in f), key=lambda e: e["t"])
        for e in entries:
            if e.get("event") in events and e.get("delivery"):
                deliveries.add(e["delivery"])
            named = set(re.findall(r"\b[de]-\d+\b", e.get("message", "")))  # a violation's
            about = e.get("event") in events or e.get("delivery") in deliveries or named & (events | deliveries)
            context = e["what"] in ("fault", "stream open", "stream closed", "stream refused", "agent exited",
                                    "agent started", "agent identified", "agent kept") or \
                e["what"].endswith(" died") or e["what"].endswith(" ready")
            if about or context:
                rest = " ".join("%s=%s" % (k, json.dumps(v, ensure_ascii=False)) for k, v in e.items()
                                if k not in ("t", "what"))
                print("%9.3f %-16s %s" % (e["t"], e["what"], rest))


def main():
    if sys.argv[1:2] == ["--trace"] and len(sys.argv) > 3:
        trace(sys.argv[2], set(sys.argv[3:]))
        return 0
    if sys.argv[1:]:  # a soak takes no arguments: anything else asks for help
        print(__doc__.strip())
        return 0 if sys.argv[1] in ("-h", "--help") else 2
    soak = Soak()
    try:
        soak.run()
    except Exception:
        traceback.print_exc()
        say("soak: harness error (not a finding about the agent), seed %s" % soak.seed)
        soak.found = None
        soak.cleanup()
        return 2
    soak.cleanup()
    if soak.harness_error:
        return 2
    return 0 if soak.found == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
