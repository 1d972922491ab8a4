#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program tests of the Windows build under Wine: the shipped folder's tervalo.exe and
tervalo-switch.exe on an Xvfb display of their own (openbox as the window manager), in a
throw-away Wine prefix whose COM ports are links to pseudo-terminals, driven by real X input.

    wine_e2e.py --dist FOLDER --work FOLDER [--sim tervalo-relay-sim] [--setup SETUP.exe]
                [--evidence FOLDER] [CASE...]

Every case runs in the one prefix, which is made first and removed at the end. Prints one line
per case ("PASS name", "FAIL name: why", "SKIP name: why"); the exit status is 1 when any case
failed.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tervalo_e2e import (ALL_OFF, ALL_ON, BOX_TITLE, CLIENT_SIZE, OFF_LINE, ON_LINE,  # noqa: E402
                         PORT_FIELD, SWITCH_OFF_LINES, TITLE, WAIT, Desktop, Failure,
                         OwnTerminal, Simulator, check, expect_more, log, relay_centre,
                         stop_process, wait_for)

STORE_KEY = r"HKCU\Software\Tervalo\Tervalo\Acces"
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tervalo"
WINE_WAIT = 60.0  # a cold Wine start on a loaded machine takes a while


def find_wine():
    for name in ("wine", "wine64"):
        if shutil.which(name):
            return shutil.which(name)
    if os.access("/usr/lib/wine/wine64", os.X_OK):
        return "/usr/lib/wine/wine64"
    return None


def find_wineserver():
    for candidate in (shutil.which("wineserver"), "/usr/lib/wine/wineserver64",
                      "/usr/lib/wine/wineserver"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class Wine:
    """A Wine prefix of the test's own, on the test's display."""

    def __init__(self, work, desktop, prefix=None):
        self.work = work
        self.wine = find_wine()
        self.wineserver = find_wineserver()
        self.prefix = prefix or os.path.join(work, "prefix")
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(desktop.env, WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        HOME=home,
                        # No Mono or Gecko prompts, and no menu entries or file associations
                        # written into the host's desktop.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        t = time.monotonic()
        self.run(["wineboot", "--init"], timeout=300)  # quick for a prefix made already
        log(f"Wine prefix {self.prefix} ready in {time.monotonic() - t:.1f} s")

    def run(self, args, timeout=WINE_WAIT, cwd=None, check_rc=True, env=None):
        try:
            result = subprocess.run([self.wine, *args], env=env or self.env, cwd=cwd,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"wine {' '.join(args)} did not finish within {timeout:.0f} s")
        result.out = result.stdout.decode(errors="replace").replace("\r", "")
        result.err = result.stderr.decode(errors="replace").replace("\r", "")
        if check_rc and result.returncode != 0:
            raise Failure(f"wine {' '.join(args)} failed ({result.returncode}): {result.err}")
        return result

    def start(self, program, args=(), cwd=None, stderr_path=None, debug=None):
        env = dict(self.env, WINEDEBUG=debug) if debug else self.env
        err = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        return subprocess.Popen([self.wine, program, *args], env=env, cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=err)

    def wait_idle(self):
        """Waits until every Windows process of the prefix has ended."""
        subprocess.run([self.wineserver, "-w"], env=self.env, timeout=WINE_WAIT)

    def stop(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WINE_WAIT)

    # --- Registry -------------------------------------------------------------------------------

    def reg_set(self, key, name, value):
        self.run(["reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"])

    def reg_delete(self, key):
        self.run(["reg", "delete", key, "/f"], check_rc=False)

    def reg_get(self, key, name):
        """The text of a value, or None when it is missing."""
        result = self.run(["reg", "query", key, "/v", name], check_rc=False)
        if result.returncode != 0:
            return None
        match = re.search(r"^\s*" + re.escape(name) + r"\s+REG_\w+\s*(.*)$", result.out, re.M)
        return match.group(1).rstrip() if match else None

    def reg_has(self, key):
        return self.run(["reg", "query", key], check_rc=False).returncode == 0

    # --- COM ports ------------------------------------------------------------------------------

    def link_com(self, port, target):
        link = os.path.join(self.prefix, "dosdevices", f"com{port}")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)

    def unix_path(self, windows_path):
        result = self.run(["winepath", "-u", windows_path])
        return result.out.strip()


class App:
    """One run of tervalo.exe and its window."""

    def __init__(self, c, program, debug=None):
        self.c = c
        self.desktop = c.desktop
        self.err_path = os.path.join(c.work, "tervalo.err")
        self.proc = c.wine.start(os.path.basename(program), cwd=os.path.dirname(program),
                                 stderr_path=self.err_path, debug=debug)
        try:
            self.window = wait_for("the window " + repr(TITLE), self._window,
                                   timeout=WINE_WAIT)
            width, height = self.desktop.geometry(self.window)
            self.menu_height = height - CLIENT_SIZE[1]
            check(width == CLIENT_SIZE[0] and 10 <= self.menu_height <= 60,
                  f"window is {width}x{height}, expected {CLIENT_SIZE[0]} wide and "
                  f"{CLIENT_SIZE[1]} plus a menu bar high")
            log(f"window 0x{self.window:x}, menu bar {self.menu_height} px")
        except BaseException:
            self.kill()
            raise

    def _named(self, title):
        out = self.desktop.output(["xdotool", "search", "--onlyvisible", "--name",
                                   "^" + re.escape(title) + "$"], check_rc=False)
        return [int(w) for w in out.split()]

    def _window(self):
        if self.proc.poll() is not None:
            raise Failure(f"tervalo.exe ended with {self.proc.returncode} before showing its "
                          "window")
        found = self._named(TITLE)
        return found[0] if len(found) == 1 else None

    def click(self, point):
        x, y = point
        self.desktop.run(["xdotool", "mousemove", "--window", str(self.window), str(x),
                          str(y + self.menu_height), "click", "1"])

    def boxes(self):
        return self._named(BOX_TITLE)

    def dismiss_box(self):
        box = wait_for("a message box", lambda: (self.boxes() or [None])[0])
        text = self.box_text(box)
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(box)], check_rc=False)
        self.desktop.run(["xdotool", "key", "--clearmodifiers", "Return"])
        wait_for("the message box to go away", lambda: box not in self.boxes())
        return text

    def box_text(self, box):
        # Wine's message boxes are Qt's: no text to read through X; the picture is kept.
        path = os.path.join(self.c.evidence, f"{self.c.name}-box.png")
        self.desktop.run(["import", "-window", str(box), path], check_rc=False)
        return path

    def red_pixels(self, point, size=56):
        """Red pixels in the square around a point of the client area: the on picture's mark."""
        x, y = point
        data = self.desktop.run(["import", "-window", str(self.window), "-crop",
                                 f"{size}x{size}+{x - size // 2}+{y + self.menu_height - size // 2}",
                                 "+repage", "-depth", "8", "rgb:-"]).stdout
        return sum(1 for i in range(0, len(data) - 2, 3)
                   if data[i] > 150 and data[i + 1] < 90 and data[i + 2] < 90)

    def close(self):
        """Closes the window through the window manager."""
        self.desktop.run(["wmctrl", "-i", "-c", hex(self.window)])

    def wait_exit(self):
        try:
            self.proc.wait(WINE_WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("tervalo.exe did not end after its window was closed")
        return self.proc.returncode

    def kill(self):
        stop_process(self.proc)


class Case:
    def __init__(self, args, desktop, wine, name):
        self.args = args
        self.desktop = desktop
        self.wine = wine
        self.name = name
        self.work = os.path.join(args.work, name)
        os.makedirs(self.work, exist_ok=True)
        self.evidence = args.evidence or self.work
        os.makedirs(self.evidence, exist_ok=True)
        self.port_map = os.path.join(self.work, "ports")
        self.app = None
        self.sim = None
        self.ptys = []
        # Every case starts with nothing stored and an empty device map.
        wine.reg_delete(r"HKCU\Software\Tervalo")
        for name_ in self.serialcomm_values():
            wine.run(["reg", "delete", SERIALCOMM, "/v", name_, "/f"], check_rc=False)

    def serialcomm_values(self):
        out = self.wine.run(["reg", "query", SERIALCOMM], check_rc=False).out
        return [m.group(1) for m in re.finditer(r"^\s+(\S+)\s+REG_SZ", out, re.M)]

    def program(self, name):
        return os.path.join(self.args.dist, name)

    def pty(self, port):
        pty = OwnTerminal(self.port_map, port)
        self.ptys.append(pty)
        self.wine.link_com(port, pty.device)
        return pty

    def simulator(self, port):
        self.sim = Simulator(self.args.sim, self.work, self.port_map, port)
        self.wine.link_com(port, self.sim.device)
        return self.sim

    def start_app(self, program=None, debug=None):
        self.app = App(self, program or self.program("tervalo.exe"), debug)
        return self.app

    def store(self, key, value):
        self.wine.reg_set(STORE_KEY, key, value)

    def stored(self, key):
        return self.wine.reg_get(STORE_KEY, key)

    def wait_stored(self, key, value):
        wait_for(f'"{key}" to hold {value!r} in the registry',
                 lambda: self.stored(key) == value, timeout=WAIT, interval=0.3,
                 state=lambda: self.stored(key))

    def switch(self, *args, program=None):
        result = self.wine.run([program or self.program("tervalo-switch.exe"), *args],
                               check_rc=False)
        log(f"tervalo-switch {' '.join(args)}: exit {result.returncode}; "
            f"{(result.out + result.err).strip()[:200]}")
        return result

    def close(self):
        if self.app:
            if self.app.proc.poll() is None:
                self.app.kill()
        if self.sim:
            stop_process(self.sim.proc)
        for pty in self.ptys:
            pty.close()


# --- The cases ---------------------------------------------------------------------------------


def case_session(c):
    """The window against the simulator on COM5, as stored in the registry: a relay, All ON,
    All OFF, a few relays left on for the picture, then closed through the window manager, which
    sends relay 1 off and all relays off. The program loads exactly the shipped DLLs."""
    c.store("PortS", "5")
    sim = c.simulator(5)
    app = c.start_app(debug="+loaddll")

    sent = []
    app.click(relay_centre(2))
    sent = expect_more(sim, sent, ON_LINE.format(3).split(), "relay 3 clicked")
    app.click(ALL_ON)
    sent = expect_more(sim, sent, ON_LINE.format(0).split(), "All ON")
    app.click(ALL_OFF)
    sent = expect_more(sim, sent, OFF_LINE.format(0).split(), "All OFF")
    for index in (1, 4, 6):
        app.click(relay_centre(index))
        sent = expect_more(sim, sent, ON_LINE.format(index + 1).split(),
                           f"relay {index + 1} clicked")
    for index in range(8):
        lit = app.red_pixels(relay_centre(index)) > 50
        check(lit == (index in (1, 4, 6)), f"relay {index + 1} shows {'on' if lit else 'off'}")
    shot = os.path.join(c.evidence, "wine-window.png")
    c.desktop.run(["import", "-window", str(app.window), "-strip", shot])
    log(f"screenshot: {shot}")

    app.close()
    rc = app.wait_exit()
    check(rc == 0, f"tervalo.exe exited with {rc}")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "closed")
    check(c.stored("PortS") == "5", f"PortS at the end: {c.stored('PortS')}")
    summary = sim.stop()
    log("simulator: " + summary)
    shutil.copy(sim.log_path, os.path.join(c.evidence, "wine-session-bytes.log"))
    check(summary == "lines 8, bad bytes 0, relays: 0 0 0 0 0 0 0 0",
          "simulator summary: " + summary)

    # Exactly the DLLs shipped beside the program were loaded from its folder, and every one of
    # them was.
    with open(app.err_path, errors="replace") as f:
        loaded = set()
        for line in f:
            match = re.search(r'Loaded L"([^"]+)"', line)
            if match and match.group(1).lower().endswith(".dll") \
                    and "\\system32\\" not in match.group(1).lower():
                loaded.add(match.group(1).split("\\")[-1].lower())
    shipped = {name.lower() for _, _, files in os.walk(c.args.dist)
               for name in files if name.lower().endswith(".dll")}
    check(loaded == shipped, f"loaded {sorted(loaded)}, shipped {sorted(shipped)}")
    log(f"loaded exactly the {len(shipped)} shipped DLLs")


def case_store(c):
    """The port typed into the port field is written to the registry at every change, and read
    back at the next start: the bytes go to that port."""
    pty = c.pty(6)
    app = c.start_app()
    c.wait_stored("PortS", "0")  # nothing stored, nothing detected: 0 is stored at once
    app.click(PORT_FIELD)
    c.desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"])
    c.desktop.run(["xdotool", "type", "--delay", "50", "6.5x"])
    c.wait_stored("PortS", "6.5")
    c.desktop.run(["xdotool", "key", "--clearmodifiers", "BackSpace", "BackSpace", "BackSpace"])
    c.wait_stored("PortS", "6")
    app.close()
    check(app.wait_exit() == 0, "tervalo.exe did not exit cleanly")
    # The closing went to port 6 already.
    expect_more(pty, [], SWITCH_OFF_LINES, "closing, port 6 from the field")

    c.app = app = c.start_app()
    app.click(relay_centre(3))
    expect_more(pty, SWITCH_OFF_LINES, ON_LINE.format(4).split(), "relay 4, port 6 read back")
    app.close()
    check(app.wait_exit() == 0, "tervalo.exe did not exit cleanly")


def case_detect(c):
    """Nothing stored and an FTDI adapter's entry in the registry's serial device map: its port
    is proposed, stored at once, and used."""
    c.wine.reg_set(SERIALCOMM, r"\Device\Serial0", "COM1")
    c.wine.reg_set(SERIALCOMM, r"\Device\VCP0", "COM7")
    pty = c.pty(7)
    app = c.start_app()
    c.wait_stored("PortS", "7")
    app.click(relay_centre(0))
    expect_more(pty, [], ON_LINE.format(1).split(), "relay 1, detected port 7")
    app.close()
    check(app.wait_exit() == 0, "tervalo.exe did not exit cleanly")


def case_unusable_port(c):
    """A COM port with nothing behind it: the click shows the opening's message box and, once
    it is dismissed, every relay shows off again; nothing is sent anywhere."""
    c.store("PortS", "9")
    c.wine.link_com(9, os.path.join(c.work, "unplugged"))
    app = c.start_app()
    app.click(relay_centre(2))
    box = app.dismiss_box()
    log(f"message box dismissed (picture: {box})")
    check(app.proc.poll() is None, "tervalo.exe ended after the message box")
    time.sleep(0.5)
    lit = [i + 1 for i in range(8) if app.red_pixels(relay_centre(i)) > 50]
    check(not lit, f"relays still shown on after the failed opening: {lit}")
    check(c.stored("PortS") == "9", f"PortS: {c.stored('PortS')}")
    # Closing tries both off lines, each reporting the port it cannot open.
    app.close()
    for _ in range(2):
        app.dismiss_box()
    check(app.wait_exit() == 0, "tervalo.exe did not exit cleanly")


def case_switch(c):
    """tervalo-switch.exe from a Wine command line: lines sent, the stored and the detected
    port, the listing of the registry's device map, and the three exit statuses."""
    pty = c.pty(5)
    r = c.switch("--port", "5", "3", "on", "all", "off")
    check(r.returncode == 0, f"exit {r.returncode}: {r.err}")
    sent = expect_more(pty, [], ON_LINE.format(3).split() + OFF_LINE.format(0).split(),
                       "--port 5 3 on all off")

    c.store("PortS", "5")
    r = c.switch("2", "on")
    check(r.returncode == 0, f"stored port: exit {r.returncode}: {r.err}")
    sent = expect_more(pty, sent, ON_LINE.format(2).split(), "2 on, stored port")

    c.wine.reg_delete(r"HKCU\Software\Tervalo")
    c.wine.reg_set(SERIALCOMM, r"\Device\VCP0", "COM5")
    c.wine.reg_set(SERIALCOMM, r"\Device\Serial0", "COM1")
    r = c.switch("8", "off")
    check(r.returncode == 0, f"detected port: exit {r.returncode}: {r.err}")
    sent = expect_more(pty, sent, OFF_LINE.format(8).split(), "8 off, detected port")

    r = c.switch("--list")
    check(r.returncode == 0, f"--list: exit {r.returncode}")
    lines = r.out.strip().splitlines()
    check(len(lines) == 3 and re.match(r"^port\s+device\s+by-id\s+by-path\s+kind$", lines[0])
          and re.match(r"^\s*1\s+\\Device\\Serial0\s+-\s+-\s+built-in$", lines[1])
          and re.match(r"^\s*5\s+\\Device\\VCP0\s+-\s+-\s+FTDI\s+proposed$", lines[2]),
          f"--list printed {r.out!r}")

    c.wine.link_com(9, os.path.join(c.work, "unplugged"))
    r = c.switch("--port", "9", "1", "on")
    check(r.returncode == 1 and "8002" in r.err, f"no device: exit {r.returncode}: {r.err}")
    r = c.switch("1", "sideways")
    check(r.returncode == 2, f"usage error: exit {r.returncode}")
    check(pty.received() == sent, "bytes after the failures: " + " ".join(pty.received()))


def case_sharing(c):
    """The window holds COM5 once it has switched a relay; tervalo-switch.exe then sends its lines
    through the window's named pipe, and the window shows what they switched."""
    c.store("PortS", "5")
    sim = c.simulator(5)
    app = c.start_app()
    app.click(relay_centre(0))
    sent = expect_more(sim, [], ON_LINE.format(1).split(), "relay 1 clicked: the window holds COM5")

    r = c.switch("--port", "5", "3", "on", "6", "on")
    check(r.returncode == 0, f"through the window: exit {r.returncode}: {r.err}")
    sent = expect_more(sim, sent, ON_LINE.format(3).split() + ON_LINE.format(6).split(),
                       "tervalo-switch 3 on 6 on")
    # Only lines that went through the window's pipe turn its pictures.
    wait_for("the window to show relays 1, 3 and 6 on", lambda: [
        i + 1 for i in range(8) if app.red_pixels(relay_centre(i)) > 50] == [1, 3, 6])

    r = c.switch("all", "off")  # the stored port
    check(r.returncode == 0, f"all off through the window: exit {r.returncode}: {r.err}")
    sent = expect_more(sim, sent, OFF_LINE.format(0).split(), "tervalo-switch all off")
    wait_for("the window to show every relay off", lambda: not any(
        app.red_pixels(relay_centre(i)) > 50 for i in range(8)))

    app.close()
    check(app.wait_exit() == 0, "tervalo.exe did not exit cleanly")
    expect_more(sim, sent, SWITCH_OFF_LINES, "closed")


def case_installer(c):
    """The installer, silent, per user: the installed program starts and switches, the
    uninstaller removes every installed file and keeps the stored settings."""
    if not c.args.setup:
        raise Skip("no installer was built (makensis missing)")
    transcript = []

    def note(text):
        transcript.append(text)
        log(text)

    local = c.wine.unix_path(r"C:\users")
    before = snapshot(local)
    setup = os.path.abspath(c.args.setup)
    r = c.wine.run([setup, "/S"], check_rc=False, timeout=120)
    c.wine.wait_idle()
    note(f"$ wine {os.path.basename(setup)} /S  -> exit {r.returncode}")
    check(r.returncode == 0, f"the installer exited with {r.returncode}")
    installed = sorted(set(snapshot(local)) - set(before))
    note(f"new files under C:\\users ({len(installed)}):")
    for path in installed:
        note(f"  {path}")
    folder = next((p for p in installed if p.endswith("/tervalo.exe")), None)
    check(folder, "no tervalo.exe was installed")
    check("AppData/Local/Programs/Tervalo/tervalo.exe" in folder,
          f"installed in {folder}, not in the user's programs folder")
    check(any(p.endswith("Start Menu/Programs/Tervalo.lnk") for p in installed),
          "no Start-menu shortcut")
    shipped = sorted(os.path.relpath(os.path.join(d, f), c.args.dist)
                     for d, _, files in os.walk(c.args.dist) for f in files)
    base = os.path.dirname(folder)
    drive = os.path.dirname(local)
    got = sorted(os.path.relpath(p, base) for p in installed
                 if p.startswith(base + "/") and os.path.isfile(os.path.join(drive, p)))
    check(got == sorted(shipped + ["uninstall.exe"]), f"installed {got}, shipped {shipped}")
    note("uninstall entry: " + (c.wine.reg_get(UNINSTALL_KEY, "UninstallString") or "none"))

    # The installed programs work.
    program = os.path.join(drive, base)
    pty = c.pty(5)
    r = c.switch("--port", "5", "4", "on", program=os.path.join(program, "tervalo-switch.exe"))
    check(r.returncode == 0, f"installed tervalo-switch: exit {r.returncode}: {r.err}")
    sent = expect_more(pty, [], ON_LINE.format(4).split(), "installed tervalo-switch 4 on")
    c.store("PortS", "5")
    app = c.start_app(os.path.join(program, "tervalo.exe"))
    app.click(relay_centre(5))
    sent = expect_more(pty, sent, ON_LINE.format(6).split(), "installed tervalo.exe: relay 6")
    app.close()
    check(app.wait_exit() == 0, "the installed tervalo.exe did not exit cleanly")
    sent = expect_more(pty, sent, SWITCH_OFF_LINES, "installed tervalo.exe closed")
    note("installed tervalo-switch.exe and tervalo.exe switched relays on COM5")

    r = c.wine.run([os.path.join(program, "uninstall.exe"), "/S"], check_rc=False)
    c.wine.wait_idle()  # the uninstaller runs on from a copy of itself
    note(f"$ wine uninstall.exe /S  -> exit {r.returncode}")
    check(r.returncode == 0, f"the uninstaller exited with {r.returncode}")
    left = sorted(set(snapshot(local)) - set(before))
    note(f"files left at once: {left or 'none'}")
    # The uninstaller runs from a copy of itself in the temporary folder, which Windows deletes
    # at the next start, as it was asked to: so does Wine's restart.
    c.wine.run(["wineboot", "--restart"], timeout=120)
    c.wine.wait_idle()
    left = sorted(set(snapshot(local)) - set(before))
    note(f"$ wine wineboot --restart; left that the install added: {left or 'nothing'}")
    # Wine's restart deletes the copy; the empty folder it ran from may stay.
    files = [p for p in left if not os.path.isdir(os.path.join(drive, p))]
    check(not files, f"files left behind: {files}")
    check(all(re.match(r"users/[^/]+/Temp/~nsu", p) for p in left), f"left behind: {left}")
    check(not os.path.exists(program), f"{program} is still there")
    check(not c.wine.reg_has(UNINSTALL_KEY), "the uninstall entry is still there")
    check(c.stored("PortS") == "5", "the stored settings went with the program")
    note("stored settings kept: PortS = " + c.stored("PortS"))
    with open(os.path.join(c.evidence, "wine-installer-transcript.txt"), "w") as f:
        f.write("\n".join(transcript) + "\n")


def snapshot(root):
    """Every file and folder under root, as paths relative to root's parent."""
    found = []
    parent = os.path.dirname(root)
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, name), parent))
    return found


class Skip(Exception):
    pass


CASES = {
    "session": case_session,
    "store": case_store,
    "detect": case_detect,
    "unusable_port": case_unusable_port,
    "switch": case_switch,
    "sharing": case_sharing,
    "installer": case_installer,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", help="the folder with tervalo.exe and its DLLs")
    parser.add_argument("--work", required=True, help="a folder for the prefix and the ports")
    parser.add_argument("--sim", help="tervalo-relay-sim built for this machine")
    parser.add_argument("--setup", help="the installer")
    parser.add_argument("--evidence", help="where screenshots and logs are kept")
    parser.add_argument("--prefix", help="a Wine prefix made already (default: one in --work)")
    parser.add_argument("--skip", metavar="REASON", help="run nothing: report every case as "
                        "skipped for this reason")
    parser.add_argument("cases", nargs="*", choices=[[]] + sorted(CASES))
    args = parser.parse_args()
    names = args.cases or list(CASES)
    if args.skip:
        for name in names:
            print(f"SKIP wine_{name}: {args.skip}")
        return 0
    if not args.dist:
        parser.error("--dist is needed")

    if not find_wine() or not find_wineserver():
        for name in names:
            print(f"SKIP wine_{name}: Wine is not installed")
        return 0
    missing = [t for t in ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "import")
               if not shutil.which(t)]
    if missing:
        for name in names:
            print(f"SKIP wine_{name}: missing {', '.join(missing)}")
        return 0

    os.makedirs(args.work, exist_ok=True)
    # A run that is stopped (a time limit, Ctrl-C) still ends its programs, Wine's and the
    # display: SystemExit passes through the cases' handlers to their finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    desktop = Desktop(args.work)
    wine = None
    results = []
    try:
        desktop.start()
        wine = Wine(args.work, desktop, args.prefix)
        for name in names:
            if name in ("session", "sharing") and not args.sim:
                results.append((name, "SKIP", "no relay board simulator built for this machine"))
                continue
            c = None
            t = time.monotonic()
            try:
                log(f"--- {name}")
                c = Case(args, desktop, wine, name)
                CASES[name](c)
                results.append((name, "PASS", f"{time.monotonic() - t:.1f} s"))
            except Skip as skip:
                results.append((name, "SKIP", str(skip)))
            except Failure as failure:
                results.append((name, "FAIL", str(failure)))
                if c:
                    keep_evidence(c)
            except Exception:
                results.append((name, "FAIL", traceback.format_exc()))
                if c:
                    keep_evidence(c)
            finally:
                if c:
                    c.close()
    finally:
        if wine:
            wine.stop()
        desktop.stop()

    for name, verdict, detail in results:
        print(f"{verdict} wine_{name}: {detail}")
    return 1 if any(v == "FAIL" for _, v, _ in results) else 0


def keep_evidence(c):
    path = os.path.join(c.evidence, f"{c.name}-failed.png")
    c.desktop.run(["import", "-window", "root", path], check_rc=False)
    print(f"--- screen: {path}")
    for name in ("tervalo.err", "relay-sim.log"):
        p = os.path.join(c.work, name)
        if os.path.exists(p):
            with open(p, errors="replace") as f:
                lines = [line for line in f if "loaddll" not in line]
            print(f"--- {name}\n" + "".join(lines[-40:]), end="")


if __name__ == "__main__":
    sys.exit(main())
