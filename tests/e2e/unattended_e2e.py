#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program tests of what happens when nobody closes the window: real signals to the real
binary (also while a message box is open, two at once as at a logout, a second signal while the
shut-down runs, a standard error whose reader is gone, and fatal signals such as a crash's), the
display server going away (X11, and a headless Wayland compositor), and a kiosk display with no
window manager. Command line and exit statuses as in tervalo_e2e.py, whose display, port and
program helpers these cases use.

    unattended_e2e.py --app PREFIX/bin/tervalo --sim tervalo-relay-sim CASE
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tervalo_e2e as e2e  # noqa: E402
from tervalo_e2e import (  # noqa: E402
    ON_LINE, PORT_FIELD, SETTINGS_FIELD, SWITCH_OFF_LINES, WAIT, Failure, OwnTerminal, check,
    expect_more, log, relay_centre, wait_for)


def fault_lines(output):
    """The lines "number description" that the program wrote instead of message boxes."""
    return re.findall(r"^(\d{4}) .*$", output, re.M)


def signal_and_wait(app, sig):
    """Sends sig and waits for the program to end; gives its exit status and the seconds from
    the signal to the end."""
    start = time.monotonic()
    os.kill(app.proc.pid, sig)
    try:
        app.proc.wait(WAIT)
    except Exception:
        raise Failure(f"tervalo did not end within {WAIT:.0f} s of {sig.name}; boxes open: "
                      f"{len(app.boxes())}")
    took = time.monotonic() - start
    log(f"{sig.name}: ended with {app.proc.returncode} after {took * 1000:.0f} ms")
    return app.proc.returncode, took


def started_with_relay_on(c, relay=2, fresh_desktop=True):
    """The program on a pseudo-terminal of the test's own with one relay switched on."""
    c.store(PortS=1)
    if fresh_desktop:
        c.start_desktop()
    if c.pty:
        c.pty.close()
        os.remove(os.path.join(c.port_map, "COM1"))
    pty = c.pty = OwnTerminal(c.port_map)
    app = c.start_app()
    app.click_client(relay_centre(relay))
    sent = expect_more(pty, [], ON_LINE.format(relay + 1).split(), f"relay {relay + 1} clicked")
    app.wait_port(pty.device, True)
    return app, pty, sent


def signal_case(sig):
    def run(c):
        """A signal runs the shut-down of a close: relay 1 off, all relays off, the port
        closed, exit status 0, and nothing on the screen."""
        app, pty, sent = started_with_relay_on(c)
        rc, _ = signal_and_wait(app, sig)
        check(rc == 0, f"tervalo exited with {rc} after {sig.name}")
        expect_more(pty, sent, SWITCH_OFF_LINES, f"after {sig.name}")
        check(fault_lines(app.output()) == [], "failures reported: " + app.output())
    return run


def fatal_case(sig):
    def run(c):
        """A fatal signal of the program's own (a crash, an abort): relay 1 off and all off
        still reach the board, and the program then dies of that same signal."""
        # The program's core file would only fill the work folder.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        app, pty, sent = started_with_relay_on(c)
        os.kill(app.proc.pid, sig)
        try:
            app.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"tervalo did not end within {WAIT:.0f} s of {sig.name}")
        check(app.proc.returncode == -sig, f"tervalo ended with {app.proc.returncode}, not by "
              f"{sig.name}: " + app.output())
        expect_more(pty, sent, SWITCH_OFF_LINES, f"after {sig.name}")
        check(fault_lines(app.output()) == [], "failures reported: " + app.output())
    return run


def case_signal_unusable_port(c):
    """With a port that cannot be opened the failures go to standard error, one line each, and
    no message box holds the end."""
    c.store(PortS=200)
    c.start_desktop()
    app = c.start_app()
    rc, _ = signal_and_wait(app, signal.SIGTERM)
    check(rc == 0, f"tervalo exited with {rc}")
    lines = fault_lines(app.output())
    check(lines == ["8002", "8002"], "expected one 8002 line per off line: " + app.output())


def case_signal_box_open(c):
    """A signal while a message box is open: the shut-down runs at once, and the routine that
    waits in the box (an opening that goes on with the last usable port once the box is gone)
    never gets to send after it."""
    app, pty, sent = started_with_relay_on(c, relay=1)
    app.click_menu("Inchide port")
    sent = expect_more(pty, sent, SWITCH_OFF_LINES, "Inchide port")
    app.wait_port(pty.device, False)

    app.click_client(PORT_FIELD)
    app.keys("ctrl+a")
    app.type("300")
    app.wait_setting("PortS", "300")
    app.click_client(relay_centre(2))
    wait_for("the box saying that port 300 is not valid", app.boxes)

    rc, _ = signal_and_wait(app, signal.SIGTERM)
    check(rc == 0, f"tervalo exited with {rc}")
    sent = expect_more(pty, sent, SWITCH_OFF_LINES, "SIGTERM with a message box open")
    time.sleep(0.5)
    check(pty.received() == sent, "bytes after the shut-down: " + " ".join(pty.received()))
    # The first off line's opening tells of the number and opens the port it had; the second
    # finds it open.
    check(fault_lines(app.output()) == ["8002"], "expected one 8002 line: " + app.output())


def case_signal_twice(c):
    """A second signal while the shut-down waits for a device that takes nothing ends the
    program at once."""
    app, pty, _ = started_with_relay_on(c)
    # The device stops taking bytes (output flow stopped, as after a board's XOFF): every byte
    # of the shut-down waits. A full queue would not do: the system still takes single bytes.
    termios.tcflow(pty.slave, termios.TCOOFF)
    os.kill(app.proc.pid, signal.SIGTERM)
    time.sleep(0.5)
    check(app.proc.poll() is None, f"tervalo ended with {app.proc.returncode} before the "
          "second signal: the shut-down did not wait for the device")
    rc, _ = signal_and_wait(app, signal.SIGINT)
    check(rc == -signal.SIGINT, f"tervalo exited with {rc}, not by the second signal")


def case_signal_logout(c):
    """A logout: SIGTERM and SIGHUP back to back. The second only asks again for the shut-down
    the first asked for: both off lines go out and the status is 0."""
    app, pty, sent = started_with_relay_on(c)
    os.kill(app.proc.pid, signal.SIGTERM)
    rc, _ = signal_and_wait(app, signal.SIGHUP)
    check(rc == 0, f"tervalo exited with {rc} after SIGTERM and SIGHUP")
    expect_more(pty, sent, SWITCH_OFF_LINES, "after SIGTERM and SIGHUP")


def case_signal_hup_then_term(c):
    """A hang-up never cuts the shut-down short, not even a second one while it waits for a
    stalled device; nor does the SIGTERM that follows a hang-up (a logout), which is the first
    request to end, not a second one."""
    app, pty, sent = started_with_relay_on(c)
    termios.tcflow(pty.slave, termios.TCOOFF)
    os.kill(app.proc.pid, signal.SIGHUP)
    time.sleep(0.5)
    os.kill(app.proc.pid, signal.SIGHUP)
    os.kill(app.proc.pid, signal.SIGTERM)
    time.sleep(0.3)
    check(app.proc.poll() is None, f"tervalo ended with {app.proc.returncode} on a hang-up and "
          "a SIGTERM while its shut-down waited")
    termios.tcflow(pty.slave, termios.TCOON)
    check(app.wait_exit() == 0, f"tervalo exited with {app.proc.returncode}")
    expect_more(pty, sent, SWITCH_OFF_LINES, "after SIGHUP, SIGHUP and SIGTERM")

    c.close_app()
    app, pty, sent = started_with_relay_on(c, fresh_desktop=False)
    os.kill(app.proc.pid, signal.SIGHUP)
    rc, _ = signal_and_wait(app, signal.SIGTERM)
    check(rc == 0, f"tervalo exited with {rc} after SIGHUP and SIGTERM")
    expect_more(pty, sent, SWITCH_OFF_LINES, "after SIGHUP and SIGTERM")


class PipedTervalo(e2e.Tervalo):
    """The program with standard output and error going into a pipe, as with `2>&1 | tee`."""

    def __init__(self, desktop, program, config_home, work):
        read_end, write_end = os.pipe()
        self.reader = read_end
        self._write_end = write_end
        super().__init__(desktop, program, config_home, work)

    def _popen(self, args, env):
        proc = subprocess.Popen(args, env=env, stdout=self._write_end, stderr=self._write_end)
        os.close(self._write_end)
        return proc

    def reader_gone(self):
        os.close(self.reader)
        self.reader = None


def case_signal_stderr_gone(c):
    """Ctrl-C after standard error's reader went away, with a failure to report on the way:
    the line is lost, the shut-down is not."""
    c.store(PortS=1)
    c.start_desktop()
    pty = c.pty = OwnTerminal(c.port_map)
    app = c.app = PipedTervalo(c.desktop, c.args.app, c.config_home, c.work)
    app.click_client(relay_centre(2))
    sent = expect_more(pty, [], ON_LINE.format(3).split(), "relay 3 clicked")
    app.wait_port(pty.device, True)
    # A port number that cannot be used, kept for the next opening; entering the settings field
    # closes the port with relay 3 still on.
    app.click_client(PORT_FIELD)
    app.keys("ctrl+a")
    app.type("300")
    app.wait_setting("PortS", "300")
    app.click_client(SETTINGS_FIELD)
    app.wait_port(pty.device, False)
    app.reader_gone()

    rc, _ = signal_and_wait(app, signal.SIGINT)
    check(rc == 0, f"tervalo exited with {rc} (-13 is SIGPIPE)")
    # The first off line's opening reports the number, and opens the port it had.
    expect_more(pty, sent, SWITCH_OFF_LINES, "SIGINT with standard error gone")


def kill_display(c, app, pty, sent, what):
    """Ends the display server under the running program: it must switch off on its way out."""
    server = c.desktop.procs[0]
    start = time.monotonic()
    server.kill()
    server.wait()
    try:
        app.proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        raise Failure(f"tervalo did not end within {WAIT:.0f} s of losing its display")
    log(f"{what}: ended with {app.proc.returncode} after "
        f"{(time.monotonic() - start) * 1000:.0f} ms")
    expect_more(pty, sent, SWITCH_OFF_LINES, what)
    check(not os.path.exists(f"/proc/{app.proc.pid}"), "the process is still there")
    return app.proc.returncode


def case_display_lost(c):
    """The X server goes away (an X-forwarded session dropping, a crash) with a relay on: the
    platform ends the program through exit(1), and relay 1 off and all off still go out."""
    app, pty, sent = started_with_relay_on(c)
    rc = kill_display(c, app, pty, sent, "X server killed")
    check(rc == 1, f"tervalo exited with {rc}, expected the platform's 1")
    check("X11 connection broke" in app.output(), "no word of the lost display: " + app.output())


def case_display_lost_port_closed(c):
    """The same with the port closed by entering the settings field and a relay still on: the
    device last written to is opened once more for the off lines."""
    app, pty, sent = started_with_relay_on(c)
    app.click_client(SETTINGS_FIELD)
    app.wait_port(pty.device, False)
    rc = kill_display(c, app, pty, sent, "X server killed with the port closed")
    check(rc == 1, f"tervalo exited with {rc}, expected the platform's 1")


def case_display_lost_box_open(c):
    """The same while a message box waits (a store that has become a folder), with the port
    open behind it: the board still gets both off lines."""
    app, pty, sent = started_with_relay_on(c, relay=1)
    os.remove(app.settings_path)
    os.mkdir(app.settings_path)
    app.click_client(PORT_FIELD)
    app.type("2")
    wait_for("the box saying that settings cannot be saved", app.boxes)
    check(pty.device in app.open_devices(), "the port closed behind the box")
    rc = kill_display(c, app, pty, sent, "X server killed with a message box open")
    check(rc == 1, f"tervalo exited with {rc}, expected the platform's 1")

class BoxAtStart(e2e.Tervalo):
    """The program held in its start-up by a message box, before its window is shown."""

    def _await_window(self):
        wait_for("a message box at start", self.boxes, state=lambda: self.proc.poll())
        check(self.windows_titled(e2e.TITLE) == [], "the window is shown behind the box")

    def windows_titled(self, title):
        return self.desktop.windows(self.proc.pid, title)


def case_signal_at_start(c):
    """A signal while the start-up waits in a message box (a store that is a FIFO): the
    shut-down runs, and the program ends instead of going on to show its window."""
    if any(":" in name for name in e2e._listdir("/sys/bus/usb/drivers/ftdi_sio")):
        print("an FTDI adapter is plugged in: detection would propose it")
        sys.exit(e2e.SKIP)
    folder = os.path.join(c.config_home, "Tervalo")
    os.mkfifo(os.path.join(folder, "Tervalo.conf"))
    c.start_desktop()
    app = c.app = BoxAtStart(c.desktop, c.args.app, c.config_home, c.work)
    rc, _ = signal_and_wait(app, signal.SIGTERM)
    check(rc == 0, f"tervalo exited with {rc}")
    # Nothing was stored or detected: port 0, which each off line reports it cannot open.
    check(fault_lines(app.output()) == ["8002", "8002"], "expected two 8002 lines: "
          + app.output())


class KioskTervalo(e2e.Tervalo):
    """The program on a display without a window manager: nothing makes its window active."""

    def _await_window(self):
        self.window = wait_for("the window " + repr(e2e.TITLE), self._window,
                               state=lambda: self.proc.poll())
        width, height = self.desktop.geometry(self.window)
        self.menu_height = height - e2e.CLIENT_SIZE[1]
        self.menu_items = wait_for("the menu bar to be drawn", self._find_menu_items)

    def dismiss_box(self):
        box = wait_for("a message box", self.boxes)[0]
        self.desktop.run(["xdotool", "windowfocus", "--sync", str(box)], check_rc=False)
        self.keys("Return")
        wait_for("the message box to go away", lambda: box not in self.boxes())


def case_kiosk_focus(c):
    """No window manager: right after a message box is dismissed, a click into the settings
    field still closes the port."""
    c.store(PortS=1)
    c.desktop = e2e.Desktop(c.work, window_manager=False)
    c.desktop.start()
    pty = c.pty = OwnTerminal(c.port_map)
    app = c.app = KioskTervalo(c.desktop, c.args.app, c.config_home, c.work)
    app.click_client(relay_centre(0))
    sent = expect_more(pty, [], ON_LINE.format(1).split(), "relay 1 clicked")
    app.wait_port(pty.device, True)

    # A store that is a folder now: the next write of the port field fails with a message box.
    os.remove(app.settings_path)
    os.mkdir(app.settings_path)
    app.click_client(PORT_FIELD)
    app.type("2")
    app.dismiss_box()

    app.click_client(SETTINGS_FIELD)
    app.wait_port(pty.device, False)
    check(pty.received() == sent, "bytes after the click: " + " ".join(pty.received()))


e2e.CASES.update({
    "signal_term": signal_case(signal.SIGTERM),
    "signal_int": signal_case(signal.SIGINT),
    "signal_hup": signal_case(signal.SIGHUP),
    "signal_unusable_port": case_signal_unusable_port,
    "signal_box_open": case_signal_box_open,
    "signal_twice": case_signal_twice,
    "signal_at_start": case_signal_at_start,
    "kiosk_focus": case_kiosk_focus,
    "signal_logout": case_signal_logout,
    "signal_hup_then_term": case_signal_hup_then_term,
    "signal_stderr_gone": case_signal_stderr_gone,
    "fatal_segv": fatal_case(signal.SIGSEGV),
    "fatal_bus": fatal_case(signal.SIGBUS),
    "fatal_abrt": fatal_case(signal.SIGABRT),
    "fatal_fpe": fatal_case(signal.SIGFPE),
    "fatal_ill": fatal_case(signal.SIGILL),
    "display_lost": case_display_lost,
    "display_lost_box_open": case_display_lost_box_open,
    "display_lost_port_closed": case_display_lost_port_closed,
})

if __name__ == "__main__":
    sys.exit(e2e.main())
