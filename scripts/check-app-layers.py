#!/usr/bin/env python3
"""Checks that app/ reads from the top down: no include from one of its modules to one above it.

Each folder below app/ is a node (app/chat/stream and app/chat are two nodes), and so is each
top-level module of app/ (app/assembly.hpp and app/assembly.cpp are one node). An include of
"app/..." from a node's file to another node's file is an edge. The modules stand in a layered order
exactly when these edges form no cycle, so the check fails on any cycle and names, for each edge of
it, one include that makes it. Tests are left out: a test may reach up to the flow it drives.

Usage: check-app-layers.py [root]   (root defaults to the repository holding this script)
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"app/([^"]+)"')


def node_of(path_in_app):
    folder, name = os.path.split(path_in_app)
    return folder if folder else os.path.splitext(name)[0]


def is_test(name):
    return os.path.splitext(name)[0].endswith("_test")


def read_edges(app_root):
    edges = collections.defaultdict(dict)  # node -> {node it includes: one include that does it}
    for folder, _, names in os.walk(app_root):
        for name in sorted(names):
            if not name.endswith((".hpp", ".cpp")) or is_test(name):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, app_root)
            source = node_of(rel)
            with open(path, encoding="utf-8", errors="replace") as text:
                for line in text:
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = node_of(match.group(1))
                    if target != source:
                        edges[source].setdefault(target, f"app/{rel} includes app/{match.group(1)}")
    return edges


def cycles(edges):
    """The strongly connected components of more than one node (Tarjan, iterative)."""
    nodes = sorted(set(edges) | {t for targets in edges.values() for t in targets})
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, targets = work[-1]
            advanced = False
            for target in targets:
                if target not in index:
                    index[target] = low[target] = counter
                    counter += 1
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(edges.get(target, {})))))
                    advanced = True
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    edges = read_edges(os.path.join(root, "app"))
    found = cycles(edges)
    for component in found:
        members = set(component)
        print("app/ modules that include each other in a circle: " + ", ".join(component))
        for source in component:
            for target, example in sorted(edges.get(source, {}).items()):
                if target in members:
                    print(f"  {source} -> {target}: {example}")
    if found:
        return 1
    count = sum(len(targets) for targets in edges.values())
    print(f"app/ layers: {count} includes between modules, none up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
