#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the local links of the README and the guides: every inline link or image and every
reference definition outside code must lead to a file or folder that exists, and a #fragment to
a heading (or an <a id/name>) of the target Markdown file. Web and mail links are not fetched.

    check_links.py --root SOURCE [-v] [FILE.md...]    (default: README.md and docs/**/*.md)
    check_links.py --self-test

Every broken link is printed as FILE:LINE: target — reason; the exit status is then 1.
"""

import argparse
import glob
import os
import re
import sys
import unicodedata
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import markdown_blocks  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REMOTE = re.compile(r"^(?:[a-zA-Z][a-zA-Z0-9+.-]*:)")
REFERENCE = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*(<[^>]*>|\S+)")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:\s+(.*?))?(?:\s+#+)?\s*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)\s*$")
ANCHOR_TAG = re.compile(r"<a\s[^>]*?\b(?:id|name)\s*=\s*[\"']([^\"']+)[\"']", re.I)
HTML_TARGET = re.compile(r"<(?:a|img)\s[^>]*?\b(?:href|src)\s*=\s*[\"']([^\"']+)[\"']", re.I)


def strip_code_spans(text):
    """The line with its code spans blanked (same length, so columns stay)."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "`":
            run = len(text[i:]) - len(text[i:].lstrip("`"))
            close = text.find("`" * run, i + run)
            while close != -1 and text[close + run:close + run + 1] == "`":
                close = text.find("`" * run, close + run + 1)
            if close == -1:
                out.append(text[i:i + run])
                i += run
                continue
            out.append(" " * (close + run - i))
            i = close + run
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def inline_targets(text):
    """The destinations of the inline links and images on a line: what follows each "](" up to
    the matching ")", without a title."""
    found = []
    for m in re.finditer(r"\]\(", text):
        i = m.end()
        while i < len(text) and text[i] == " ":
            i += 1
        if text[i:i + 1] == "<":
            end = text.find(">", i)
            if end == -1:
                continue
            found.append(text[i + 1:end])
            continue
        depth, j = 0, i
        while j < len(text):
            c = text[j]
            if c == "\\":
                j += 2
                continue
            if c == "(":
                depth += 1
            elif c == ")":
                if depth == 0:
                    break
                depth -= 1
            elif c.isspace():
                break
            j += 1
        if j > i:
            found.append(text[i:j])
    return found


def plain_heading_text(text):
    text = re.sub(r"!\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\[[^\]]*\]", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    return text.replace("`", "")


def slug(text):
    """The anchor GitHub gives a heading: lower case, only letters, digits, spaces, hyphens and
    underscores kept, spaces made hyphens."""
    kept = []
    for c in plain_heading_text(text).strip().lower():
        if c.isalnum() or c in " -_" or unicodedata.category(c).startswith("M"):
            kept.append(c)
    return "".join(kept).replace(" ", "-")


class Document:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.lines = f.read().splitlines()
        self.prose, _ = markdown_blocks.parse(self.lines)
        self._anchors = None

    def anchors(self):
        if self._anchors is None:
            anchors, counts = set(), {}
            previous = None  # the prose line just above, for setext headings
            for number, text in self.prose:
                heading = None
                m = ATX.match(text)
                if m:
                    heading = m.group(2) or ""
                else:
                    s = SETEXT.match(text)
                    if (s and previous and previous[0] == number - 1 and previous[1].strip()
                            and not ATX.match(previous[1])):
                        heading = previous[1]
                if heading is not None:
                    base = slug(heading)
                    n = counts.get(base, 0)
                    counts[base] = n + 1
                    anchors.add(base if n == 0 else f"{base}-{n}")
                for a in ANCHOR_TAG.findall(text):
                    anchors.add(a)
                previous = (number, text)
            self._anchors = anchors
        return self._anchors

    def targets(self):
        """(line, target) for every link of the file outside code."""
        for number, text in self.prose:
            plain = strip_code_spans(text)
            m = REFERENCE.match(plain)
            if m:
                target = m.group(2)
                yield number, target[1:-1] if target.startswith("<") else target
                continue
            for target in inline_targets(plain):
                yield number, target
            for target in HTML_TARGET.findall(plain):
                yield number, target


def check_file(path, root, documents, verbose=False, show=None):
    """The problems of one file, as (line, target, reason)."""
    show = show or (lambda text: print(text))
    doc = documents.setdefault(os.path.abspath(path), Document(path))
    problems = []
    for number, target in doc.targets():
        if REMOTE.match(target):
            if verbose:
                show(f"{path}:{number}: {target} — not fetched")
            continue
        address, _, fragment = target.partition("#")
        address = urllib.parse.unquote(address)
        fragment = urllib.parse.unquote(fragment)
        if not address:
            resolved = os.path.abspath(path)
        elif address.startswith("/"):
            resolved = os.path.normpath(os.path.join(root, address.lstrip("/")))
        else:
            resolved = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(path)),
                                                     address))
        if not os.path.exists(resolved):
            problems.append((number, target,
                             f"no such file or folder: {os.path.relpath(resolved, root)}"))
            continue
        if address.endswith("/") and not os.path.isdir(resolved):
            problems.append((number, target, "not a folder"))
            continue
        if not fragment:
            continue
        if os.path.isdir(resolved) or not resolved.endswith(".md"):
            if verbose:
                show(f"{path}:{number}: {target} — fragment of a file that is not Markdown, "
                     "not checked")
            continue
        key = os.path.abspath(resolved)
        if key not in documents:
            documents[key] = Document(resolved)
        if fragment not in documents[key].anchors():
            where = "this file" if not address else os.path.relpath(resolved, root)
            problems.append((number, target, f"no heading or anchor #{fragment} in {where}"))
    return problems


def default_files(root):
    files = [os.path.join(root, "README.md")]
    files += sorted(glob.glob(os.path.join(root, "docs", "**", "*.md"), recursive=True))
    return [f for f in files if os.path.exists(f)]


def check(files, root, verbose=False):
    documents, broken = {}, []
    for path in files:
        for number, target, reason in check_file(path, root, documents, verbose):
            broken.append(f"{os.path.relpath(path, root)}:{number}: {target} — {reason}")
    return broken


# What bad.md must give, exactly.
EXPECTED_BAD = [
    "bad.md:3: missing.md — no such file or folder: missing.md",
    "bad.md:4: nothing/ — no such file or folder: nothing",
    "bad.md:5: other.md/ — not a folder",
    "bad.md:6: #no-such-heading — no heading or anchor #no-such-heading in this file",
    "bad.md:7: other.md#no-such-heading — no heading or anchor #no-such-heading in other.md",
    "bad.md:8: other.md#setting-up-tervalo-switch-2 — no heading or anchor "
    "#setting-up-tervalo-switch-2 in other.md",
    "bad.md:9: #Bad-links — no heading or anchor #Bad-links in this file",
    "bad.md:10: sub/missing.svg — no such file or folder: sub/missing.svg",
    "bad.md:11: /sub/missing.md — no such file or folder: sub/missing.md",
    "bad.md:12: sub/missing.png — no such file or folder: sub/missing.png",
    "bad.md:14: missing-too.md — no such file or folder: missing-too.md",
    "bad.md:15: other.md#nowhere — no heading or anchor #nowhere in other.md",
]


def self_test():
    """The fixtures hold a good and a bad link of each kind; exactly the bad ones must be
    found, and a file of good links only must pass."""
    root = os.path.join(HERE, "fixtures", "links")
    got = check([os.path.join(root, "good.md")], root)
    failures = [f"good.md reported: {line}" for line in got]
    got = check([os.path.join(root, "bad.md")], root)
    expected = EXPECTED_BAD
    for line in expected:
        if line not in got:
            failures.append(f"not found: {line}")
    for line in got:
        if line not in expected:
            failures.append(f"found but not expected: {line}")
    for line in failures:
        print(line)
    print(f"self-test: {len(expected)} broken links expected, {len(got)} found, "
          f"{'passed' if not failures else 'FAILED'}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.getcwd(), help="the source tree")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="also list the web links and fragments that are not checked")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    root = os.path.abspath(args.root)
    files = args.files or default_files(root)
    broken = check(files, root, args.verbose)
    for line in broken:
        print(line)
    print(f"{len(files)} files, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
