"""A unix-socket relay between the agent and the soak's session bus, so that
the harness can cut the agent's bus connection and nothing else's.

The agent is given the relay's address; each connection to it gets one of
its own to the real bus, and bytes go both ways unchanged. The bus sees the
relay's credentials, which are the agent's user's too, so its EXTERNAL
authentication passes. Descriptors passed over the socket are not carried:
the agent sends none. cut() closes every connection at once, as a bus that
goes away does; later connections are relayed again.
"""

import os
import re
import socket
import threading


def bus_path(address):
    """The socket path of a "unix:path=...," bus address."""
    m = re.match(r"unix:path=([^,;]+)", address)
    if not m:
        raise RuntimeError("the relay needs a unix:path= bus address, not %r" % address)
    return m.group(1)


class Relay:
    def __init__(self, bus_address, path):
        self.target = bus_path(bus_address)
        self.address = "unix:path=" + path
        self.lock = threading.Lock()
        self.pairs = []  # (agent side, bus side) of every open connection
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                agent, _ = self.listener.accept()
            except OSError:
                return  # closed
            bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                bus.connect(self.target)
            except OSError:
                agent.close()
                bus.close()
                continue
            pair = (agent, bus)
            with self.lock:
                self.pairs.append(pair)
            threading.Thread(target=self.pump, args=(agent, bus, pair), daemon=True).start()
            threading.Thread(target=self.pump, args=(bus, agent, pair), daemon=True).start()

    def pump(self, src, dst, pair):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        self.drop(pair)

    def drop(self, pair):
        with self.lock:
            if pair not in self.pairs:
                return
            self.pairs.remove(pair)
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def cut(self):
        """Ends every connection under way; returns how many there were."""
        with self.lock:
            pairs = list(self.pairs)
        for pair in pairs:
            self.drop(pair)
        return len(pairs)

    def close(self):
        self.listener.close()
        self.cut()
        try:
            os.unlink(self.address[len("unix:path="):])
        except OSError:
            pass
