"""The agent's log-line format, checked byte for byte.

A line is "YYYY/MM/DD HH:MM:SS LEVEL message key=value ..." (README,
Configuration; the agent's logger in internal/base/log.h). A value is written
bare unless it is empty or holds a blank, "=", a double quote, a control
character, a byte that is not UTF-8, or a non-ASCII space or non-printable
character; then it is written quoted, with the escapes of Go's %q. problem()
rebuilds the quoted form of each value and compares, so a needless quote, a
missing one, or any other escape than the canonical one is found.
"""

import re

HEAD = re.compile(rb"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (INFO|WARN|ERROR) ")
KEY = re.compile(r"[a-z][a-z0-9_]*=")
SIMPLE_ESCAPES = {"\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
                  "\v": "\\v", "\\": "\\\\", '"': '\\"'}
# Unicode White_Space beyond ASCII, as the agent's IsSpace has it.
SPACES = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, *range(0x2000, 0x200B)}


def runes(b):
    """Yields (character, or None for a byte that is not UTF-8, its bytes)."""
    i = 0
    while i < len(b):
        c = b[i]
        n = 1 if c < 0x80 else 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else 4 if 0xF0 <= c <= 0xF4 else 0
        if n:
            try:
                yield b[i:i + n].decode("utf-8"), b[i:i + n]
                i += n
                continue
            except UnicodeDecodeError:
                pass
        yield None, b[i:i + 1]
        i += 1


def printable(ch):
    return ch == " " or ch.isprintable()


def needs_quoting(b):
    if not b:
        return True
    for ch, _ in runes(b):
        if ch is None:
            return True
        o = ord(ch)
        if o < 0x80:
            if o <= 0x20 or ch in '="' or o == 0x7F:
                return True
        elif o in SPACES or not printable(ch):
            return True
    return False


def quote(b):
    """Go's %q of the bytes b."""
    out = ['"']
    for ch, raw in runes(b):
        if ch is None:
            out.append("\\x%02x" % raw[0])
        elif ch in SIMPLE_ESCAPES:
            out.append(SIMPLE_ESCAPES[ch])
        elif printable(ch):
            out.append(ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        elif ord(ch) < 0x10000:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append("\\U%08x" % ord(ch))
    out.append('"')
    return "".join(out)


def unquote(text):
    """The bytes a %q-quoted text stands for, or None when it is not one."""
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        return None
    out, i, body = bytearray(), 0, text[1:-1]
    simple = {v[1]: k for k, v in SIMPLE_ESCAPES.items()}
    while i < len(body):
        ch = body[i]
        if ch == '"':
            return None
        if ch != "\\":
            out += ch.encode("utf-8", "surrogatepass")
            i += 1
            continue
        esc = body[i + 1:i + 2]
        if esc in simple:
            out += simple[esc].encode()
            i += 2
            continue
        width = {"x": 2, "u": 4, "U": 8}.get(esc)
        digits = body[i + 2:i + 2 + width] if width else ""
        if not width or len(digits) != width or not re.fullmatch(r"[0-9a-fA-F]+", digits):
            return None
        out += bytes([int(digits, 16)]) if esc == "x" else chr(int(digits, 16)).encode("utf-8", "surrogatepass")
        i += 2 + width
    return bytes(out)


def quoted_end(s, i):
    """The index after the closing quote of the quoted text at s[i], or -1."""
    j = i + 1
    while j < len(s):
        if s[j] == "\\":
            j += 2
        elif s[j] == '"':
            return j + 1
        else:
            j += 1
    return -1


def problem(line):
    """What is wrong with one log line (bytes, without its LF), or None."""
    m = HEAD.match(line)
    if not m:
        return "does not start with date, time and level"
    year, month, day, hour, minute, second = (int(x) for x in m.groups()[:6])
    if not (1 <= month <= 12 and 1 <= day <= 31 and hour <= 23 and minute <= 59 and second <= 60):
        return "date or time out of range"
    try:
        # Quoting leaves only UTF-8 in a line: a stray byte is a fault.
        s = line[m.end():].decode("utf-8")
    except UnicodeDecodeError:
        return "holds bytes that are not UTF-8"
    # The message runs up to the first " key=".
    starts = [i + 1 for i, c in enumerate(s) if c == " " and KEY.match(s, i + 1)]
    end = starts[0] - 1 if starts else len(s)
    message = s[:end]
    if not message or message != message.strip(" ") or "  " in message:
        return "empty message or stray blanks around it"
    if "=" in message or not all(printable(c) for c in message):
        return "message holds '=' or a character that is not printable"
    i = end
    while i < len(s):
        if s[i] != " " or not KEY.match(s, i + 1):
            return "attribute at offset %d is not ' key=value'" % i
        k = KEY.match(s, i + 1)
        j = k.end()
        if j < len(s) and s[j] == '"':
            e = quoted_end(s, j)
            if e < 0:
                return "unterminated quoted value of %s" % k.group()
            text = s[j:e]
            raw = unquote(text)
            if raw is None:
                return "bad escape in the value of %s" % k.group()
            if not needs_quoting(raw):
                return "value of %s is quoted but needs no quotes" % k.group()
            if quote(raw) != text:
                return "value of %s is not quoted canonically" % k.group()
        else:
            e = s.find(" ", j)
            e = len(s) if e < 0 else e
            if needs_quoting(s[j:e].encode("utf-8", "surrogatepass")):
                return "value of %s needs quotes" % k.group()
        i = e
    return None
