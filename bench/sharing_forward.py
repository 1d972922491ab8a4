#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sharing a port, measured with the real programs: tervalo-switch sending through a window that
holds the port beside tervalo-switch writing to a device of its own, from process start to the
third byte at a pseudo-terminal (alternating, medians); and 1,000 requests over one connection
to the window's endpoint from a small client speaking the documented protocol.

    sharing_forward.py --app build/app/tervalo --switch build/cli/tervalo-switch [--runs 31]

Needs Xvfb and xdotool. Prints "name value" lines.
"""

import argparse
import os
import re
import select
import socket
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
import tty

TITLE = "Setari conexiune releu by Pelmar"


class Device:
    def __init__(self, port_map, port):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        os.symlink(self.path, os.path.join(port_map, f"COM{port}"))

    def read(self, count, timeout=5.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise SystemExit(f"only {data.hex(' ')} arrived")
            data += os.read(self.master, 65536)
        return data


def timed_switch(switch, env, port, device):
    start = time.monotonic()
    proc = subprocess.Popen([switch, "-q", "--port", str(port), "3", "on"], env=env)
    got = device.read(3)
    took = (time.monotonic() - start) * 1000
    if proc.wait(10) != 0 or got != b"\xff\x03\x01":
        raise SystemExit(f"tervalo-switch on port {port}: {proc.returncode} {got.hex(' ')}")
    return took


HOSTILE_KINDS = ("watch", "flood", "dribble", "idle")


def start_hostile(endpoint):
    """A process that holds four connections to the endpoint, one of each hostile kind: one that
    watches, one that floods it with "state" (reading the answers, so that it is never dropped
    for not reading), one that dribbles a line it never ends, one idle; each one that is dropped
    is made again. Its pid."""
    pid = os.fork()
    if pid:
        return pid
    try:
        held = {}
        flood = b"state\n" * 16
        while True:
            for kind, sock in list(held.items()):
                try:
                    while True:
                        got = sock.recv(65536, socket.MSG_DONTWAIT)
                        if got == b"":
                            raise OSError("dropped")
                except BlockingIOError:
                    pass
                except OSError:
                    sock.close()
                    del held[kind]
                    continue
                try:
                    if kind == "flood":
                        sock.send(flood, socket.MSG_DONTWAIT)
                except OSError:
                    pass
            for kind in HOSTILE_KINDS:
                if kind in held:
                    continue
                sock = socket.socket(socket.AF_UNIX)
                try:
                    sock.connect(endpoint)
                    if kind == "watch":
                        sock.sendall(b"watch\n")
                    elif kind == "dribble":
                        sock.sendall(b"rel")
                    held[kind] = sock
                except OSError:
                    sock.close()
                    break
            time.sleep(0.005)
    finally:
        os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--app", required=True)
    parser.add_argument("--switch", required=True)
    parser.add_argument("--runs", type=int, default=31)
    parser.add_argument("--requests", type=int, default=1000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tervalo-bench-sharing-")
    port_map = os.path.join(work, "config", "Tervalo", "ports")
    os.makedirs(port_map)
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, 0o700)
    os.makedirs(os.path.join(work, "tmp"))
    with open(os.path.join(work, "config", "Tervalo", "Tervalo.conf"), "w") as f:
        f.write("[Acces]\nPortS=1\n")
    held = Device(port_map, 1)  # the window holds it
    alone = Device(port_map, 2)  # nobody holds it

    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen",
                             "0", "1024x768x24"], pass_fds=(write_end,),
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = ":" + os.read(read_end, 16).decode().strip()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QT_"))}
    env.update(DISPLAY=display, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=runtime, TMPDIR=os.path.join(work, "tmp"),
               HOME=work, QT_QPA_PLATFORM="xcb")
    window = subprocess.Popen([args.app], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                              "^" + re.escape(TITLE) + "$"], env=env, capture_output=True,
                             text=True, timeout=20).stdout.split()[0]
        info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True,
                              text=True).stdout
        menu = int(re.search(r"Height: (\d+)", info).group(1)) - 268
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", "--window", wid, "42", str(72 + 34 + menu),
                        "click", "1"], env=env, check=True)
        if held.read(3) != b"\xff\x01\x01":
            raise SystemExit("the window's click did not arrive")
        # The endpoint itself, not the state file the holder keeps beside it.
        endpoint = [p for p in os.listdir(runtime)
                    if p.startswith("tervalo-") and not p.endswith(".state")]
        if len(endpoint) != 1:
            raise SystemExit(f"endpoints: {endpoint}")
        endpoint = os.path.join(runtime, endpoint[0])

        # A warm-up run of each, then alternating.
        timed_switch(args.switch, env, 1, held)
        timed_switch(args.switch, env, 2, alone)
        forwarded, direct = [], []
        for _ in range(args.runs):
            forwarded.append(timed_switch(args.switch, env, 1, held))
            direct.append(timed_switch(args.switch, env, 2, alone))
        print(f"forwarded_median_ms {statistics.median(forwarded):.2f}")
        print(f"forwarded_range_ms {min(forwarded):.2f}-{max(forwarded):.2f}")
        print(f"direct_median_ms {statistics.median(direct):.2f}")
        print(f"direct_range_ms {min(direct):.2f}-{max(direct):.2f}")
        print(f"ratio {statistics.median(forwarded) / statistics.median(direct):.2f}")
        # The same call beside 64 hostile processes that keep the window's connections full:
        # each holds four idle connections and makes each one the window drops again.
        # 64 hostile connections, 16 processes of four kinds each.
        crowd = [start_hostile(endpoint) for _ in range(16)]
        try:
            time.sleep(1.0)
            crowded = [timed_switch(args.switch, env, 1, held) for _ in range(args.runs)]
        finally:
            for pid in crowd:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        print(f"crowded_median_ms {statistics.median(crowded):.2f}")
        print(f"crowded_range_ms {min(crowded):.2f}-{max(crowded):.2f}")

        # The documented protocol from a small client: one request, its answer, the next.
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(endpoint)
        reader = sock.makefile("rb")
        expected = b""
        start = time.monotonic()
        for i in range(args.requests):
            relay, on = i % 8 + 1, (i // 8) % 2 == 0
            sock.sendall(f"relay {relay} {'on' if on else 'off'}\n".encode())
            if reader.readline() != b"ok\n":
                raise SystemExit(f"request {i} was not answered with ok")
            expected += bytes([255, relay, 1 if on else 0])
        took = time.monotonic() - start
        sock.close()
        got = held.read(len(expected))
        print(f"requests {args.requests}")
        print(f"requests_per_second {args.requests / took:.0f}")
        print(f"requests_whole_in_order {'yes' if got == expected else 'no'}")
    finally:
        window.terminate()
        window.wait(10)
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
