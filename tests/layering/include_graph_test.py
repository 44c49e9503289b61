#!/usr/bin/env python3
"""The layering check on a copy of the sources: clean as it stands, and failing on one
planted upward include in each of the forms an include can take."""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
SCRIPT = os.path.join(SOURCE, "scripts", "include_graph.py")


def copy_sources(dest):
    shutil.copytree(os.path.join(SOURCE, "src"), os.path.join(dest, "src"),
                    ignore=lambda folder, names: [n for n in names
                                                  if not os.path.isdir(os.path.join(folder, n))
                                                  and not n.endswith((".h", ".cpp", ".txt"))])


def check(tree):
    run = subprocess.run([sys.executable, SCRIPT, "--check", tree], capture_output=True, text=True)
    return run.returncode, run.stderr


def plant(tree, rel, line):
    path = os.path.join(tree, "src", rel)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(line + "\n" + text)


CASES = [
    # (file that gets the include, the include, what the fault names)
    ("app/core/core.h", '#include "app/index/file_index.h"', "room core includes index"),
    ("app/core/core.h", "#include <app/index/file_index.h>", "room core includes index"),
    ("app/core/core.h", '#include "../index/file_index.h"', "room core includes index"),
    ("files/index/store.h", '#include "../docs/article.h"', "room index includes docs"),
    ("files/docs/linkformat.h", '#include "files/refs/backlinks.h"', "room docs includes refs"),
    ("app/tags/project_tags.h", '#include "server/server.h"', "app -> server: include of an undeclared package"),
]

failures = []
with tempfile.TemporaryDirectory() as tmp:
    clean = os.path.join(tmp, "clean")
    copy_sources(clean)
    code, err = check(clean)
    if code != 0:
        failures.append(f"the sources as they stand fail the check:\n{err}")
    for i, (rel, line, expected) in enumerate(CASES):
        tree = os.path.join(tmp, f"case{i}")
        copy_sources(tree)
        plant(tree, rel, line)
        code, err = check(tree)
        if code == 0 or expected not in err:
            failures.append(f"{line} in {rel}: exit {code}, wanted a fault naming '{expected}', got:\n{err}")

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
