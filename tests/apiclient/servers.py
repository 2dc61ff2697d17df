#!/usr/bin/python3
"""Loopback HTTP peers for the server client's tests.

Starts the requested servers on 127.0.0.1, or the loopback address given
with --bind (ephemeral ports), prints one line
"<role> <port>" per server and then "READY", and runs until its standard input
closes. Every request is appended to the log file (--log) before it is
answered, as a block:

    REQ <server port> <client port> <method> <target>
    H <name>: <value>          (one per header, in the order received)
    B <body as hex>
    END

The HTTP servers log "CLOSE <server port> <client port>" when a
connection has ended. Silent servers log "ACCEPT <port>" for each
connection and "DATA <port>" when its first bytes arrive; they never answer.

Origin routes (the first path segments; "/api/v1/agent/..." after them is
ignored, so that a route can serve as a base URL):
    /status/<code>[/<hex body>]    that status with the standard phrase
    /reason/<code>/<phrase>        a status line with the given (URL-encoded) phrase
    /redirect/<code>/<location>    a redirect to the URL-decoded location; sets a cookie;
                                   its body comes 20 ms after the headers
    /chain/<n>                     n redirects in a row, then 200
    /stream/<hex body>             200, the body, then the connection closes
    /split/<n>/<hex body>          like /stream, the body in two writes 30 ms
                                   apart, the first of its first n bytes
    /short/<hex body>              200 with a Content-Length 100 more than the
                                   body, the body, then the connection closes
    /flood/<n>                     200, n numbered lines written at once, then closes
    /hold                          200, one frame, then silence until the client goes
    /gzip                          like /hold, gzip-encoded and flushed
    /slow/<ms>                     waits, then 200 with one frame
    /errhold                       500 with {"error":"partial"}, then silence
    /errbig                        500 with a megabyte of blanks
    /agent                         a well-behaved agent server: the stream
                                   path (.../api/v1/agent/stream) is like
                                   /hold, every other path answers 204
"""

import argparse
import http.server
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

LOG_LOCK = threading.Lock()
LOG = None


def log(text):
    with LOG_LOCK:
        LOG.write(text)
        LOG.flush()


def log_request(handler, body):
    lines = ["REQ %d %d %s %s\n" % (handler.server.server_address[1], handler.client_address[1],
                                    handler.command, handler.path)]
    for name, value in handler.headers.raw_items():
        lines.append("H %s: %s\n" % (name, value))
    lines.append("B %s\n" % body.hex())
    lines.append("END\n")
    log("".join(lines))


FRAME = b'data: {"title":"one"}\n'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def finish(self):
        super().finish()
        log("CLOSE %d %d\n" % (self.server.server_address[1], self.client_address[1]))

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_plain(self, code, body=b"", phrase=None, headers=()):
        self.send_response(code, phrase)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and code not in (204, 304):
            self.wfile.write(body)

    def hold(self):
        """Waits until the client closes the connection."""
        self.close_connection = True
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass

    def handle_any(self):
        body = self.read_body()
        log_request(self, body)
        # The agent's endpoint paths follow the route of a base URL.
        path = urllib.parse.urlsplit(self.path).path.split("/api/v1/agent/")[0]
        parts = path.split("/")[1:]
        route = parts[0] if parts else ""
        arg = lambda i: parts[i] if len(parts) > i else ""  # noqa: E731
        if route == "status":
            self.send_plain(int(arg(1)), bytes.fromhex(arg(2)))
        elif route == "reason":
            self.send_plain(int(arg(1)), phrase=urllib.parse.unquote(arg(2)))
        elif route == "redirect":
            self.send_response(int(arg(1)))
            self.send_header("Location", urllib.parse.unquote(arg(2)))
            self.send_header("Set-Cookie", "session=1; Path=/")
            self.send_header("Content-Length", "5")
            self.end_headers()
            time.sleep(0.02)
            self.wfile.write(b"moved")
        elif route == "chain":
            n = int(arg(1))
            if n > 0:
                self.send_plain(302, headers=[("Location", "/chain/%d" % (n - 1)),
                                              ("Set-Cookie", "hop=%d; Path=/" % n)])
            else:
                self.send_plain(200, FRAME)
        elif route == "stream":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(bytes.fromhex(arg(1)))
        elif route == "split":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            body, n = bytes.fromhex(arg(2)), int(arg(1))
            self.wfile.write(body[:n])
            self.wfile.flush()
            time.sleep(0.03)
            self.wfile.write(body[n:])
        elif route == "short":
            self.close_connection = True
            body = bytes.fromhex(arg(1))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body)
        elif route == "flood":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"".join(b"data: {\"delivery_id\":\"d-%d\"}\n" % i for i in range(int(arg(1)))))
        elif route == "agent" and not self.path.split("?")[0].endswith("/api/v1/agent/stream"):
            self.send_plain(204)
        elif route in ("hold", "gzip", "agent"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            data = FRAME
            if route == "gzip":
                self.send_header("Content-Encoding", "gzip")
                z = zlib.compressobj(wbits=31)
                data = z.compress(FRAME) + z.flush(zlib.Z_SYNC_FLUSH)
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.hold()
        elif route == "slow":
            time.sleep(int(arg(1)) / 1000)
            self.send_plain(200, FRAME)
        elif route == "errhold":
            self.send_response(500)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b'{"error":"partial"}\n'
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
            self.hold()
        elif route == "errstall":
            # A failure whose body stops half way and never ends.
            self.send_response(503)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b'{"error":"par'
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
            self.hold()
        elif route == "errbig":
            self.send_plain(500, b" " * (1 << 20))
        else:
            self.send_plain(404, b"no such route")

    do_GET = do_POST = do_PUT = handle_any


class ProxyHandler(Handler):
    """Logs what it is asked to forward and answers itself: 200 with one frame
    for a plain request, 403 for a CONNECT."""

    def handle_any(self):
        body = self.read_body()
        log_request(self, body)
        self.send_plain(200, FRAME)

    def do_CONNECT(self):
        log_request(self, b"")
        self.close_connection = True
        self.send_plain(403, b"")

    do_GET = do_POST = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TLSServer(Server):
    """The handshake runs in the connection's thread, so that a silent client
    holds up no one else."""

    def __init__(self, addr, handler, context):
        self.context = context
        super().__init__(addr, handler)

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        self.RequestHandlerClass(request, client_address, self)


def silent_server(host):
    listener = socket.socket()
    listener.bind((host, 0))
    listener.listen(16)
    port = listener.getsockname()[1]

    def serve(conn):
        log("ACCEPT %d\n" % port)
        first = True
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                if first:
                    log("DATA %d\n" % port)
                    first = False
        except OSError:
            pass
        conn.close()

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return port


def main():
    global LOG
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--origins", type=int, default=1)
    p.add_argument("--proxies", type=int, default=0)
    p.add_argument("--silent", type=int, default=0)
    p.add_argument("--tls-origins", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--bind", default="127.0.0.1")
    a = p.parse_args()
    LOG = open(a.log, "a")

    started = []

    def start(role, server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
        started.append((role, server.server_address[1]))

    for _ in range(a.origins):
        start("origin", Server((a.bind, 0), Handler))
    for _ in range(a.tls_origins):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        start("tls", TLSServer((a.bind, 0), Handler, ctx))
    for _ in range(a.proxies):
        start("proxy", Server((a.bind, 0), ProxyHandler))
    for _ in range(a.silent):
        started.append(("silent", silent_server(a.bind)))

    for role, port in started:
        print(role, port)
    print("READY", flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
