"""What a stopped agent left in its file of notifications on screen
($XDG_RUNTIME_DIR/vardel-agent/notifications-<hash of the server>, file_name),
for the soak's checks of what a restarted agent takes back.

The file (internal/notify/saved.h) is a header line, a server line, a bus
line, then one line per notification: "n", the unique bus name of the
notification service that shows it and its id there (where it was shown last,
for one that waits; empty and 0 for one never shown), flags, the event id and
the texts, fields separated by tabs, with tab, line feed, carriage return and
backslash escaped. Only the first five fields matter here, and the body's
mark of the delivery it came from (server.marker). A "notice" line (the
agent's own notice) is skipped.
"""

import os
from dataclasses import dataclass

from server import marker

HEADER = "vardel-agent notifications 1"


def file_name(server):
    """The file's name for the server base URL (without a trailing "/"):
    "notifications-" and the URL's FNV-1a hash, 64 bits, in hex."""
    h = 14695981039346656037
    for c in server.encode("utf-8"):
        h = ((h ^ c) * 1099511628211) % (1 << 64)
    return "notifications-%016x" % h


@dataclass(frozen=True)
class Kept:
    owner: str    # the service connection that shows it
    id: int
    event: str
    delivery: str   # the delivery whose text it holds
    waits: bool     # w: off screen in the agent's view
    answered: bool  # a: an acknowledge or snooze press was taken for it
    closing: bool   # c: the agent was closing it (acknowledged, answered or replaced)


def unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append({"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}.get(s[i + 1], s[i + 1]))
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def read(path):
    """The entries of the file, or [] when there is none. Raises ValueError
    for a file this reader does not understand: the agent writes it whole,
    so a partial one is a finding."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    if lines[0] != HEADER or not lines[1].startswith("server\t") or not lines[2].startswith("bus\t"):
        raise ValueError("%s does not start with the header, server and bus lines" % path)
    entries = []
    for line in lines[3:]:
        if not line:
            continue
        f = line.split("\t")
        if f[0] == "notice":
            continue
        if f[0] != "n" or len(f) != 13:
            raise ValueError("%s: an entry line with %d fields" % (path, len(f)))
        entries.append(Kept(unescape(f[1]), int(f[2]), unescape(f[4]), marker(unescape(f[8]))[0], "w" in f[3],
                            "a" in f[3], "c" in f[3]))
    return entries


def mode(path):
    """The permission bits of the file and of its directory."""
    return os.stat(path).st_mode & 0o777, os.stat(os.path.dirname(path)).st_mode & 0o777
