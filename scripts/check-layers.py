#!/usr/bin/env python3
"""Fails when an include reaches up a layer.

The layers are the folders of src/, in the order of src/layers.txt (lowest first). A file in
src/<layer>/ may include from its own layer and the layers before it. The files at the top of
src/ (the program's entry) may include from any layer. The reference service (refservice/)
sits beside the application and may include only from the layers below REFSERVICE_BELOW.

Usage: scripts/check-layers.py [source-root]   (default: the folder above this script)
"""

import pathlib
import re
import sys

# The reference service must never need the client's backend or application.
REFSERVICE_BELOW = "backend"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp"}


def read_layers(root):
    layers = []
    for line in (root / "src" / "layers.txt").read_text().splitlines():
        name = line.split("#", 1)[0].strip()
        if name:
            layers.append(name)
    return layers


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def main():
    if len(sys.argv) > 1:
        root = pathlib.Path(sys.argv[1]).resolve()
    else:
        root = pathlib.Path(__file__).resolve().parent.parent
    layers = read_layers(root)
    rank = {name: i for i, name in enumerate(layers)}
    if REFSERVICE_BELOW not in rank:
        sys.exit(f"check-layers: {REFSERVICE_BELOW!r} is not a layer of src/layers.txt")
    src = root / "src"
    problems = []

    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rank:
            problems.append(f"src/{folder.name}/: a folder that src/layers.txt does not list")

    # (file, the layer it belongs to, the highest rank it may include from)
    files = []
    for path in sources(src):
        rel = path.relative_to(root)
        parts = path.relative_to(src).parts
        if len(parts) == 1:
            files.append((rel, None, len(layers) - 1))  # the entry sits on top
        elif parts[0] in rank:
            files.append((rel, parts[0], rank[parts[0]]))
    for path in sources(root / "refservice"):
        files.append((path.relative_to(root), "refservice", rank[REFSERVICE_BELOW] - 1))

    for rel, own, limit in files:
        text = (root / rel).read_text(errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = m.group(1).split("/", 1)[0]
            if own == "refservice" and target == "refservice":
                continue
            if target not in rank:
                problems.append(f"{rel}:{number}: includes \"{m.group(1)}\" from the unknown "
                                f"folder {target!r}")
            elif rank[target] > limit:
                if own == "refservice":
                    problems.append(f"{rel}:{number}: refservice includes \"{m.group(1)}\" "
                                    f"from layer {target!r}; it may use only the layers "
                                    f"below {REFSERVICE_BELOW!r}")
                else:
                    problems.append(f"{rel}:{number}: layer {own!r} includes \"{m.group(1)}\" "
                                    f"from layer {target!r}, which lies above it")

    if problems:
        print("check-layers: includes that break the layer order "
              f"({' < '.join(layers)}):", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"check-layers: {len(files)} files keep the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
