#!/usr/bin/env python3
"""The README's layer table and every folder's README.md say what the build
says: the table lists the libraries in the order CMakeLists.txt declares
them, and its "uses" column, like the "Uses:" line of the folder's README,
names exactly the libraries the folder's DEPS declare. A folder README
stays under a screen.

    readme_layers.py ROOT BUILD/layers.txt"""
import re
import sys

MAX_LINES = 40
# A library named only where it is built: may be named with this note
# although the build at hand does not declare it.
WHERE_BUILT = re.compile(r"`(qv_\w+)` \(where it is built\)")


def manifest(path):
    """Libraries in declaration order: (name, folder, direct deps)."""
    libraries = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "library":
                libraries.append((words[1], words[2], set()))
            elif words and words[0] == "deps":
                libraries[-1][2].add(words[1])
    return libraries


def named(text):
    """The libraries a "uses" text names, and those marked where built."""
    return set(re.findall(r"`(qv_\w+)`", text)), set(WHERE_BUILT.findall(text))


def compare(where, text, deps):
    names, optional = named(text)
    if names - optional <= deps <= names:
        return []
    return [f"{where}: names {sorted(names)}, the build declares {sorted(deps)}"]


def table_rows(readme):
    rows = []
    for line in readme.splitlines():
        m = re.match(r"\| `([^`]+)` \| `(qv_\w+|qvsync)` \| ([^|]*) \|", line)
        if m:
            rows.append((m.group(1).rstrip("/"), m.group(2), m.group(3)))
    return rows


def problems(root, libraries):
    found = []
    with open(f"{root}/README.md", encoding="utf-8") as f:
        rows = [r for r in table_rows(f.read()) if r[1] != "qvsync"]
    if [(folder, name) for folder, name, _ in rows] != [(folder, name) for name, folder, _ in libraries]:
        found.append(f"README.md: the layer table lists {[r[1] for r in rows]}, "
                     f"the build declares {[lib[0] for lib in libraries]}")
    uses = {name: text for _, name, text in rows}
    for name, folder, deps in libraries:
        if name in uses:
            found += compare(f"README.md, row {name}", uses[name], deps)
        try:
            with open(f"{root}/{folder}/README.md", encoding="utf-8") as f:
                text = f.read()
        except OSError:
            found.append(f"{folder}/README.md: missing")
            continue
        lines = text.splitlines()
        if len(lines) > MAX_LINES:
            found.append(f"{folder}/README.md: {len(lines)} lines, more than a screen ({MAX_LINES})")
        if f"`{name}`" not in lines[0]:
            found.append(f"{folder}/README.md: its title does not name {name}")
        m = re.search(r"^\*\*Uses:\*\*(.*?)(?:\n\n|\Z)", text, re.M | re.S)
        if not m:
            found.append(f"{folder}/README.md: no **Uses:** paragraph")
            continue
        found += compare(f"{folder}/README.md", m.group(1), deps)
    return found


def main():
    root, layers = sys.argv[1], sys.argv[2]
    found = problems(root, manifest(layers))
    for p in found:
        print(p)
    if found:
        print(f"readme_layers: {len(found)} difference(s) between the READMEs and the build")
        return 1
    print("readme_layers: the layer table and every folder README match the build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
