#!/usr/bin/env python3
"""Checks that includes between source folders form no cycle and that the library never includes the
application. Prints the folder graph with --graph. Run by CTest as FolderDependencies."""
import os
import re
import sys

ROOTS = {"zorim_transport/src": "transport", "zorim_app": "app"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path, top):
    rel = os.path.relpath(os.path.dirname(path), top)
    return rel if rel != "." else ""


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "."
    show = "--graph" in sys.argv
    edges = {}
    errors = []
    for top, label in ROOTS.items():
        base = os.path.join(repo, top)
        for dirpath, _, files in os.walk(base):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                node = f"{label}/{folder_of(path, base)}".rstrip("/")
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    for other_top, other_label in ROOTS.items():
                        candidate = os.path.join(repo, other_top, target)
                        if os.path.isfile(candidate):
                            dest = f"{other_label}/{folder_of(candidate, os.path.join(repo, other_top))}".rstrip("/")
                            if dest != node:
                                edges.setdefault(node, set()).add(dest)
                                if label == "transport" and other_label == "app":
                                    errors.append(f"{path} includes the application header {target}")
                            break
    if show:
        for node in sorted(edges):
            print(node, "->", ", ".join(sorted(edges[node])))
    # Tarjan's strongly connected components: a component of two or more folders is a cycle.
    index, low, stack, on_stack, components = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(set(edges) | {w for ws in edges.values() for w in ws}):
        if v not in index:
            visit(v)
    for component in components:
        errors.append("include cycle between folders: " + " <-> ".join(component))
    for error in errors:
        print(error)
    if errors:
        return 1
    print("no include cycle between", len(index), "folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
