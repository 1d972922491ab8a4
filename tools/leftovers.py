#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Finds the programs a test stage left running, by the mark every program of the stage
inherits in its environment (TERVALO_TEST_RUN=MARK), reports them and ends them.

    leftovers.py MARK [--grace SECONDS]   exit 0: nothing left; 1: something was left (and ended)
    leftovers.py --self-test

Only processes whose environment carries exactly this mark are looked at, so the developer's
own windows and simulators, and the programs of another run, are never counted. A process
still on its way out is given the grace period to go by itself before it counts.
"""

import os
import signal
import subprocess
import sys
import time
import uuid

MARK_NAME = "TERVALO_TEST_RUN"


def ancestors():
    """This process and the ones above it: the stage's own shell is not a leftover."""
    found, pid = set(), os.getpid()
    while pid > 1 and pid not in found:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
                # The name in brackets may hold spaces; the parent is the second field after it.
                pid = int(f.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return found


def marked(mark):
    """(pid, name, command line) of every live process carrying the mark."""
    needle = f"{MARK_NAME}={mark}".encode() + b"\0"
    skip = ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                # A process's first variable has no NUL before it.
                if needle not in b"\0" + f.read():
                    continue
            with open(f"/proc/{entry}/comm", encoding="utf-8", errors="replace") as f:
                name = f.read().strip()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        found.append((int(entry), name, command))
    return sorted(found)


def wait_gone(mark, seconds):
    deadline = time.monotonic() + seconds
    left = marked(mark)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = marked(mark)
    return left


def end(processes, mark):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid, _, _ in processes:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        processes = wait_gone(mark, 5)
        if not processes:
            return []
    return processes


def check(mark, grace=3.0, out=sys.stdout):
    """0 when nothing carrying the mark is left; else reports, ends them and gives 1."""
    left = wait_gone(mark, grace)
    if not left:
        return 0
    for pid, name, command in left:
        print(f"left running: {name} (pid {pid}): {command}", file=out)
    stuck = end(left, mark)
    for pid, name, _ in stuck:
        print(f"could not end {name} (pid {pid})", file=out)
    print(f"{len(left)} program(s) of this stage were still running; ended", file=out)
    return 1


# --- The check's own test ------------------------------------------------------------------------

def self_test():
    import io

    problems = []
    mark = f"self-test-{uuid.uuid4().hex}"
    other = f"self-test-{uuid.uuid4().hex}"
    env = {k: v for k, v in os.environ.items() if k != MARK_NAME}
    # A script that goes and leaves a sleeping child behind, as a test that forgot its program.
    leaver = subprocess.run(["sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"],
                            env=dict(env, **{MARK_NAME: mark}), capture_output=True, text=True,
                            check=True)
    sleeper = int(leaver.stdout.strip())
    # One of someone else's (another mark, or none): never counted, never ended.
    bystanders = [subprocess.Popen(["sleep", "300"], env=dict(env, **{MARK_NAME: other})),
                  subprocess.Popen(["sleep", "301"], env=env)]
    try:
        report = io.StringIO()
        status = check(mark, grace=0.5, out=report)
        text = report.getvalue()
        if status != 1:
            problems.append(f"a sleeping child left behind gave status {status}, not 1")
        if f"left running: sleep (pid {sleeper}): sleep 300" not in text:
            problems.append(f"the report does not name the sleeper with its command:\n{text}")
        if os.path.exists(f"/proc/{sleeper}") and marked(mark):
            problems.append("the sleeper was not ended")
        if any(p.poll() is not None for p in bystanders):
            problems.append("a process without this run's mark was ended")
        report = io.StringIO()
        status = check(mark, grace=0.5, out=report)
        if status != 0 or report.getvalue():
            problems.append(f"a clean stage gave status {status}: {report.getvalue()}")
    finally:
        for p in bystanders:
            p.kill()
            p.wait()
        try:
            os.kill(sleeper, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for problem in problems:
        print(problem)
    print("self-test " + ("failed" if problems else "passed"))
    return 1 if problems else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) in (2, 4) and not argv[1].startswith("-") and \
            (len(argv) == 2 or argv[2] == "--grace"):
        return check(argv[1], float(argv[3]) if len(argv) == 4 else 3.0)
    print("usage: leftovers.py MARK [--grace SECONDS] | --self-test", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
