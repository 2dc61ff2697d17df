"""The soak's helper processes talk to the harness in JSON lines: commands
on stdin, records on stdout, one object per line."""

import json
import os
import sys
import time

from gi.repository import GLib


def out(record):
    """Writes one record, stamped with the time unless it has one."""
    record["t"] = record.get("t", time.monotonic())
    try:
        sys.stdout.buffer.write(json.dumps(record, ensure_ascii=False).encode("utf-8", "surrogatepass") + b"\n")
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        os._exit(0)  # the harness has gone


def watch_commands(loop, handle):
    """Hands each command line of stdin, decoded, to handle on the GLib main
    loop; ends the loop when stdin closes."""
    pending = [b""]

    def on_stdin(fd, condition):
        data = os.read(fd, 65536) if condition & GLib.IO_IN else b""
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            handle(json.loads(line))
        return True

    GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
