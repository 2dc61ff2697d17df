"""The soak's invariants: everything the agent does is reported here and
checked as it happens, and the rest once the run has drained.

What the checker sees: the notification services' records of every call,
reply and signal (notifyd.py), every request to the event server
(server.py), every start of the stand-in xdg-open (xdg_open.py), and every log
line of the agent. It shares one lock with the event server, whose events and
deliveries say what the agent should have done.

How "no delivery acknowledged before its Notify succeeded" is exact: a service
stamps each reply with CLOCK_MONOTONIC just before sending it, and the server
stamps each acknowledgement on arrival. An acknowledgement is fine once a
successful Notify of its delivery, stamped earlier, is known; it is a
violation once every service that was running at its arrival has reported
something stamped later (its records come in order) and none is.
"""

import collections
import json
import math
import re
from dataclasses import dataclass, field

import logline
from server import marker

STREAM_PATH = "/api/v1/agent/stream?ack=1"
SHOWN_TOO_EARLY = 2.0  # seconds a notification is up before it is pressed; see press_candidates
PRINT_PER_KIND = 10    # violations printed in full per kind; all are counted


@dataclass
class Note:
    """One notification a service gave an id to."""
    id: int
    owner: str
    args: list
    delivery: str
    event: str
    t: float  # when its Notify was answered
    open: bool = True
    died: bool = False  # open when its service died

    def keys(self):
        actions = self.args[5] if len(self.args) > 5 else []
        return actions[0::2]


@dataclass
class Service:
    """One notification service process, from start to death."""
    gen: int
    style: dict
    started: float
    name: str = ""
    synced: float = -math.inf  # the stamp of its latest record
    ended: float = None
    notes: dict = field(default_factory=dict)  # id -> Note, the latest for each id
    open_notes: dict = field(default_factory=dict)  # the open ones among them
    calls: dict = field(default_factory=dict)  # (sender, serial) -> call record waiting for its reply
    closer: str = ""                            # who called CloseNotification last
    given: int = 0                              # highest id given out


@dataclass
class Press:
    kind: str  # ack, snooze, open; or stale, foreign, spoof, unoffered: none should be answered
    event: str
    gen: int
    id: int
    key: str
    t: float
    answered: float = None
    emitted: bool = False  # the service has sent it
    skipped: bool = False  # the service found it closed and sent nothing


class Checker:
    def __init__(self, lock, token, say, clock):
        self.lock = lock
        self.token = token
        self.say = say        # prints one line of the report
        self.clock = clock    # seconds since the soak started, for messages
        self.server = None    # the EventServer, set once it exists
        self.services = []
        self.agent_name = None
        self.other_name = None
        self.violations = collections.Counter()
        self.shows = collections.defaultdict(list)  # delivery -> stamps of its successful Notify replies
        self.first_args = {}                        # delivery -> arguments of its first successful Notify
        self.pending_acks = []                      # (stamp, delivery) awaiting a verdict
        self.expect_on_screen = {}                  # event -> whether it must be on screen
        self.gone = {}                              # event -> what removed its notification last
        self.outstanding = {}                       # event -> the press waiting for an answer
        self.presses = []
        self.bad_presses = collections.deque(maxlen=200)
        self.stats = collections.Counter()
        self.log_tail = collections.deque(maxlen=15)
        self.journal_file = None  # JSON lines of everything seen, for --trace

    def journal(self, what, stamp=None, **fields):
        """Writes one entry of the journal, at the time of stamp (a monotonic
        time; now by default); called with the lock held."""
        if self.journal_file:
            t = self.clock() if stamp is None else stamp - self.clock.t0
            entry = {"t": round(t, 4), "what": what}
            entry.update(fields)
            self.journal_file.write(json.dumps(entry, ensure_ascii=False) + "\n")

    # Reporting.

    def violation(self, kind, message):
        """Called with the lock held."""
        self.violations[kind] += 1
        n = self.violations[kind]
        self.journal("VIOLATION", kind=kind, message=self.redact(message))
        if n <= PRINT_PER_KIND:
            self.say("VIOLATION %s at %.1fs: %s" % (kind, self.clock(), self.redact(message)))
        elif n == PRINT_PER_KIND + 1:
            self.say("VIOLATION %s: more of these are counted and written to the journal, not printed" % kind)

    def redact(self, text):
        return text.replace(self.token, "<TOKEN>")

    def leaks(self, text):
        return self.token in text

    # The notification services.

    def service_started(self, gen, style, started):
        with self.lock:
            svc = Service(gen, style, started)
            self.services.append(svc)
            return svc

    def current_service(self):
        return self.services[-1] if self.services else None

    def service_record(self, svc, rec):
        with self.lock:
            svc.synced = max(svc.synced, rec["t"])
            ev = rec["ev"]
            if ev == "ready":
                svc.name = rec["name"]
            elif ev == "call":
                self.service_call(svc, rec)
            elif ev == "reply":
                self.service_reply(svc, rec)
            elif ev == "closed":
                self.service_closed(svc, rec["id"], rec["reason"])
            elif ev == "pressed":
                # Spoofed presses come from the other application, not here.
                for p in self.presses[-50:]:
                    if (p.kind != "spoof" and p.gen == svc.gen and p.id == rec["id"] and p.key == rec["key"]
                            and not p.emitted):
                        p.emitted = True
                        if rec.get("skipped"):
                            p.skipped = True
                            if self.outstanding.get(p.event) is p:
                                del self.outstanding[p.event]
                        break
            self.journal_service(svc, rec)
            self.settle_acks()

    def journal_service(self, svc, rec):
        entry = {k: v for k, v in rec.items() if k not in ("t", "ev", "args", "items")}
        note = svc.notes.get(rec.get("id"))
        if rec["ev"] == "call":
            args = rec["args"]
            if rec["member"] == "Notify" and len(args) == 8:
                entry["delivery"], entry["event"] = marker(args[4])
                entry.update(replaces=args[1], summary=args[3][:40], keys=args[5][0::2], expire=args[7])
            elif rec["member"] == "CloseNotification" and args:
                entry["id"] = args[0]
                note = svc.notes.get(args[0])
        if note is not None and "event" not in entry:
            entry.update(event=note.event, delivery=note.delivery,
                         owner="agent" if note.owner == self.agent_name else "other")
        self.journal("svc%d %s" % (svc.gen, rec["ev"]), stamp=rec["t"], **entry)

    def service_ended(self, svc, t):
        with self.lock:
            svc.synced = math.inf
            svc.ended = t
            self.journal("svc%d died" % svc.gen)
            for note in svc.open_notes.values():
                note.died, note.open = True, False  # the agent should show them again
                self.gone[note.event] = "id %d went with service %d at %.1fs" % (note.id, svc.gen, self.clock())
            svc.open_notes = {}
            self.settle_acks()

    def is_agent(self, sender):
        if sender == self.other_name:
            return False
        if self.agent_name is None:
            self.agent_name = sender
        elif sender != self.agent_name:
            self.violation("bad-request", "a call from %s, neither the agent nor the other application" % sender)
        return True

    def service_call(self, svc, rec):
        svc.calls[rec["sender"], rec["serial"]] = rec
        if rec["member"] == "CloseNotification":
            svc.closer = "the agent" if rec["sender"] == self.agent_name else "the other application"
        if not self.is_agent(rec["sender"]):
            return
        member, args = rec["member"], rec["args"]
        if any(self.leaks(json.dumps(a, ensure_ascii=False)) for a in args):
            self.violation("token-leak", "%s to the notification service carries the token" % member)
        if member == "Notify":
            if rec["sig"] != "susssasa{sv}i":
                self.violation("bad-request", "Notify with signature %r" % rec["sig"])
                return
            self.check_id(svc, args[1], "replaces_id", marker(args[4])[1])
        elif member == "CloseNotification" and rec["sig"] == "u":
            self.check_id(svc, args[0], "CloseNotification", None)

    def check_id(self, svc, nid, what, event):
        """The agent names a notification of this service: it must be its own."""
        if nid == 0:
            return
        note = svc.notes.get(nid)
        if note is None:
            self.violation("stale-id", "%s %d sent to service %d, which never gave out that id "
                                       "(an id of a gone service)" % (what, nid, svc.gen))
        elif note.owner != self.agent_name:
            self.violation("foreign-touched", "%s %d sent to service %d: the other application's "
                                              "notification %r" % (what, nid, svc.gen, note.args[3]))
        elif event is not None and note.open and note.event != event:
            self.violation("wrong-replace", "Notify for %s replaces id %d of service %d, which shows %s"
                           % (event, nid, svc.gen, note.event))

    def service_reply(self, svc, rec):
        call = svc.calls.pop((rec["sender"], rec["serial"]), None)
        if call is None or call["member"] != "Notify":
            return
        args = call["args"]
        agent = self.is_agent(call["sender"])
        delivery, event = marker(args[4]) if agent else (None, None)
        if rec["ok"]:
            nid = rec["id"]
            svc.given = max(svc.given, nid)
            svc.notes[nid] = svc.open_notes[nid] = Note(nid, call["sender"], args, delivery, event, rec["t"])
            if not agent or delivery is None:
                return
            self.stats["shown"] += 1
            self.shows[delivery].append(rec["t"])
            first = self.first_args.setdefault(delivery, args)
            if [first[0]] + first[2:] != [args[0]] + args[2:]:
                self.violation("reshown-differently", "delivery %s shown again on service %d with other "
                                                      "texts, buttons, urgency or expiry" % (delivery, svc.gen))
            self.expect_on_screen[event] = True
        elif agent and event is not None:
            self.stats["notify failed"] += 1
            if rec.get("injected") and not self.on_screen(svc, event):
                self.expect_on_screen[event] = False  # nothing promises a retry of a failed show

    def service_closed(self, svc, nid, reason):
        note = svc.open_notes.pop(nid, None)
        if note is None:
            return
        note.open = False
        self.gone[note.event] = "id %d of service %d %s at %.1fs" % (
            nid, svc.gen, {1: "expired", 2: "closed by the user", 3: "closed by " + svc.closer}.get(reason, "closed"),
            self.clock())
        if note.owner == self.agent_name and reason in (1, 2) and not self.on_screen(svc, note.event):
            self.expect_on_screen[note.event] = False  # expired, or closed by the user

    def on_screen(self, svc, event):
        return any(n.owner == self.agent_name and n.event == event for n in svc.open_notes.values())

    # Acknowledgements.

    def settle_acks(self):
        waiting = []
        for t, d in self.pending_acks:
            if any(s < t for s in self.shows.get(d, ())):
                continue
            if all(svc.synced >= t for svc in self.services if svc.started <= t):
                self.violation("acked-unseen", "delivery %s acknowledged at %.3fs, and no Notify of it had "
                                               "succeeded" % (d, t - self.clock.t0))
            else:
                waiting.append((t, d))
        self.pending_acks = waiting

    def ack_request(self, headers, body, t):
        """The delivery id of an acknowledgement, or None when it is refused."""
        with self.lock:
            if headers.get("Authorization") != "Bearer " + self.token:
                self.violation("bad-request", "acknowledgement without the agent's token")
                return None
            try:
                req = json.loads(body)
                delivery = req["delivery_id"]
                if set(req) != {"delivery_id"} or not isinstance(delivery, str):
                    raise ValueError
            except (ValueError, KeyError, TypeError):
                self.violation("bad-request", "acknowledgement body %r" % body[:200])
                return None
            self.stats["ack requests"] += 1
            if not any(s < t for s in self.shows.get(delivery, ())):
                self.pending_acks.append((t, delivery))
            self.settle_acks()
            return delivery

    def stream_request(self, path, headers, t):
        with self.lock:
            self.stats["stream requests"] += 1
            if headers.get("Authorization") != "Bearer " + self.token:
                self.violation("bad-request", "stream request without the agent's token")
                return False
            if path != STREAM_PATH or headers.get("Accept") != "text/event-stream":
                self.violation("bad-request", "stream request %s with Accept %r" % (path, headers.get("Accept")))
            return True

    def unexpected_request(self, method, path, text, t):
        with self.lock:
            self.violation("bad-request", "%s %s, which the agent has no reason to ask for" % (method, path))
            if self.leaks(text):
                self.violation("token-leak", "a request to %s carries the token" % self.redact(path))

    # Presses and their answers.

    def press_candidates(self, now):
        """The agent's notifications on the current service that a press must
        get an answer for, with the keys they offer: the event is open and has
        no delivery on its way, the agent has read every copy of its
        deliveries (server.settled), the notification shows its latest
        delivery, which the agent has acknowledged (so it had remembered the
        id), and it has been up for SHOWN_TOO_EARLY seconds (a notification
        shown again after a restart gets no acknowledgement to wait for)."""
        svc = self.current_service()
        if svc is None or svc.ended is not None:
            return []
        found = []
        for note in svc.open_notes.values():
            if note.owner != self.agent_name or note.event in self.outstanding:
                continue
            ev = self.server.events.get(note.event)
            d = self.server.deliveries.get(note.delivery)
            if ev is None or d is None or ev.state != "open" or note.delivery != ev.latest or d.state != "acked" \
                    or not self.server.settled(ev):
                continue
            if now - note.t >= SHOWN_TOO_EARLY and note.keys():
                found.append(note)
        return found

    def press_sent(self, kind, note, key, t, gen, event=None):
        """A press on note; event: the one a mistaken answer would be for, when
        the note is not the agent's."""
        with self.lock:
            p = Press(kind, event or note.event, gen, note.id, key, t)
            self.presses.append(p)
            self.journal("press", kind=kind, event=p.event, gen=gen, id=note.id, key=key)
            if kind in ("ack", "snooze", "open"):
                self.outstanding[note.event] = p
                self.stats["presses"] += 1
            else:
                self.bad_presses.append(p)
                self.stats["presses that need no answer"] += 1
            return p

    def answer(self, event, kind, text, has_authorization, t):
        """A POST to an event's ack or snooze URL."""
        with self.lock:
            if has_authorization or self.leaks(text):
                self.violation("token-leak", "the %s answer for %s carries the token" % (kind, event))
            self.account(event, kind, t)

    def opened(self, rec):
        """The stand-in xdg-open was started."""
        with self.lock:
            argv, env = rec["argv"], rec["env"]
            if any(self.leaks(a) for a in argv):
                self.violation("token-leak", "xdg-open got the token in its arguments")
            names = sorted(k for k, v in env.items() if self.leaks(k) or self.leaks(v))
            if names:
                self.violation("token-leak", "xdg-open got the token in its environment: %s" % ", ".join(names))
            if rec["fds"]:
                self.violation("child-fds", "xdg-open started with descriptors beyond 0-2: %s"
                               % ", ".join("%s %s" % kv for kv in rec["fds"].items()))
            m = re.fullmatch(re.escape(self.server.base) + r"/events/(e-\d+)", argv[0]) if len(argv) == 1 else None
            if not m:
                self.violation("extra-answer", "xdg-open started with %r" % (argv,))
                return
            self.account(m.group(1), "open", rec["t"])

    def account(self, event, kind, t):
        self.journal("answer", event=event, kind=kind)
        self.stats["answers"] += 1
        p = self.outstanding.get(event)
        ev = self.server.events.get(event)
        if p is not None and p.kind == kind:
            p.answered = t
            del self.outstanding[event]
        else:
            hint = [b for b in self.bad_presses if b.event == event]
            why = (" (after a %s press on id %d of service %d at %.1fs)"
                   % (hint[-1].kind, hint[-1].id, hint[-1].gen, hint[-1].t - self.clock.t0)) if hint else ""
            self.violation("extra-answer", "%s answer for %s, and no press waiting for one%s" % (kind, event, why))
        if ev is not None:
            self.server.answered(ev, kind)

    # Log lines.

    def log_line(self, line):
        with self.lock:
            self.log_tail.append(line)
            if self.leaks(line.decode("utf-8", "replace")) or self.token.encode() in line:
                self.violation("token-leak", "the agent logged the token")
            trouble = logline.problem(line)
            if trouble:
                self.violation("bad-log-line", "%s: %r" % (trouble, line[:300]))
            m = logline.HEAD.match(line)
            if m:
                self.stats["log " + m.group(7).decode()] += 1

    # The end.

    def holding(self, svc, now, window):
        """Whether a press keeps the service alive: one it has not sent yet,
        or one sent less than window seconds ago and not answered."""
        return any((p.gen == svc.gen and not p.emitted and p.kind != "spoof")
                   or (p.answered is None and not p.skipped and p.kind in ("ack", "snooze", "open")
                       and now - p.t < window)
                   for p in self.presses[-50:])

    def unanswered(self):
        return [p for p in self.presses if p.kind in ("ack", "snooze", "open") and p.answered is None and not p.skipped]

    def screen_problems(self, svc, items):
        """What is wrong with what the final service shows (its list)."""
        problems = []
        shown = collections.defaultdict(list)
        for item in items:
            if item["owner"] == self.agent_name:
                d, e = marker(item["args"][4])
                shown[e].append((item["id"], d))
        for e, ev in self.server.events.items():
            here = shown.get(e, [])
            if len(here) > 1:
                problems.append(("duplicate", "%s is on screen %d times (ids %s)" % (e, len(here), [i for i, _ in here])))
            if ev.state in ("user", "elsewhere", "snoozed") and here:
                problems.append(("still-on-screen", "%s was %s, and id %d still shows it"
                                 % (e, {"user": "acknowledged from the desktop", "elsewhere": "acknowledged elsewhere",
                                        "snoozed": "snoozed"}[ev.state], here[0][0])))
            elif ev.state == "open" and ev.ackable and self.expect_on_screen.get(e):
                if not here:
                    problems.append(("not-on-screen", "open alert %s (delivery %s) is not on the screen of "
                                                      "service %d; last, %s" % (e, ev.latest, svc.gen,
                                                                               self.gone.get(e, "nothing removed it"))))
                elif here[0][1] != ev.latest:
                    problems.append(("stale-content", "%s shows delivery %s, not its latest %s" % (e, here[0][1], ev.latest)))
        return problems
