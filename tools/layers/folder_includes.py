#!/usr/bin/env python3
"""The native folders' include graph, checked against the layer order of docs/ARCHITECTURE.md.

A folder's files include headers of its own layer or of the layers below it, never of one
above; among the features (one layer), no folders include each other in a circle. Run by the
lint stage (scripts/test.d/05-lint.sh); exits 1 and names each include that breaks the order.
  --edges      prints every include from one folder into another, with the files.
  --top=DIR    checks the tree at DIR in place of this one.
"""
import re
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
for arg in sys.argv[1:]:
    if arg.startswith("--top="):
        TOP = Path(arg[len("--top="):]).resolve()
ROOTS = [TOP / "src", TOP]  # the build's include folders, in its order
SCANNED = ["src", "platform", "bridges", "config", "shell", "tools/fc-invoke"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# From the bottom up. A folder under src/ not named here is a feature.
LAYERS = [
    ("common", ["src/common"]),
    ("configuration", ["config"]),
    ("platform and bridges", ["platform", "bridges"]),
    ("shell core", ["shell/core"]),
    ("shell backends", ["shell/headless", "shell/gtk"]),
    ("commands", ["src/commands"]),
    ("features", None),
    ("app", ["src/app"]),
    ("entry points", ["src", "tools/fc-invoke"]),
]
FEATURES = next(i for i, (_, folders) in enumerate(LAYERS) if folders is None)


def folder_of(path: Path) -> str:
    rel = path.relative_to(TOP).parts
    if rel[0] == "src":
        return "src/" + rel[1] if len(rel) > 2 else "src"
    if rel[0] in ("shell", "tools"):
        return rel[0] + "/" + rel[1]
    return rel[0]


def layer_of(folder: str) -> int:
    for i, (_, folders) in enumerate(LAYERS):
        if folders and folder in folders:
            return i
    if folder.startswith("src/"):
        return FEATURES
    raise SystemExit(f"folder_includes: {folder} has no layer: name it in LAYERS")


def sources():
    for d in SCANNED:
        for p in sorted((TOP / d).rglob("*")):
            if p.suffix in (".cpp", ".hpp", ".h", ".cc") and p.is_file():
                yield p


def resolve(name: str, including: Path):
    for base in [including.parent, *ROOTS]:
        cand = (base / name).resolve()
        if cand.is_file() and TOP in cand.parents:
            return cand
    return None  # a system or generated header


def edges():
    """{(from_folder, to_folder): [(file, included header), ...]} between folders."""
    out = {}
    for p in sources():
        for name in INCLUDE.findall(p.read_text(errors="replace")):
            target = resolve(name, p)
            if target is None or not any(target.is_relative_to(TOP / d) for d in SCANNED):
                continue
            fr, to = folder_of(p), folder_of(target)
            if fr != to:
                out.setdefault((fr, to), []).append((str(p.relative_to(TOP)), str(target.relative_to(TOP))))
    return out


def circles(e):
    """The folders that reach each other through includes (Tarjan's components of two or more)."""
    graph = {}
    for a, b in e:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def problems(e):
    out = []
    for (a, b), files in sorted(e.items()):
        if layer_of(b) > layer_of(a):
            out.append(f"{a} ({LAYERS[layer_of(a)][0]}) includes {b}, a layer above it ({LAYERS[layer_of(b)][0]}):")
            out.extend(f"    {f} includes {h}" for f, h in files)
    for part in circles(e):
        out.append("these folders include each other in a circle: " + ", ".join(part))
        for (a, b), files in sorted(e.items()):
            if a in part and b in part:
                out.extend(f"    {f} includes {h}" for f, h in files)
    return out


if __name__ == "__main__":
    e = edges()
    if "--edges" in sys.argv:
        for (a, b), files in sorted(e.items()):
            print(f"{a} -> {b}: " + ", ".join(f"{f} ({h})" for f, h in files))
        sys.exit(0)
    found = problems(e)
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
