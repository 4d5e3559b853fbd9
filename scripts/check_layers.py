#!/usr/bin/env python3
"""Checks that the folders under kolm/ form a stack: a file may include
headers of its own folder and of folders below it, never of a folder above.

The stack is LAYERS below, lowest first; folders on one line are beside each
other and include nothing of one another. A folder under kolm/ that is not
listed is an error, so every new folder takes its place here. A nested
folder listed on its own ("p9/wire") is a layer apart from its parent; other
nested folders belong to their parent. Prints every
upward or sideways include and every circle of the folder graph; exits 1 when
there is any.

Folders beside kolm/ in BESIDE are layers of the stack too, walked the same
way; nothing under kolm/ includes them, and each includes only the folders it
lists.

Usage: scripts/check_layers.py [repository root]
"""

import os
import re
import sys

LAYERS = [
    ["platform"],
    ["runtime"],
    ["hostlib"],
    ["policy", "p9/wire"],
    ["storage", "kolm9p"],
    ["btree"],
    ["trees"],
    ["chunkstore"],
    ["logical"],
    ["fs"],
    ["volume"],
    ["fsck"],
    ["server"],
    ["p9"],
    ["proxy"],
    ["manager"],
]

# The kernel-side 9P client module: a library of its own on the runtime and
# the wire codec.
BESIDE = {
    "kolm9p": {"platform", "runtime", "p9/wire"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"kolm/([^"]+)"')
INCLUDE_BESIDE = re.compile(r'^\s*#\s*include\s+"(' + "|".join(BESIDE) + r')/[^"]+"')


def shown(folder):
    return folder + "/" if folder in BESIDE else "kolm/" + folder


def level_of():
    level = {}
    for i, line in enumerate(LAYERS):
        for folder in line:
            level[folder] = i
    return level


def folder_of(rel, listed):
    """The layer folder of a path below kolm/: its longest listed prefix,
    else its first component."""
    parts = rel.split("/")[:-1]
    for n in range(len(parts), 1, -1):
        candidate = "/".join(parts[:n])
        if candidate in listed:
            return candidate
    return parts[0] if parts else ""


def folder_edges(root, listed):
    """(from folder, to folder) -> [(file, line number)] for includes between folders."""
    edges = {}
    walks = [("kolm", None)] + [(folder, folder) for folder in sorted(BESIDE)]
    for top, own in walks:
        base = os.path.join(root, top)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".h", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, base).replace(os.sep, "/")
                src = own if own else folder_of(rel, listed)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if m:
                            dst = folder_of(m.group(1), listed)
                        else:
                            m = INCLUDE_BESIDE.match(text)
                            if not m:
                                continue
                            dst = m.group(1)
                        if dst and dst != src:
                            edges.setdefault((src, dst), []).append((top + "/" + rel, n))
    return edges


def circles(edges):
    """The strongly connected components of more than one folder (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    level = level_of()
    failed = False

    present = sorted(d for d in os.listdir(os.path.join(root, "kolm"))
                     if os.path.isdir(os.path.join(root, "kolm", d)))
    present += sorted(f for f in level if "/" in f
                      and os.path.isdir(os.path.join(root, "kolm", f)))
    for folder in present:
        if folder not in level:
            print(f"kolm/{folder}: not in the layer stack of scripts/check_layers.py")
            failed = True

    edges = folder_edges(root, level)
    for (a, b), where in sorted(edges.items()):
        if a not in level or b not in level:
            continue
        if level[b] >= level[a]:
            kind = "sideways" if level[b] == level[a] else "upward"
        elif b in BESIDE:
            kind = "forbidden"
        elif a in BESIDE and b not in BESIDE[a]:
            kind = "unlisted"
        else:
            continue
        for rel, n in where:
            print(f"{rel}:{n}: {kind} include of {shown(b)} from {shown(a)}")
        failed = True

    for comp in circles(edges):
        print("circle: " + " <-> ".join(shown(c) for c in comp))
        failed = True

    if failed:
        return 1
    print("layers: no upward includes and no circles among "
          f"{len(present)} folders under kolm/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
