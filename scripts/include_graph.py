#!/usr/bin/env python3
"""The include graph of zar's packages, and the check that keeps it pointing down.

Reads the packages and their declared dependencies from src/CMakeLists.txt and every
`#include "<package>/..."` below src/<package>/, then prints one line per edge:
`from -> to (number of includes)`. With --check it exits 1 when an include names a
package that is not among the includer's declared dependencies, or when a declared
dependency points to the same or a higher layer. With --dot it prints Graphviz text.

Usage: scripts/include_graph.py [--check] [--dot] [SOURCE_DIR]
"""
import collections
import os
import re
import sys

# Lowest first. A package may depend only on packages of lower layers; a new package
# takes its place here when it lands.
LAYERS = [
    ["base", "embedded"],
    ["platform", "net", "wasm", "pathguard", "version", "applog", "users", "errnote"],
    ["config", "clipvm"],
    ["maps", "hub"],
    ["files"],
    ["media", "doctypes", "virtualvolume", "project"],
    ["convert"],
    ["trash", "tags", "folders", "stats", "menus", "host", "site", "thumbs"],
    ["jobs"],
    ["app"],
    ["server"],
    ["cli"],
]

INCLUDE = re.compile(r'\s*#\s*include\s+"([A-Za-z0-9_]+)/')
PACKAGE = re.compile(r"zar_package\((\w+)((?:\s+DEPS)?[^)]*)\)")


def declared(source_dir):
    text = open(os.path.join(source_dir, "src", "CMakeLists.txt")).read()
    deps = {}
    for m in PACKAGE.finditer(text):
        deps[m.group(1)] = {w[len("zar_"):] for w in m.group(2).split() if w.startswith("zar_")}
    return deps


def includes(source_dir, packages):
    edges = collections.defaultdict(lambda: collections.defaultdict(list))
    for pkg in packages:
        top = os.path.join(source_dir, "src", pkg)
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in packages and m.group(1) != pkg:
                            edges[pkg][m.group(1)].append(f"{os.path.relpath(path, source_dir)}:{number}")
    return edges


def main(argv):
    check = "--check" in argv
    dot = "--dot" in argv
    rest = [a for a in argv if not a.startswith("--")]
    source_dir = rest[0] if rest else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    deps = declared(source_dir)
    layer = {p: i for i, names in enumerate(LAYERS) for p in names}
    edges = includes(source_dir, deps)
    faults = []
    for pkg in sorted(deps):
        if pkg not in layer:
            faults.append(f"{pkg}: not placed in a layer of scripts/include_graph.py")
            continue
        for dep in sorted(deps[pkg]):
            if dep in layer and layer[dep] >= layer[pkg]:
                faults.append(f"{pkg} -> {dep}: declared dependency does not point to a lower layer")
    if dot:
        print("digraph packages {")
    for pkg in sorted(edges):
        for dep in sorted(edges[pkg]):
            sites = edges[pkg][dep]
            if dot:
                print(f'  "{pkg}" -> "{dep}";')
            else:
                print(f"{pkg} -> {dep} ({len(sites)})")
            if dep not in deps.get(pkg, set()):
                faults.append(f"{pkg} -> {dep}: include of an undeclared package at {', '.join(sites[:3])}")
    if dot:
        print("}")
    for fault in faults:
        print("layering: " + fault, file=sys.stderr)
    return 1 if check and faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
