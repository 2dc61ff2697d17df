#!/usr/bin/python3 -I
"""The soak's stand-in for xdg-open: it records how it was started and exits.

The harness links it as xdg-open into a directory at the front of the agent's
PATH. It sends one datagram, a JSON object, to the socket named by
SOAK_OPEN_SOCKET: its arguments, its parent, its whole environment, and every
file descriptor it was started with beyond 0-2 with what it points to.
"""

import json
import os
import socket
import sys
import time


def inherited_fds():
    """The descriptors open at start beyond 0-2, less the one that lists them."""
    own = "/proc/%d/fd" % os.getpid()
    fds = {}
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            target = os.readlink("/proc/self/fd/%d" % fd)
        except OSError:
            continue  # the listing's own descriptor, closed by now
        if target != own:
            fds[fd] = target
    return fds


def main():
    fds = inherited_fds()  # first, before this process opens anything
    record = {"t": time.monotonic(), "pid": os.getpid(), "ppid": os.getppid(), "argv": sys.argv[1:],
              "env": dict(os.environ), "fds": {str(k): v for k, v in sorted(fds.items())}}
    path = os.environ.get("SOAK_OPEN_SOCKET")
    if not path:
        return
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        try:
            s.sendto(json.dumps(record).encode("utf-8", "surrogateescape"), path)
        except OSError:
            pass  # the harness has gone


if __name__ == "__main__":
    main()
