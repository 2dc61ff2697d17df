"""The soak's event server: the agent API as a real alerting server serves it.

It keeps every delivery until the agent acknowledges it and sends the ones
still waiting again on the next stream, and on the open one when they have
waited REDELIVER seconds; an update of an event supersedes the event's
waiting delivery. A delivery that no longer waits is not written. An event acknowledged elsewhere gets an "acked"
frame and leaves the backlog; the frame goes out again on every new stream
until the agent has acknowledged a delivery that was sent after it on the
stream it reads (then it has read it: frames are handled in order). On demand it cuts the stream, ends it cleanly,
answers 500 or 401 for the next stream requests or acknowledgements, answers
slowly, stalls in the middle of a line, sends a line that does not decode, and pushes bursts.
It also hangs acknowledgements and answers: it reads the request and never
answers it, until the agent gives up and closes the connection. A hung
acknowledgement is taken or not, as a server may hang before or after its
work; a hung answer never is (it never reached the event), so the press that
sent it is not answered, and the agent must take the next one.
It also refuses answers from the desktop (500): the event stays open, and
the agent must put the alert back for another press.

Everything it receives goes to the checker (checks.py). All state is guarded
by the lock shared with the checker.
"""

import json
import queue
import random
import re
import select
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ACKABLE = ("full", "ack", "ackurl")  # kinds of events that have an acknowledge button
KINDS = [("full", 35), ("ack", 15), ("ackurl", 15), ("url", 15), ("plain", 20)]

TITLES = ["数据库主库不可达", "磁盘空间不足", "API latency p99 850 ms", "TLS 证书将在 14 天后到期",
          'quote " and = sign', "tab\there", "line\nbreak", "nbsp\u00a0here", "siren 🚨", "lone \ud800 half",
          "", "back\\slash", "é composed"]
BODIES = ["db-master-01 连续 3 次健康检查失败\n影响：订单服务无法写入", "p99 850 ms (limit 500 ms)",
          "<b>markup</b> & AT&T p99 <5 ms", "多行\n正文\n第三行", "长" * 3000, "x" * 9000]
SEVERITIES = ["critical", "error", "warning", "info", "debug", "", "Warning"]
LEVELS = ["L0", "L1", "L2", "L3", "", "L4", "l0"]
NOISE = [b": keep-alive\n", b"event: alert\n", b"id: 7\n", b"\n", b"retry: 1000\n", b'data:{"title":"no space"}\n',
         b'Data: {"title":"capital"}\n']
MARKER = re.compile(r"^\[(d-\d+) (e-\d+)\] ")
REDELIVER = 10.0


def marker(body):
    """The delivery and event a notification body belongs to, or (None, None)."""
    m = MARKER.match(body or "")
    return (m.group(1), m.group(2)) if m else (None, None)


@dataclass
class Event:
    id: str
    kind: str
    state: str = "open"   # open, user (acknowledged from the desktop), elsewhere, snoozed
    latest: str = ""      # its latest delivery
    deliveries: list = field(default_factory=list)

    @property
    def ackable(self):
        return self.kind in ACKABLE

    def buttons(self):
        """The action keys the agent should offer for it."""
        keys = []
        if self.kind in ACKABLE:
            keys.append("vardel-ack")
        if self.kind == "full":
            keys.append("vardel-snooze")
        if self.kind in ("full", "ackurl", "url"):
            keys.append("default")
        return keys


@dataclass
class Delivery:
    id: str
    event: str
    line: bytes
    state: str = "pending"  # pending, acked, superseded, dropped (acknowledged elsewhere)
    sent_on: dict = field(default_factory=dict)  # stream -> position of its first copy there
    last_on: dict = field(default_factory=dict)  # stream -> position of its last copy there
    queued: float = 0.0                          # when it was last put on a stream


@dataclass
class Notice:
    """An "acked" frame the agent may not have read yet."""
    event: str
    line: bytes
    sent_on: dict = field(default_factory=dict)  # stream -> position of its first copy there


class Stream:
    """One open event stream: the handler thread writes what is queued."""

    def __init__(self, n, rng):
        self.n = n
        self.rng = rng
        self.q = queue.Queue()
        self.position = 0
        self.open = True


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # An agent killed mid-request resets its connection: one of the
        # faults, not the server's own error.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class EventServer:
    def __init__(self, lock, seed, checker):
        self.lock = lock
        self.seed = seed
        self.checker = checker
        self.kinds = random.Random("%s-kinds" % seed)  # kinds of new events; under the lock
        self.events = {}
        self.deliveries = {}
        self.pending = {}        # delivery id -> Delivery, in creation order
        self.notices = {}        # event id -> Notice
        self.stream = None
        self.streams = 0
        self.read_up_to = {}     # stream -> a position the agent has read up to (see ack)
        self.status_faults = []  # answers to the next stream requests
        self.ack_faults = 0      # acknowledgements to answer with 500
        self.ack_delays = []     # seconds before answering the next acknowledgements
        self.answer_delays = []  # the same for the next answers from the desktop
        self.ack_hangs = []      # the next acknowledgements never answered: whether each is taken
        self.answer_hangs = 0    # the next answers never answered (nor taken)
        self.answer_faults = 0   # the next answers to answer with 500 (not taken)
        self.hung = 0            # requests hanging now
        self.closing = False
        self.snoozed = []        # events snoozed from the desktop, for the schedule to bring back
        handler = type("Handler", (Handler,), {"soak": self})
        self.httpd = _Server(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.base = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.closing = True
        self.httpd.shutdown()
        with self.lock:
            if self.stream:
                self.stream.open = False
                self.stream.q.put(("stop",))

    # What the schedule asks for. Callers hold the lock.

    def new_event(self, kind=None):
        if kind is None:
            kind = self.kinds.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
        ev = Event("e-%d" % (len(self.events) + 1), kind)
        self.events[ev.id] = ev
        return self.deliver(ev)

    def deliver(self, ev):
        """A new delivery of the event: sent now when a stream is open."""
        for d in [self.deliveries[x] for x in ev.deliveries if x in self.pending]:
            d.state = "superseded"
            del self.pending[d.id]
        d = Delivery("d-%d" % (len(self.deliveries) + 1), ev.id, b"")
        d.line = self.frame_line(ev, d.id)
        self.deliveries[d.id] = d
        self.pending[d.id] = d
        ev.deliveries.append(d.id)
        ev.latest = d.id
        ev.state = "open"
        self.checker.journal("new delivery", delivery=d.id, event=ev.id, kind=ev.kind)
        if self.stream:
            self.put(self.stream, d)
        return d

    def put(self, stream, d):
        d.queued = time.monotonic()
        stream.q.put(("line", d.line, ("d", d.id)))

    def ack_elsewhere(self, ev):
        for d in [self.deliveries[x] for x in ev.deliveries if x in self.pending]:
            d.state = "dropped"
            del self.pending[d.id]
        ev.state = "elsewhere"
        self.checker.journal("acked elsewhere", event=ev.id)
        self.checker.acked_elsewhere(ev.id)
        n = Notice(ev.id, b'data: {"type":"acked","event_id":"%s"}\n' % ev.id.encode())
        self.notices[ev.id] = n
        if self.stream:
            self.stream.q.put(("line", n.line, ("n", ev.id)))

    def answered(self, ev, kind):
        """An answer from the desktop reached the event's URL."""
        if ev.state != "open":
            return
        if kind == "ack":
            ev.state = "user"
        elif kind == "snooze":
            ev.state = "snoozed"
            self.snoozed.append(ev.id)

    def resend(self):
        """Sends the backlog again on the open stream, as on a new one."""
        if self.stream:
            self.queue_backlog(self.stream)

    def queue_backlog(self, stream):
        for n in self.notices.values():
            stream.q.put(("line", n.line, ("n", n.event)))
        for d in self.pending.values():
            self.put(stream, d)

    def redeliver(self, now):
        """Sends again on the open stream what has waited too long there."""
        if self.stream:
            for d in self.pending.values():
                if now - d.queued >= REDELIVER:
                    self.put(self.stream, d)

    def settled(self, ev):
        """Whether the agent has read every copy of the event's deliveries
        on its stream: a press before that may meet a copy read later."""
        up_to = self.read_up_to.get(self.streams, 0)
        return all(self.deliveries[x].last_on.get(self.streams, 0) <= up_to for x in ev.deliveries)

    def wanted(self, ref):
        """Whether a queued line is still to be written."""
        kind, key = ref or (None, None)
        if kind == "d":
            return self.deliveries[key].state == "pending"
        if kind == "n":
            return key in self.notices
        return True

    def stream_fault(self, what, arg=None):
        """cut (arg: in the middle of a line), end, stall (arg: seconds) or
        bad; False without an open stream."""
        if not self.stream:
            return False
        if what == "cut":
            partial = b'data: {"delivery_id":"d-cut","title":"' if arg else b""
            self.stream.q.put(("cut", partial))
        elif what == "end":
            self.stream.q.put(("end",))
        elif what == "stall":
            self.stream.q.put(("stall", arg))
        elif what == "bad":
            self.stream.q.put(("line", b'data: {"delivery_id":"d-bad","title":\n', ("bad", None)))
        return True

    def frame_line(self, ev, delivery):
        rng = random.Random("%s-%s" % (self.seed, delivery))
        title = rng.choice(TITLES)
        f = {"delivery_id": delivery, "title": "%s #%s" % (title, delivery) if title else "",
             "body": "[%s %s] %s" % (delivery, ev.id, rng.choice(BODIES)),
             "severity": rng.choice(SEVERITIES), "level": rng.choice(LEVELS), "event_id": ev.id}
        if ev.kind in ACKABLE:
            f["ack_url"] = "%s/api/v1/events/%s/ack" % (self.base, ev.id)
        if ev.kind == "full":
            f["snooze_url"] = "%s/api/v1/events/%s/snooze" % (self.base, ev.id)
            f["snooze_seconds"] = rng.choice([900, 3600, 5400, 45, -5, 0])
        if ev.kind in ("full", "ackurl", "url"):
            f["url"] = "%s/events/%s" % (self.base, ev.id)
        if rng.random() < 0.05:
            f["TITLE"] = f.pop("title")  # keys match regardless of case
        if rng.random() < 0.05:
            f["extra"] = {"nested": [1, {"x": None}]}
        # A lone surrogate can only travel as an escape.
        ascii_only = rng.random() < 0.3 or "\ud800" in title
        text = json.dumps(f, ensure_ascii=ascii_only, separators=(",", ":") if rng.random() < 0.8 else None)
        end = b"\r\n" if rng.random() < 0.1 else b"\n"
        return b"data: " + text.encode("utf-8") + end

    # What the HTTP handlers report.

    def open_stream(self):
        """A stream request: (status, body) to refuse it, or a new Stream."""
        with self.lock:
            if self.status_faults:
                code = self.status_faults.pop(0)
                self.checker.journal("stream refused", status=code)
                return code, {"error": "unknown agent" if code == 401 else "injected failure"}
            if self.stream:
                self.stream.open = False
                self.stream.q.put(("stop",))
            self.streams += 1
            s = Stream(self.streams, random.Random("%s-stream-%d" % (self.seed, self.streams)))
            self.stream = s
            self.checker.journal("stream open", stream=s.n)
            self.queue_backlog(s)
            return s

    def written(self, stream, ref):
        with self.lock:
            stream.position += 1
            if ref is None:
                return
            kind, key = ref
            if kind == "bad":
                self.checker.journal("sent bad frame", stream=stream.n)
            elif kind == "d" and key in self.deliveries:
                self.deliveries[key].sent_on.setdefault(stream.n, stream.position)
                self.deliveries[key].last_on[stream.n] = stream.position
                self.checker.journal("sent", stream=stream.n, delivery=key, event=self.deliveries[key].event)
            elif kind == "n" and key in self.notices:
                self.notices[key].sent_on.setdefault(stream.n, stream.position)
                self.checker.journal("sent acked", stream=stream.n, event=key)

    def stream_closed(self, stream):
        with self.lock:
            stream.open = False
            if self.stream is stream:
                self.stream = None
                self.checker.journal("stream closed", stream=stream.n)

    def ack(self, delivery_id):
        """An acknowledgement from the agent: (status, delay in seconds), or
        (None, None) when it hangs."""
        with self.lock:
            if self.ack_hangs:
                taken = self.ack_hangs.pop(0)
                d = self.deliveries.get(delivery_id)
                self.checker.journal("ack hangs", delivery=delivery_id, event=d.event if d else None, taken=taken)
                if taken and d is not None:
                    self.take_ack(d)
                return None, None
            delay = self.ack_delays.pop(0) if self.ack_delays else 0
            d = self.deliveries.get(delivery_id)
            self.checker.journal("ack", delivery=delivery_id, event=d.event if d else None,
                                 status=500 if self.ack_faults > 0 else 200 if d else 404)
            if self.ack_faults > 0:
                self.ack_faults -= 1
                return 500, delay
            if d is None:
                return 404, delay
            self.take_ack(d)
            return 200, delay

    def take_ack(self, d):
        if d.state == "pending":
            del self.pending[d.id]
        if d.state in ("pending", "superseded"):
            d.state = "acked"
        # The agent reads the latest stream, in order: it has read every
        # frame there before the first copy of this delivery. (Any copy may
        # be the one acknowledged; the first is reached first.)
        here = d.sent_on.get(self.streams)
        if here is not None:
            self.read_up_to[self.streams] = max(self.read_up_to.get(self.streams, 0), here)
            for n in [n for n in self.notices.values() if n.sent_on.get(self.streams, here) < here]:
                del self.notices[n.event]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    soak = None  # the EventServer, set per server

    def log_message(self, *args):
        pass

    def send(self, code, obj=None):
        body = json.dumps(obj).encode() if obj is not None else b""
        try:
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except ConnectionError:
            self.close_connection = True  # the agent went away meanwhile (it was stopped)

    def request_text(self, body):
        """Everything the agent sent, for the token check."""
        return "%s %s\n%s\n%s" % (self.command, self.path, self.headers, body.decode("utf-8", "replace"))

    def do_GET(self):
        t = time.monotonic()
        s = self.soak
        path = self.path
        if path.split("?")[0] != "/api/v1/agent/stream":
            s.checker.unexpected_request(self.command, path, self.request_text(b""), t)
            return self.send(404, {"error": "not found"})
        if not s.checker.stream_request(self.path, self.headers, t):
            return self.send(401, {"error": "unknown agent"})
        got = s.open_stream()
        if isinstance(got, tuple):
            return self.send(*got)
        self.stream(got)

    def do_POST(self):
        t = time.monotonic()
        s = self.soak
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path
        m = re.fullmatch(r"/api/v1/events/([^/?]+)/(ack|snooze)(\?.*)?", path)
        if path.split("?")[0] == "/api/v1/agent/ack":
            delivery = s.checker.ack_request(self.headers, body, t)
            if delivery is None:
                return self.send(401 if "Authorization" not in self.headers else 400, {"error": "refused"})
            code, delay = s.ack(delivery)
            if code is None:
                return self.hang("ack", delivery)
            if delay:
                time.sleep(delay)
            return self.send(code, None if code == 200 else {"error": "injected failure"})
        if m:
            with s.lock:
                hang = s.answer_hangs > 0
                if hang:
                    s.answer_hangs -= 1
                refuse = not hang and s.answer_faults > 0
                if refuse:
                    s.answer_faults -= 1
            s.checker.answer(m.group(1), m.group(2), self.request_text(body), "Authorization" in self.headers, t,
                             hung=hang, refused=refuse)
            if hang:
                return self.hang("answer", m.group(1))
            if refuse:
                return self.send(500, {"error": "injected failure"})
            with s.lock:
                delay = s.answer_delays.pop(0) if s.answer_delays else 0
            time.sleep(delay)
            return self.send(200, {})
        s.checker.unexpected_request(self.command, path, self.request_text(body), t)
        self.send(404, {"error": "not found"})

    def hang(self, what, about):
        """Never answers: waits until the agent closes the connection."""
        s = self.soak
        t0 = time.monotonic()
        with s.lock:
            s.hung += 1
        try:
            while not s.closing:
                readable, _, _ = select.select([self.connection], [], [], 0.5)
                if readable and not self.connection.recv(65536):
                    break
        except OSError:
            pass
        finally:
            with s.lock:
                s.hung -= 1
                s.checker.journal("hang ended", request=what, about=about, seconds=round(time.monotonic() - t0, 1))
        self.close_connection = True

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def stream(self, st):
        s = self.soak
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        stall = 0
        try:
            while True:
                try:
                    item = st.q.get(timeout=0.5)
                except queue.Empty:
                    if self.peer_closed():
                        break
                    continue
                if not st.open or item[0] == "stop":
                    break
                if item[0] == "stall":
                    stall = item[1]
                elif item[0] == "cut":
                    if item[1]:
                        self.chunk(item[1])
                    self.connection.shutdown(socket.SHUT_RDWR)
                    break
                elif item[0] == "end":
                    self.chunk(b"")
                    s.stream_closed(st)
                    return  # the connection stays open for the next request
                else:
                    with s.lock:
                        if not s.wanted(item[2]):
                            continue  # acknowledged meanwhile
                    self.write_line(st, item[1], stall)
                    stall = 0
                    s.written(st, item[2])
        except OSError:
            pass  # the agent went away
        s.stream_closed(st)
        self.close_connection = True

    def write_line(self, st, line, stall):
        """One line, now and then in pieces or after a noise line."""
        rng = st.rng
        if rng.random() < 0.05:
            self.chunk(rng.choice(NOISE))
        if stall:
            cut = rng.randrange(1, len(line))
            self.chunk(line[:cut])
            time.sleep(stall)
            self.chunk(line[cut:])
        elif rng.random() < 0.2 and len(line) > 2:
            a, b = sorted(rng.sample(range(1, len(line)), 2))
            for part in (line[:a], line[a:b], line[b:]):
                self.chunk(part)
        else:
            self.chunk(line)

    def peer_closed(self):
        """Whether the agent has closed a stream that is idle."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True
