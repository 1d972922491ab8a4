#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program tests: the installed tervalo binary on its own Xvfb display with openbox as the
window manager, driven by real X input (xdotool), talking to the relay board simulator or to a
pseudo-terminal of the test's own.

    tervalo_e2e.py --app PREFIX/bin/tervalo --sim tervalo-relay-sim CASE
    tervalo_e2e.py --app ... --sim ... screenshot --out FILE

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import tty

TITLE = "Setari conexiune releu by Pelmar"
BOX_TITLE = "Tervalo"
CLIENT_SIZE = (373, 268)
SKIP = 77

# Points in the client area (below the menu bar), at the centres of the controls.
ALL_ON = (296 + 34, 72 + 34)
ALL_OFF = (296 + 34, 168 + 34)
SETTINGS_FIELD = (80 + 40, 24 + 12)
PORT_FIELD = (240 + 12, 24 + 12)  # the text part, clear of the drop-down button

ON_LINE = "ff {:02x} 01"
OFF_LINE = "ff {:02x} 00"
SWITCH_OFF_LINES = ["ff", "01", "00", "ff", "00", "00"]  # relay 1 off, then all relays off

WAIT = 15.0  # seconds; generous, for a loaded two-core machine

TOOLS = {
    "Xvfb": "xvfb",
    "openbox": "openbox",
    "xdotool": "xdotool",
    "wmctrl": "wmctrl",
    "xwininfo": "x11-utils",
    "import": "imagemagick",
}


def relay_centre(index):
    return (8 + 72 * (index % 4) + 34, 72 + 96 * (index // 4) + 34)


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait_for(what, probe, timeout=WAIT, interval=0.05, state=None):
    """Polls probe() until it gives something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            detail = f"; last seen: {state()}" if state else ""
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise Failure(message)


def read_settings(path):
    """The [Acces] section of the settings file as Qt writes it (quoted values unquoted), and the
    names of all sections."""
    values, sections, section = {}, [], None
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None, []
    for line in lines:
        line = line.strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            sections.append(section)
            continue
        key, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        if section == "Acces":
            values[key.strip()] = value
    return values, sections


class Desktop:
    """An Xvfb display with openbox on it (or, for a kiosk, with no window manager at all), and
    the X tools pointed at it."""

    def __init__(self, work, window_manager=True):
        self.work = work
        self.window_manager = window_manager
        self.procs = []
        self.env = None

    def start(self, attempts=5):
        # Servers starting at the same moment on one machine can trip over each other's display
        # numbers, and a loaded machine sometimes has a display's first clients turned away for a
        # moment; another start, a little later, settles that.
        for attempt in range(1, attempts + 1):
            try:
                return self._start()
            except Failure as failure:
                self.stop()
                self.procs = []
                if attempt == attempts:
                    raise
                log(f"display start {attempt} failed ({failure}); once more")
                time.sleep(0.5 * attempt)

    def _start(self):
        out = open(os.path.join(self.work, "xvfb.log"), "wb")
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", "-dpi", "96"],
            pass_fds=(write_end,), stdout=out, stderr=subprocess.STDOUT)
        os.close(write_end)
        self.procs.append(xvfb)
        number = b""
        deadline = time.monotonic() + WAIT
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(left, 0))
                if not ready:
                    raise Failure("Xvfb did not report its display number")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise Failure("Xvfb ended before it was ready")
                number += chunk
        finally:
            os.close(read_end)
        display = ":" + number.decode().strip()

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "XDG_", "WAYLAND", "DESKTOP_")) and k not in (
                   "DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS")}
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, 0o700, exist_ok=True)
        env.update(DISPLAY=display, XDG_RUNTIME_DIR=runtime,
                   XDG_CACHE_HOME=os.path.join(self.work, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.work, "wm-config"),
                   XDG_DATA_HOME=os.path.join(self.work, "data"),
                   LC_ALL="C.UTF-8", LANG="C.UTF-8")
        self.env = env

        def answers():
            if xvfb.poll() is not None:
                raise Failure(f"Xvfb ended with {xvfb.returncode}")
            return self.run(["xdotool", "getdisplaygeometry"], check_rc=False,
                            timeout=5).returncode == 0

        # The number Xvfb reports is not always one a client can reach at once (a server on the
        # same number may just be going away); a display that does not answer is started afresh.
        wait_for(f"display {display} to answer", answers, timeout=10)
        if not self.window_manager:
            log(f"display {display} without a window manager")
            return self

        wm_out = open(os.path.join(self.work, "openbox.log"), "wb")
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=wm_out,
                              stderr=subprocess.STDOUT)
        self.procs.append(wm)

        def managed():
            for proc, name in ((xvfb, "Xvfb"), (wm, "openbox")):
                if proc.poll() is not None:
                    raise Failure(f"{name} ended with {proc.returncode} on display {display}")
            return self.run(["wmctrl", "-m"], check_rc=False).returncode == 0

        wait_for("openbox to manage the display", managed)
        log(f"display {display} with openbox")
        return self

    def run(self, args, check_rc=True, timeout=WAIT):
        try:
            result = subprocess.run(args, env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{' '.join(args)} did not finish within {timeout:.0f} s")
        if check_rc and result.returncode != 0:
            raise Failure(f"{' '.join(args)} failed ({result.returncode}): "
                          f"{result.stderr.decode(errors='replace').strip()}")
        return result

    def output(self, args, check_rc=True):
        return self.run(args, check_rc).stdout.decode(errors="replace")

    def windows(self, pid, title):
        """Visible windows of process pid whose title is exactly title."""
        out = self.output(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                           "--name", "^" + re.escape(title) + "$"], check_rc=False)
        return [int(w) for w in out.split()]

    def geometry(self, window):
        info = self.output(["xwininfo", "-id", str(window)])
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        return width, height

    def active_window(self):
        out = self.output(["xdotool", "getactivewindow"], check_rc=False).strip()
        return int(out) if out.isdigit() else None

    def grey_image(self, window, width, height):
        """The top-left width x height pixels of a window as rows of 8-bit grey values."""
        data = self.run(["import", "-window", str(window), "-crop", f"{width}x{height}+0+0",
                         "+repage", "-colorspace", "Gray", "-depth", "8", "pgm:-"]).stdout
        match = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", data)
        check(match, "import gave no grey image")
        w, h = int(match.group(1)), int(match.group(2))
        pixels = data[match.end():]
        return [pixels[y * w:(y + 1) * w] for y in range(h)]

    def screenshot(self, window, path):
        self.run(["import", "-window", str(window), "-strip", path])

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc)


def stop_process(proc, sig=signal.SIGTERM, timeout=5.0):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Simulator:
    """The relay board simulator linked as COM<port> in the port map."""

    def __init__(self, program, work, port_map, port=1, board=None, commands=False):
        self.log_path = os.path.join(work, "relay-sim.log")
        self.out_path = os.path.join(work, "relay-sim.out")
        extra = (["--board", board] if board else []) + (["--commands"] if commands else [])
        self.proc = subprocess.Popen(
            [program, "--port-map", port_map, "--port", str(port), "--log", self.log_path,
             "--print-device", *extra],
            stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
            stdout=open(self.out_path, "wb"), stderr=subprocess.STDOUT)
        try:
            line = wait_for("the simulator's device", self._device_line)
            self.device = line.split(" ", 1)[1]
            self.link = os.path.join(port_map, f"COM{port}")
            check(os.path.realpath(self.link) == self.device,
                  f"{self.link} does not lead to {self.device}")
        except BaseException:
            stop_process(self.proc)
            raise

    def _device_line(self):
        if self.proc.poll() is not None:
            raise Failure("the simulator ended early: " + self.output())
        first, newline, _ = self.output().partition("\n")
        return first if newline and first.startswith("device ") else None

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def received(self):
        return [m.group(1) for m in re.finditer(r"^\S+ ([0-9a-f]{2})\b", self.log_text(), re.M)]

    def command(self, text):
        """A command on the simulator's standard input (started with commands=True), taken once
        its log says so."""
        before = self.log_text().count(f"command: {text}")
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        wait_for(f"the simulator to take {text!r}",
                 lambda: self.log_text().count(f"command: {text}") > before)

    def stop(self):
        """Ends the run with SIGTERM and gives the summary line."""
        stop_process(self.proc)
        check(self.proc.returncode == 0, f"the simulator exited with {self.proc.returncode}")
        lines = self.output().strip().splitlines()
        return lines[-1] if lines else ""


class OwnTerminal:
    """A pseudo-terminal of the test's own, linked as COM<port>; the test reads its master."""

    def __init__(self, port_map, port=1):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.device = os.ttyname(self.slave)
        self.bytes = bytearray()
        os.makedirs(port_map, exist_ok=True)
        os.symlink(self.device, os.path.join(port_map, f"COM{port}"))

    def received(self):
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            self.bytes.extend(chunk)
        return [f"{b:02x}" for b in self.bytes]

    def close(self):
        os.close(self.slave)
        os.close(self.master)


class Tervalo:
    """One run of the program, its window, and the points of its client area."""

    def __init__(self, desktop, program, config_home, work):
        self.desktop = desktop
        self.config_home = config_home
        self.settings_path = os.path.join(config_home, "Tervalo", "Tervalo.conf")
        env = dict(desktop.env, XDG_CONFIG_HOME=config_home, QT_QPA_PLATFORM="xcb",
                   QT_ENABLE_HIGHDPI_SCALING="0")
        # A sanitizer build must not fail its exit status over the system libraries' leaks.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        env["LSAN_OPTIONS"] = ":".join(
            filter(None, [env.get("LSAN_OPTIONS"), f"suppressions={suppressions}",
                          "print_suppressions=0"]))
        self.out_path = os.path.join(work, "tervalo.out")
        self.proc = self._popen([program], env)
        try:
            self._await_window()
        except BaseException:
            stop_process(self.proc)
            raise

    def _popen(self, args, env):
        return subprocess.Popen(args, env=env, stdout=open(self.out_path, "wb"),
                                stderr=subprocess.STDOUT)

    def _await_window(self):
        desktop = self.desktop
        self.window = wait_for("the window " + repr(TITLE), self._window,
                               state=lambda: self.proc.poll())
        width, height = desktop.geometry(self.window)
        self.menu_height = height - CLIENT_SIZE[1]
        check(width == CLIENT_SIZE[0] and 10 <= self.menu_height <= 60,
              f"window is {width}x{height}, expected {CLIENT_SIZE[0]} wide and "
              f"{CLIENT_SIZE[1]} plus a menu bar high")
        wait_for("the window to be active", lambda: desktop.active_window() == self.window)
        self.menu_items = wait_for("the menu bar to be drawn", self._find_menu_items)
        log(f"window 0x{self.window:x}, menu bar {self.menu_height} px, "
            f"menu items at x {self.menu_items}")

    def _window(self):
        if self.proc.poll() is not None:
            raise Failure(f"tervalo ended with {self.proc.returncode} before showing its window: "
                          + self.output())
        found = self.desktop.windows(self.proc.pid, TITLE)
        return found[0] if len(found) == 1 else None

    def _find_menu_items(self):
        """The x centres of "Placa", "Inchide port" and "Inchide" on the menu bar, found in its pixels:
        columns holding dark text form the items' captions, and a gap wider than a blank
        separates two items. The greyed-out "Meniu" is too light to count."""
        rows = self.desktop.grey_image(self.window, CLIENT_SIZE[0], self.menu_height)
        counts = {}
        for row in rows:
            for value in row:
                counts[value] = counts.get(value, 0) + 1
        background = max(counts, key=counts.get)
        dark = [any(row[x] < background - 90 for row in rows) for x in range(CLIENT_SIZE[0])]
        items, start, gap = [], None, 0
        for x, ink in enumerate(dark + [False] * 9):
            if ink:
                if start is None:
                    start = x
                end, gap = x, 0
            elif start is not None:
                gap += 1
                if gap > 8:
                    items.append((start, end))
                    start = None
        # "Placa", "Inchide port" then "Inchide": the last two have the same first word, so the
        # first of them is clearly wider.
        if len(items) != 3:
            return None
        (p0, p1), (a0, a1), (b0, b1) = items
        if not (a1 - a0) > 1.3 * (b1 - b0) > 0:
            return None
        return {"Placa": (p0 + p1) // 2, "Inchide port": (a0 + a1) // 2,
                "Inchide": (b0 + b1) // 2}

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def click_client(self, point):
        x, y = point
        self.desktop.run(["xdotool", "mousemove", "--window", str(self.window), str(x),
                          str(y + self.menu_height), "click", "1"])

    def click_menu(self, caption):
        self.desktop.run(["xdotool", "mousemove", "--window", str(self.window),
                          str(self.menu_items[caption]), str(self.menu_height // 2), "click",
                          "1"])

    def keys(self, *keys):
        self.desktop.run(["xdotool", "key", "--clearmodifiers", *keys])

    def type(self, text):
        self.desktop.run(["xdotool", "type", "--delay", "30", "--clearmodifiers", text])

    def settings(self):
        return read_settings(self.settings_path)[0]

    def wait_setting(self, key, value):
        wait_for(f'"{key}" to hold {value!r}',
                 lambda: (self.settings() or {}).get(key) == value, state=self.settings)

    def open_devices(self):
        """The terminal devices the process has open now."""
        found = set()
        fd_dir = f"/proc/{self.proc.pid}/fd"
        try:
            names = os.listdir(fd_dir)
        except FileNotFoundError:
            return found
        for name in names:
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if target.startswith("/dev/pts/") or target.startswith("/dev/tty"):
                found.add(target)
        return found

    def wait_port(self, device, is_open):
        wait_for(f"the port {device} to be {'open' if is_open else 'closed'}",
                 lambda: (device in self.open_devices()) == is_open, state=self.open_devices)

    def boxes(self):
        return self.desktop.windows(self.proc.pid, BOX_TITLE)

    def dismiss_boxes(self, count=None, until_exit=False):
        """Dismisses message boxes titled "Tervalo" with Return, one after the other, until
        count were seen (then makes sure no further one comes) or the process ended; gives the
        number seen."""
        seen = 0
        while True:
            def next_box():
                found = self.boxes()
                if found:
                    return found[0]
                if until_exit and self.proc.poll() is not None:
                    return -1
                return None

            box = wait_for(f"message box {seen + 1}", next_box)
            if box == -1:
                return seen
            seen += 1
            log(f"message box {seen} (0x{box:x}): Return")
            self.desktop.run(["xdotool", "windowactivate", "--sync", str(box)], check_rc=False)
            self.keys("Return")
            wait_for(f"message box {seen} to go away", lambda: box not in self.boxes())
            if count is not None and seen == count:
                # A further box would come at once, in the same event.
                time.sleep(0.7)
                extra = self.boxes()
                check(not extra, f"more than {count} message boxes")
                return seen

    def wait_exit(self):
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("tervalo did not end after its window was closed")
        return self.proc.returncode



def expect_more(port, sent, new, what):
    """Waits until the port has received sent followed by new (hex bytes) and nothing else;
    gives the bytes received so far."""
    expected = sent + new
    wait_for(f"{what}: bytes {' '.join(new)}", lambda: port.received() == expected,
             state=lambda: " ".join(port.received()))
    log(f"{what}: {' '.join(new)}")
    return expected


class Case:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="tervalo-e2e-")
        self.config_home = os.path.join(self.work, "config")
        self.port_map = os.path.join(self.config_home, "Tervalo", "ports")
        os.makedirs(self.port_map)
        self.desktop = None
        self.app = None
        self.sim = None
        self.pty = None

    def store(self, **values):
        with open(os.path.join(self.config_home, "Tervalo", "Tervalo.conf"), "w") as f:
            f.write("[Acces]\n" + "".join(f"{k}={v}\n" for k, v in values.items()))

    def start_desktop(self):
        self.desktop = Desktop(self.work)  # known before it starts, so that close() stops it
        self.desktop.start()

    def start_app(self):
        self.app = Tervalo(self.desktop, self.args.app, self.config_home, self.work)
        return self.app

    def keep_evidence(self):
        """On failure: what the program said, the simulator's log, the settings file, and a
        picture of the screen next to the test's output."""
        for name in ("tervalo.out", "relay-sim.log", "relay-sim.out", "config/Tervalo/Tervalo.conf",
                     "xvfb.log", "openbox.log"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name}\n{f.read()}", end="")
        if self.desktop and self.desktop.env and self.args.evidence:
            os.makedirs(self.args.evidence, exist_ok=True)
            path = os.path.join(self.args.evidence, self.args.case + ".png")
            self.desktop.run(["import", "-window", "root", path], check_rc=False)
            print(f"--- screen: {path}")

    def close_app(self):
        if self.app:
            stop_process(self.app.proc)
            self.app = None

    def close(self):
        for proc in (self.app, self.sim):
            if proc:
                stop_process(proc.proc)
        if self.desktop:
            self.desktop.stop()
        if self.pty:
            self.pty.close()
        shutil.rmtree(self.work, ignore_errors=True)


# --- The cases ---------------------------------------------------------------------------------


def case_session(c):
    """A whole session against the simulator: relays, all relays, both fields, "Inchide port",
    then "Inchide" on the menu bar."""
    c.store(PortS=1)
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    app = c.start_app()
    check(app.settings() == {"PortS": "1"}, f"settings after start: {app.settings()}")
    check(sim.device not in app.open_devices(), "the port is open before anything was sent")

    sent = []
    app.click_client(relay_centre(2))
    sent = expect_more(sim, sent, ON_LINE.format(3).split(), "relay 3 clicked")
    app.wait_port(sim.device, True)

    app.click_client(relay_centre(2))
    sent = expect_more(sim, sent, OFF_LINE.format(3).split(), "relay 3 clicked again")

    app.click_client(ALL_ON)
    sent = expect_more(sim, sent, ON_LINE.format(0).split(), "All ON")

    app.click_client(ALL_OFF)
    sent = expect_more(sim, sent, OFF_LINE.format(0).split(), "All OFF")

    # Entering the settings field closes the port; leaving it stores its text, even unchanged.
    app.click_client(SETTINGS_FIELD)
    app.wait_port(sim.device, False)
    app.click_client(PORT_FIELD)
    app.wait_setting("Setari", "9600,N,8,1")

    app.click_client(SETTINGS_FIELD)
    app.keys("ctrl+a")
    app.type("19200,N,8,1")
    app.click_client(PORT_FIELD)
    app.wait_setting("Setari", "19200,N,8,1")

    # Every change of the port field stores its leading number.
    app.keys("ctrl+a")
    app.type("12x")
    app.wait_setting("PortS", "12")
    app.keys("ctrl+a")
    app.type("1")
    app.wait_setting("PortS", "1")

    app.click_client(relay_centre(7))
    sent = expect_more(sim, sent, ON_LINE.format(8).split(), "relay 8 clicked")
    app.wait_port(sim.device, True)

    app.click_menu("Inchide port")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "Inchide port")
    app.wait_port(sim.device, False)

    app.click_menu("Inchide")
    rc = app.wait_exit()
    check(rc == 0, f"tervalo exited with {rc}")
    sent = expect_more(sim, sent, SWITCH_OFF_LINES, "Inchide")
    check(app.settings() == {"PortS": "1", "Setari": "19200,N,8,1"},
          f"settings at the end: {app.settings()}")
    check(read_settings(app.settings_path)[1] == ["Acces"], "sections other than [Acces]")

    summary = sim.stop()
    log("simulator: " + summary)
    check(summary == "lines 9, bad bytes 0, relays: 0 0 0 0 0 0 0 0",
          "simulator summary: " + summary)


def case_wm_close(c):
    """Closing through the window manager, with a pseudo-terminal of the test's own as the
    port and a stored settings string."""
    c.store(PortS=1, Setari='"19200,N,8,1"')
    c.start_desktop()
    pty = c.pty = OwnTerminal(c.port_map)
    app = c.start_app()

    app.click_client(relay_centre(4))
    sent = expect_more(pty, [], ON_LINE.format(5).split(), "relay 5 clicked")

    # The stored string is what the settings field starts with: leaving it unchanged keeps it.
    # The port field's writes that follow show that the focus has left the settings field.
    app.click_client(SETTINGS_FIELD)
    app.click_client(PORT_FIELD)
    app.keys("ctrl+a")
    app.type("7")
    app.wait_setting("PortS", "7")
    check(app.settings().get("Setari") == "19200,N,8,1",
          f"Setari after leaving the settings field unchanged: {app.settings()}")
    app.keys("ctrl+a")
    app.type("1")
    app.wait_setting("PortS", "1")

    c.desktop.run(["wmctrl", "-F", "-c", TITLE])
    rc = app.wait_exit()
    check(rc == 0, f"tervalo exited with {rc}")
    sent = expect_more(pty, sent, SWITCH_OFF_LINES, "closed by the window manager")
    check(app.settings() == {"PortS": "1", "Setari": "19200,N,8,1"},
          f"settings at the end: {app.settings()}")


def unusable_port(c, port_text):
    c.start_desktop()
    app = c.start_app()
    check(app.settings() == {"PortS": port_text}, f"settings after start: {app.settings()}")

    # Each of the two off lines tries to open the port and reports why it cannot.
    app.click_menu("Inchide port")
    seen = app.dismiss_boxes(count=2)
    check(app.proc.poll() is None, "tervalo ended after Inchide port")
    log(f"Inchide port: {seen} message boxes")

    c.desktop.run(["wmctrl", "-F", "-c", TITLE])
    seen = app.dismiss_boxes(until_exit=True)
    check(seen == 2, f"closing showed {seen} message boxes, expected 2")
    rc = app.wait_exit()
    check(rc == 0, f"tervalo exited with {rc}")
    check(app.settings() == {"PortS": port_text}, f"settings at the end: {app.settings()}")


def case_unusable_port_unmapped(c):
    """A port number that neither the port map nor the fixed device scheme names."""
    c.store(PortS=200)
    unusable_port(c, "200")


def case_unusable_port_dangling(c):
    """A port map entry that leads nowhere (it wins over the fixed scheme's /dev/ttyS8)."""
    os.symlink(os.path.join(c.work, "unplugged"), os.path.join(c.port_map, "COM9"))
    c.store(PortS=9)
    unusable_port(c, "9")


def case_no_stored_port(c):
    """Nothing stored and no USB virtual COM port: the detected 0 is stored at once, and a close
    still ends the program once the reports that port 0 cannot be opened are dismissed."""
    if any(":" in name for name in _listdir("/sys/bus/usb/drivers/ftdi_sio")):
        print("an FTDI adapter is plugged in: detection would propose it")
        sys.exit(SKIP)
    c.start_desktop()
    app = c.start_app()
    check(app.settings() == {"PortS": "0"}, f"settings after start: {app.settings()}")
    c.desktop.run(["wmctrl", "-F", "-c", TITLE])
    seen = app.dismiss_boxes(until_exit=True)
    check(seen >= 2, f"closing showed {seen} message boxes, expected one or more per opening")
    log(f"closing: {seen} message boxes")
    rc = app.wait_exit()
    check(rc == 0, f"tervalo exited with {rc}")
    check(app.settings() == {"PortS": "0"}, f"settings at the end: {app.settings()}")


def _listdir(path):
    try:
        return os.listdir(path)
    except OSError:
        return []


def case_screenshot(c):
    """The window at its design size with a few relays on, for the README."""
    c.store(PortS=1)
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map)
    app = c.start_app()
    sent = []
    for index in (0, 2, 5):
        app.click_client(relay_centre(index))
        sent = expect_more(sim, sent, ON_LINE.format(index + 1).split(), f"relay {index + 1} clicked")
    # Move the pointer away so no hover effect shows.
    c.desktop.run(["xdotool", "mousemove", "1000", "700"])
    time.sleep(0.3)
    c.desktop.screenshot(app.window, c.args.out)
    log("screenshot: " + c.args.out)
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")
    sim.stop()


CASES = {
    "session": case_session,
    "wm_close": case_wm_close,
    "unusable_port_unmapped": case_unusable_port_unmapped,
    "unusable_port_dangling": case_unusable_port_dangling,
    "no_stored_port": case_no_stored_port,
    "screenshot": case_screenshot,
}


def main():
    def screenshot_out(parser, args):
        for path in (args.app, args.sim):
            if not os.access(path, os.X_OK):
                parser.error(f"not executable: {path}")
        if args.case == "screenshot" and not args.out:
            parser.error("screenshot needs --out")

    return case_main(__doc__, CASES, Case, options=[("--out", "screenshot: the PNG to write")],
                     check=screenshot_out)


def case_main(doc, cases, make_case, options=(), check=None):
    """The command line of a driver of cases (--app, --sim, --evidence, the driver's own
    options, CASE): runs the case named on the rig make_case(args) gives, or skips when a tool
    is missing."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the tervalo binary")
    parser.add_argument("--sim", required=True, help="the tervalo-relay-sim binary")
    for name, text in options:
        parser.add_argument(name, help=text)
    parser.add_argument("--evidence", help="folder for a picture of the screen on failure")
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    if check:
        check(parser, args)
    missing = [f"{tool} (package {pkg})" for tool, pkg in TOOLS.items() if not shutil.which(tool)]
    if missing:
        print("skipped, missing: " + ", ".join(missing))
        return SKIP
    return run_case(cases[args.case], make_case(args))


def run_case(body, case):
    """Runs one case on its rig and gives the exit status; the evidence of a failure is kept."""
    # A test run that is stopped (a time limit, Ctrl-C) still takes its display and port down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        body(case)
        log("passed")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}")
        case.keep_evidence()
        return 1
    except Exception:
        traceback.print_exc()
        case.keep_evidence()
        return 1
    finally:
        case.close()


if __name__ == "__main__":
    sys.exit(main())
