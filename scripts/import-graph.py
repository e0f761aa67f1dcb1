#!/usr/bin/env python3
"""The folder-level import graph of src/, and the rules it must keep.

Reads every `#include "..."` line of the sources under src/, resolves it as
the compiler does (beside the including file, then from src/), and prints one
edge per pair of folders, "from -> to" (or a DOT graph with --dot). Includes
that name no file under src/ (generated headers) are left out.

It exits 1, naming the offending includes, when
  - a folder under src/providers/database is included from a folder below it
    (a part reaching up into the folder that contains it);
  - sibling folders under src/providers/database include each other in a
    circle, directly or through the folders inside them (the pool manager in
    one folder with the engines' driver pieces would make one: that folder
    reaches the factory, the factory the engines, the engines that folder);
  - there is a circle between the top-level folders of src/.
A folder may include its siblings and what they hold, and the siblings of the
folders that contain it (postgres/ using driver/, pool/ using factory/), as
long as no circle results.
"""

import argparse
import os
import re
import signal
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".cpp", ".cc", ".hpp", ".h", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
GUARDED = "providers/database"


def source_files(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def resolve(src, including_file, name):
    for base in (os.path.dirname(including_file), src):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path) and path.startswith(src + os.sep):
            return path
    return None


def folder_of(src, path):
    return os.path.relpath(os.path.dirname(path), src).replace(os.sep, "/")


def read_includes(src):
    """(from folder, to folder, including file, line number) for each include between folders."""
    found = []
    for path in source_files(src):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(src, path, m.group(1))
                if target is None:
                    continue
                a, b = folder_of(src, path), folder_of(src, target)
                if a != b:
                    found.append((a, b, os.path.relpath(path, os.path.dirname(src)), number))
    return found


def parts(folder):
    return [] if folder == "." else folder.split("/")


def is_below(folder, ancestor):
    p, q = parts(folder), parts(ancestor)
    return len(p) > len(q) and p[: len(q)] == q


def under_guarded(folder):
    return folder == GUARDED or is_below(folder, GUARDED)


def strongly_connected(edges):
    """Tarjan's components of more than one node, each as a sorted list."""
    graph = defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative, so that a deep tree cannot exhaust Python's recursion.
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return result


def sibling_edge(a, b):
    """The edge between the children of the deepest folder holding both, or None when one holds the other."""
    p, q = parts(a), parts(b)
    common = 0
    while common < min(len(p), len(q)) and p[common] == q[common]:
        common += 1
    if common == len(p) or common == len(q):
        return None
    parent = "/".join(p[:common]) or "."
    return parent, "/".join(p[: common + 1]), "/".join(q[: common + 1])


def circles(includes, edge_of):
    """Circles of the graph edge_of makes from the includes, each with the includes behind its edges."""
    by_edge = defaultdict(list)
    for a, b, path, number in includes:
        edge = edge_of(a, b)
        if edge is not None:
            by_edge[edge].append((path, number, a, b))
    problems = []
    for component in strongly_connected(by_edge.keys()):
        members = set(component)
        behind = []
        for (x, y), sites in sorted(by_edge.items()):
            if x in members and y in members:
                path, number, a, b = sites[0]
                more = f" (and {len(sites) - 1} more)" if len(sites) > 1 else ""
                behind.append(f"    {x} -> {y}: {path}:{number} includes {b}{more}")
        problems.append((component, behind))
    return problems


def check(includes):
    problems = []
    for a, b, path, number in includes:
        if under_guarded(b) and is_below(a, b):
            problems.append(f"{path}:{number}: {a} reaches up into {b}, a folder that contains it")

    def guarded_siblings(a, b):
        edge = sibling_edge(a, b)
        if edge is None or not under_guarded(edge[0]):
            return None
        return edge[1], edge[2]

    for component, behind in circles(includes, guarded_siblings):
        problems.append("circle between sibling folders " + ", ".join(component) + ":\n" + "\n".join(behind))

    def top_level(a, b):
        x, y = parts(a)[:1], parts(b)[:1]
        if not x or not y or x == y:
            return None
        return x[0], y[0]

    for component, behind in circles(includes, top_level):
        problems.append("circle between top-level folders " + ", ".join(component) + ":\n" + "\n".join(behind))
    return problems


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--src", default=os.path.join(os.path.dirname(here), "src"),
                        help="the source folder (default: src/ of this checkout)")
    parser.add_argument("--dot", action="store_true", help="print a DOT graph instead of a list of edges")
    parser.add_argument("--check-only", action="store_true", help="print nothing but the problems")
    args = parser.parse_args()

    src = os.path.abspath(args.src)
    if not os.path.isdir(src):
        print(f"import-graph: no folder {src}", file=sys.stderr)
        return 2
    includes = read_includes(src)
    edges = sorted({(a, b) for a, b, _, _ in includes})

    if not args.check_only:
        if args.dot:
            print("digraph imports {")
            print("  rankdir=LR;")
            for a, b in edges:
                print(f'  "{a}" -> "{b}";')
            print("}")
        else:
            for a, b in edges:
                print(f"{a} -> {b}")

    problems = check(includes)
    for problem in problems:
        print("import-graph: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
