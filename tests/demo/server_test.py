#!/usr/bin/python3
"""Checks demo/server.py over real HTTP on 127.0.0.1: the token check, the
frames on the stream, the agent's ack, the per-event answers, redelivery of
unacknowledged frames on a new connection, and what the server recorded."""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "server.py")
TOKEN = "t-17"

FRAMES = [
    {"delivery_id": "d-1", "title": "磁盘空间不足", "body": "/var 93%\n第二行", "severity": "error",
     "level": "L1", "event_id": "e-1", "ack_url": "{base}/api/v1/events/e-1/ack",
     "snooze_url": "{base}/api/v1/events/e-1/snooze", "snooze_seconds": 900, "url": "{base}/events/e-1"},
    ": a comment line, sent as it is",
    {"delivery_id": "d-2", "title": "info only", "body": "", "severity": "info", "event_id": "e-2"},
    {"type": "acked", "event_id": "e-1"},
]


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", *args],
                                     stdout=subprocess.PIPE, text=True, encoding="utf-8")
        first = self.proc.stdout.readline()
        assert first.startswith("listening on http://127.0.0.1:"), first
        self.base = first.split()[-1]
        self.port = int(self.base.rsplit(":", 1)[1])
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def request(self, method, path, body=None, token=TOKEN, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.read(), conn

    def stream(self, count):
        """Opens the stream and reads `count` data lines; returns the frames
        (as key-ordered lists of pairs) and the open connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/api/v1/agent/stream?ack=1",
                     headers={"Authorization": "Bearer " + TOKEN, "Accept": "text/event-stream"})
        resp = conn.getresponse()
        assert resp.status == 200, resp.status
        assert resp.getheader("Content-Type") == "text/event-stream"
        frames = []
        while len(frames) < count:
            line = resp.readline().decode()
            assert line.endswith("\n"), repr(line)
            if line.startswith("data: "):
                frames.append(json.loads(line[6:], object_pairs_hook=list))
        return frames, conn, resp

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()


class DemoServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        frames_file = os.path.join(self.tmp.name, "frames.json")
        with open(frames_file, "w", encoding="utf-8") as f:
            json.dump(FRAMES, f, ensure_ascii=False)
        self.log = os.path.join(self.tmp.name, "received.jsonl")
        self.server = Server("--token", TOKEN, "--frames", frames_file, "--burst", "--log", self.log)

    def tearDown(self):
        self.server.stop()
        self.tmp.cleanup()

    def test_wrong_token_refused(self):
        s = self.server
        for method, path, token in [("GET", "/api/v1/agent/stream?ack=1", "other"),
                                    ("GET", "/api/v1/agent/stream?ack=1", None),
                                    ("POST", "/api/v1/agent/ack", TOKEN + "x")]:
            with self.subTest(method=method, token=token):
                status, body, conn = s.request(method, path, body=b'{"delivery_id":"d-1"}'
                                               if method == "POST" else None, token=token)
                conn.close()
                self.assertEqual(status, 401)
                self.assertEqual(json.loads(body), {"error": "unknown agent"})

    def test_stream_ack_answers_and_record(self):
        s = self.server
        frames, conn, _ = s.stream(3)
        base = s.base
        # Keys in the record's order; empty optional keys left out, but the
        # acked frame still carries the four keys that are always written.
        self.assertEqual(frames[0], [
            ("delivery_id", "d-1"), ("title", "磁盘空间不足"), ("body", "/var 93%\n第二行"),
            ("severity", "error"), ("level", "L1"), ("event_id", "e-1"),
            ("ack_url", base + "/api/v1/events/e-1/ack"), ("snooze_url", base + "/api/v1/events/e-1/snooze"),
            ("snooze_seconds", 900), ("url", base + "/events/e-1")])
        self.assertEqual(frames[1], [("delivery_id", "d-2"), ("title", "info only"), ("body", ""),
                                     ("severity", "info"), ("event_id", "e-2")])
        self.assertEqual(frames[2], [("type", "acked"), ("delivery_id", ""), ("title", ""), ("body", ""),
                                     ("severity", ""), ("event_id", "e-1")])

        # After the sequence the stream stays open and says nothing.
        conn.sock.settimeout(0.5)
        with self.assertRaises(TimeoutError):
            conn.sock.recv(1)

        cases = [  # method, path, body, token, status wanted
            ("POST", "/api/v1/agent/ack", b'{"delivery_id":"d-1"}', TOKEN, 204),
            ("POST", "/api/v1/agent/ack", b'{"delivery_id":"d-9"}', TOKEN, 404),
            ("POST", "/api/v1/agent/ack", b'{"id":"d-1"}', TOKEN, 400),
            ("POST", "/api/v1/agent/ack", b'not json', TOKEN, 400),
            ("POST", "/api/v1/events/e-1/ack", None, None, 200),
            ("POST", "/api/v1/events/e-1/snooze", None, None, 200),
            ("POST", "/api/v1/events/e-9/ack", None, None, 404),
            ("GET", "/events/e-1", None, None, 200),
        ]
        for method, path, body, token, want in cases:
            with self.subTest(path=path, body=body):
                headers = {"Content-Type": "application/json"} if body else {}
                status, _, c = s.request(method, path, body=body, token=token, headers=headers)
                c.close()
                self.assertEqual(status, want)

        status, body, c = s.request("GET", "/demo/received", token=None)
        c.close()
        received = [{k: v for k, v in e.items() if k != "time"} for e in json.loads(body)]
        self.assertIn({"kind": "ack", "status": 204, "delivery_id": "d-1", "event_id": "e-1",
                       "body": '{"delivery_id":"d-1"}', "content_type": "application/json"}, received)
        self.assertIn({"kind": "answer", "status": 200, "answer": "snooze", "event_id": "e-1",
                       "path": "/api/v1/events/e-1/snooze", "authorization": False, "body": ""},
                      received)
        self.assertIn({"kind": "stream", "status": 200, "query": "ack=1", "accept": "text/event-stream"},
                      received)
        with open(self.log, encoding="utf-8") as f:
            logged = [json.loads(line) for line in f]
        self.assertEqual(logged, json.loads(body))

        # A new connection gets again what was not acknowledged (d-2), not
        # d-1, and neither the comment nor the acked frame a second time.
        conn.close()
        frames, conn2, resp = s.stream(1)
        self.assertEqual(dict(frames[0])["delivery_id"], "d-2")
        status, _, c = s.request("POST", "/api/v1/agent/ack", b'{"delivery_id":"d-2"}')
        c.close()
        self.assertEqual(status, 204)
        conn2.sock.settimeout(0.5)
        with self.assertRaises(TimeoutError):
            resp.readline()
        conn2.close()

        s.stop()
        out = "".join(s.lines)
        for line in ['ack      delivery d-1 (event e-1 "磁盘空间不足")',
                     'answer   acknowledge event e-1 "磁盘空间不足"',
                     'answer   snooze event e-1 "磁盘空间不足"',
                     "sequence done: all 2 deliveries acknowledged"]:
            self.assertIn(line + "\n", out)

    def test_posted_frames_follow_on_the_open_stream(self):
        s = self.server
        _, conn, resp = s.stream(3)
        for body in [b'{"title": "not a list"}', b'[1]', b'not json']:
            with self.subTest(body=body):
                status, _, c = s.request("POST", "/demo/frames", body=body, token=None)
                c.close()
                self.assertEqual(status, 400)
        posted = [{"delivery_id": "d-3", "title": "posted", "body": "a < b", "severity": "info",
                   "event_id": "e-3", "url": "{base}/events/e-3"},
                  {"type": "acked", "event_id": "e-3"}]
        status, body, c = s.request("POST", "/demo/frames", body=json.dumps(posted).encode(), token=None)
        c.close()
        self.assertEqual((status, json.loads(body)), (200, {"frames": 6}))
        lines = [resp.readline().decode() for _ in range(2)]
        self.assertEqual([json.loads(line[6:]) for line in lines], [
            {"delivery_id": "d-3", "title": "posted", "body": "a < b", "severity": "info",
             "event_id": "e-3", "url": s.base + "/events/e-3"},
            {"type": "acked", "delivery_id": "", "title": "", "body": "", "severity": "", "event_id": "e-3"}])
        # The posted event's page is served like the sequence's.
        status, _, c = s.request("GET", "/events/e-3", token=None)
        c.close()
        self.assertEqual(status, 200)

        # A new connection gets the posted delivery again until it is
        # acknowledged, with what was not acknowledged of the sequence.
        conn.close()
        frames, conn2, _ = s.stream(3)
        self.assertEqual([dict(f)["delivery_id"] for f in frames], ["d-1", "d-2", "d-3"])
        conn2.close()


class BuiltinScenarioTest(unittest.TestCase):
    def test_demo_scenario_covers_levels_and_severities(self):
        s = Server("--token", TOKEN, "--scenario", "demo", "--burst")
        try:
            frames, conn, _ = s.stream(9)
            conn.close()
        finally:
            s.stop()
        frames = [dict(f) for f in frames]
        self.assertEqual({f.get("level", "") for f in frames if f.get("type") != "acked"},
                         {"L0", "L1", "L2", "L3", ""})
        self.assertEqual({f["severity"] for f in frames if f.get("type") != "acked"},
                         {"critical", "error", "warning", "info", "debug"})
        self.assertEqual({f.get("snooze_seconds") for f in frames} - {None}, {900, 3600, 5400})
        self.assertEqual(len({f["delivery_id"] for f in frames if f.get("type") != "acked"}), 8)
        events = [f["event_id"] for f in frames if f.get("type") != "acked"]
        self.assertEqual(len(events) - len(set(events)), 1, "one event is sent twice")
        self.assertIn(frames[-1]["event_id"], events)
        self.assertEqual(frames[-1]["type"], "acked")


if __name__ == "__main__":
    unittest.main(verbosity=2)
