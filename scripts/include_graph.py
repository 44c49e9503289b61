#!/usr/bin/env python3
"""The include graph of zar's packages and rooms, and the check that keeps it pointing down.

Reads the packages and their declared dependencies from src/CMakeLists.txt and every
include below src/<package>/ in each of its forms (`#include "pkg/..."`,
`#include <pkg/...>` and a path relative to the including file), then prints one line
per package edge: `from -> to (number of includes)`. With --rooms it prints the room
edges inside the packages that have rooms instead. With --dot it prints Graphviz text.

With --check it exits 1 when
- an include names a package that is not among the includer's declared dependencies, or
  a declared dependency points to the same or a higher layer;
- inside a package with rooms, an include names a room of a higher layer, or rooms of one
  layer include each other in a cycle;
unless the edge is listed in STILL_TO_TURN (and a listed edge that no longer occurs is a
fault too, so the list only shrinks).

Usage: scripts/include_graph.py [--check] [--dot] [--rooms] [SOURCE_DIR]
"""
import collections
import os
import re
import sys

# Lowest first. A package may depend only on packages of lower layers; a new package
# takes its place here.
LAYERS = [
    ["base", "embedded"],
    ["platform", "net", "xmlstream", "wasm", "pathguard", "zip", "version", "applog", "users", "errnote", "embed"],
    ["config", "clipvm", "netfetch"],
    ["maps", "hub"],
    ["files"],
    ["media", "doctypes", "virtualvolume", "project", "crdt", "remotes", "zizozaz", "extensions", "vectors",
     "executable"],
    ["convert", "multiplayer", "vision"],
    ["trash", "tags", "folders", "stats", "menus", "host", "site", "thumbs", "plugincontract", "models"],
    ["jobs", "plugins"],
    ["catalog"],
    ["app"],
    ["server"],
    ["cli"],
]

# Rooms inside a package, lowest layer first. A room is a folder of the package, or a
# file at the package's top named without its extension ("engine" for engine.h and
# engine.cpp). A room may include rooms of its own or lower layers, never higher ones,
# and rooms of one layer never include each other round in a cycle. A new room takes
# its place here.
ROOM_LAYERS = {
    "app": [
        # Plain records and failures every room shares.
        ["errors", "resolved", "volumes", "reads", "scan_status", "engine_part", "serve_task", "openstamp"],
        ["events"],
        ["core"],
        # Stores beside the index that follow its paths. The tag and trash rooms answer
        # requests over the index as well, so they stand with the feature rooms; their
        # side stores (TagRows, TrashRows) are registered by the engine like the others.
        ["covers", "virtual"],
        ["index"],
        # Feature rooms.
        ["activity", "agent", "binary", "canvas", "catalogs", "convert", "copies", "editing", "executable", "extensions", "fileops", "host",
         "links", "llms", "maps",
         "menus", "meta", "migrate", "moves", "multiplayer", "reads_room", "refs", "related", "save", "search", "shell",
         "notes", "site", "stats", "sync", "tags", "thumbs", "trash", "types", "vectors", "volumes_room", "watch", "wopi",
          "zizozaz"],
        # The plugin host's engine side: its backends over the feature rooms.
        ["plugins"],
        ["engine"],
    ],
    "crdt": [
        # The document engine knows nothing of frames or sessions.
        ["doc"],
        ["frame"],
        ["native"],
        ["engine", "guest"],
        # The files beside the documents: keys are project paths.
        ["sidecar"],
    ],
    "files": [
        ["index"],
        # The document formats: references between documents are read through them.
        ["docs"],
        ["scan", "refs"],
        ["query"],
    ],
    "hub": [
        ["operation", "fair_lock", "group_commit"],
        ["records"],
        # Pure room arithmetic and the records both ends of the wire speak.
        ["roompaths", "rebase", "manifest_cache", "wire"],
        # The store with its own parts: blobs, request signatures, the write lease.
        ["store"],
        ["audit", "changesets", "migrate", "rooms", "registry"],
        ["server"],
        ["events", "serve"],
        ["maintenance"],
    ],
    "multiplayer": [
        ["identity", "faults"],
        # The hub client and the engine that applies a room's operations.
        ["client", "engine"],
        ["events", "transfer", "live_state"],
        ["pull"],
        ["push", "live"],
        ["rooms"],
        ["status", "sync"],
    ],
    "plugincontract": [
        ["schema", "blobs"],
        ["bridge"],
        ["problem"],
        ["archive", "guest", "hostcall", "icon"],
        ["legacy", "manifest", "worker"],
        ["tree"],
    ],
    "plugins": [
        # The trust store, and the worker runtime with the host-call table it dispatches
        # through: neither knows the host.
        ["trust", "runtime"],
        # The host's state: registry, records, archives, hooks and the engine's services.
        ["host"],
        ["hostapi"],
        ["http", "state", "jobs", "events"],
        ["lifecycle"],
        ["contrib"],
        ["services", "remote"],
        # Where a host is built: the rooms above finish and register their parts.
        ["load"],
    ],
    "remotes": [
        ["records"],
        ["blob", "store", "binding"],
        ["contenthash", "netio", "transfer"],
        # The transports.
        ["folder", "ftp", "httpfolder", "s3", "webdav", "commits"],
        ["sftp", "dumbserver_php", "push"],
        # Opening a transport by provider, and the pull over them all.
        ["open", "pull"],
    ],
    "server": [
        # Reply helpers and the vocabulary a route is described in.
        ["respond", "status_writer", "origin", "session", "engine_view", "ui", "bind", "route", "task_run"],
        # The workspace server: middleware, guards and the core handlers.
        ["server"],
        ["events_stream"],
        # The two site servers beside the workspace server, then the route families.
        ["live", "player"],
        ["api"],
        ["routes", "serve", "project", "engine_adapter"],
    ],
}

# Rooms whose folder shares its name with a top-level records header of the package:
# the folder is told apart from the header.
FOLDER_ALIASES = {("app", "reads"): "reads_room", ("app", "volumes"): "volumes_room"}
# Top-level files that belong to another top-level file's room.
FILE_ROOMS = {("app", "engine_parts"): "engine", ("app", "engine_plugin_jobs"): "engine",
              # The hub store's blob, signature and write-lease methods are the store's own.
              ("hub", "blobs"): "store", ("hub", "sign"): "store", ("hub", "write_lease"): "store"}

# Back arrows on their way out, each "package: from -> to" (or "package: cycle a, b");
# none is left. An entry is removed in the change that turns its arrow.
STILL_TO_TURN: set[str] = set()

INCLUDE = re.compile(r'\s*#\s*include\s+([<"])([^>"]+)[>"]')
PACKAGE = re.compile(r"zar_package\((\w+)((?:\s+DEPS)?[^)]*)\)")


def declared(source_dir):
    text = open(os.path.join(source_dir, "src", "CMakeLists.txt")).read()
    deps = {}
    for m in PACKAGE.finditer(text):
        deps[m.group(1)] = {w[len("zar_"):] for w in m.group(2).split() if w.startswith("zar_")}
    return deps


def room_of(pkg, rel):
    """The room of a path relative to its package's folder."""
    parts = rel.replace(os.sep, "/").split("/")
    if len(parts) > 1:
        return FOLDER_ALIASES.get((pkg, parts[0]), parts[0])
    stem = parts[0].rsplit(".", 1)[0]
    return FILE_ROOMS.get((pkg, stem), stem)


def target(src_root, folder, bracket, name, packages):
    """(package, path inside it) that an include names, or None for a system header."""
    first = name.split("/", 1)[0]
    if first in packages and "/" in name:
        return first, name.split("/", 1)[1]
    if bracket == '"':
        # A path relative to the including file.
        path = os.path.normpath(os.path.join(folder, name))
        rel = os.path.relpath(path, src_root)
        top = rel.split(os.sep, 1)
        if len(top) == 2 and top[0] in packages and not rel.startswith(".."):
            return top[0], top[1]
    return None


def includes(source_dir, packages):
    """Package edges and room edges, each with the include sites behind it."""
    src_root = os.path.join(source_dir, "src")
    edges = collections.defaultdict(lambda: collections.defaultdict(list))
    rooms = collections.defaultdict(lambda: collections.defaultdict(lambda: collections.defaultdict(list)))
    for pkg in packages:
        top = os.path.join(src_root, pkg)
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                from_room = room_of(pkg, os.path.relpath(path, top))
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        hit = target(src_root, folder, m.group(1), m.group(2), packages)
                        if not hit:
                            continue
                        site = f"{os.path.relpath(path, source_dir)}:{number}"
                        to_pkg, inner = hit
                        if to_pkg != pkg:
                            edges[pkg][to_pkg].append(site)
                        elif pkg in ROOM_LAYERS:
                            to_room = room_of(pkg, inner)
                            if to_room != from_room:
                                rooms[pkg][from_room][to_room].append(site)
    return edges, rooms


def cycles(nodes, graph):
    """The strongly connected components of more than one node (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in nodes:
                continue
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

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


def room_faults(pkg, graph):
    """(key, message) of every upward room include and every same-layer cycle."""
    layer = {r: i for i, names in enumerate(ROOM_LAYERS[pkg]) for r in names}
    faults = []
    for room in sorted(graph):
        if room not in layer:
            faults.append((f"{pkg}: {room}", f"{pkg}/{room}: not placed in a room layer of scripts/include_graph.py"))
            continue
        for to in sorted(graph[room]):
            if to not in layer:
                faults.append((f"{pkg}: {to}", f"{pkg}/{to}: not placed in a room layer of scripts/include_graph.py"))
            elif layer[to] > layer[room]:
                sites = graph[room][to]
                faults.append((f"{pkg}: {room} -> {to}",
                               f"{pkg}: room {room} includes {to} of a higher layer at {', '.join(sites[:3])}"))
    for names in ROOM_LAYERS[pkg]:
        same = {r: {t for t in graph.get(r, {}) if t in names} for r in names}
        for part in cycles(set(names), same):
            faults.append((f"{pkg}: cycle {', '.join(part)}",
                           f"{pkg}: rooms {', '.join(part)} include each other in a cycle"))
    return faults


def main(argv):
    check = "--check" in argv
    dot = "--dot" in argv
    show_rooms = "--rooms" in argv
    rest = [a for a in argv if not a.startswith("--")]
    source_dir = rest[0] if rest else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    deps = declared(source_dir)
    layer = {p: i for i, names in enumerate(LAYERS) for p in names}
    edges, rooms = includes(source_dir, deps)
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
    shown = rooms if show_rooms else {"": edges}
    for owner in sorted(shown):
        for frm in sorted(shown[owner]):
            for to in sorted(shown[owner][frm]):
                a, b = (f"{owner}/{frm}", f"{owner}/{to}") if owner else (frm, to)
                if dot:
                    print(f'  "{a}" -> "{b}";')
                else:
                    print(f"{a} -> {b} ({len(shown[owner][frm][to])})")
    if dot:
        print("}")
    for pkg in sorted(edges):
        for dep in sorted(edges[pkg]):
            if dep not in deps.get(pkg, set()):
                sites = edges[pkg][dep]
                faults.append(f"{pkg} -> {dep}: include of an undeclared package at {', '.join(sites[:3])}")
    seen = set()
    for pkg in sorted(ROOM_LAYERS):
        if pkg not in deps:
            continue
        for key, message in room_faults(pkg, rooms.get(pkg, {})):
            seen.add(key)
            if key not in STILL_TO_TURN:
                faults.append(message)
    for key in sorted(STILL_TO_TURN - seen):
        pkg = key.split(":", 1)[0]
        if pkg in deps:
            faults.append(f"{key}: turned already; remove it from STILL_TO_TURN")
    for fault in faults:
        print("layering: " + fault, file=sys.stderr)
    return 1 if check and faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
