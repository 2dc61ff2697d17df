#!/usr/bin/python3
"""A small alerting server for trying out vardel-agent and for end-to-end tests.

It speaks the server side of the agent API, standard library only:

  GET  /api/v1/agent/stream?ack=1   the event stream: "data: {json}" lines,
                                    one frame per line, silent between events
  POST /api/v1/agent/ack            {"delivery_id": "..."}: the agent has shown
                                    a delivery
  POST /api/v1/events/<id>/ack      the user pressed acknowledge
  POST /api/v1/events/<id>/snooze   the user pressed snooze
  GET  /events/<id>                 the event's web page (the "open" action)
  GET  /demo/received               what the server has received so far (JSON)
  POST /demo/frames                 a JSON array of frames to send after the
                                    sequence, on the open stream (for tests
                                    that send their frames one step at a time)

The two agent endpoints want "Authorization: Bearer <token>". The per-event
URLs carry no token: the URL alone names the event and the answer, so a real
server would make them unguessable (a random or signed part in the path).

The first line on stdout is "listening on http://127.0.0.1:<port>"; every
request after that is printed as one line, for example

  ack      delivery d-2 (event e-2 "磁盘空间不足")
  answer   acknowledge event e-2

Run it with --help for the options.
"""

import argparse
import html
import json
import re
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Keys of a frame in the order the agent's record lists them. The keys marked
# True are left out when empty (or 0); the others are always written.
FRAME_KEYS = [
    ("type", True),
    ("delivery_id", False),
    ("title", False),
    ("body", False),
    ("severity", False),
    ("level", True),
    ("event_id", True),
    ("ack_url", True),
    ("snooze_url", True),
    ("snooze_seconds", True),
    ("url", True),
]


def event(n, title, body, severity, level="", ack=True, snooze=0, page=True, delivery=None):
    """One event frame of the built-in scenarios; {base} becomes the server URL."""
    eid = f"e-{n}"
    return {
        "delivery_id": delivery or f"d-{n}",
        "title": title,
        "body": body,
        "severity": severity,
        "level": level,
        "event_id": eid,
        "ack_url": f"{{base}}/api/v1/events/{eid}/ack" if ack else "",
        "snooze_url": f"{{base}}/api/v1/events/{eid}/snooze" if snooze else "",
        "snooze_seconds": snooze,
        "url": f"{{base}}/events/{eid}" if page else "",
    }


SCENARIOS = {
    # Every level and severity, with and without buttons, Chinese and long
    # texts, an update of an earlier event and an event closed elsewhere.
    "demo": [
        event(1, "数据库主库不可达",
              "db-master-01 (10.0.3.12) 连续 3 次健康检查失败\n影响：订单服务无法写入",
              "critical", "L0", snooze=900),
        event(2, "磁盘空间不足", "web-07 的 /var 分区已用 93%", "error", "L1", snooze=3600),
        event(3, "API 延迟升高", "p99 延迟 850 ms（阈值 500 ms）", "warning", "L2", page=False),
        event(4, "TLS 证书将在 14 天后到期", "api.example.com 的证书于 3 月 1 日到期",
              "info", "L3", snooze=5400, page=False),
        event(5, "Nightly backup finished", "All 12 databases were backed up in 41 min.",
              "debug", page=True, ack=False),
        event(6, "磁盘 I/O 偶发抖动", "web-03 的 I/O 等待短暂超过 20%，已自动恢复。",
              "warning", ack=False, page=False),
        event(7, "支付网关错误率超过阈值：过去 5 分钟内 5xx 响应占比 12.4%，远高于 2% 的告警阈值",
              "受影响的服务：\n"
              "  - payment-gateway（华东 1 区、华东 2 区）\n"
              "  - order-service 的支付回调\n"
              "最近一次部署：42 分钟前，版本 v2.31.0。\n"
              "建议：先检查上游银行通道的状态页，再考虑回滚。值班手册第 4.2 节有详细步骤。",
              "critical", snooze=900),
        event(2, "磁盘空间不足（持续恶化）", "web-07 的 /var 分区已用 98%，预计 20 分钟后写满",
              "critical", "L0", snooze=3600, delivery="d-8"),
        {"type": "acked", "event_id": "e-3"},
    ],
    # Three quick events, for tests.
    "short": [
        event(1, "磁盘空间不足", "/var 已用 93%", "error", "L1", snooze=3600),
        event(2, "服务恢复", "api 已恢复正常", "info", "L3", ack=False),
        {"type": "acked", "event_id": "e-1"},
    ],
}


def frame_line(frame, base):
    """The stream line of one scenario entry: an object becomes a data line,
    a string is sent as it is (tests use that for comments or broken JSON)."""
    if isinstance(frame, str):
        return frame.replace("{base}", base) + "\n"
    out = {}
    for key, omit_empty in FRAME_KEYS:
        value = frame.get(key, 0 if key == "snooze_seconds" else "")
        if isinstance(value, str):
            value = value.replace("{base}", base)
        if omit_empty and not value:
            continue
        out[key] = value
    return "data: " + json.dumps(out, ensure_ascii=False, separators=(",", ":")) + "\n"


class Demo:
    """The scenario, what was sent and what was received; shared by all requests."""

    def __init__(self, args, frames):
        self.token = args.token
        self.frames = frames
        self.interval = 0 if args.burst else args.interval
        self.loop = args.loop
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        self.lock = threading.Lock()
        # Woken when frames are posted to /demo/frames, when a stream's agent
        # hangs up and when the server stops.
        self.changed = threading.Condition(self.lock)
        self.stopping = threading.Event()
        self.received = []       # everything recorded, as shown by /demo/received
        self.acked = set()       # delivery ids the agent has acknowledged
        self.deliveries = {}     # delivery id -> frame, for the printed lines
        self.events = {}         # event id -> latest frame of the event
        self.sent_once = set()   # (round, index) of raw lines and "acked" frames sent
        self.sent_all = False
        self.done = False
        for f in frames:
            if isinstance(f, dict) and f.get("event_id"):
                self.events.setdefault(f["event_id"], f)

    def take(self, frame, key):
        """Whether a connection is to send this entry. A delivery is sent again
        on a new connection until the agent acknowledges it; raw lines and
        "acked" frames, which get no acknowledgement, are sent once."""
        with self.lock:
            if isinstance(frame, dict) and frame.get("type") != "acked":
                return frame.get("delivery_id") not in self.acked
            if key in self.sent_once:
                return False
            self.sent_once.add(key)
            return True

    def say(self, line):
        with self.lock:
            print(line, flush=True)

    def record(self, kind, **fields):
        entry = {"time": round(time.time(), 3), "kind": kind, **fields}
        with self.lock:
            self.received.append(entry)
            if self.log_file:
                self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self.log_file.flush()

    def describe(self, eid):
        f = self.events.get(eid)
        return f'event {eid} {json.dumps(f.get("title", ""), ensure_ascii=False)}' if f else f"event {eid}"

    def check_done(self):
        """Say once when the whole sequence was sent and every delivery acknowledged."""
        with self.lock:
            wanted = {f.get("delivery_id") for f in self.frames
                      if isinstance(f, dict) and f.get("type") != "acked" and f.get("delivery_id")}
            if self.done or not self.sent_all or not wanted <= self.acked:
                return
            self.done = True
            print(f"sequence done: all {len(wanted)} deliveries acknowledged", flush=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vardel-demo-server"
    demo: Demo = None  # set in main

    def log_message(self, fmt, *args):
        pass  # one readable line per request is printed instead

    def send_json(self, status, obj):
        body = json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def authorized(self, what):
        if self.headers.get("Authorization") == "Bearer " + self.demo.token:
            return True
        self.demo.record(what, status=401)
        self.demo.say(f"{what:8} refused: wrong or missing token")
        self.send_json(401, {"error": "unknown agent"})
        return False

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/v1/agent/stream":
            self.stream()
        elif path == "/demo/received":
            with self.demo.lock:
                self.send_json(200, list(self.demo.received))
        elif m := re.fullmatch(r"/events/([^/]+)", path):
            self.event_page(m.group(1))
        else:
            self.send_json(404, {"error": "not found"})

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        body = self.read_body()
        if path == "/api/v1/agent/ack":
            self.agent_ack(body)
        elif m := re.fullmatch(r"/api/v1/events/([^/]+)/(ack|snooze)", path):
            self.answer(m.group(1), m.group(2), body)
        elif path == "/demo/frames":
            self.add_frames(body)
        else:
            self.send_json(404, {"error": "not found"})

    def stream(self):
        demo = self.demo
        if not self.authorized("stream"):
            return
        demo.record("stream", status=200, query=self.path.partition("?")[2],
                    accept=self.headers.get("Accept", ""))
        demo.say("stream   agent connected")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        base = "http://127.0.0.1:%d" % self.server.server_address[1]
        try:
            self.write_chunk(": vardel demo stream\n")
            round_no = 1
            while True:
                frames = demo.frames  # posted frames replace the list, not change it
                for index, frame in enumerate(frames):
                    if isinstance(frame, dict) and round_no > 1 and frame.get("delivery_id"):
                        frame = dict(frame, delivery_id=f"{frame['delivery_id']}-r{round_no}")
                    if not demo.take(frame, (round_no, index)):
                        continue  # delivered on an earlier connection
                    if demo.stopping.wait(demo.interval):
                        return
                    # Noted before it goes out, so that the agent's ack always
                    # finds the delivery.
                    self.log_sent(frame)
                    self.write_chunk(frame_line(frame, base))
                if round_no == 1:
                    demo.sent_all = True
                    demo.say(f"sequence sent ({len(frames)} frames)")
                    demo.check_done()
                if not demo.loop:
                    break
                round_no += 1
                if demo.stopping.wait(max(demo.interval, 5)):  # a pause between rounds
                    return
            # Nothing more to say but what is posted to /demo/frames: keep the
            # stream open and send those as they come, until the agent hangs up.
            self.follow_posted(base, len(frames))
        except OSError:  # the agent went away while frames were being sent
            pass
        finally:
            demo.say("stream   connection closed")
            self.close_connection = True

    def follow_posted(self, base, index):
        """Sends the frames posted to /demo/frames from INDEX of the sequence on,
        and returns when the agent hangs up or the server stops. The agent
        sends nothing on the stream, so a read on it returns only then."""
        demo = self.demo
        gone = threading.Event()

        def wait_for_hangup():
            try:
                self.connection.recv(1)
            except OSError:
                pass
            with demo.lock:
                gone.set()
                demo.changed.notify_all()

        threading.Thread(target=wait_for_hangup, daemon=True).start()
        while True:
            with demo.lock:
                demo.changed.wait_for(lambda: gone.is_set() or demo.stopping.is_set()
                                      or len(demo.frames) > index)
                if gone.is_set() or demo.stopping.is_set():
                    return
                frame = demo.frames[index]
            if demo.take(frame, (1, index)):
                self.log_sent(frame)
                self.write_chunk(frame_line(frame, base))
            index += 1

    def add_frames(self, body):
        demo = self.demo
        try:
            frames = json.loads(body)
            if not isinstance(frames, list) or not all(isinstance(x, (dict, str)) for x in frames):
                raise ValueError
        except ValueError:
            self.send_json(400, {"error": "want a JSON array of objects and strings"})
            return
        with demo.lock:
            demo.frames = demo.frames + frames
            demo.done = False
            for f in frames:
                if isinstance(f, dict) and f.get("event_id"):
                    demo.events.setdefault(f["event_id"], f)
            demo.changed.notify_all()
        demo.say(f"frames   {len(frames)} posted")
        self.send_json(200, {"frames": len(demo.frames)})

    def write_chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def log_sent(self, frame):
        demo = self.demo
        if isinstance(frame, str):
            demo.say(f"send     raw line {json.dumps(frame, ensure_ascii=False)}")
            return
        eid = frame.get("event_id", "")
        if frame.get("type") == "acked":
            demo.say(f"send     acked {demo.describe(eid)}")
            return
        with demo.lock:
            demo.deliveries[frame.get("delivery_id", "")] = frame
            if eid:
                demo.events[eid] = frame
        buttons = [name for key, name in (("ack_url", "ack"), ("snooze_url", "snooze"), ("url", "open"))
                   if frame.get(key)]
        urgency = "/".join(x for x in (frame.get("level"), frame.get("severity")) if x) or "-"
        demo.say(f"send     delivery {frame.get('delivery_id', '')} event {eid or '-'} [{urgency}] "
                 f"{json.dumps(frame.get('title', ''), ensure_ascii=False)} "
                 f"({', '.join(buttons) or 'no buttons'})")

    def agent_ack(self, body):
        demo = self.demo
        if not self.authorized("ack"):
            return
        try:
            request = json.loads(body)
            delivery = request["delivery_id"]
            if not isinstance(delivery, str):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            demo.record("ack", status=400, body=body.decode(errors="replace"))
            demo.say(f"ack      bad request body {body[:200]!r}")
            self.send_json(400, {"error": "invalid ack request", "code": "bad_request"})
            return
        with demo.lock:
            frame = demo.deliveries.get(delivery)
        status = 204 if frame else 404
        demo.record("ack", status=status, delivery_id=delivery,
                    event_id=frame.get("event_id", "") if frame else "",
                    body=body.decode(errors="replace"),
                    content_type=self.headers.get("Content-Type", ""))
        if not frame:
            demo.say(f"ack      unknown delivery {json.dumps(delivery)}")
            self.send_json(404, {"error": "unknown delivery"})
            return
        with demo.lock:
            demo.acked.add(delivery)
        demo.say(f"ack      delivery {delivery} ({demo.describe(frame.get('event_id', ''))})")
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()
        demo.check_done()

    def answer(self, eid, verb, body):
        demo = self.demo
        known = eid in demo.events
        # The answer URLs carry no token and the answer no body: record
        # whether either came anyway.
        demo.record("answer", status=200 if known else 404, answer=verb, event_id=eid,
                    path=self.path, authorization="Authorization" in self.headers,
                    body=body.decode(errors="replace"))
        if not known:
            demo.say(f"answer   {verb} for unknown event {eid}")
            self.send_json(404, {"error": "unknown event"})
            return
        word = "acknowledge" if verb == "ack" else "snooze"
        demo.say(f"answer   {word} {demo.describe(eid)}")
        self.send_json(200, {"event_id": eid, "status": "acknowledged" if verb == "ack" else "snoozed"})

    def event_page(self, eid):
        demo = self.demo
        frame = demo.events.get(eid)
        demo.record("open", status=200 if frame else 404, event_id=eid)
        if not frame:
            self.send_json(404, {"error": "unknown event"})
            return
        demo.say(f"open     page of {demo.describe(eid)}")
        page = (f"<!doctype html><meta charset=utf-8><title>{html.escape(frame.get('title', ''))}</title>"
                f"<h1>{html.escape(frame.get('title', ''))}</h1>"
                f"<p>{html.escape(frame.get('severity', ''))} {html.escape(frame.get('level', ''))}</p>"
                f"<pre>{html.escape(frame.get('body', ''))}</pre>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)


def main():
    p = argparse.ArgumentParser(description="Demo event server for vardel-agent.")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    p.add_argument("--token", default="demo-token", help="the agent token to accept")
    p.add_argument("--scenario", default="demo", choices=sorted(SCENARIOS), help="built-in frames")
    p.add_argument("--frames", metavar="FILE",
                   help="JSON array of frames and raw lines: an object is sent as a data line "
                        "with the frame keys in their order (other keys dropped), a string as it is; "
                        "{base} in a text becomes this server's URL")
    p.add_argument("--interval", type=float, default=1.5, help="seconds before each frame")
    p.add_argument("--burst", action="store_true", help="send all frames at once")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--once", action="store_true", help="send the sequence once (default)")
    mode.add_argument("--loop", action="store_true", help="repeat the sequence, with new delivery ids, after a pause of 5 s")
    p.add_argument("--log", metavar="FILE", help="append what is received as JSON lines")
    args = p.parse_args()

    if args.frames:
        with open(args.frames, encoding="utf-8") as f:
            frames = json.load(f)
        if not isinstance(frames, list) or not all(isinstance(x, (dict, str)) for x in frames):
            p.error("--frames: want a JSON array of objects and strings")
    else:
        frames = SCENARIOS[args.scenario]

    Handler.demo = Demo(args, frames)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        with Handler.demo.lock:
            Handler.demo.stopping.set()
            Handler.demo.changed.notify_all()
        server.server_close()


def stop_on_sigterm(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop_on_sigterm)  # SIGTERM ends the server like Ctrl-C
    main()
