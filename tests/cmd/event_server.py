#!/usr/bin/python3
"""A scriptable event server for the agent's end-to-end tests.

Usage: event_server.py TOKEN [ADDRESS [PORT]]

Listens on ADDRESS (default 127.0.0.1) and PORT (default a free one), and
speaks the server side of the agent API: the event stream (GET
/api/v1/agent/stream, bearer token checked, kept open with chunked encoding),
the ack endpoint (POST /api/v1/agent/ack) and any per-event URL (POST
anything else). It runs until its stdin closes.

Output, one line each, on stdout:
  ready <port>
  req<TAB><method><TAB><path><TAB><Authorization><TAB><Content-Type><TAB><body>
                    every request, before it is answered (absent headers
                    are empty; line ends in the body become blanks)
  ok [<text>] | err <text>   the answer to a command

Commands, one a line, on stdin:
  ping                      answers ok
  send <json string>        writes the text and LF to every open stream, as
                            one chunk; answers ok once written
  close                     ends every open stream cleanly
  stream-status <code> [<json string>]
                            answers later stream requests with that status
                            and body (200 goes back to streaming; 0 keeps
                            them unanswered until the status changes)
  status <path> <code>      answers POSTs to that path with the status (0
                            keeps them unanswered until the status changes)
  wait-streams <n>          answers ok once n streams have been opened in all
  hold <delivery id> <json string>
                            keeps the text, as a server keeps a delivery not
                            yet acknowledged: it is written first to every
                            stream opened from now on, until an ack of that
                            delivery id arrives
  reset                     ends every open stream with a TCP reset and
                            forgets it, no last chunk; answers ok once the
                            sockets are closed
  stream-times              answers "ok <t> ...": when each stream request
                            arrived (time.monotonic(), CLOCK_MONOTONIC, in
                            seconds), in order
"""

import http.server
import json
import socket
import socketserver
import struct
import sys
import threading
import time

TOKEN = sys.argv[1]
OUT_LOCK = threading.Lock()
STATE = threading.Condition()
streams = []          # open stream handlers
streams_opened = 0
stream_status = (200, "")
post_status = {}      # path -> code
held = {}             # delivery id -> text, in the order held
stream_times = []     # arrival of each stream request, time.monotonic()


def emit(line):
    with OUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        fields = [self.command, self.path, self.headers.get("Authorization", ""),
                  self.headers.get("Content-Type", ""), body.decode("utf-8", "replace")]
        emit("req\t" + "\t".join(f.replace("\t", " ").replace("\n", " ").replace("\r", " ")
                                   for f in fields))

    def reply(self, code, body=b"", content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global streams_opened
        arrived = time.monotonic()
        self.record(b"")
        if not self.path.startswith("/api/v1/agent/stream"):
            return self.reply(404, b"not found", "text/plain")
        with STATE:
            stream_times.append(arrived)
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self.reply(401, b'{"error":"unknown agent"}')
        with STATE:
            STATE.wait_for(lambda: stream_status[0] != 0)
            code, text = stream_status
        if code != 200:
            return self.reply(code, text.encode())
        # Registered before the headers go out, so that a command sent once
        # the agent reports the connection finds the stream; the lock keeps
        # chunks behind the headers.
        # Each frame goes out as it is written, as servers that stream do;
        # otherwise a frame written right after the headers waits for the
        # agent's delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.reset = False
        self.gone = threading.Event()
        with self.lock:
            with STATE:
                streams.append(self)
                streams_opened += 1
                pending = list(held.values())
                STATE.notify_all()
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for data in pending:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.done.wait()
        if self.reset:
            # An abortive close: with a zero linger time the kernel sends a
            # reset instead of a FIN and forgets the connection at once.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
            self.gone.set()
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        path = self.path
        if path.startswith("/api/v1/agent/ack"):
            if self.headers.get("Authorization") != "Bearer " + TOKEN:
                return self.reply(401, b'{"error":"unknown agent"}')
            try:
                delivery = json.loads(body).get("delivery_id")
            except (ValueError, AttributeError):
                delivery = None
            with STATE:
                held.pop(delivery, None)
        with STATE:
            STATE.wait_for(lambda: post_status.get(path, 200) != 0)
            code = post_status.get(path, 200)
        self.reply(code, b"" if code < 300 else b"<html>nope</html>", "text/html")

    def write_chunk(self, data):
        with self.lock:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def command(line):
    global stream_status
    name, _, rest = line.partition(" ")
    if name == "ping":
        return "ok"
    if name == "send":
        data = json.loads(rest).encode() + b"\n"
        with STATE:
            targets = list(streams)
        for s in targets:
            try:
                s.write_chunk(data)
            except OSError:
                pass
        return "ok %d" % len(targets)
    if name == "close":
        with STATE:
            targets = list(streams)
            streams.clear()
        for s in targets:
            try:
                s.write_chunk(b"")
            except OSError:
                pass
            s.done.set()
        return "ok %d" % len(targets)
    if name == "stream-status":
        code, _, text = rest.partition(" ")
        with STATE:
            stream_status = (int(code), json.loads(text) if text else "")
            STATE.notify_all()
        return "ok"
    if name == "status":
        path, code = rest.split(" ")
        with STATE:
            post_status[path] = int(code)
            STATE.notify_all()
        return "ok"
    if name == "hold":
        delivery, _, text = rest.partition(" ")
        with STATE:
            held[delivery] = json.loads(text).encode() + b"\n"
        return "ok"
    if name == "reset":
        with STATE:
            targets = list(streams)
            streams.clear()
        for s in targets:
            s.reset = True
            s.done.set()
        for s in targets:
            s.gone.wait()
        return "ok %d" % len(targets)
    if name == "stream-times":
        with STATE:
            times = list(stream_times)
        return " ".join(["ok"] + ["%.6f" % t for t in times])
    if name == "wait-streams":
        n = int(rest)
        with STATE:
            STATE.wait_for(lambda: streams_opened >= n)
        return "ok"
    return "err unknown command " + name


def main():
    server = Server((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", int(sys.argv[3]) if len(sys.argv) > 3 else 0),
                    Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit("ready %d" % server.server_address[1])
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            emit(command(line))
    with STATE:
        for s in streams:
            s.done.set()


if __name__ == "__main__":
    main()
