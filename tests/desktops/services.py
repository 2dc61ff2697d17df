"""The notification services of the desktop tests: how each starts on a
headless desktop, how many notifications it shows, and how a user presses
its buttons. desktop_test.py runs the same checks on each.

A press always goes the way a user makes it: a pointer click on the button
(found from the window's or the banner's picture, never from fixed screen
positions), the context menu on dunst, makoctl on mako (which draws no
buttons), the keyboard in swaync's panel, mutter's remote-desktop pointer on
GNOME Shell."""

import json
import os
import shutil
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))

# Each service's environment starts from the run's; these tools must exist.
X11_TOOLS = ["Xvfb", "dbus-daemon", "dbus-send", "dbus-monitor", "xdotool", "import", "convert"]


class Failed(Exception):
    """A check failed; the run stops there."""


class NotDrawn(Failed):
    """The service answered Notify but drew nothing for it: its fault, not
    the agent's (the run ends there, and the driver does it again once)."""


def wait_until(what, seconds, probe, interval=0.05):
    """Calls PROBE until it gives something true and returns that; raises
    Failed naming WHAT after SECONDS."""
    deadline = time.monotonic() + seconds
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failed(f"{what}: not within {seconds} s")
        time.sleep(interval)


def wait_still(what, seconds, sample, interval):
    """Calls SAMPLE until it gives the same value twice in a row (None never
    counts) and returns that value; raises Failed naming WHAT after SECONDS.
    Windows fade in and slide, and a picture is taken once they are still."""
    last = [None]

    def probe():
        state = sample()
        same = state is not None and state == last[0]
        last[0] = state
        return (state,) if same else None  # the value itself may be empty
    return wait_until(what, seconds, probe, interval)[0]


# --- pictures ------------------------------------------------------------------

class Image:
    """An RGB picture from a PPM (what `import` and `grim -t ppm` write)."""

    def __init__(self, data):
        parts = []
        pos = 0
        while len(parts) < 4:  # magic, width, height, maximum value
            while data[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            parts.append(data[pos:end])
            pos = end
        self.w, self.h = int(parts[1]), int(parts[2])
        if parts[0] != b"P6" or parts[3] != b"255":
            raise Failed(f"not an 8-bit PPM: {parts}")
        self.px = data[pos + 1:]

    def at(self, x, y):
        i = 3 * (y * self.w + x)
        return self.px[i], self.px[i + 1], self.px[i + 2]

    def differs(self, x, y, colour, threshold=48):
        r, g, b = self.at(x, y)
        return abs(r - colour[0]) + abs(g - colour[1]) + abs(b - colour[2]) > threshold


def button_row(img, left, right, bottom, gap):
    """The buttons in the lowest row of content of a notification's picture,
    as (x0, x1, y) per button from left to right: the lowest band of rows
    (above BOTTOM pixels of frame) that differ from the background, cut into
    runs of columns where gaps narrower than GAP pixels join a run. The
    background is the colour just above the frame, in the middle."""
    bg = img.at(img.w // 2, img.h - bottom - 1)
    xs = range(left, img.w - right)

    def content(y):
        return any(img.differs(x, y, bg) for x in xs)
    y = img.h - bottom - 1
    while y > 0 and not content(y):
        y -= 1
    low = y
    while y > 0 and content(y):
        y -= 1
    high = y + 1
    runs = []
    for x in xs:
        if any(img.differs(x, yy, bg) for yy in range(high, low + 1)):
            if runs and x - runs[-1][1] <= gap:
                runs[-1][1] = x
            else:
                runs.append([x, x])
    mid = (high + low) // 2
    return [(x0, x1, mid) for x0, x1 in runs if x1 - x0 >= 12]


def content_bands(img, left, right, bottom):
    """The bands of rows (top, low) of a notification's picture, from top to
    bottom, that hold content: pixels that differ from the background (as
    button_row takes it) between LEFT and RIGHT pixels of frame, above
    BOTTOM pixels of it."""
    bg = img.at(img.w // 2, img.h - bottom - 1)
    xs = range(left, img.w - right)
    bands = []
    for y in range(img.h - bottom):
        if any(img.differs(x, y, bg) for x in xs):
            if bands and bands[-1][1] == y - 1:
                bands[-1][1] = y
            else:
                bands.append([y, y])
    return [tuple(b) for b in bands]


# --- services ----------------------------------------------------------------

class Service:
    name = ""
    tools = []
    unprivileged = False
    # The picture of a closed notification stays on screen (until the next
    # one takes its place), so the screen cannot tell that it closed.
    closed_stays_drawn = False

    def clear_stale(self, run):
        """What the user does to clear a closed notification's picture."""

    def expect(self, run):
        """What the user does before a burst of notifications comes."""

    def missing(self):
        return [t for t in self.tools if not shutil.which(t) and not os.access(t, os.X_OK)]

    def settle(self, run):
        time.sleep(1.5)


class X11(Service):
    """A service on Xvfb with a private session bus, started by hand (the
    bus activates nothing), as root."""
    binary = ""
    window_class = ""

    @property
    def tools(self):
        return X11_TOOLS + [self.binary]

    def start_display(self, run):
        run.procs.start("xvfb", ["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        run.env)
        log = os.path.join(run.work, "xvfb.log")

        def display():
            run.procs.check_running()
            with open(log, errors="replace") as f:
                for line in f:
                    if line.strip().isdigit() and line.endswith("\n"):
                        return ":" + line.strip()
            return None
        run.env["DISPLAY"] = wait_until("Xvfb", 10, display)

    def start(self, run):
        self.start_display(run)
        run.env["DBUS_SESSION_BUS_ADDRESS"] = run.start_bus()
        self.start_service(run)
        run.wait_for_name("org.freedesktop.Notifications")

    def start_service(self, run):
        run.procs.start("service", [self.binary], run.env)

    def windows(self, run):
        out = run.procs.run(["xdotool", "search", "--onlyvisible", "--class", self.window_class], run.env)
        return [int(w) for w in out.stdout.split()]

    def geometry(self, run, win):
        out = run.procs.run(["xdotool", "getwindowgeometry", "--shell", str(win)], run.env)
        g = dict(line.split("=", 1) for line in out.stdout.decode().split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def picture(self, run, win):
        out = run.procs.run(["import", "-window", str(win), "-depth", "8", "ppm:-"], run.env)
        if out.returncode != 0:
            raise Failed(f"import -window {win}: {out.stderr.decode(errors='replace').strip()}")
        return Image(out.stdout)

    def count(self, run):
        return len(self.windows(run))

    def the_window(self, run):
        """The one notification window, once it is drawn and its place,
        size and picture have stayed the same for 0.3 s (windows fade in and
        slide)."""
        seen = ["nothing"]  # what the last look found, for the failure

        def sample():
            run.alive()
            wins = self.windows(run)
            if len(wins) != 1:
                seen[0] = f"{len(wins)} windows"
                return None
            picture = self.picture(run, wins[0])
            with open(os.path.join(run.work, "window.ppm"), "wb") as f:
                f.write(b"P6 %d %d 255\n" % (picture.w, picture.h) + picture.px)
            px = picture.px
            if px == px[:3] * (len(px) // 3):
                seen[0] = "one window in one colour"
                return None  # mapped, not drawn yet (seen on Budgie)
            try:
                geometry = self.geometry(run, wins[0])
            except (KeyError, ValueError):
                return None  # it went meanwhile
            seen[0] = f"one window at {geometry}, changing (last picture in window.ppm)"
            return wins[0], geometry, px
        try:
            win, geometry, _ = wait_still("one notification window, still", 15, sample, interval=0.3)
        except Failed as e:
            run.procs.run(["import", "-window", "root", os.path.join(run.work, "failed-screen.png")], run.env)
            text = f"{e}; last seen: {seen[0]} (the screen in failed-screen.png)"
            raise NotDrawn(text) if seen[0] == "one window in one colour" else Failed(text)
        return win, geometry

    def wait_shown(self, run, nid):
        self.the_window(run)

    def click(self, run, x, y):
        self.xdotool(run, "mousemove", str(x), str(y), "click", "1")

    def xdotool(self, run, *args):
        # No --sync: it waits for ever when the pointer is there already.
        # The move and the click go to the X server in order all the same.
        out = run.procs.run(["xdotool", *args], run.env)
        if out.returncode != 0:
            raise Failed(f"xdotool {' '.join(args)}: {out.stderr.decode(errors='replace').strip()}")

    # Buttons: the window's lowest row of content, cut into runs of columns.
    left, right, bottom, gap = 8, 8, 4, 6
    default_button = False  # "default" shows as a button of its own

    def press(self, run, nid, key):
        win, (x, y, w, h) = self.the_window(run)
        if key == "default" and not self.default_button:
            bx, by = self.body_point(w, h)
            self.click(run, x + bx, y + by)
            return
        picture = self.picture(run, win)
        # Kept for a look at it when a press goes wrong.
        with open(os.path.join(run.work, f"press-{key}.ppm"), "wb") as f:
            f.write(b"P6 %d %d 255\n" % (picture.w, picture.h) + picture.px)
        buttons = button_row(picture, self.left, self.right, self.bottom, self.gap)
        keys = ["vardel-ack", "vardel-snooze"] + (["default"] if self.default_button else [])
        run.note(f"{key}: window {win} at {x},{y} {w}x{h}, buttons {buttons}", quiet=True)
        if len(buttons) != len(keys):
            raise Failed(f"found {len(buttons)} buttons in the window's bottom row ({buttons}), "
                         f"want {len(keys)}; the window is in press-{key}.ppm")
        x0, x1, by = buttons[keys.index(key)]
        self.click(run, x + (x0 + x1) // 2, y + by)

    def body_point(self, w, h):
        """Where a click on the notification's text goes."""
        return w // 2, h // 4

    def settle(self, run):
        """Waits until the notification windows have stayed where they are
        for 0.5 s (they fade in and slide)."""
        def sample():
            run.alive()
            try:
                return sorted(self.geometry(run, w) for w in self.windows(run))
            except (KeyError, ValueError):
                return None  # one went meanwhile
        wait_still("notification windows, still", 20, sample, interval=0.5)

    def screenshot(self, run, path):
        shot = os.path.join(run.work, "screen.png")
        run.procs.run(["import", "-window", "root", shot], run.env)
        boxes = [self.geometry(run, w) for w in self.windows(run)]
        x0 = max(min(x for x, _, _, _ in boxes) - 8, 0)
        y0 = max(min(y for _, y, _, _ in boxes) - 8, 0)
        x1 = max(x + w for x, _, w, _ in boxes) + 8
        y1 = max(y + h for _, y, _, h in boxes) + 8
        trim(shot, path, f"{x1 - x0}x{y1 - y0}+{x0}+{y0}")


def trim(shot, path, crop=None):
    """Keeps the part of the screen that holds the notifications: CROP
    (WxH+X+Y), or else all that is not the background's one colour; a little
    scaled down and in 256 colours, small enough for the README."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    cut = ["-crop", crop] if crop else ["-trim"]
    subprocess.run(["convert", shot, *cut, "+repage", "-bordercolor", "black", "-border", "4",
                    "-resize", "480x560>", "-strip", "-colors", "256", "PNG8:" + path], check=True)


def drawn_box(shot, crop=None):
    """The box (x, y, w, h) of the screenshot SHOT that differs from its
    background, the colour of its corners; within CROP (WxH+X+Y) if given;
    None when it is all background."""
    cut = ["-crop", crop, "+repage"] if crop else []
    out = subprocess.run(["convert", shot, *cut, "-fuzz", "6%", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return parse_box(out, crop)


def changed_box(base, shot, crop=None):
    """The box (x, y, w, h) where the screenshot SHOT differs from BASE,
    within CROP (WxH+X+Y) if given; None when they are the same."""
    cut = ["-crop", crop, "+repage"] if crop else []
    out = subprocess.run(["convert", base, shot, "-compose", "difference", "-composite", *cut,
                          "-threshold", "6%", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return parse_box(out, crop)


def parse_box(geometry, crop):
    """ImageMagick's WxH+X+Y as (x, y, w, h) on the screen; None for an
    empty box."""
    w, rest = geometry.split("x")
    h, x, y = rest.split("+")
    if int(w) <= 1 or int(h) <= 1:
        return None
    ox, oy = (int(v) for v in crop.split("+")[1:]) if crop else (0, 0)
    return int(x) + ox, int(y) + oy, int(w), int(h)


class Xfce(X11):
    name = "xfce4-notifyd"
    binary = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"
    window_class = "Xfce4-notifyd"
    default_button = True


class NotificationDaemon(X11):
    name = "notification-daemon"
    binary = "/usr/lib/notification-daemon/notification-daemon"
    window_class = "Notification-daemon"
    # Measured with notification-daemon 3.20 on Xvfb with no window manager:
    # after CloseNotification the bubble stays on screen with the closed
    # notification, and the notifications queued behind it appear only once
    # the user clicks it. (After a button press it goes as it should.)
    closed_stays_drawn = True

    def clear_stale(self, run):
        win, (x, y, w, h) = self.the_window(run)
        bx, by = self.body_point(w, h)
        self.click(run, x + bx, y + by)
    left, right, bottom, gap = 12, 12, 8, 14


class Mate(X11):
    name = "mate-notification-daemon"
    binary = "/usr/lib/mate-notification-daemon/mate-notification-daemon"
    window_class = "Mate-notification-daemon"
    left = 40  # the bar that shows the urgency


class Lxqt(X11):
    name = "lxqt-notificationd"
    binary = "/usr/bin/lxqt-notificationd"
    window_class = "lxqt-notificationd"
    default_button = True
    bottom = 9  # a dark band below the notification


class Dunst(X11):
    """dunst draws no buttons: a left click on a notification activates it
    (demo/dunstrc: do_action), a middle click opens the context menu of
    actions, in which demo/headless/choose-action stands in for dmenu and
    picks the entry named in $VARDEL_DEMO_RUN/choice."""
    name = "dunst"
    binary = "/usr/bin/dunst"
    window_class = "Dunst"

    @property
    def tools(self):
        return X11_TOOLS + ["dunst", "dunstctl"]

    def start_service(self, run):
        env = dict(run.env, PATH=os.path.join(REPO, "demo", "headless") + ":" + run.env["PATH"],
                   VARDEL_DEMO_RUN=run.work)
        run.procs.start("service", ["dunst", "-config", os.path.join(REPO, "demo", "dunstrc")], env)

    def count(self, run):
        out = run.procs.run(["dunstctl", "count", "displayed"], run.env)
        return int(out.stdout or 0)

    def press(self, run, nid, key):
        win, (x, y, w, h) = self.the_window(run)
        if key == "default":
            self.click(run, x + w // 2, y + h // 2)
            return
        choice = os.path.join(run.work, "choice")
        with open(choice, "w") as f:
            f.write(f"[{nid},{key}]\n")
        self.xdotool(run, "mousemove", str(x + w // 2), str(y + h // 2), "click", "2")
        chosen = os.path.join(run.work, "chosen")
        wait_until("dunst's context menu", 10, lambda: os.path.exists(chosen))
        os.unlink(choice)
        with open(chosen) as f:
            line = f.read().strip()
        os.unlink(chosen)
        if not line:
            raise Failed(f"dunst's context menu offered nothing with [{nid},{key}]")


class Sway(Service):
    """A service in headless sway, both as the user nobody: sway refuses to
    run as root."""
    unprivileged = True

    def start(self, run):
        conf = os.path.join(run.work, "sway.conf")
        with open(conf, "w") as f:
            f.write("output HEADLESS-1 resolution 1280x1024\n")
        run.env["DBUS_SESSION_BUS_ADDRESS"] = run.start_bus()
        run.procs.start("sway", ["sway", "-c", conf], dict(
            run.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman"))
        socket = wait_until("sway's Wayland socket", 15, lambda: run.alive() and [
            n for n in os.listdir(run.env["XDG_RUNTIME_DIR"]) if n.startswith("wayland-") and not n.endswith(".lock")])
        run.env["WAYLAND_DISPLAY"] = socket[0]
        self.start_service(run)
        run.wait_for_name("org.freedesktop.Notifications")

    def shot(self, run):
        path = os.path.join(run.work, "screen.png")
        out = run.procs.run(["grim", path], run.env)
        if out.returncode != 0:
            raise Failed(f"grim: {out.stderr.decode(errors='replace').strip()}")
        return path

    def screenshot(self, run, path):
        trim(self.shot(run), path)


class Mako(Sway):
    """mako draws no buttons; its users answer with makoctl (or its menu)."""
    name = "mako"
    tools = ["sway", "mako", "makoctl", "grim", "convert", "dbus-daemon", "dbus-monitor"]

    def start_service(self, run):
        run.procs.start("service", ["mako"], run.env)

    def listed(self, run):
        out = run.procs.run(["makoctl", "list"], run.env)
        return [n["id"]["data"] for n in json.loads(out.stdout or b'{"data": [[]]}')["data"][0]]

    def count(self, run):
        return len(self.listed(run))

    def wait_shown(self, run, nid):
        wait_until(f"mako lists {nid}", 10, lambda: run.alive() and nid in self.listed(run))

    def press(self, run, nid, key):
        out = run.procs.run(["makoctl", "invoke", "-n", str(nid), key], run.env)
        if out.returncode != 0:
            raise Failed(f"makoctl invoke: {out.stderr.decode(errors='replace').strip()}")


class Swaync(Sway):
    """SwayNotificationCenter: popups at the top right, which hide after
    5 s (low urgency) or 10 s (normal) while the notification stays in its
    panel. The headless seat has no pointer, and its users' keyboard
    shortcuts press the buttons: in the open panel, Home selects the first
    notification, 1 and 2 press its first and second button and Return
    activates it. wtype types them through a virtual keyboard."""
    name = "swaync"
    tools = ["sway", "swaync", "swaync-client", "wtype", "grim", "convert", "dbus-daemon", "dbus-monitor"]
    # What the tests rely on, whatever /etc/xdg/swaync/config.json says here.
    config = {"positionX": "right", "positionY": "top", "timeout": 10, "timeout-low": 5,
              "timeout-critical": 0, "keyboard-shortcuts": True, "hide-on-action": True,
              "control-center-width": 500, "control-center-height": 600,
              "widgets": ["title", "dnd", "notifications"]}

    def start_service(self, run):
        # A virtual keyboard for the whole run, there before swaync starts:
        # with it the seat has a keyboard, and the panel gets its focus when
        # it opens. (It would type an x after an hour.)
        run.procs.start("keyboard", ["wtype", "-s", "3600000", "x"], run.env)
        conf = os.path.join(run.work, "swaync.json")
        with open(conf, "w") as f:
            json.dump(self.config, f)
        run.procs.start("service", ["swaync", "-c", conf], run.env)

    def client(self, run, *args):
        # (It waits for swaync when none runs: run's timeout ends that.)
        out = run.procs.run(["swaync-client", *args], run.env)
        if out.returncode != 0:
            raise Failed(f"swaync-client {' '.join(args)}: {out.stderr.decode(errors='replace').strip()}")
        return out.stdout.decode().strip()

    def count(self, run):
        """The notifications in the panel: the shown ones, and those whose
        popups have hidden."""
        return int(self.client(run, "-c") or 0)

    def drawn(self, run):
        """The box on the screen that is not the background, or None."""
        return drawn_box(self.shot(run))

    def panel_open(self, run):
        out = run.procs.run(["dbus-send", "--session", "--print-reply", "--dest=org.erikreider.swaync.cc",
                             "/org/erikreider/swaync/cc", "org.erikreider.swaync.cc.GetVisibility"], run.env)
        return b"boolean true" in out.stdout

    def wait_shown(self, run, nid):
        wait_until("a notification in swaync's panel", 10, lambda: run.alive() and self.count(run) >= 1)
        # Its popup, once it has slid in.
        wait_still("a popup, still", 15, lambda: run.alive() and self.drawn(run), interval=0.3)

    def type(self, run, *args):
        out = run.procs.run(["wtype", *args], run.env)
        if out.returncode != 0:
            raise Failed(f"wtype {' '.join(args)}: {out.stderr.decode(errors='replace').strip()}")

    def open_panel(self, run):
        self.client(run, "-op")
        wait_until("swaync's panel open", 10, lambda: run.alive() and self.panel_open(run))
        # Keys go to the panel once it is on the screen.
        return wait_still("the panel, still", 15, lambda: run.alive() and self.drawn(run), interval=0.3)

    def press(self, run, nid, key):
        # Home picks the first of the panel's notifications: the test's must
        # be the only one.
        count = self.count(run)
        if count != 1:
            raise Failed(f"{count} notifications in swaync's panel, want only {nid}")
        self.open_panel(run)
        self.type(run, "-k", "Home")
        if key == "default":
            self.type(run, "-k", "Return")
        else:
            self.type(run, {"vardel-ack": "1", "vardel-snooze": "2"}[key])

    def settle(self, run):
        wait_still("swaync's popups, still", 20, lambda: run.alive() and self.drawn(run), interval=0.5)

    def screenshot(self, run, path):
        # The panel: every notification that swaync keeps, the ones whose
        # popups have hidden included.
        x, y, w, h = self.open_panel(run)
        trim(self.shot(run), path, f"{w}x{h}+{x}+{y}")
        self.client(run, "-cp")


TABLE = {s.name: s for s in [Dunst(), Xfce(), NotificationDaemon(), Mate(), Lxqt(), Mako(), Swaync()]}


class Gnome(Service):
    """GNOME Shell 43, headless, as the user nobody (as root it shows a
    banner about a privileged user), with a private system bus (without one
    its UI never loads). The notification service is its helper
    org.gnome.Shell.Notifications, which the bus would start on demand. The
    user's pointer comes through mutter's remote-desktop interface
    (gnome_pointer.py). Banners show one at a time at the top of the screen;
    their buttons show while the pointer is on the banner."""
    name = "gnome-shell"
    tools = ["gnome-shell", "gjs", "dbus-daemon", "dbus-monitor", "convert"]
    unprivileged = True
    top_bar = 40  # left out when looking for banners: its clock changes

    def start(self, run):
        # Without a display manager the Shell warns once, in a notification of
        # its own, that it cannot lock the screen; this file says it did.
        shell_data = os.path.join(run.env["XDG_DATA_HOME"], "gnome-shell")
        os.makedirs(shell_data)
        open(os.path.join(shell_data, "lock-warning-shown"), "w").close()
        for d in (run.env["XDG_DATA_HOME"], shell_data, os.path.join(shell_data, "lock-warning-shown")):
            os.chown(d, run.user.pw_uid, run.user.pw_gid)
        run.env["DBUS_SYSTEM_BUS_ADDRESS"] = run.start_bus("system-bus", os.path.join(HERE, "system-bus.conf"))
        run.env["DBUS_SESSION_BUS_ADDRESS"] = run.start_bus()
        run.procs.start("shell", ["gnome-shell", "--headless", "--wayland", "--no-x11",
                                  "--virtual-monitor", "1280x1024"], dict(run.env, XDG_SESSION_TYPE="wayland"))
        run.wait_for_name("org.gnome.Shell", 30)
        run.wait_for_name("org.gnome.Mutter.RemoteDesktop", 30)
        run.procs.start("service", ["gjs", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"], run.env)
        run.wait_for_name("org.freedesktop.Notifications")
        self.pointer = run.procs.start("pointer", ["/usr/bin/python3", os.path.join(HERE, "gnome_pointer.py"), "1280", "1024"],
                                       run.env, pipes=True)
        self.command(run, None)
        self.base = os.path.join(run.work, "base.png")
        # The screen as it is with no notification, once the overview has gone.
        def sample():
            self.command(run, f"shot {self.base}")
            with open(self.base, "rb") as f:
                return f.read()
        wait_still("the desktop, still", 15, sample, interval=0.3)

    def command(self, run, line):
        """Sends LINE to the pointer (None: reads its first answer)."""
        if line:
            self.pointer.stdin.write(line + "\n")
            self.pointer.stdin.flush()
        answer = self.pointer.stdout.readline().strip()
        if answer != "ok":
            raise Failed(f"pointer: {line}: {answer or 'ended'}: {run.procs.tail('pointer')}")

    def shot(self, run):
        path = os.path.join(run.work, "shot.png")
        self.command(run, f"shot {path}")
        return path

    def banner(self, run):
        """Where the screen differs from how it looked with no notification,
        below the top bar: (x, y, w, h), or None."""
        return changed_box(self.base, self.shot(run), f"1280x{1024 - self.top_bar}+0+{self.top_bar}")

    def count(self, run):
        return 1 if self.banner(run) else 0

    def still_banner(self, run):
        def sample():
            run.alive()
            return self.banner(run) or None
        return wait_still("a banner, still", 15, sample, interval=0.3)

    def wait_shown(self, run, nid):
        self.command(run, "move 1270 1014")  # away from the banner, as it comes
        self.still_banner(run)

    def press(self, run, nid, key):
        x, y, w, h = self.still_banner(run)
        # On the banner's text: its buttons show, and a click there is "default".
        self.command(run, f"move {x + w // 2} {y + min(h // 3, 30)}")
        if key == "default":
            self.command(run, "click")
            return
        x, y, w, h = self.still_banner(run)
        crop = subprocess.run(["convert", os.path.join(run.work, "shot.png"), "-crop", f"{w}x{h}+{x}+{y}",
                               "+repage", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        picture = Image(crop)
        with open(os.path.join(run.work, f"press-{key}.ppm"), "wb") as f:
            f.write(crop)
        buttons = button_row(picture, 12, 12, 6, 10)
        run.note(f"{key}: banner at {x},{y} {w}x{h}, buttons {buttons}", quiet=True)
        if len(buttons) != 2:
            raise Failed(f"found {len(buttons)} buttons in the banner's bottom row ({buttons}), want 2; "
                         f"the banner is in press-{key}.ppm")
        x0, x1, by = buttons[0 if key == "vardel-ack" else 1]
        self.command(run, f"move {x + (x0 + x1) // 2} {y + by}")
        time.sleep(0.3)  # the button under the pointer lights up
        self.command(run, "click")
        self.command(run, "move 1270 1014")

    def screenshot(self, run, path):
        # The message list under the clock shows what the Shell kept: at
        # most three notifications of an application.
        self.command(run, "move 640 14")
        self.command(run, "click")
        time.sleep(1.5)
        x, y, w, h = self.banner(run)  # now the message list
        self.command(run, "click")
        trim(os.path.join(run.work, "shot.png"), path, f"{w + 16}x{h + 16}+{x - 8}+{y - 8}")


TABLE["gnome-shell"] = Gnome()


class Plasma(X11):
    """KDE Plasma 5.27 on X11, as root: plasmashell owns the notification
    name itself. kwin_x11 manages the windows; kactivitymanagerd, which the
    bus would start on demand, is started by hand (plasmashell aborts
    without it). Each notification is a popup window of its own."""
    name = "plasma"
    binary = "/usr/bin/plasmashell"
    window_class = "plasmashell"
    tools = X11_TOOLS + ["plasmashell", "kwin_x11", "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"]
    gap = 2  # framed buttons, 7 pixels apart, the one under the pointer with a wider frame

    def start_service(self, run):
        run.env.update(XDG_SESSION_TYPE="x11", XDG_CURRENT_DESKTOP="KDE", KDE_FULL_SESSION="true",
                       QT_QPA_PLATFORM="xcb")
        run.procs.start("kwin", ["kwin_x11"], run.env)
        run.wait_for_name("org.kde.KWin")
        run.procs.start("activities", ["/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"], run.env)
        run.wait_for_name("org.kde.ActivityManager")
        run.procs.start("service", ["plasmashell"], run.env)

    def windows(self, run):
        # plasmashell's other windows (the panel, the desktop) are wider or
        # flatter than a notification popup.
        popups = []
        for win in super().windows(run):
            try:
                _, _, w, h = self.geometry(run, win)
            except (KeyError, ValueError):
                continue  # gone meanwhile
            if w < 600 and h > 80:
                popups.append(win)
        return popups
TABLE["plasma"] = Plasma()


class Cinnamon(X11):
    """Cinnamon 5.6 on X11, as root, with a private system bus as GNOME Shell
    needs. The shell draws the notifications itself, one banner at a time
    at the top right, and they are no windows of their own: a banner is
    where the screen differs from how it looked with none, above the panel
    at the bottom (whose clock changes). Buttons sit in the banner's bottom
    row; a click on its text is "default"."""
    name = "cinnamon"
    binary = "/usr/bin/cinnamon"
    tools = X11_TOOLS + ["cinnamon"]
    area = "1280x960+0+0"  # the screen above the panel

    def start_service(self, run):
        run.env["DBUS_SYSTEM_BUS_ADDRESS"] = run.start_bus("system-bus", os.path.join(HERE, "system-bus.conf"))
        run.env.update(XDG_SESSION_TYPE="x11", XDG_CURRENT_DESKTOP="X-Cinnamon")
        run.procs.start("service", ["cinnamon", "--replace"], run.env)

    def start(self, run):
        super().start(run)
        # The screen with no notification, once the desktop is drawn.
        self.base = os.path.join(run.work, "base.ppm")

        def still():
            run.alive()
            shot = self.shot(run)
            same = os.path.exists(self.base) and changed_box(self.base, shot, self.area) is None
            os.replace(shot, self.base)
            return same
        wait_until("the desktop, still", 20, still, interval=0.3)

    def shot(self, run):
        path = os.path.join(run.work, "screen.ppm")
        out = run.procs.run(["import", "-window", "root", "-depth", "8", path], run.env)
        if out.returncode != 0:
            raise Failed(f"import -window root: {out.stderr.decode(errors='replace').strip()}")
        return path

    def banner(self, run):
        return changed_box(self.base, self.shot(run), self.area)

    def count(self, run):
        return 1 if self.banner(run) else 0

    def still_banner(self, run):
        """The banner, once its place and its picture have stayed the same
        for 0.3 s (it slides and fades in)."""
        def sample():
            run.alive()
            box = self.banner(run)
            if not box:
                return None
            with open(os.path.join(run.work, "screen.ppm"), "rb") as f:
                return box, f.read()
        return wait_still("a banner, still", 15, sample, interval=0.3)[0]

    def wait_shown(self, run, nid):
        self.still_banner(run)

    def press(self, run, nid, key):
        x, y, w, h = self.still_banner(run)
        crop = subprocess.run(["convert", os.path.join(run.work, "screen.ppm"), "-crop", f"{w}x{h}+{x}+{y}",
                               "+repage", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        with open(os.path.join(run.work, f"press-{key}.ppm"), "wb") as f:
            f.write(crop)
        picture = Image(crop)
        if key == "default":
            # Only the body's row takes the click (not the title's, nor the
            # space between): the band of content just above the buttons.
            bands = content_bands(picture, self.left, self.right, self.bottom)
            run.note(f"{key}: banner at {x},{y} {w}x{h}, bands {bands}", quiet=True)
            if len(bands) < 3:
                raise Failed(f"found {len(bands)} bands of content in the banner ({bands}), want a title, "
                             f"a body and buttons; the banner is in press-{key}.ppm")
            top, low = bands[-2]
            self.click(run, x + w // 2, y + (top + low) // 2)
            return
        buttons = button_row(picture, self.left, self.right, self.bottom, self.gap)
        run.note(f"{key}: banner at {x},{y} {w}x{h}, buttons {buttons}", quiet=True)
        if len(buttons) != 2:
            raise Failed(f"found {len(buttons)} buttons in the banner's bottom row ({buttons}), want 2; "
                         f"the banner is in press-{key}.ppm")
        x0, x1, by = buttons[0 if key == "vardel-ack" else 1]
        self.click(run, x + (x0 + x1) // 2, y + by)

    def settle(self, run):
        self.still_banner(run)

    def screenshot(self, run, path):
        x, y, w, h = self.still_banner(run)
        trim(os.path.join(run.work, "screen.ppm"), path, f"{w + 16}x{h + 16}+{max(x - 8, 0)}+{max(y - 8, 0)}")


TABLE["cinnamon"] = Cinnamon()


def label_runs(img, x0, x1, y, gap):
    """The labels on a bar of buttons that share one background (the bar
    at row Y from column X0 to X1, its colour that at its left end): runs of
    columns that differ from it, where gaps narrower than GAP pixels join a
    run, as (x0, x1, y) per label from left to right."""
    bar = img.at(x0 + 2, y)
    top = y
    while top > 0 and not img.differs(x0 + 2, top - 1, bar, 16):
        top -= 1
    bottom = y
    while bottom < img.h - 1 and not img.differs(x0 + 2, bottom + 1, bar, 16):
        bottom += 1
    runs = []
    for x in range(x0 + 4, x1 - 3):
        if any(img.differs(x, yy, bar) for yy in range(top, bottom + 1)):
            if runs and x - runs[-1][1] <= gap:
                runs[-1][1] = x
            else:
                runs.append([x, x])
    return [(a, b, (top + bottom) // 2) for a, b in runs]


class Budgie(X11):
    """Budgie 10.7 on X11, as root, with a private system bus; budgie-wm
    manages the windows and budgie-daemon shows each notification as a
    popup window at the top right. Popups close after about 6 s, critical
    ones too, except while the pointer is on them: the user reaches for a
    popup as it comes, and moves on after a press. Its buttons share one bar
    at the bottom, told apart by their labels; a click on the text is
    "default"."""
    name = "budgie"
    binary = "/usr/bin/budgie-daemon"
    window_class = "budgie-daemon"
    tools = X11_TOOLS + ["budgie-wm", "budgie-daemon"]
    left, right, bottom = 14, 14, 12  # the popup's rounded frame and its shadow
    # Measured: a popup that the agent closed stays on screen until its 6 s
    # are up, and for as long as the pointer rests on it.
    closed_stays_drawn = True
    away = ("200", "600")  # a spot on the desktop, far from the popups

    def clear_stale(self, run):
        self.xdotool(run, "mousemove", *self.away)

    def expect(self, run):
        # The pointer waits where the first popup comes (where the last one
        # was), which keeps that one from expiring while the rest come.
        self.xdotool(run, "mousemove", *self.spot)

    def click(self, run, x, y):
        super().click(run, x, y)
        self.xdotool(run, "mousemove", *self.away)

    def start_service(self, run):
        run.env["DBUS_SYSTEM_BUS_ADDRESS"] = run.start_bus("system-bus", os.path.join(HERE, "system-bus.conf"))
        run.env.update(XDG_SESSION_TYPE="x11", XDG_CURRENT_DESKTOP="Budgie:GNOME")
        run.procs.start("wm", ["budgie-wm", "--replace"], run.env)
        run.wait_for_name("org.budgie_desktop.BudgieWM")
        run.procs.start("service", ["budgie-daemon"], run.env)

    def wait_shown(self, run, nid):
        # Measured without the agent: for about 1 notification in 30,
        # budgie-daemon maps no popup, or one that it never draws (and then
        # sends no NotificationClosed either).
        try:
            win = wait_until("a popup", 10, lambda: run.alive() and self.windows(run))[0]
        except Failed as e:
            raise NotDrawn(f"Budgie showed no popup for notification {nid}: {e}")
        x, y, w, h = self.geometry(run, win)
        bx, by = self.body_point(w, h)
        self.spot = (str(x + bx), str(y + by))
        self.xdotool(run, "mousemove", *self.spot)
        self.the_window(run)

    def press(self, run, nid, key):
        win, (x, y, w, h) = self.the_window(run)
        if key == "default":
            bx, by = self.body_point(w, h)
            self.click(run, x + bx, y + by)
            return
        picture = self.picture(run, win)
        with open(os.path.join(run.work, f"press-{key}.ppm"), "wb") as f:
            f.write(b"P6 %d %d 255\n" % (picture.w, picture.h) + picture.px)
        bars = button_row(picture, self.left, self.right, self.bottom, self.gap)
        buttons = label_runs(picture, *bars[0][:2], bars[0][2], gap=20) if len(bars) == 1 else []
        run.note(f"{key}: window {win} at {x},{y} {w}x{h}, bar {bars}, buttons {buttons}", quiet=True)
        if len(buttons) != 2:
            raise Failed(f"found {len(buttons)} labels in the popup's bar of buttons ({bars}: {buttons}), "
                         f"want 2; the popup is in press-{key}.ppm")
        x0, x1, by = buttons[0 if key == "vardel-ack" else 1]
        self.click(run, x + (x0 + x1) // 2, y + by)


TABLE["budgie"] = Budgie()
