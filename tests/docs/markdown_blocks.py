# SPDX-License-Identifier: MIT
"""The block structure of a Markdown file, as far as the link check and the examples runner need
it: which lines are prose, which belong to fenced code blocks (with their info string) and which
to indented code blocks. List items are followed so that text indented under a list item is not
mistaken for code."""

import re

FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")
LIST_ITEM = re.compile(r"^( *)(?:[-*+]|\d{1,9}[.)])( +|$)")


class Fence:
    def __init__(self, line, info, indent):
        self.line = line  # 1-based line of the opening fence
        self.info = info
        self.indent = indent
        self.body = []  # (line number, text)


def indent_of(text):
    expanded = text.expandtabs(4)
    return len(expanded) - len(expanded.lstrip(" "))


def parse(lines):
    """Gives (prose, fences): prose is a list of (line number, text) outside code, fences the
    fenced blocks in document order."""
    prose, fences = [], []
    fence = None
    list_indent = 0  # the content column of the list item we are in, 0 outside lists
    previous_blank = True
    in_indented_code = False
    for number, raw in enumerate(lines, 1):
        text = raw.rstrip("\n")
        if fence is not None:
            m = FENCE.match(text)
            if (m and m.group(2)[0] == fence.char and len(m.group(2)) >= fence.length
                    and not m.group(3).strip()):
                fences.append(fence)
                fence = None
            else:
                body = text
                strip = min(fence.indent, indent_of(body))
                fence.body.append((number, body.expandtabs(4)[strip:]))
            previous_blank = False
            continue
        blank = not text.strip()
        if blank:
            previous_blank = True
            continue
        indent = indent_of(text)
        item = LIST_ITEM.match(text)
        if previous_blank and not item and indent < list_indent:
            list_indent = 0
        if indent >= list_indent + 4 and (previous_blank or in_indented_code):
            in_indented_code = True
            previous_blank = False
            continue
        in_indented_code = False
        m = FENCE.match(text)
        if m and len(m.group(1)) <= list_indent + 3 and not (
                m.group(2)[0] == "`" and "`" in m.group(3)):
            fence = Fence(number, m.group(3).strip(), len(m.group(1)))
            fence.char, fence.length = m.group(2)[0], len(m.group(2))
            previous_blank = False
            continue
        if item:
            list_indent = len(item.group(0)) if item.group(2) else len(item.group(1)) + 2
        prose.append((number, text))
        previous_blank = False
    if fence is not None:
        fences.append(fence)  # an unclosed fence runs to the end of the file
    return prose, fences
