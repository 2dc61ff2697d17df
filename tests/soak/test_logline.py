#!/usr/bin/python3
"""The soak's check of the agent's log lines: what it passes and what it finds."""

import sys
import unittest

sys.dont_write_bytecode = True  # the source tree stays clean
from logline import problem  # noqa: E402

HEAD = "2026/12/15 04:02:00 "


class LogLineTest(unittest.TestCase):
    def test_lines_the_agent_writes_pass(self):
        for line in [
            "INFO vardel-agent starting server=http://127.0.0.1:42377",
            "INFO connected to notification stream",
            "WARN stream ended, reconnecting error=\"server returned 401: unknown agent\" retry_in=1s",
            "INFO notification shown and acknowledged delivery_id=d-1 title=数据库主库不可达 ackable=true",
            'INFO notification shown and acknowledged delivery_id="" title="a \\"b\\"" ackable=false',
            'ERROR rendering notification delivery_id=d-2 error="showing notification: x"',
            'INFO notification shown and acknowledged delivery_id=d-3 title="tab\\there" ackable=true',
            'INFO notification shown and acknowledged delivery_id=d-4 title="\\x00\\x7f\\xff" ackable=true',
            'INFO notification shown and acknowledged delivery_id=d-5 title="a\\u00a0b\\u2028" ackable=true',
            'INFO notification shown and acknowledged delivery_id=d-6 title="k=v" ackable=true',
            'INFO notification shown and acknowledged delivery_id=d-7 title=� ackable=true',
            "WARN opening the event's link event_id=e-4 error=x",
        ]:
            with self.subTest(line=line):
                self.assertIsNone(problem((HEAD + line).encode()))

    def test_faults_are_found(self):
        for line, what in [
            (b"2026/12/15 04:02:00 DEBUG x", "date, time and level"),
            (b"2026/12/15 4:02:00 INFO x", "date, time and level"),
            (b"2026-12-15 04:02:00 INFO x", "date, time and level"),
            (b"2026/13/15 04:02:00 INFO x", "out of range"),
            (b"2026/12/15 24:02:00 INFO x", "out of range"),
            (b"2026/12/15 04:02:00 INFO ", "empty message"),
            (b"2026/12/15 04:02:00 INFO  x", "stray blanks"),
            (b"2026/12/15 04:02:00 INFO x\tz", "not printable"),
            (b"2026/12/15 04:02:00 INFO x a=1 b", "not ' key=value'"),
            (b"2026/12/15 04:02:00 INFO x a=1 ", "not ' key=value'"),
            (b"2026/12/15 04:02:00 INFO x a=", "needs quotes"),
            (b"2026/12/15 04:02:00 INFO x a=\xff", "not UTF-8"),
            ('2026/12/15 04:02:00 INFO x a=\u00a0'.encode(), "needs quotes"),
            (b'2026/12/15 04:02:00 INFO x a=b"c', "needs quotes"),
            (b'2026/12/15 04:02:00 INFO x a="b', "unterminated"),
            (b'2026/12/15 04:02:00 INFO x a="b\\q"', "bad escape"),
            (b'2026/12/15 04:02:00 INFO x a="b\\x4"', "bad escape"),
            (b'2026/12/15 04:02:00 INFO x a="plain"', "needs no quotes"),
            (b'2026/12/15 04:02:00 INFO x a="a\\x20b"', "canonically"),
            (b'2026/12/15 04:02:00 INFO x a="tab\there"', "canonically"),
            (b'2026/12/15 04:02:00 INFO x a="\\u00A0"', "canonically"),
            (b'2026/12/15 04:02:00 INFO x a="b c" d', "not ' key=value'"),
            (b"2026/12/15 04:02:00 INFO x=1 y", "'='"),
        ]:
            with self.subTest(line=line):
                found = problem(line)
                self.assertIsNotNone(found)
                self.assertIn(what, found)


if __name__ == "__main__":
    unittest.main()
