#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program tests of one board driven by many programs at once: a window and
tervalo-switch, two windows, eight tervalo-switch calls started together (with and without a
window), a holder killed with SIGKILL, a peer of another user, and a silent peer. Command line
and exit statuses as in tervalo_e2e.py, whose display, port and program helpers these use;
tervalo-switch is taken from the folder of --app.

    sharing_e2e.py --app PREFIX/bin/tervalo --sim tervalo-relay-sim CASE
"""

import glob
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tervalo_e2e as e2e  # noqa: E402
from tervalo_e2e import (  # noqa: E402
    ALL_OFF, ALL_ON, OFF_LINE, ON_LINE, PORT_FIELD, SETTINGS_FIELD, SWITCH_OFF_LINES, TITLE, WAIT, Failure, OwnTerminal,
    Simulator,
    Tervalo, check, expect_more, log, relay_centre, wait_for)

SKIP = 77
THROWAWAY_UID = 64999  # no user of the machine; only the test's child runs as it


class Case(e2e.Case):
    def __init__(self, args):
        super().__init__(args)
        self.switch = os.path.join(os.path.dirname(os.path.abspath(args.app)), "tervalo-switch")
        # Every program of the case finds its endpoints here, never in the machine's own.
        self.runtime = os.path.join(self.work, "runtime")
        os.makedirs(self.runtime, 0o700, exist_ok=True)
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.apps = []
        self.closers = []  # what else a case started, stopped after the windows

    def env(self):
        base = self.desktop.env if self.desktop else {
            k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QT_"))}
        return dict(base, XDG_CONFIG_HOME=self.config_home, XDG_RUNTIME_DIR=self.runtime,
                    TMPDIR=self.tmp)

    def start_desktop(self):
        super().start_desktop()
        self.desktop.env.update(XDG_RUNTIME_DIR=self.runtime, TMPDIR=self.tmp)

    def start_window(self, name):
        work = os.path.join(self.work, name)
        os.makedirs(work, exist_ok=True)
        app = Tervalo(self.desktop, self.args.app, self.config_home, work)
        self.apps.append(app)
        return app

    def start_switch(self, *args):
        proc = subprocess.Popen([self.switch, *args], env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        # Ended with the case, should a failure leave it running.
        self.closers.append(lambda: e2e.stop_process(proc))
        return proc

    def run_switch(self, *args, timeout=WAIT):
        proc = self.start_switch(*args)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise Failure(f"tervalo-switch {' '.join(args)} did not end within {timeout:.0f} s")
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def endpoints(self):
        return [p for p in glob.glob(os.path.join(self.runtime, "tervalo-*"))
                if stat.S_ISSOCK(os.lstat(p).st_mode)]

    def close(self):
        for app in self.apps:
            if app.proc.poll() is None:
                os.kill(app.proc.pid, signal.SIGCONT)  # a stopped one would not hear SIGTERM
            e2e.stop_process(app.proc)
        for closer in self.closers:
            closer()
        super().close()


def lines_of(received):
    """The bytes received as three-byte lines, each checked to be whole."""
    check(len(received) % 3 == 0, f"{len(received)} bytes are no whole number of lines")
    lines = [received[i:i + 3] for i in range(0, len(received), 3)]
    for line in lines:
        check(line[0] == "ff" and int(line[1], 16) <= 8 and line[2] in ("00", "01"),
              f"a broken line: {' '.join(line)} in {' '.join(received)}")
    return lines


def watcher(c):
    """A connection to the holder's endpoint, as a script would make one, asking for notices."""
    endpoints = wait_for("the holder's endpoint", c.endpoints)
    check(len(endpoints) == 1, f"endpoints: {endpoints}")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(WAIT)
    sock.connect(endpoints[0])
    sock.sendall(b"watch\n")
    reader = sock.makefile("rb")
    state = reader.readline()
    check(state.startswith(b"state ") and len(state.split()) == 9,
          f"watch did not begin with the holder's states: {state!r}")
    check(reader.readline() == b"ok\n", "watch was not answered with ok")
    return sock, reader


def expect_notice(reader, text):
    line = reader.readline().decode().rstrip("\n")
    check(line == text, f"notice {line!r}, expected {text!r}")
    log(f"notice: {line}")


def relay_picture(app, index):
    """The grey pixels of relay picture index as the window shows it now."""
    x, y = relay_centre(index)
    y += app.menu_height
    rows = app.desktop.grey_image(app.window, x + 26, y + 26)
    return tuple(bytes(row[x - 25:x + 25]) for row in rows[y - 25:y + 25])


def wait_picture(app, index, picture, what):
    wait_for(what, lambda: relay_picture(app, index) == picture)


def holding_window(c, relay=0, **stored):
    """The simulator as port 1 and a window that holds it after switching one relay on; the
    store holds `stored` beside the port."""
    c.store(PortS=1, **stored)
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    app = c.start_window("first")
    app.click_client(relay_centre(relay))
    sent = expect_more(sim, [], ON_LINE.format(relay + 1).split(), f"relay {relay + 1} clicked")
    app.wait_port(sim.device, True)
    wait_for("the window's endpoint", c.endpoints)
    return sim, app, sent


# --- The cases ---------------------------------------------------------------------------------


def case_share_window_switch(c):
    """tervalo-switch while a window holds the port: its lines go out through the window, the
    window's indicator follows (its next click switches the relay off), a watcher hears of every
    line, and a failure of the window's device comes back to tervalo-switch."""
    sim, app, sent = holding_window(c)
    sock, reader = watcher(c)

    rc, out, err = c.run_switch("--port", "1", "3", "on")
    check(rc == 0, f"tervalo-switch 3 on: {rc} {out}{err}")
    sent = expect_more(sim, sent, ON_LINE.format(3).split(), "tervalo-switch 3 on")
    check(out == "port 1: relay 3 on (ff 03 01)\n", f"tervalo-switch said {out!r}")
    expect_notice(reader, "switched relay 3 on 255 3 1")
    check(sim.device in app.open_devices(), "the window gave its port up")

    # Its own bytes: the first and third from --on-line.
    rc, out, err = c.run_switch("--port", "1", "--on-line", "255,1", "6", "on")
    check(rc == 0, f"tervalo-switch 6 on: {rc} {err}")
    sent = expect_more(sim, sent, ON_LINE.format(6).split(), "tervalo-switch 6 on")
    expect_notice(reader, "switched relay 6 on 255 6 1")

    # The window follows: relay 3 is on there now, so a click switches it off.
    app.click_client(relay_centre(2))
    sent = expect_more(sim, sent, OFF_LINE.format(3).split(), "relay 3 clicked in the window")
    expect_notice(reader, "switched relay 3 off 255 3 0")

    # The protocol itself: a malformed request is refused and nothing reaches the board.
    sock.sendall(b"relay 9 on\n")
    line = reader.readline().decode()
    check(line.startswith("error 5 "), f"a malformed request was answered {line!r}")
    sock.sendall(b"all off\n")
    check(reader.readline() == b"ok\n", "all off was not answered with ok")
    sent = expect_more(sim, sent, OFF_LINE.format(0).split(), "all off over the endpoint")
    expect_notice(reader, "switched all off 255 0 0")
    sock.close()

    # Once the window has closed its port, tervalo-switch opens the device itself.
    app.click_menu("Inchide port")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "Inchide port")
    app.wait_port(sim.device, False)
    wait_for("the endpoint to go", lambda: not c.endpoints())
    rc, out, err = c.run_switch("--port", "1", "2", "on")
    check(rc == 0, f"tervalo-switch 2 on after Inchide port: {rc} {err}")
    sent = expect_more(sim, sent, ON_LINE.format(2).split(), "tervalo-switch 2 on alone")

    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "Inchide")


def case_share_two_windows(c):
    """A second window on a held port sends its clicks through the first; each follows the
    other's clicks; closing the second runs its shut-down through the first."""
    sim, first, sent = holding_window(c, relay=0)
    off = relay_picture(first, 1)  # never switched: as every relay shows at start
    second = c.start_window("second")

    second.click_client(relay_centre(1))
    sent = expect_more(sim, sent, ON_LINE.format(2).split(), "relay 2 clicked in the second")
    check(sim.device not in second.open_devices(), "the second window opened the device")
    wait_for("the second's relay 2 to change", lambda: relay_picture(second, 1) != off)
    on = relay_picture(second, 1)
    # The first shows relay 2 on as well ...
    wait_picture(first, 1, on, "the first window to show relay 2 on")

    # ... so its click switches it off, and the second shows that ...
    first.click_client(relay_centre(1))
    sent = expect_more(sim, sent, OFF_LINE.format(2).split(), "relay 2 clicked in the first")
    wait_picture(second, 1, off, "the second window to show relay 2 off")
    # ... and its next click switches it on again.
    second.click_client(relay_centre(1))
    sent = expect_more(sim, sent, ON_LINE.format(2).split(), "relay 2 clicked in the second")
    # All ON in the first: the second shows relay 1 on, so its click switches it off.
    first.click_client(ALL_ON)
    sent = expect_more(sim, sent, ON_LINE.format(0).split(), "All ON in the first")
    wait_picture(second, 0, relay_picture(second, 1), "the second window to show relay 1 on")
    second.click_client(relay_centre(0))
    sent = expect_more(sim, sent, OFF_LINE.format(1).split(), "relay 1 clicked in the second")

    c.desktop.run(["wmctrl", "-i", "-c", hex(second.window)])
    check(second.wait_exit() == 0, "the second window did not exit cleanly")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "the second window closed")
    check(first.proc.poll() is None and sim.device in first.open_devices(),
          "the first window gave up")

    first.click_menu("Inchide")
    check(first.wait_exit() == 0, "the first window did not exit cleanly")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "the first window closed")


def eight_calls(c, sim, before):
    """Eight calls of three actions each, started together: all succeed, 24 whole lines more."""
    procs = [c.start_switch("-q", "--port", "1", str(n), "on", str(n), "off", "all", "off")
             for n in range(1, 9)]
    for n, proc in enumerate(procs, 1):
        try:
            _, err = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise Failure(f"call {n} did not end")
        check(proc.returncode == 0, f"call {n} exited with {proc.returncode}: {err.decode()}")
    wait_for("24 more lines", lambda: len(sim.received()) >= 3 * (before + 24),
             state=lambda: len(sim.received()))
    time.sleep(0.3)
    lines = lines_of(sim.received())
    check(len(lines) == before + 24, f"{len(lines) - before} lines, expected 24")
    mine = lines[before:]
    for n in range(1, 9):
        own = [line for line in mine if line[1] == f"{n:02x}"]
        check(own == [ON_LINE.format(n).split(), OFF_LINE.format(n).split()],
              f"relay {n}'s lines: {own}")
    log("eight calls: 24 whole lines")


def case_share_eight_calls(c):
    """Eight tervalo-switch calls started at the same moment, with no window."""
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    eight_calls(c, sim, 0)
    check(not c.endpoints(), f"endpoints left behind: {c.endpoints()}")


def case_share_eight_calls_window(c):
    """Eight tervalo-switch calls started at the same moment while a window holds the port."""
    sim, app, sent = holding_window(c)
    eight_calls(c, sim, 1)
    check(sim.device in app.open_devices(), "the window gave its port up")
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")


def case_share_holder_killed(c):
    """A holder killed with SIGKILL leaves its endpoint behind; the next call opens the device
    itself within its wait."""
    sim, app, sent = holding_window(c)
    stale = c.endpoints()
    os.kill(app.proc.pid, signal.SIGKILL)
    app.proc.wait(WAIT)
    check(c.endpoints() == stale, "the killed window's endpoint went away by itself")
    rc, out, err = c.run_switch("--port", "1", "4", "on")
    check(rc == 0, f"tervalo-switch after the kill: {rc} {err}")
    sent = expect_more(sim, sent, ON_LINE.format(4).split(), "tervalo-switch 4 on")
    # A window started now holds the device in turn.
    second = c.start_window("second")
    second.click_client(relay_centre(4))
    sent = expect_more(sim, sent, ON_LINE.format(5).split(), "relay 5 in a new window")
    rc, out, err = c.run_switch("--port", "1", "4", "off")
    check(rc == 0, f"tervalo-switch through the new window: {rc} {err}")
    sent = expect_more(sim, sent, OFF_LINE.format(4).split(), "tervalo-switch 4 off")
    second.click_menu("Inchide")
    check(second.wait_exit() == 0, "the new window did not exit cleanly")


def as_other_user():
    os.setgroups([])
    os.setgid(THROWAWAY_UID)
    os.setuid(THROWAWAY_UID)


def case_share_other_user(c):
    """A peer that runs as another user is disconnected without a byte, even when it can reach
    the endpoint, and nothing it sends reaches the board."""
    if os.geteuid() != 0:
        print("needs root to run a peer as another user")
        sys.exit(SKIP)
    sim, app, sent = holding_window(c)
    endpoint = c.endpoints()[0]
    # Open the way to the endpoint, so that only the holder's own check stands between.
    os.chmod(c.work, 0o755)
    os.chmod(c.runtime, 0o755)
    os.chmod(endpoint, 0o777)
    # The system's interpreter: the test's own may sit where the other user cannot reach it.
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    drop = ["setpriv", f"--reuid={THROWAWAY_UID}", f"--regid={THROWAWAY_UID}", "--clear-groups"]
    if not shutil.which("setpriv"):
        drop = []
    peer = subprocess.run(
        [*drop, python, "-c",
         "import socket, sys\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "s.settimeout(10)\n"
         "s.connect(sys.argv[1])\n"
         "try:\n"
         "    s.sendall(b'relay 6 on\\nwatch\\n')\n"
         "except OSError:\n"
         "    pass\n"
         "try:\n"
         "    data = s.recv(100)\n"
         "except OSError:\n"
         "    data = b''\n"
         "print('connected', len(data))\n", endpoint],
        preexec_fn=None if drop else as_other_user, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
    out = peer.stdout.decode().strip()
    check(out == "connected 0", f"the other user's peer: {out!r} {peer.stderr.decode()}")
    # The runtime folder private again: a program of the user refuses one open to others.
    os.chmod(c.runtime, 0o700)
    # The holder goes on serving its own user, and the board gets its line and nothing of the
    # other user's before it (which asked for relay 6).
    rc, _, err = c.run_switch("--port", "1", "7", "on")
    check(rc == 0, f"tervalo-switch after the refused peer: {rc} {err}")
    sent = expect_more(sim, sent, ON_LINE.format(7).split(), "tervalo-switch 7 on")
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")


def case_share_silent_peer(c):
    """Peers that connect and never write, or stop in the middle of a line, or never read,
    keep no click of the holder's waiting."""
    sim, app, sent = holding_window(c)
    endpoint = c.endpoints()[0]
    silent = socket.socket(socket.AF_UNIX)
    silent.connect(endpoint)
    halfway = socket.socket(socket.AF_UNIX)
    halfway.connect(endpoint)
    halfway.sendall(b"relay 2 o")
    deaf = socket.socket(socket.AF_UNIX)
    deaf.connect(endpoint)
    deaf.sendall(b"watch\n")
    for index in range(1, 8):
        start = time.monotonic()
        app.click_client(relay_centre(index))
        sent = expect_more(sim, sent, ON_LINE.format(index + 1).split(),
                           f"relay {index + 1} clicked")
        log(f"click to line seen: {(time.monotonic() - start) * 1000:.0f} ms")
    # The half line never became a line.
    check(len(lines_of(sim.received())) == 8, "a peer's half line reached the board")
    rc, _, err = c.run_switch("--port", "1", "all", "off")
    check(rc == 0, f"tervalo-switch with silent peers around: {rc} {err}")
    sent = expect_more(sim, sent, OFF_LINE.format(0).split(), "tervalo-switch all off")
    for sock in (silent, halfway, deaf):
        sock.close()
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")


def case_share_box_open(c):
    """A holder whose window has a message box open still serves a tervalo-switch call at
    once: the box waits for a person, not the board's other users."""
    sim, app, sent = holding_window(c)
    os.remove(app.settings_path)
    os.mkdir(app.settings_path)
    app.click_client(PORT_FIELD)
    app.type("1")
    wait_for("the box saying that settings cannot be saved", app.boxes)
    check(sim.device in app.open_devices(), "the port closed behind the box")
    rc, out, err = c.run_switch("--port", "1", "--wait", "0", "3", "on")
    check(rc == 0, f"tervalo-switch 3 on behind a box: {rc} {out}{err}")
    sent = expect_more(sim, sent, ON_LINE.format(3).split(), "tervalo-switch behind a box")
    check(app.boxes(), "the box went away by itself")


def case_share_window_follows_switch(c):
    """A window that never switched anything (so it holds nothing) shows a change that a
    tervalo-switch call made in the few milliseconds it held the device, and its next click
    on that relay switches it off."""
    c.store(PortS=1)
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    app = c.start_window("window")
    off = relay_picture(app, 2)
    rc, out, err = c.run_switch("--port", "1", "3", "on")
    check(rc == 0, f"tervalo-switch 3 on: {rc} {out}{err}")
    sent = expect_more(sim, [], ON_LINE.format(3).split(), "tervalo-switch 3 on")
    wait_for("the window to show relay 3 on", lambda: relay_picture(app, 2) != off)
    app.click_client(relay_centre(2))
    sent = expect_more(sim, sent, OFF_LINE.format(3).split(), "relay 3 clicked in the window")


def loaded(app, name):
    """Whether the window's process has a library whose file name holds `name` mapped."""
    try:
        with open(f"/proc/{app.proc.pid}/maps", encoding="utf-8", errors="replace") as maps:
            return any(name in line for line in maps)
    except FileNotFoundError:
        return False


def case_share_loaded_when_needed(c):
    """A window that shares nothing has neither the sharing module nor the network library
    loaded; it loads them once it holds its device, and a window started beside a holder loads
    them by itself and shows what the holder knows."""
    c.store(PortS=1)
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    first = c.start_window("first")
    for name in ("tervalo-sharing", "libQt6Network"):
        check(not loaded(first, name), f"a window that shares nothing has {name} loaded")
    first.click_client(relay_centre(0))
    expect_more(sim, [], ON_LINE.format(1).split(), "relay 1 clicked")
    wait_for("the holding window to load the sharing",
             lambda: loaded(first, "tervalo-sharing") and loaded(first, "libQt6Network"))
    wait_for("the window's endpoint", c.endpoints)

    second = c.start_window("second")
    off = relay_picture(second, 1)  # relay 2: never switched
    wait_for("the second window to load the sharing", lambda: loaded(second, "tervalo-sharing"))
    wait_for("the second window to show relay 1 on", lambda: relay_picture(second, 0) != off)


def case_share_holder_stopped(c):
    """A window whose holder is stopped (SIGSTOP) stays responsive: while its line waits, its
    other controls react; when the line's time is up it says so in a box and the relay shows
    what it showed before; the holder, running again, never writes that line."""
    c.store(PortS=1)
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    # The holder on a display of its own: stopped, it holds up nothing on the other one (the
    # window manager there may hand it the focus and wait for it).
    os.makedirs(os.path.join(c.work, "aside"))
    aside = e2e.Desktop(os.path.join(c.work, "aside"))
    c.closers.append(aside.stop)
    aside.start()
    aside.env.update(XDG_RUNTIME_DIR=c.runtime, TMPDIR=c.tmp)
    os.makedirs(os.path.join(c.work, "first"), exist_ok=True)
    first = Tervalo(aside, c.args.app, c.config_home, os.path.join(c.work, "first"))
    c.apps.append(first)
    first.click_client(relay_centre(0))
    sent = expect_more(sim, [], ON_LINE.format(1).split(), "relay 1 clicked in the holder")
    wait_for("the holder's endpoint", c.endpoints)

    second = c.start_window("second")
    off = relay_picture(second, 1)  # as every relay shows at start
    # Once the second shows relay 1 on, it has joined the holder; relay 2 then shows what the
    # holder knows of it (nothing: it was never switched).
    wait_for("the second window to show relay 1 on", lambda: relay_picture(second, 0) != off)
    before = relay_picture(second, 1)
    os.kill(first.proc.pid, signal.SIGSTOP)
    try:
        second.click_client(relay_centre(1))
        wait_for("relay 2 to show its line on the way",
                 lambda: relay_picture(second, 1) != before)
        second.click_client(SETTINGS_FIELD)
        second.keys("ctrl+a")
        second.type("19200,N,8,1")
        second.click_client(PORT_FIELD)
        second.wait_setting("Setari", "19200,N,8,1")
        check(not second.boxes(), "a box came before the line's time was up")
        # The line waits 8 seconds for its turn; then the window says it was not sent.
        wait_for("the box saying the line was not sent", second.boxes, timeout=WAIT + 10)
        check(sim.received() == sent, "bytes while the holder was stopped")
        second.dismiss_boxes(1)
        check(second.proc.poll() is None, f"the window ended with {second.proc.poll()}")
        wait_picture(second, 1, before, "relay 2 to show what it showed before")
    finally:
        os.kill(first.proc.pid, signal.SIGCONT)
    # The holder runs again: what comes next is what is asked next, and never the stale line.
    rc, out, err = c.run_switch("--port", "1", "5", "on")
    check(rc == 0, f"tervalo-switch 5 on: {rc} {out}{err}")
    expect_more(sim, sent, ON_LINE.format(5).split(), "tervalo-switch 5 on after the stop")


def sim_times(sim, meaning):
    """The simulator's times (seconds since its midnight) of the lines its log explains so."""
    times = []
    for line in sim.log_text().splitlines():
        stamp, _, rest = line.partition(" ")
        if rest.endswith("  " + meaning):
            hours, minutes, seconds = stamp.split(":")
            times.append(int(hours) * 3600 + int(minutes) * 60 + float(seconds))
    return times


def case_share_window_keeps_time(c):
    """A timed line through the window as holder: tervalo-switch 3 on 2s hands it over and ends;
    the window writes relay 3 off itself two seconds after its on, shows both halves, and tells
    a watcher; its relay names come from its own rules, and its rules are those in force."""
    # Quoted, as the window writes it: a ";" outside quotes would begin a comment.
    sim, app, sent = holding_window(c, Relee1='"3 name=pump; group 5,6 dead=100ms"')
    sock, reader = watcher(c)
    off = relay_picture(app, 2)
    # The simulator's clock is the wall clock of the day: the lower bound is taken on it.
    started = time.time()
    now = time.localtime(started)
    asked = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec + started % 1
    rc, out, err = c.run_switch("--port", "1", "3", "on", "2s")
    check(rc == 0, f"tervalo-switch 3 on 2s: {rc} {out}{err}")
    sent = expect_more(sim, sent, ON_LINE.format(3).split(), "tervalo-switch 3 on 2s")
    expect_notice(reader, "switched relay 3 on 255 3 1")
    wait_for("the window to show relay 3 on", lambda: relay_picture(app, 2) != off)
    sent = expect_more(sim, sent, OFF_LINE.format(3).split(), "relay 3's second half")
    expect_notice(reader, "switched relay 3 off 255 3 0")
    wait_picture(app, 2, off, "the window to show relay 3 off again")
    on_at, off_at = sim_times(sim, "relay 3 on"), sim_times(sim, "relay 3 off")
    check(len(on_at) == 1 and len(off_at) == 1, f"relay 3 on at {on_at}, off at {off_at}")
    check(off_at[0] > on_at[0], f"relay 3 off at {off_at[0]} before its on at {on_at[0]}")
    gap = (off_at[0] - asked) % 86400
    check(gap >= 2.0, f"relay 3 went off {gap:.3f} s after it was asked for, not 2 s")
    log(f"relay 3 off {gap:.3f} s after tervalo-switch was started")
    # The window's names are its own: tervalo-switch finds the relay by the name too.
    rc, out, err = c.run_switch("--port", "1", "pump", "on")
    check(rc == 0, f"tervalo-switch pump on: {rc} {out}{err}")
    sent = expect_more(sim, sent, ON_LINE.format(3).split(), "tervalo-switch pump on")
    expect_notice(reader, "switched relay 3 on 255 3 1")
    # The window's rules are those in force, without its names.
    rc, out, err = c.run_switch("--port", "1", "--state")
    check(rc == 0, f"tervalo-switch --state: {rc} {out}{err}")
    check("rules in force: tervalo's, the program that holds the device: relays 5 and 6 "
          "interlocked, dead time 100ms\n" in out, f"tervalo-switch --state said {out!r}")
    sock.close()
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "Inchide")


CASES = {
    "share_window_switch": case_share_window_switch,
    "share_two_windows": case_share_two_windows,
    "share_eight_calls": case_share_eight_calls,
    "share_eight_calls_window": case_share_eight_calls_window,
    "share_holder_killed": case_share_holder_killed,
    "share_other_user": case_share_other_user,
    "share_silent_peer": case_share_silent_peer,
    "share_box_open": case_share_box_open,
    "share_window_follows_switch": case_share_window_follows_switch,
    "share_loaded_when_needed": case_share_loaded_when_needed,
    "share_holder_stopped": case_share_holder_stopped,
    "share_window_keeps_time": case_share_window_keeps_time,
}


def main():
    return e2e.case_main(__doc__, CASES, Case)


if __name__ == "__main__":
    sys.exit(main())
