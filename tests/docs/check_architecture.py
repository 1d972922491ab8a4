#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Keeps the architecture picture true.

    check_architecture.py edges PICTURE --source DIR --cmake CMAKE --work DIR
                          [--generator G] [--cxx-compiler CXX] [--prefix-path P]
        configures a fresh tree of DIR (tests left out) with `cmake --graphviz`, and compares its
        targets and their direct dependencies with the nodes and edges of PICTURE
    check_architecture.py edges PICTURE --cmake-graph FILE
        the same against a graph CMake wrote earlier
    check_architecture.py svg PICTURE SVG --cmake CMAKE --renderer SCRIPT --work DIR [--dot DOT]
        renders PICTURE through SCRIPT and compares the result with the committed SVG
    check_architecture.py --self-test
        shows that a missing or an extra edge or target is caught

Exit status: 0 passed, 1 failed, 77 skipped (svg only: no dot).
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
# CMake's graph carries a legend of its own; its nodes are no targets.
CMAKE_LEGEND = "clusterLegend"
CONFIGURE_TIMEOUT_S = 300


class DotError(Exception):
    pass


_TOKEN = re.compile(
    r"""(?P<space>\s+)
      | (?P<comment>//[^\n]*|/\*.*?\*/|^\#[^\n]*)
      | (?P<string>"(?:[^"\\]|\\.)*")
      | (?P<id>[A-Za-z_\x80-\uffff][A-Za-z_0-9\x80-\uffff]*|-?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?))
      | (?P<punct>->|--|[{}\[\];,=:+])
    """,
    re.VERBOSE | re.DOTALL | re.MULTILINE,
)


def tokenize(text):
    """The tokens of a DOT text as (kind, value): 'id' (quoted or not, unquoted) or 'punct'."""
    tokens = []
    pos = 0
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        if not match:
            line = text.count("\n", 0, pos) + 1
            raise DotError(f"line {line}: cannot read {text[pos:pos + 20]!r}")
        pos = match.end()
        kind = match.lastgroup
        if kind in ("space", "comment"):
            continue
        value = match.group(kind)
        if kind == "string":
            # Only \" is an escape in DOT (and a backslash before a line break joins lines).
            value = re.sub(r'\\(["\n])', lambda m: "" if m.group(1) == "\n" else m.group(1),
                           value[1:-1])
            kind = "id"
        tokens.append((kind, value))
    return tokens


class Graph:
    def __init__(self):
        self.nodes = {}  # id -> attributes
        self.edges = []  # (tail, head, attributes)
        self.skipped = set()  # ids declared in a skipped subgraph


class _Parser:
    """The part of the DOT language a hand-written picture and CMake's output use: nodes, edges
    (also chained), attributes, subgraphs. An edge to a whole subgraph is refused rather than
    misread."""

    def __init__(self, tokens, skip_subgraphs):
        self.tokens = tokens
        self.pos = 0
        self.skip = set(skip_subgraphs)
        self.graph = Graph()

    def peek(self, offset=0):
        at = self.pos + offset
        return self.tokens[at] if at < len(self.tokens) else (None, None)

    def take(self, value=None):
        token = self.peek()
        if token[0] is None:
            raise DotError("the text ends early")
        if value is not None and token[1] != value:
            raise DotError(f"expected {value!r}, found {token[1]!r}")
        self.pos += 1
        return token

    def keyword(self, word, offset=0):
        kind, value = self.peek(offset)
        return kind == "id" and value.lower() == word

    def parse(self):
        if self.keyword("strict"):
            self.take()
        if not (self.keyword("digraph") or self.keyword("graph")):
            raise DotError("not a graph")
        self.take()
        if self.peek()[1] != "{":
            self.take()  # its name
        self.take("{")
        self.statements(skipping=False)
        self.take("}")
        if self.peek()[0] is not None:
            raise DotError(f"text after the graph: {self.peek()[1]!r}")
        return self.graph

    def statements(self, skipping):
        while self.peek()[1] not in ("}", None):
            self.statement(skipping)
            if self.peek()[1] == ";":
                self.take()

    def attributes(self):
        attrs = {}
        while self.peek()[1] == "[":
            self.take()
            while self.peek()[1] != "]":
                key = self.id()
                value = "true"
                if self.peek()[1] == "=":
                    self.take()
                    value = self.id()
                attrs[key] = value
                if self.peek()[1] in (",", ";"):
                    self.take()
            self.take("]")
        return attrs

    def id(self):
        kind, value = self.take()
        if kind != "id":
            raise DotError(f"expected a name, found {value!r}")
        while self.peek()[1] == "+":  # "a" + "b"
            self.take()
            value += self.id()
        return value

    def statement(self, skipping):
        if self.keyword("subgraph") or self.peek()[1] == "{":
            name = ""
            if self.keyword("subgraph"):
                self.take()
                if self.peek()[1] != "{":
                    name = self.id()
            self.take("{")
            self.statements(skipping or name in self.skip)
            self.take("}")
            if self.peek()[1] in ("->", "--"):
                raise DotError(f"an edge from a whole subgraph ({name or 'unnamed'}) is not read here")
            return
        if any(self.keyword(word) for word in ("graph", "node", "edge")):
            self.take()
            self.attributes()
            return
        if self.peek()[0] == "id" and self.peek(1)[1] == "=":
            self.id()
            self.take("=")
            self.id()
            return
        chain = [self.node_id()]
        while self.peek()[1] in ("->", "--"):
            self.take()
            if self.keyword("subgraph") or self.peek()[1] == "{":
                raise DotError(f"an edge from {chain[-1]} to a whole subgraph is not read here")
            chain.append(self.node_id())
        attrs = self.attributes()
        for node in chain:
            self.declare(node, {} if len(chain) > 1 else attrs, skipping)
        if not skipping:
            for tail, head in zip(chain, chain[1:]):
                self.graph.edges.append((tail, head, attrs))

    def node_id(self):
        node = self.id()
        while self.peek()[1] == ":":  # a port
            self.take()
            self.id()
        return node

    def declare(self, node, attrs, skipping):
        if skipping:
            self.graph.skipped.add(node)
            return
        self.graph.nodes.setdefault(node, {}).update(attrs)


def parse_dot(text, skip_subgraphs=()):
    return _Parser(tokenize(text), skip_subgraphs).parse()


def picture_targets(text):
    """The targets and edges of the hand-written picture: its node names are the targets'."""
    graph = parse_dot(text)
    return set(graph.nodes), {(tail, head) for tail, head, _ in graph.edges}


def cmake_targets(text):
    """The targets and direct dependencies in a graph written by `cmake --graphviz`, by name."""
    graph = parse_dot(text, skip_subgraphs=[CMAKE_LEGEND])
    names = {}
    for node, attrs in graph.nodes.items():
        if node in graph.skipped:
            continue
        if "label" not in attrs:
            raise DotError(f"CMake's node {node} has no label")
        names[node] = attrs["label"]
    edges = set()
    for tail, head, _ in graph.edges:
        if tail in graph.skipped or head in graph.skipped:
            continue
        edges.add((names[tail], names[head]))
    return set(names.values()), edges


def compare(picture, truth, picture_name="the picture"):
    """The differences as lines of text; none when the picture is true."""
    nodes, edges = picture
    real_nodes, real_edges = truth
    problems = []

    def section(title, items, form):
        if items:
            problems.append(f"  {title}:")
            problems.extend(f"    {form(item)}" for item in sorted(items))

    arrow = lambda edge: f"{edge[0]} -> {edge[1]}"
    section("targets missing (in CMake, not in the picture)", real_nodes - nodes, str)
    section("targets extra (in the picture, not in CMake)", nodes - real_nodes, str)
    section("edges missing (in CMake, not in the picture)", real_edges - edges, arrow)
    section("edges extra (in the picture, not in CMake)", edges - real_edges, arrow)
    if problems:
        problems.insert(0, f"{picture_name} does not match CMake's targets:")
    return problems


def configure_graph(args):
    """A fresh configure of the source tree, tests left out, with CMake's graph of it."""
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="targets-", dir=args.work)
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        # Read from the build folder: our targets alone, in one file.
        with open(os.path.join(tree, "CMakeGraphVizOptions.cmake"), "w") as options:
            options.write("set(GRAPHVIZ_EXTERNAL_LIBS FALSE)\n"
                          "set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\n"
                          "set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
        graph_file = os.path.join(work, "targets.dot")
        command = [args.cmake, "-S", args.source, "-B", tree, "-DTERVALO_BUILD_TESTS=OFF",
                   f"--graphviz={graph_file}"]
        if args.generator:
            command += ["-G", args.generator]
        if args.cxx_compiler:
            command.append(f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}")
        if args.prefix_path:
            command.append(f"-DCMAKE_PREFIX_PATH={args.prefix_path}")
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=CONFIGURE_TIMEOUT_S)
        if run.returncode != 0 or not os.path.exists(graph_file):
            raise DotError("configuring for CMake's graph failed:\n" + " ".join(command) + "\n" +
                           run.stdout)
        with open(graph_file) as graph:
            return graph.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_edges(args):
    try:
        with open(args.picture) as picture:
            ours = picture_targets(picture.read())
        if args.cmake_graph:
            with open(args.cmake_graph) as graph:
                text = graph.read()
        else:
            text = configure_graph(args)
        truth = cmake_targets(text)
    except (DotError, OSError, subprocess.TimeoutExpired) as error:
        print(f"FAIL: {error}")
        return 1
    if not truth[0]:
        print("FAIL: CMake's graph names no target")
        return 1
    problems = compare(ours, truth, args.picture)
    if problems:
        print("\n".join(problems))
        print("Direct dependencies only (target_link_libraries and add_dependencies of each "
              "target), Linux build, tests left out; then render the picture again (see svg).")
        return 1
    print(f"{args.picture}: {len(truth[0])} targets and {len(truth[1])} direct dependencies, "
          "as CMake has them")
    return 0


def check_svg(args):
    if not args.dot or not shutil.which(args.dot):
        print(f"SKIPPED: no Graphviz dot here ({args.dot or 'not found'}), so {args.svg} cannot "
              "be rendered to compare (apt-get install graphviz)")
        return SKIPPED
    os.makedirs(args.work, exist_ok=True)
    rendered = os.path.join(args.work, "architecture.svg")
    run = subprocess.run([args.cmake, f"-DDOT={args.dot}", f"-DSOURCE={args.picture}",
                          f"-DOUTPUT={rendered}", "-P", args.renderer],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    if run.returncode != 0:
        print(f"FAIL: rendering {args.picture} failed:\n{run.stdout}")
        return 1
    with open(rendered) as fresh, open(args.svg) as committed:
        want, have = fresh.read(), committed.read()
    if want == have:
        print(f"{args.svg} is the rendering of {args.picture}")
        return 0
    print(f"FAIL: {args.svg} is not the rendering of {args.picture}. Render it again:\n"
          f"  cmake -DDOT={args.dot} -DSOURCE={args.picture} -DOUTPUT={args.svg} "
          f"-P {args.renderer}")
    diff = list(difflib.unified_diff(have.splitlines(), want.splitlines(), "committed",
                                     "rendered now", lineterm="", n=1))
    print("\n".join(diff[:40]) + ("\n..." if len(diff) > 40 else ""))
    return 1


def self_test():
    picture = """// SPDX-License-Identifier: MIT
    digraph "x" {
        graph [rankdir = TB]; node [shape = box];
        subgraph cluster_a { label = "a/"; "prog" [label = "prog\\n(a \\"program\\")"]; lib_a; }
        lib_b
        prog -> lib_a -> lib_b [style = dashed]  /* a chain */
        "prog" -> "lib_b";
    }"""
    cmake = """digraph "x" {
    node [ fontsize = "12" ];
    subgraph clusterLegend { label = "Legend"; legendNode0 [ label = "Executable" ];
      legendNode1 [ label = "Static Library" ]; legendNode0 -> legendNode1 [ style = solid ]; }
        "node0" [ label = "prog", shape = egg ];
        "node1" [ label = "lib_a", shape = octagon ];
        "node2" [ label = "lib_b", shape = octagon ];
        "node0" -> "node1" [ style = dotted ] // prog -> lib_a
        "node1" -> "node2"  // lib_a -> lib_b
        "node0" -> "node2"  // prog -> lib_b
    }"""
    failures = []

    def expect(what, condition):
        if not condition:
            failures.append(what)

    truth = cmake_targets(cmake)
    expect("CMake's graph read", truth == ({"prog", "lib_a", "lib_b"},
                                          {("prog", "lib_a"), ("lib_a", "lib_b"),
                                           ("prog", "lib_b")}))
    expect("a true picture passes", compare(picture_targets(picture), truth) == [])

    cases = {
        "edge missing": (picture.replace('"prog" -> "lib_b";', ""), "prog -> lib_b",
                         "edges missing"),
        "edge extra": (picture.replace("lib_b\n", "lib_b\n lib_b -> prog\n"), "lib_b -> prog",
                       "edges extra"),
        "target missing": (picture.replace("lib_a; ", "").replace("prog -> lib_a -> lib_b",
                                                                  "prog -> lib_b"),
                           "lib_a", "targets missing"),
        "target extra": (picture.replace("lib_b\n", "lib_b\n lib_c\n"), "lib_c",
                         "targets extra"),
    }
    for name, (text, item, heading) in cases.items():
        problems = "\n".join(compare(picture_targets(text), truth))
        expect(f"{name}: caught", heading in problems and item in problems)

    for bad in ("digraph { a -> { b c } }", "digraph { a -> b", "digraph { a -> b } c",
                "digraph { a @ b }"):
        try:
            parse_dot(bad)
            failures.append(f"refused: {bad}")
        except DotError:
            pass

    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print("self-test passed")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    edges = sub.add_parser("edges")
    edges.add_argument("picture")
    edges.add_argument("--cmake-graph")
    edges.add_argument("--source")
    edges.add_argument("--cmake", default="cmake")
    edges.add_argument("--work")
    edges.add_argument("--generator")
    edges.add_argument("--cxx-compiler")
    edges.add_argument("--prefix-path")
    svg = sub.add_parser("svg")
    svg.add_argument("picture")
    svg.add_argument("svg")
    svg.add_argument("--cmake", default="cmake")
    svg.add_argument("--renderer", required=True)
    svg.add_argument("--work", required=True)
    svg.add_argument("--dot", default="")
    args = parser.parse_args()
    if args.mode == "edges":
        if not args.cmake_graph and not (args.source and args.work):
            parser.error("edges needs --cmake-graph, or --source and --work")
        return check_edges(args)
    return check_svg(args)


if __name__ == "__main__":
    sys.exit(main())
