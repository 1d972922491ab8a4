#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the calendar expressions of the guides' timer examples with systemd-analyze.

    check_calendars.py --root SOURCE [FILE.md...]
    check_calendars.py --self-test

Every "OnCalendar=EXPR" line and every "--on-calendar=EXPR" (quoted or not) in a fenced block of
the README and docs/*.md must be an expression systemd reads (systemd-analyze calendar EXPR),
and every block that holds one must be marked "<!-- not run: REASON -->" (a timer is never run
by the examples). At least one expression must be found in docs/command-line.md.

Exit status: 0 passed, 1 failed, 77 skipped (systemd-analyze is not installed).
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import markdown_blocks  # noqa: E402

SKIP = 77
ON_CALENDAR = re.compile(r"^\s*OnCalendar\s*=\s*(.+?)\s*$")
RUN_CALENDAR = re.compile(r"--on-calendar(?:=|\s+)(?:'([^']*)'|\"([^\"]*)\"|(\S+))")
NOT_RUN = re.compile(r"^<!--\s*not run\b:?(.*?)-->$")


def expressions(path):
    """Gives (line, expression, marked) for each calendar expression of the file's fences."""
    with open(path, encoding="utf-8") as handle:
        lines = handle.readlines()
    _, fences = markdown_blocks.parse(lines)
    found = []
    for fence in fences:
        above = fence.line - 2
        while above >= 0 and not lines[above].strip():
            above -= 1
        marked = above >= 0 and NOT_RUN.match(lines[above].strip()) is not None
        for number, text in fence.body:
            match = ON_CALENDAR.match(text)
            if match:
                found.append((number, match.group(1), marked))
            for run in RUN_CALENDAR.finditer(text):
                found.append((number, next(g for g in run.groups() if g is not None), marked))
    return found


def check(files, analyze, required):
    problems = []
    seen_required = False
    for path in files:
        for number, expression, marked in expressions(path):
            if os.path.abspath(path) == os.path.abspath(required):
                seen_required = True
            where = f"{os.path.relpath(path)}:{number}"
            if not marked:
                problems.append(f"{where}: the timer example is not marked <!-- not run: ... -->")
            result = subprocess.run([analyze, "calendar", expression], capture_output=True,
                                    text=True, timeout=30)
            if result.returncode != 0:
                problems.append(f"{where}: systemd-analyze does not read '{expression}': "
                                f"{(result.stderr or result.stdout).strip()}")
    if not seen_required:
        problems.append(f"{os.path.relpath(required)}: no calendar expression found")
    return problems


def self_test(analyze):
    """A good expression passes, a bad one and an unmarked block are caught, exactly."""
    with tempfile.TemporaryDirectory() as folder:
        good = os.path.join(folder, "good.md")
        bad = os.path.join(folder, "bad.md")
        with open(good, "w", encoding="utf-8") as handle:
            handle.write("<!-- not run: a unit -->\n```ini\n[Timer]\nOnCalendar=*-*-* 06:30:00\n"
                         "```\n\n<!-- not run: a timer -->\n```sh\n"
                         "systemd-run --on-calendar='Mon 07:00' true\n```\n")
        with open(bad, "w", encoding="utf-8") as handle:
            handle.write("<!-- not run: a unit -->\n```ini\nOnCalendar=every morning\n```\n\n"
                         "```sh\nsystemd-run --on-calendar=daily true\n```\n")
        passed = check([good], analyze, good)
        failed = check([bad], analyze, bad)
        empty = check([good], analyze, bad)
    expected_failed = 2  # the bad expression, and the unmarked block
    if passed or len(failed) != expected_failed or len(empty) != 1:
        print("self-test failed:", passed, failed, empty)
        return 1
    print("self-test passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("skipped: systemd-analyze is not installed (package systemd)")
        return SKIP
    if args.self_test:
        return self_test(analyze)
    files = args.files or [os.path.join(args.root, "README.md")] + sorted(
        glob.glob(os.path.join(args.root, "docs", "*.md")))
    problems = check(files, analyze, os.path.join(args.root, "docs", "command-line.md"))
    for problem in problems:
        print(problem)
    print(f"{len(problems)} problem(s)" if problems else "calendar expressions read")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
