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

The agent is stopped, killed and cut off from its bus, and started again; each
run is another connection on the bus, and the checks treat the notifications
of every run as the agent's. What a run can legitimately not do is allowed
for, and no more:
  - A press that a run took and had not answered when it ended is lost with
    it (as is one made while no agent runs, which the schedule never makes):
    it is "interrupted", and its answer may still arrive from a request
    already sent. An answer that reached the server from a run that ended
    before it closed the alert leaves the alert on screen: the next run
    cannot know it was answered.
  - A notification whose run ended without writing it to its file cannot be
    known to the next: a crash lost the last moment's changes, or the reply
    that gave its id came after the run had stopped reading. Such an
    "orphan" (decided from the file the run left, never from timing) may
    stay on screen unanswerable, next to a new notification of its event
    and after its event was closed. An orderly stop (SIGTERM, a lost bus)
    writes everything the run knew, so there an alert whose delivery the run
    had acknowledged before the stop began, and which it had no reason to
    drop, must be in the file with that delivery ("not-kept" otherwise).
  - After a crash the file may also hold an alert as it was before an
    update of the last moment (the next run shows that text again, and the
    server, which had the update acknowledged, never sends it again), or an
    alert closed in the last moment (it comes back, and nothing closes it).
  - A notification the user closed while no agent ran comes back when the
    next run takes over: the file still has it, and nothing told the agent.
  - A press the agent drops with its warning that earlier answers are still
    under way (its queue of 16 is full, say behind an answer the server
    hangs) is not answered; it is counted, and the notification must take the
    next press. An answer the server hangs is given up by the agent with an
    ERROR line; the press is then not answered either.

An answer the server refuses (500) leaves its event open. Once the agent has
logged the failure, its alert must be on screen at the end and take the
final press (the service may have closed it on the press: the agent puts it
back), unless the event was acknowledged elsewhere or a later answer to it
went through. What lets the alert go, as for any alert, and only when it
happens after the refusal: the user closes it, a show of it fails by a
fault (nothing promises a retry), an orphan of it goes with its service, or
a run of the agent is killed and its file holds no entry of the event that
the next run would show (the crash lost the last moment's changes). A run
that ended before logging the failure leaves its press interrupted, as
above.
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
    # Whether the file of the run that showed it, once that run ended, had
    # it (None: not decided yet, or that run still runs). Once true it stays
    # true: the runs after must keep it too.
    kept: bool = None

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
    interrupted: bool = False  # the run that should answer it ended first
    hung: bool = False         # its answer reached the server, which never answered
    gave_up: bool = False      # the agent gave up that answer and logged it
    refused: float = None      # when the server answered its POST with 500
    failed: bool = False       # the agent logged that its answer failed
    dropped: bool = False      # the agent dropped it and logged it
    final: bool = False        # one of the presses at the end
    to_running: bool = False   # on a notification the running agent owns
    run: int = 0               # the run of the agent that was up
    dead: bool = False         # reported as a dead alert


@dataclass
class Failure:
    """A press whose answer the server refused, and the agent logged so: its
    alert is owed a place on screen (see the top)."""
    event: str
    kind: str
    t: float               # when the server refused it
    run: int               # the run of the agent that logged it
    let_go: str = None     # why the alert may be off screen now, if it may

    def describe(self, clock):
        return "its %s answer was refused (500) at %.1fs, and run %d logged it" % (
            self.kind, self.t - clock.t0, self.run)


class Checker:
    def __init__(self, lock, token, say, clock):
        self.lock = lock
        self.token = token
        self.say = say        # prints one line of the report
        self.clock = clock    # seconds since the soak started, for messages
        self.server = None    # the EventServer, set once it exists
        self.services = []
        self.agent_name = None      # the unique bus name of the run of the agent that is up, once known
        self.agent_runs = {}        # unique bus name -> the number of its run
        self.awaiting_agent = None  # the number of a run started and not yet known on the bus
        self.dead_agents = set()    # the names of the runs that ended
        self.unfiled = set()        # those among them whose file is not read yet
        self.saved = {}             # (service name, id) -> kept.Kept, from the file the last run left
        self.saved_entries = []     # all of that file's entries
        self.interrupted = {}       # event -> a press whose run ended before answering it
        self.reverted = {}          # event -> (delivery kept, newer delivery a crash left out of the file)
        self.comeback = {}          # event closed -> its delivery a crashed run's file still held
        self.cut_short = set()      # events answered by a run that ended before it closed their alert
        self.last_ack = {}          # delivery -> when its latest acknowledgement arrived
        self.other_name = None
        self.violations = collections.Counter()
        self.shows = collections.defaultdict(list)  # delivery -> stamps of its successful Notify replies
        self.first_args = {}                        # delivery -> arguments of its first successful Notify
        self.pending_acks = []                      # (stamp, delivery) awaiting a verdict
        self.expect_on_screen = {}                  # event -> whether it must be on screen
        self.gone = {}                              # event -> what removed its notification last
        self.outstanding = {}                       # event -> the press waiting for an answer
        self.failures = {}                          # event -> Failure, while its alert is owed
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
                self.service_closed(svc, rec["id"], rec["reason"], rec["t"])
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
                         owner="agent" if self.mine(note.owner) else "other")
        self.journal("svc%d %s" % (svc.gen, rec["ev"]), stamp=rec["t"], **entry)

    def service_ended(self, svc, t):
        with self.lock:
            svc.synced = math.inf
            svc.ended = t
            self.journal("svc%d died" % svc.gen)
            for note in svc.open_notes.values():
                # One the agent cannot know is lost with its service.
                if self.orphan(svc, note) and not self.on_screen(svc, note.event):
                    self.expect_on_screen[note.event] = False
                    self.let_go(note.event, t, "an alert of it the agent could not know went with service %d"
                                % svc.gen)
            for note in svc.open_notes.values():
                note.died, note.open = True, False  # the agent should show them again
                self.gone[note.event] = "id %d went with service %d at %.1fs" % (note.id, svc.gen, self.clock())
            svc.open_notes = {}
            self.settle_acks()

    def is_agent(self, sender):
        if sender == self.other_name:
            return False
        if sender in self.agent_runs:
            return True  # a run that ended may have had calls on their way
        if self.awaiting_agent is not None:
            # The first call of the run just started: the harness ends no
            # run before it is known, so no earlier one has calls to come.
            self.agent_runs[sender] = self.awaiting_agent
            self.agent_name = sender
            self.journal("agent identified", run=self.awaiting_agent, name=sender)
            self.awaiting_agent = None
        else:
            self.violation("bad-request", "a call from %s, neither the agent nor the other application" % sender)
        return True

    def mine(self, owner):
        """Whether a notification's owner is a run of the agent."""
        return owner in self.agent_runs

    # The agent's runs. Called with the lock held.

    def agent_starting(self, n):
        self.awaiting_agent = n
        self.journal("agent started", run=n)

    def agent_stopping(self):
        """The harness ends the run that is up: no press from now on."""
        self.agent_name = None

    def agent_ended(self, n):
        name = next((k for k, v in self.agent_runs.items() if v == n), None)
        if name is not None:
            self.dead_agents.add(name)
            self.unfiled.add(name)
        self.agent_name = None
        self.awaiting_agent = None
        svc = self.current_service()
        for p in self.presses[-50:]:
            if p.run == n and p.kind in ("ack", "snooze") and p.answered is not None and svc is not None \
                    and self.on_screen(svc, p.event):
                self.cut_short.add(p.event)
        for event, p in list(self.outstanding.items()):
            p.interrupted = True
            self.interrupted[event] = p
            del self.outstanding[event]
            self.stats["presses interrupted"] += 1

    def agent_replaced(self, entries, orderly, stopped):
        """The next run is about to start with the file the last one left
        (kept.read). Decides which notifications of ended runs the next can
        know, and, after an orderly stop, that none the last run knew was
        left out. stopped: when the harness began to end the last run."""
        self.saved = {(k.owner, k.id): k for k in entries if k.owner}
        self.saved_entries = entries
        self.unfiled.clear()
        self.journal("agent kept", entries=len(entries), orderly=orderly)
        if not orderly:
            # A crash may have kept what its run closed in its last moment
            # (after an "acked" frame or an answer); the next run shows it
            # again, and nothing will close it. Not one whose "acked" frame
            # the server still sends: the next run reads it.
            for k in entries:
                ev = self.server.events.get(k.event)
                if ev is not None and ev.state != "open" and not (ev.state == "elsewhere"
                                                                   and k.event in self.server.notices):
                    self.comeback[k.event] = k.delivery
            # What the crash left out of the file, the next run cannot put
            # back on screen: the server sends no delivery it had acknowledged.
            shown_next = {k.event for k in entries if not k.closing}
            for event, f in self.failures.items():
                if event not in shown_next:
                    f.let_go = "the crash of a run left no entry of it in the file"
        svc = self.current_service()
        if svc is None or svc.ended is not None:
            return
        # The file's entry of each event, wherever it was shown: a run that
        # took an alert over on a new service and crashed before it wrote
        # the file left the event's entry of an earlier service there.
        kept_event = {k.event: k for k in entries if not k.closing}
        for note in svc.open_notes.values():
            if note.owner not in self.dead_agents:
                continue
            k = self.saved.get((svc.name, note.id))
            # Undecided: one of the run that just ended (see orphan); kept:
            # one an earlier file had, which every run since has had too.
            if (note.kept or (orderly and note.kept is None)) and self.owed_to_file(note, stopped) \
                    and (k is None or k.delivery != note.delivery):
                self.violation("not-kept", "id %d of service %d (%s, delivery %s), shown by run %d of the agent, is %s "
                                           "the file %s left"
                               % (note.id, svc.gen, note.event, note.delivery, self.agent_runs[note.owner],
                                  "missing from" if k is None else "held with its older delivery %s in" % k.delivery,
                                  "the orderly stop of the last run" if orderly else "the last run"))
            if k is None:
                note.kept = False  # lost: from now on it is known to be
            elif note.kept is None:
                note.kept = True
            if k is None and not orderly:
                k = kept_event.get(note.event)
            if k is not None and k.delivery != note.delivery and not orderly:
                # The next run shows what the file holds in its place, and
                # the server has no reason to send the newer one again.
                self.reverted[note.event] = (k.delivery, note.delivery)

    def owed_to_file(self, note, stopped):
        """Whether a run had every reason to keep the notification: the
        latest alert of its event, which is open (not closed from anywhere,
        not answered, not replaced), and which the run knew before the stop
        began. It knew it when it acknowledged the delivery after the reply
        that gave the id (it acknowledges only once it has that reply), or
        when the notification is one the run took over from its file in
        place (the Notify replaced its own id): the entry is in the run's
        table whether or not that reply came. An alert shown again after a
        service change is not acknowledged again, and its reply may be lost
        with the connection (a cut): whether the run knew its id cannot be
        told, and it is one of the orphans when the file lacks it."""
        ev = self.server.events.get(note.event)
        acked = self.last_ack.get(note.delivery)
        if not ("vardel-ack" in note.keys() and ev is not None and ev.state == "open" and ev.latest == note.delivery
                and acked is not None and acked < stopped):
            return False
        taken_over = len(note.args) > 1 and note.args[1] == note.id
        return taken_over or acked >= note.t

    def orphan(self, svc, note):
        """Whether the agent cannot know the notification (see the top).
        Undecided, and so known, until the file its run left is read."""
        if note.owner not in self.dead_agents or note.owner in self.unfiled:
            return False
        if note.kept is None:
            note.kept = (svc.name, note.id) in self.saved
        return not note.kept

    def service_call(self, svc, rec):
        svc.calls[rec["sender"], rec["serial"]] = rec
        if rec["member"] == "CloseNotification":
            svc.closer = "the agent" if self.mine(rec["sender"]) else "the other application"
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
        elif not self.mine(note.owner):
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
            note = svc.notes[nid] = svc.open_notes[nid] = Note(nid, call["sender"], args, delivery, event, rec["t"])
            if call["sender"] in self.dead_agents:
                self.orphan(svc, note)  # decided now, against the file its run left
            if not agent or delivery is None:
                return
            self.stats["shown"] += 1
            self.shows[delivery].append(rec["t"])
            f = self.failures.get(event)
            if f is not None and rec["t"] > f.t and not self.orphan(svc, note):
                f.let_go = None  # the agent has it on screen again: it is owed again
            first = self.first_args.setdefault(delivery, args)
            if [first[0]] + first[2:] != [args[0]] + args[2:]:
                self.violation("reshown-differently", "delivery %s shown again on service %d with other "
                                                      "texts, buttons, urgency or expiry" % (delivery, svc.gen))
            self.expect_on_screen[event] = True
        elif agent and event is not None:
            self.stats["notify failed"] += 1
            if rec.get("injected") and not self.on_screen(svc, event):
                self.expect_on_screen[event] = False  # nothing promises a retry of a failed show
                self.let_go(event, rec["t"], "a show of it on service %d failed by a fault" % svc.gen)

    def service_closed(self, svc, nid, reason, t):
        note = svc.open_notes.pop(nid, None)
        if note is None:
            return
        note.open = False
        self.gone[note.event] = "id %d of service %d %s at %.1fs" % (
            nid, svc.gen, {1: "expired", 2: "closed by the user", 3: "closed by " + svc.closer}.get(reason, "closed"),
            self.clock())
        if self.mine(note.owner) and reason in (1, 2) and not self.on_screen(svc, note.event):
            self.expect_on_screen[note.event] = False  # expired, or closed by the user
            # Not the close of a press that the service makes at once: that
            # comes before the refusal of its answer.
            self.let_go(note.event, t, "the user closed id %d of service %d" % (nid, svc.gen))

    def let_go(self, event, t, why):
        """The agent may leave an alert whose answer failed off screen, for
        why, if that happened (at t) after the failure."""
        f = self.failures.get(event)
        if f is not None and t > f.t:
            f.let_go = why

    def on_screen(self, svc, event):
        """Whether the agent has a notification of the event on screen that
        it can know."""
        return any(self.mine(n.owner) and n.event == event and not self.orphan(svc, n)
                   for n in svc.open_notes.values())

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
            self.last_ack[delivery] = t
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
        if svc is None or svc.ended is not None or self.agent_name is None:
            return []
        found = []
        for note in svc.open_notes.values():
            # The run that is up: a press on one an ended run still owns
            # goes to that run (it is not taken over yet, or an orphan).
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
            p = Press(kind, event or note.event, gen, note.id, key, t, run=self.agent_runs.get(self.agent_name, 0))
            self.presses.append(p)
            self.journal("press", kind=kind, event=p.event, gen=gen, id=note.id, key=key)
            if kind in ("ack", "snooze", "open"):
                self.outstanding[note.event] = p
                self.stats["presses"] += 1
            else:
                self.bad_presses.append(p)
                self.stats["presses that need no answer"] += 1
            return p

    def answer(self, event, kind, text, has_authorization, t, hung=False, refused=False):
        """A POST to an event's ack or snooze URL; hung: the server takes it
        and never answers; refused: it answers 500 and does not take it."""
        with self.lock:
            if has_authorization or self.leaks(text):
                self.violation("token-leak", "the %s answer for %s carries the token" % (kind, event))
            p = self.outstanding.get(event)
            if hung and p is not None and p.kind == kind:
                # It waits until the agent gives up (log_line), then the
                # notification takes presses again.
                p.hung = True
                self.journal("answer hangs", event=event, kind=kind)
                return
            if refused:
                self.journal("answer refused", event=event, kind=kind)
                late = self.interrupted.get(event)
                if p is not None and p.kind == kind:
                    p.refused = t  # owed its alert once the agent logs the failure (log_line)
                    self.stats["answers refused"] += 1
                elif not (late is not None and late.kind == kind and late.answered is None):
                    self.extra_answer(event, kind)  # (a run that ended sent it: its press was lost with it)
                return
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
        late = self.interrupted.get(event)
        if p is not None and p.kind == kind:
            p.answered = t
            del self.outstanding[event]
        elif late is not None and late.kind == kind and late.answered is None:
            late.answered = t  # sent by a run that ended right after
        else:
            self.extra_answer(event, kind)
        if kind in ("ack", "snooze"):
            self.failures.pop(event, None)  # a later answer went through
        if ev is not None:
            self.server.answered(ev, kind)

    def extra_answer(self, event, kind):
        hint = [b for b in self.bad_presses if b.event == event]
        why = (" (after a %s press on id %d of service %d at %.1fs)"
               % (hint[-1].kind, hint[-1].id, hint[-1].gen, hint[-1].t - self.clock.t0)) if hint else ""
        self.violation("extra-answer", "%s answer for %s, and no press waiting for one%s" % (kind, event, why))

    def acked_elsewhere(self, event):
        """The server has the event acknowledged elsewhere: its alert goes."""
        self.failures.pop(event, None)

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
            text = line.decode("utf-8", "replace")
            if " WARN ignoring saved notifications " in text:
                self.violation("saved-file", "the agent ignored the file its last run left: %s" % text)
            m = re.search(r" (WARN button press dropped, earlier answers still under way|ERROR answering notification)"
                          r" event_id=(e-\d+)", text)
            p = self.outstanding.get(m.group(2)) if m else None
            if p is None:
                return
            if m.group(1).startswith("WARN"):
                p.dropped = True
                self.stats["presses dropped with a warning"] += 1
            elif p.hung:
                p.gave_up = True
                self.stats["hung answers given up"] += 1
            elif p.refused is not None:
                p.failed = True
                self.failures[p.event] = Failure(p.event, p.kind, p.refused, p.run)
                self.journal("answer failed", event=p.event, kind=p.kind)
                self.stats["refused answers logged"] += 1
            else:
                self.violation("answer-failed", "the agent could not answer a %s press on %s: %s" % (p.kind, p.event, text))
            del self.outstanding[p.event]

    # The end.

    def holding(self, svc, now, window):
        """Whether a press keeps the service alive: one it has not sent yet,
        or one sent less than window seconds ago and not answered."""
        return any((p.gen == svc.gen and not p.emitted and p.kind != "spoof")
                   or (self.waits(p) and now - p.t < window)
                   for p in self.presses[-50:])

    def waits(self, p):
        """Whether a press is still owed its answer."""
        return (p.kind in ("ack", "snooze", "open") and p.answered is None
                and not (p.skipped or p.interrupted or p.dropped or p.gave_up or p.failed))

    def unanswered(self):
        return [p for p in self.presses if self.waits(p) and not p.dead]

    def describe_press(self, p):
        text = "%s press on id %d of service %d (%s) at %.1fs got no answer" % (
            p.kind, p.id, p.gen, p.event, p.t - self.clock.t0)
        if p.hung:
            text += "; the server hung its answer, and the agent never gave up on it"
        svc = self.services[p.gen - 1]
        return text + "; " + self.describe_note(svc, p.id)

    def describe_note(self, svc, nid):
        """Where a notification came from, for a report."""
        note = svc.notes.get(nid)
        if note is None:
            return "no such notification"
        run = self.agent_runs.get(note.owner)
        text = "%s, delivery %s, shown by %s" % (note.event, note.delivery,
                                                  "run %d of the agent" % run if run else "the other application")
        if note.owner in self.dead_agents:
            text += ", which has ended"
        k = self.saved.get((svc.name, nid))
        if k is not None:
            text += "; the file of the last run had it%s" % (" marked answered" if k.answered else "")
        elif any(k.event == note.event and k.answered for k in self.saved_entries):
            text += "; the file of the last run had its event marked answered"
        return text

    def screen_problems(self, svc, items):
        """What is wrong with what the final service shows (its list)."""
        problems = []
        shown = collections.defaultdict(list)
        orphans = set()  # events with a notification the agent cannot know: it may stay
        for item in items:
            if self.mine(item["owner"]):
                d, e = marker(item["args"][4])
                note = svc.notes.get(item["id"])
                if note is not None and self.orphan(svc, note):
                    orphans.add(e)
                else:
                    shown[e].append((item["id"], d))
        for e, ev in self.server.events.items():
            here = shown.get(e, [])
            if len(here) > 1:
                problems.append(("duplicate", "%s is on screen %d times (ids %s)" % (e, len(here), [i for i, _ in here])))
            # An answer that reached the server from a run that ended before
            # it closed the alert (before it had the server's reply, say):
            # the next run cannot know it was answered.
            late = self.interrupted.get(e)
            cut_short = ev.state in ("user", "snoozed") and (
                e in self.cut_short or (late is not None and late.answered is not None))
            if ev.state in ("user", "elsewhere", "snoozed") and here and [d for _, d in here] != [self.comeback.get(e)] \
                    and not cut_short:
                problems.append(("still-on-screen", "%s was %s, and id %d still shows it"
                                 % (e, {"user": "acknowledged from the desktop", "elsewhere": "acknowledged elsewhere",
                                        "snoozed": "snoozed"}[ev.state], here[0][0])))
            elif ev.state == "open" and e in self.failures and not here and not self.failures[e].let_go:
                problems.append(("failed-answer-gone", "open alert %s (delivery %s) is not on the screen of "
                                                       "service %d; %s; last, %s"
                                 % (e, ev.latest, svc.gen, self.failures[e].describe(self.clock),
                                    self.gone.get(e, "nothing removed it"))))
            elif ev.state == "open" and ev.ackable and self.expect_on_screen.get(e):
                if not here and e not in orphans:
                    problems.append(("not-on-screen", "open alert %s (delivery %s) is not on the screen of "
                                                      "service %d; last, %s" % (e, ev.latest, svc.gen,
                                                                               self.gone.get(e, "nothing removed it"))))
                elif here and here[0][1] != ev.latest and self.reverted.get(e) != (here[0][1], ev.latest):
                    problems.append(("stale-content", "%s shows delivery %s, not its latest %s" % (e, here[0][1], ev.latest)))
        return problems
