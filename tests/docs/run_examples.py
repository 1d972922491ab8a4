#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the examples of the README and the guides as printed, against the built programs and the
relay board simulator, in a home folder of their own.

    run_examples.py --bin DIR [--bin DIR]... --root SOURCE [-v] [--timeout S] [FILE.md...]
    run_examples.py --bin DIR [--bin DIR]... --self-test

FILE.md defaults to README.md and docs/*.md. The convention the documents follow:
  - a fenced block with the info string "sh" is run by bash, one "python" by python3; other
    fences and indented blocks are never run;
  - "<!-- not run: REASON -->" on the nearest non-blank line above a fence keeps it from running
    (the reason is required; -v lists the blocks left out);
  - "<!-- setup: window-holds PORT -->" there starts a Tervalo window on its own Xvfb display
    holding port PORT (stored as PortS, a relay clicked, its endpoint waited for) before the
    block runs; the window ends with the file's run, or at
  - "<!-- setup: close-windows -->", which closes the windows started so far by their menu
    "Inchide", as the person reading would, before the block runs: each must end by itself
    with exit status 0 and show no message box on its way out;
  - a block to be run that reaches for the system (sudo, apt, systemctl, ...) fails the check.

All run blocks of one file run in order in one bash process, so variables and the working folder
carry over as in a terminal; a python block is run from that bash process with python3 (so it sees
the working folder and the exported variables). Everything a file's run started is ended after it.

Exit status: 0 passed, 1 failed, 77 skipped (a window is needed and a display tool is missing).
"""

import argparse
import glob
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import markdown_blocks  # noqa: E402
import tervalo_e2e as e2e  # noqa: E402

SKIP = 77
NOT_RUN = re.compile(r"^<!--\s*not run\b:?(.*?)-->$")
SETUP = re.compile(r"^<!--\s*setup:\s*(.*?)\s*-->$")
WINDOW_HOLDS = re.compile(r"^window-holds\s+(\d{1,3})$")
CLOSE_WINDOWS = "close-windows"
# Commands that change the machine or need a person; a run example must not contain them.
SYSTEM = re.compile(r"(?<![\w.-])(?:sudo|apt|apt-get|systemctl|usermod|crontab)(?![\w.-])"
                    r"|(?<![\w.-])ssh\s|/dev/tty")
TOUCHES_SYSTEM = "this example touches the system; mark it <!-- not run: reason -->"
TOKEN_NAME = "TERVALO_DOCS_RUN"


class Block:
    def __init__(self, path, fence, kind):
        self.path = path
        self.line = fence.line
        self.kind = kind  # "sh" or "python"
        self.body = fence.body
        self.skip_reason = None
        self.window_port = None
        self.close_windows = False

    def text(self):
        return "\n".join(text for _, text in self.body)


class FileResult:
    def __init__(self, name):
        self.name = name
        self.problems = []  # headline lines "FILE:LINE: ..."
        self.details = []  # what goes with them: the block, its output
        self.ran = 0  # blocks started
        self.skipped = []  # (line, reason)
        self.swept = []  # (pid, command) of processes left running and ended afterwards

    def fail(self, headline, detail=""):
        self.problems.append(headline)
        self.details.append(detail)


def read_blocks(path, name, result):
    """The examples of a file; problems with the markings go to result."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    _, fences = markdown_blocks.parse(lines)
    blocks = []
    for fence in fences:
        words = fence.info.split()
        kind = words[0] if words else ""
        above = next((lines[i].strip() for i in range(fence.line - 2, -1, -1)
                      if lines[i].strip()), "")
        not_run = NOT_RUN.match(above)
        setup = SETUP.match(above)
        if kind not in ("sh", "python"):
            if setup:
                result.fail(f"{name}:{fence.line}: a setup comment on a block that is not run "
                            f"(fence {kind or 'without info string'})")
            continue
        block = Block(path, fence, kind)
        if not_run:
            reason = not_run.group(1).strip()
            if not above.startswith("<!-- not run:") or not reason:
                result.fail(f"{name}:{fence.line}: a not-run comment needs its reason: "
                            "<!-- not run: reason -->")
                continue
            block.skip_reason = reason
            result.skipped.append((fence.line, reason))
            continue
        if setup:
            m = WINDOW_HOLDS.match(setup.group(1))
            if setup.group(1) == CLOSE_WINDOWS and kind == "sh":
                block.close_windows = True
            elif not m or not 1 <= int(m.group(1)) <= 255 or kind != "sh":
                result.fail(f"{name}:{fence.line}: unknown setup {setup.group(1)!r} "
                            f"(known: window-holds PORT, {CLOSE_WINDOWS}; on an sh block)")
                continue
            else:
                block.window_port = int(m.group(1))
        if kind == "sh":
            for number, text in block.body:
                if SYSTEM.search(text):
                    result.fail(f"{name}:{fence.line}: {TOUCHES_SYSTEM}",
                                f"line {number}: {text.strip()}")
                    break
        blocks.append(block)
    return blocks


def example_environment(bins, home, runtime, shared, token, tmp):
    """A person's terminal with the built programs on PATH and nothing of the real user's."""
    env = {
        "HOME": home,
        "TMPDIR": tmp,  # the examples' logs go there, not into the machine's /tmp
        "PATH": ":".join(list(dict.fromkeys(bins)) + ["/usr/bin", "/bin"]),
        "XDG_RUNTIME_DIR": runtime,
        "TERVALO_SHARED_DIR": shared,
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "USER": os.environ.get("USER", "root"),
        "LOGNAME": os.environ.get("LOGNAME", os.environ.get("USER", "root")),
        "SHELL": "/bin/bash",
        TOKEN_NAME: token,
    }
    # A sanitizer build reports through these; they name no folder of the user's. The suite's
    # mark (tools/dev.sh) goes on, so that its check finds whatever an example left running.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERVALO_TEST_RUN"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def store_port(config_home, port):
    """PortS=port in the [Acces] section of the store, other lines kept."""
    folder = os.path.join(config_home, "Tervalo")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "Tervalo.conf")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    out, section, done = [], None, False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            if section == "Acces" and not done:
                out.append(f"PortS={port}")
                done = True
            section = stripped[1:-1]
        elif section == "Acces" and stripped.partition("=")[0].strip() == "PortS":
            if not done:
                out.append(f"PortS={port}")
                done = True
            continue
        out.append(line)
    if not done:
        if section != "Acces":
            out.append("[Acces]")
        out.append(f"PortS={port}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


class ExampleWindow(e2e.Tervalo):
    """The window started with the examples' own environment (their HOME, store and runtime
    folder) on the runner's display."""

    def __init__(self, desktop, program, home, work, env):
        self.example_env = env
        self.home = home
        super().__init__(desktop, program, os.path.join(home, ".config"), work)

    def _popen(self, args, env):
        own = dict(self.example_env, DISPLAY=env["DISPLAY"], QT_QPA_PLATFORM="xcb",
                   QT_ENABLE_HIGHDPI_SCALING="0", LSAN_OPTIONS=env["LSAN_OPTIONS"])
        return subprocess.Popen(args, env=own, cwd=self.home, stdout=open(self.out_path, "wb"),
                                stderr=subprocess.STDOUT)

    def endpoints(self, runtime, before):
        """The sockets named tervalo-* that came into the runtime folder since before. Only the
        run's own programs make endpoints there, and the window was the one asked for; the
        kernel's socket table cannot tell, as the server is bound elsewhere and moved in."""
        found = []
        for name in sorted(os.listdir(runtime)):
            path = os.path.join(runtime, name)
            try:
                is_socket = stat.S_ISSOCK(os.lstat(path).st_mode)
            except FileNotFoundError:
                continue
            if name.startswith("tervalo-") and is_socket and name not in before:
                found.append(path)
        return found


def processes_with(token):
    """(pid, command) of the processes whose environment carries the run's token."""
    needle = f"{TOKEN_NAME}={token}".encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
            if needle not in environ:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        found.append((int(entry), command))
    return found


def sweep(token, group):
    """Ends the run's process group and every process that inherited the run's token (a
    simulator that went into the background, a window), SIGTERM first, then SIGKILL."""
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        pass
    left = processes_with(token)
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while processes_with(token) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid, _ in processes_with(token):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return left


def block_outputs(log_text, count):
    """The output of each block, split at the markers the script prints."""
    outputs = {}
    current = None
    for line in log_text.splitlines(keepends=True):
        m = re.match(r"^#### example (\d+) ####$", line.rstrip("\n"))
        if m:
            current = int(m.group(1))
            outputs[current] = ""
            continue
        if current is not None:
            outputs[current] += line
    return outputs


class FileRun:
    """One file's examples in one bash process, with the windows they ask for."""

    def __init__(self, path, name, blocks, bins, timeout, verbose, result):
        self.path, self.name, self.blocks = path, name, blocks
        self.bins, self.timeout, self.verbose, self.result = bins, timeout, verbose, result
        self.top = tempfile.mkdtemp(prefix="tervalo-docs-")
        self.home = os.path.join(self.top, "home")
        self.runtime = os.path.join(self.top, "runtime")
        self.own = os.path.join(self.top, "runner")  # the script, fifos and logs; not the home
        os.makedirs(self.home)
        os.makedirs(self.runtime, 0o700)
        os.chmod(self.runtime, 0o700)
        os.makedirs(self.own)
        os.makedirs(os.path.join(self.top, "tmp"))
        self.token = uuid.uuid4().hex
        self.env = example_environment(bins, self.home, self.runtime,
                                       os.path.join(self.top, "no-shared-folder"), self.token,
                                       os.path.join(self.top, "tmp"))
        self.desktop = None
        self.windows = []

    def script(self):
        """The bash script: a marker before each block, the blocks as printed; a setup asks the
        runner through a fifo and waits for its answer."""
        own = self.own
        lines = [
            "set -o errtrace",
            f"trap 'printf \"%s\\n\" \"$LINENO\" > {own}/error-line' ERR",
        ]
        self.script_lines = {}  # script line -> document line
        for index, block in enumerate(self.blocks, 1):
            lines.append(f"printf '%s\\n' {index} >> {own}/progress")
            lines.append(f"printf '\\n#### example {index} ####\\n'")
            request = (f"window {block.window_port}" if block.window_port is not None
                       else "close" if block.close_windows else None)
            if request:
                lines.append(f"printf '{request}\\n' > {own}/request")
                lines.append(f"read -r TERVALO_DOCS_ANSWER < {own}/answer")
                lines.append('[ "$TERVALO_DOCS_ANSWER" = ok ] || exit 97')
                lines.append("unset TERVALO_DOCS_ANSWER")
            if block.kind == "python":
                code = os.path.join(own, f"example-{index}.py")
                with open(code, "w", encoding="utf-8") as f:
                    f.write(block.text() + "\n")
                lines.append(f"python3 {code}")
                self.script_lines[len(lines)] = block.line
            else:
                for number, text in block.body:
                    lines.append(text)
                    self.script_lines[len(lines)] = number
            lines.append("")
        lines.append(f"printf 'done\\n' >> {own}/progress")
        return "\n".join(lines) + "\n"

    def started(self):
        try:
            with open(os.path.join(self.own, "progress"), encoding="utf-8") as f:
                marks = f.read().split()
        except FileNotFoundError:
            return 0, False
        numbers = [int(m) for m in marks if m.isdigit()]
        return (numbers[-1] if numbers else 0), "done" in marks

    def hold_window(self, port):
        """A window holding port: its store names the port, one relay clicked, its endpoint in
        the runtime folder."""
        program = shutil.which("tervalo", path=self.env["PATH"])
        e2e.check(program, "no tervalo among " + self.env["PATH"])
        if self.desktop is None:
            self.desktop = e2e.Desktop(os.path.join(self.own, "desktop"))
            os.makedirs(self.desktop.work)
            self.desktop.start()
        store_port(os.path.join(self.home, ".config"), port)
        before = set(os.listdir(self.runtime))
        work = os.path.join(self.own, f"window-{len(self.windows) + 1}")
        os.makedirs(work)
        window = ExampleWindow(self.desktop, program, self.home, work, self.env)
        self.windows.append(window)
        window.click_client(e2e.relay_centre(0))
        found = e2e.wait_for(f"the window on port {port} to hold its endpoint in "
                             "$XDG_RUNTIME_DIR", lambda: window.endpoints(self.runtime, before),
                             state=lambda: os.listdir(self.runtime))
        if self.verbose:
            print(f"{self.name}: a window holds port {port} at {found[0]}")

    def close_windows(self):
        """Each window still running is closed by "Inchide" and must end by itself, cleanly."""
        for number, window in enumerate(self.windows, 1):
            if window.proc.poll() is not None:
                continue
            window.click_menu("Inchide")
            e2e.wait_for(f"window {number} to end after \"Inchide\" or to show a message box",
                         lambda: window.proc.poll() is not None or window.boxes())
            e2e.check(window.proc.poll() is not None,
                      f"window {number} showed a message box as it closed")
            e2e.check(window.proc.returncode == 0,
                      f"window {number} ended with exit status {window.proc.returncode}")
            if self.verbose:
                print(f"{self.name}: window {number} closed")

    def run(self):
        result = self.result
        script_path = os.path.join(self.own, "examples.sh")
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(self.script())
        for fifo in ("request", "answer"):
            os.mkfifo(os.path.join(self.own, fifo), 0o600)
        # Both ends held open by the runner, so neither side waits for the other to open.
        request = os.open(os.path.join(self.own, "request"), os.O_RDWR | os.O_NONBLOCK)
        answer = os.open(os.path.join(self.own, "answer"), os.O_RDWR | os.O_NONBLOCK)
        log_path = os.path.join(self.own, "output.log")
        log = open(log_path, "wb")
        bash = subprocess.Popen(["bash", "-e", "-o", "pipefail", script_path], cwd=self.home,
                                env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + self.timeout
        timed_out, setup_failure, pending = False, None, b""
        try:
            while bash.poll() is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    timed_out = True
                    break
                ready, _, _ = select.select([request], [], [], min(left, 0.2))
                if not ready:
                    continue
                try:
                    pending += os.read(request, 256)
                except BlockingIOError:
                    continue
                while b"\n" in pending:
                    line, _, pending = pending.partition(b"\n")
                    words = line.split()
                    try:
                        if words[0] == b"close":
                            self.close_windows()
                        else:
                            self.hold_window(int(words[1]))
                        os.write(answer, b"ok\n")
                    except Exception as failure:  # reported as the block's failure
                        setup_failure = f"{failure}"
                        os.write(answer, b"failed\n")
        finally:
            # What the examples left running, apart from the script and the windows asked for.
            own_pids = {bash.pid} | {w.proc.pid for w in self.windows}

            def left():
                return [p for p in processes_with(self.token) if p[0] not in own_pids]
            # A program the examples ended (kill $sim) may still be on its way out.
            deadline = time.monotonic() + 2
            while left() and time.monotonic() < deadline:
                time.sleep(0.05)
            result.swept = left()
            for window in self.windows:
                e2e.stop_process(window.proc)
            if self.desktop:
                self.desktop.stop()
            if bash.poll() is None:
                os.killpg(bash.pid, signal.SIGTERM)
            try:
                bash.wait(5)
            except subprocess.TimeoutExpired:
                bash.kill()
                bash.wait()
            sweep(self.token, bash.pid)
            log.close()
            os.close(request)
            os.close(answer)

        index, done = self.started()
        result.ran = index
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log_text = f.read()
        if self.verbose:
            print(f"--- {self.name}: output\n{log_text}", end="")
        if done and bash.returncode == 0 and not timed_out:
            return
        block = self.blocks[index - 1] if index else None
        outputs = block_outputs(log_text, len(self.blocks))
        where = block.line if block else 1
        if timed_out:
            reason = f"timed out after {self.timeout:g} s"
        elif setup_failure:
            reason = f"the windows for this example were not as asked: {setup_failure}"
        elif bash.returncode == 0:
            reason = ("the run ended within this example (an exit?); the examples after it "
                      "did not run")
        else:
            reason = f"this example failed with exit status {bash.returncode}"
            try:
                with open(os.path.join(self.own, "error-line"), encoding="utf-8") as f:
                    script_line = int(f.read().split()[0])
                where = self.script_lines.get(script_line, where)
            except (FileNotFoundError, ValueError, IndexError):
                pass
        detail = ""
        if block:
            detail += (f"--- the example ({block.kind}, at line {block.line}):\n"
                       f"{block.text()}\n--- its output:\n{outputs.get(index, '')}")
        for window_number, window in enumerate(self.windows, 1):
            detail += f"--- window {window_number}:\n{window.output()}"
        result.fail(f"{self.name}:{where}: {reason}", detail)

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)


def run_file(path, name, bins, timeout, verbose=False):
    result = FileResult(name)
    blocks = read_blocks(path, name, result)
    if verbose:
        for line, reason in result.skipped:
            print(f"{name}:{line}: not run: {reason}")
    if result.problems or not blocks:
        return result  # a file with a wrong marking runs nothing
    run = FileRun(path, name, blocks, bins, timeout, verbose, result)
    try:
        run.run()
    finally:
        run.close()
    if verbose:
        print(f"{name}: {result.ran} of {len(blocks)} examples started")
        for pid, command in result.swept:
            print(f"{name}: ended what was left running: {pid} {command}")
    return result


def needs_window(paths):
    for path in paths:
        with open(path, encoding="utf-8") as f:
            if re.search(r"<!--\s*setup:\s*window-holds", f.read()):
                return True
    return False


def missing_tools():
    return [f"{tool} (package {pkg})" for tool, pkg in e2e.TOOLS.items() if not shutil.which(tool)]


def report(results):
    failed = 0
    for result in results:
        for headline, detail in zip(result.problems, result.details):
            print(headline)
            if detail:
                print(detail.rstrip("\n"))
            failed += 1
    return failed


def default_files(root):
    files = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs",
                                                                              "*.md")))
    return [f for f in files if os.path.exists(f)]


# --- The runner's own check ----------------------------------------------------------------------

# What each fixture must give: the problems' headlines exactly, and how many blocks started.
FIXTURES = {
    "pass.md": ([], 4),
    "fail_command.md": (["fail_command.md:13: this example failed with exit status 3"], 2),
    "fail_python.md": (["fail_python.md:9: this example failed with exit status 1"], 2),
    "unmarked_sudo.md": ([f"unmarked_sudo.md:5: {TOUCHES_SYSTEM}",
                          f"unmarked_sudo.md:15: {TOUCHES_SYSTEM}"], 0),
    "no_reason.md": (["no_reason.md:6: a not-run comment needs its reason: "
                      "<!-- not run: reason -->",
                      "no_reason.md:11: a not-run comment needs its reason: "
                      "<!-- not run: reason -->"], 0),
    "timeout.md": (["timeout.md:7: timed out after 3 s"], 1),
}
WINDOW_FIXTURE = ("window.md", [], 4)


def self_test(bins):
    folder = os.path.join(HERE, "fixtures", "examples")
    failures = []
    cases = dict(FIXTURES)
    tools = missing_tools()
    if not tools:
        cases[WINDOW_FIXTURE[0]] = WINDOW_FIXTURE[1:]
    for name, (expected, started) in cases.items():
        timeout = 3 if name == "timeout.md" else 60
        result = run_file(os.path.join(folder, name), name, bins, timeout)
        own = []
        if result.problems != expected:
            own.append(f"problems {result.problems}, expected {expected}")
        if result.ran != started:
            own.append(f"{result.ran} blocks started, expected {started}")
        if name in ("pass.md", "timeout.md"):
            # Each leaves a process running; it must have been ended.
            if not result.swept:
                own.append("nothing left running was found and ended")
            for pid, command in result.swept:
                if os.path.exists(f"/proc/{pid}") and processes_with_pid_alive(pid):
                    own.append(f"still running after the run: {pid} {command}")
        print(f"{name}: {'as expected' if not own else 'WRONG'}")
        for line, detail in zip(result.problems, result.details):
            print(f"  {line}")
            if own and detail:
                print("    " + detail.rstrip("\n").replace("\n", "\n    "))
        failures += [f"{name}: {line}" for line in own]
    for line in failures:
        print("FAILED: " + line)
    if failures:
        return 1
    if tools:
        print("window fixture skipped, missing: " + ", ".join(tools))
        return SKIP
    return 0


def processes_with_pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", action="append", default=[], required=True,
                        help="a folder of the built programs (tervalo, tervalo-switch, "
                        "tervalo-mqtt, tervalo-relay-sim); repeat for each")
    parser.add_argument("--root", default=os.getcwd(), help="the source tree")
    parser.add_argument("--timeout", type=float, default=120, help="seconds per file")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    bins = [os.path.abspath(b) for b in args.bin]
    # A test run that is stopped (a time limit, Ctrl-C) still ends what the examples started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.self_test:
        return self_test(bins)
    root = os.path.abspath(args.root)
    files = args.files or default_files(root)
    if needs_window(files):
        tools = missing_tools()
        if tools:
            print("skipped: an example needs a window, missing: " + ", ".join(tools))
            return SKIP
    results = [run_file(path, os.path.relpath(os.path.abspath(path), root), bins, args.timeout,
                        args.verbose) for path in files]
    failed = report(results)
    total = sum(r.ran for r in results)
    print(f"{len(files)} files, {total} examples run, "
          f"{sum(len(r.skipped) for r in results)} not run, {failed} problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
