#!/usr/bin/env python3
"""The lock check: clang's -Wthread-safety over every translation unit that uses a
function annotated REQUIRES (the ...Locked methods of the engine core, of its rooms and
of the plugin host), so a ...Locked method called without its lock fails the build.

It reads the compile commands of a configured build (unity batches or single files
alike), compiles each chosen unit with clang's syntax check only, and exits non-zero on
the first report of any unit.

Usage: scripts/lockcheck.py [--build DIR] [-j N] [--clang PATH] [FILE...]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(HERE, "src")

# clang 16 reads libstdc++ 12's <expected> as unusable only because it announces an
# older concepts level; the rest of the tree compiles as it is.
CLANG_FLAGS = [
    "-fsyntax-only",
    "-Wno-builtin-macro-redefined",
    "-U__cpp_concepts",
    "-D__cpp_concepts=202002L",
    "-Wthread-safety",
    # A lock reached through another room's reference to the same object is the same
    # lock: the check matches locks by the path that names them, so it would report
    # those calls as "near matches".
    "-Wno-thread-safety-precise",
    "-Werror=thread-safety-analysis",
    "-Werror=thread-safety-attributes",
    "-Wno-unknown-warning-option",
    "-ferror-limit=0",
]

# g++ options clang does not take, or that only matter for code generation. The
# precompiled header's source stays included (-include, as a copy): the units rely on it.
DROP_PREFIXES = ("-W", "-O", "-g", "-f", "-o", "-MD", "-MT", "-MF", "-c")


def annotated_headers():
    found = set()
    for base, _, names in os.walk(SRC):
        for name in names:
            if name.endswith(".h"):
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    if "REQUIRES(" in f.read():
                        found.add(os.path.relpath(path, SRC))
    return found


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def uses_annotations(path, headers):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "REQUIRES(" in text:
        return True
    return any(inc in headers for inc in INCLUDE.findall(text))


def unit_sources(entry):
    """The project sources a compile command compiles: those a unity batch includes, or
    the file itself."""
    path = entry["file"]
    if "/Unity/" in path:
        with open(path, encoding="utf-8") as f:
            return INCLUDE.findall(f.read())
    return [path]


def forced_include(path, copies):
    """A copy of a forced include in a folder of its own: clang would otherwise take the
    g++ precompiled header (.gch) beside it and refuse it."""
    if path not in copies:
        folder = tempfile.mkdtemp(prefix="zar-lockcheck-")
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        copies[path] = copy
    return copies[path]


def clang_command(entry, clang, file, copies):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip_next = False
    include_next = False
    for a in args[1:]:
        if skip_next:
            skip_next = False
            continue
        if include_next:
            include_next = False
            out += ["-include", forced_include(a, copies)]
            continue
        if a == "-include":
            include_next = True
            continue
        if a in ("-o", "-MT", "-MF", "-c"):
            skip_next = True
            continue
        if a == file or a.endswith(".cxx") or a.endswith(".cpp"):
            continue
        if a.startswith("-std="):
            out.append("-std=gnu++2b")
            continue
        if a.startswith(DROP_PREFIXES):
            continue
        out.append(a)
    return out + CLANG_FLAGS + [file]


def standalone_command(clang, file):
    """The check of one file outside the build, against the sources' own headers."""
    return [clang, "-std=gnu++2b", "-pthread", "-I", SRC] + CLANG_FLAGS + [file]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "build"))
    ap.add_argument("-j", type=int, default=2)
    ap.add_argument("--clang", default=os.environ.get("ZAR_LOCKCHECK_CLANG", "clang++-16"))
    ap.add_argument("files", nargs="*", help="only the units that compile these sources")
    opts = ap.parse_args()

    db = os.path.join(opts.build, "compile_commands.json")
    if not os.path.exists(db):
        print(f"lockcheck: {db} is missing; configure the build first", file=sys.stderr)
        return 2
    with open(db, encoding="utf-8") as f:
        entries = json.load(f)
    headers = annotated_headers()
    wanted = {os.path.abspath(p) for p in opts.files}

    units = []
    seen = set()
    copies = {}
    for e in entries:
        if e["file"] in seen or e["file"].endswith(".hxx.cxx"):
            continue
        srcs = [s for s in unit_sources(e) if s.startswith(SRC + "/")]
        if wanted:
            srcs = [s for s in srcs if s in wanted]
        if not srcs or not any(uses_annotations(s, headers) for s in srcs):
            continue
        seen.add(e["file"])
        units.append((e, clang_command(e, opts.clang, e["file"], copies)))

    started = time.monotonic()
    failed = 0

    def run(unit):
        e, cmd = unit
        r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
        return e["file"], r.returncode, r.stdout + r.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.j) as pool:
        for file, rc, out in pool.map(run, units):
            if rc != 0 or "warning:" in out:
                failed += 1
                sys.stdout.write(out)
                sys.stdout.flush()
    took = time.monotonic() - started
    for copy in copies.values():
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    print(f"lockcheck: {len(units)} units in {took:.0f} s, {failed} with reports")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
