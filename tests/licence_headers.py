#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file names its licence in an SPDX line at the top of its header comment.

    licence_headers.py SOURCE_DIR     checks the files of the tree (git's list when it is a work
                                      tree, so ignored build output is left out)
    licence_headers.py --self-test    shows that each kind of file without the line is caught

The line is the file's first, or the first after a shebang, an XML declaration or the title
line of a manual page source (blank lines between are fine). Each kind of file has its comment form; a kind of file with no rule
here fails too, so that a new kind gets a decision instead of slipping through.
Exit status: 0 passed, 1 failed.
"""

import os
import re
import subprocess
import sys
import tempfile

LICENCE = "MIT"
# Files under another licence than the rest.
OTHER_LICENCE = {
    # AppStream metadata is CC0 so that software catalogues may merge it freely.
    "resources/io.github.tervalo.Tervalo.metainfo.xml": "CC0-1.0",
}

SLASHES = ("// ", "")
HASH = ("# ", "")
XML = ("<!-- ", " -->")
SEMICOLON = ("; ", "")  # scdoc, NSIS

# By file name first, then by suffix.
BY_NAME = {
    "CMakeLists.txt": HASH,
    ".clang-format": HASH,
    ".gitignore": HASH,
    "lintian-overrides": HASH,
}
BY_SUFFIX = {
    ".c": SLASHES, ".cpp": SLASHES, ".h": SLASHES, ".rc.in": SLASHES, ".dot": SLASHES,
    ".cmake": HASH, ".sh": HASH, ".py": HASH, ".supp": HASH, ".desktop": HASH, ".service": HASH,
    ".service.in": HASH,
    ".ui": XML, ".xml": XML, ".svg": XML,
    ".scd": SEMICOLON, ".nsi.in": SEMICOLON,
}
# Text that cannot carry a comment or is not source: prose, pictures, formats of their own.
EXEMPT_SUFFIX = (".md", ".png", ".ico", ".jpg")
EXEMPT_PATH = ("LICENSE", "packaging/copyright", "packaging/changelog",
               "packaging/windows/QT-NOTICE.txt")
EXEMPT_UNDER = ("tests/fuzz/corpus/",)  # fuzzer inputs: the bytes are the point


def rule(path, first_line):
    name = os.path.basename(path)
    if path in EXEMPT_PATH or path.endswith(EXEMPT_SUFFIX) or path.startswith(EXEMPT_UNDER):
        return None
    if name in BY_NAME:
        return BY_NAME[name]
    for suffix, form in BY_SUFFIX.items():
        if name.endswith(suffix):
            return form
    if first_line.startswith("#!"):
        return HASH
    return "no rule"


def problem(path, text):
    """What is wrong with one file, or None."""
    lines = text.splitlines()
    first = lines[0] if lines else ""
    form = rule(path, first)
    if form is None:
        return None
    if form == "no rule":
        return "no licence rule for this kind of file (tests/licence_headers.py)"
    at = 0
    if first.startswith("#!") or first.startswith("<?xml") or (
            form is SEMICOLON and re.fullmatch(r"[\w.-]+\(\d\w*\)( .*)?", first)):
        at = 1
        while at < len(lines) - 1 and not lines[at].strip():
            at += 1
    licence = OTHER_LICENCE.get(path, LICENCE)
    wanted = f"{form[0]}SPDX-License-Identifier: {licence}{form[1]}"
    found = lines[at] if len(lines) > at else ""
    if found.rstrip() != wanted:
        return f"line {at + 1} should be '{wanted}', is '{found}'"
    return None


def files_of(root):
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        names = [n for n in listed.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in (".git", "out", "__pycache__")
                       and not (top == root and d.startswith("build"))]
            names += [os.path.relpath(os.path.join(top, f), root) for f in files]
    # A file deleted but not yet committed is still listed.
    return sorted(n for n in names if os.path.isfile(os.path.join(root, n)))


def check_tree(root):
    problems = []
    for name in files_of(root):
        with open(os.path.join(root, name), "rb") as f:
            text = f.read(4096).decode("utf-8", errors="replace")
        found = problem(name, text)
        if found:
            problems.append(f"{name}: {found}")
    return problems


def self_test():
    good = {
        "a/x.cpp": "// SPDX-License-Identifier: MIT\n#pragma once\n",
        "a/CMakeLists.txt": "# SPDX-License-Identifier: MIT\nadd_library(x)\n",
        "a/run.sh": "#!/bin/sh\n# SPDX-License-Identifier: MIT\n",
        "a/run": "#!/usr/bin/env bash\n# SPDX-License-Identifier: MIT\n",
        "a/p.svg": '<?xml version="1.0"?>\n<!-- SPDX-License-Identifier: MIT -->\n<svg/>\n',
        "a/t.1.scd": "t(1)\n; SPDX-License-Identifier: MIT\n",
        "a/u.1.scd": "u(1)\n\n; SPDX-License-Identifier: MIT\n",
        "resources/io.github.tervalo.Tervalo.metainfo.xml":
            '<?xml version="1.0"?>\n<!-- SPDX-License-Identifier: CC0-1.0 -->\n',
        "a/notes.md": "# notes\n",
    }
    bad = {
        "b/x.cpp": "#pragma once\n// SPDX-License-Identifier: MIT\n",  # not the first line
        "b/y.h": "# SPDX-License-Identifier: MIT\n",  # wrong comment form
        "b/CMakeLists.txt": "# SPDX-License-Identifier: GPL-3.0\n",  # wrong licence
        "b/run": "#!/bin/sh\necho\n",
        "b/p.ui": '<?xml version="1.0"?>\n<ui/>\n',
        "b/t.1.scd": "t(1)\n\n# NAME\n",
        "b/data.json": "{}\n",  # a kind with no rule
        "b/empty.py": "",
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**good, **bad}.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        flagged = {p.split(":")[0] for p in check_tree(root)}
    if flagged != set(bad):
        print(f"FAILED: flagged {sorted(flagged)}, expected {sorted(bad)}")
        return 1
    print("passed")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check_tree(sys.argv[1])
    for p in problems:
        print(p)
    print(f"FAILED: {len(problems)} files" if problems else "passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
