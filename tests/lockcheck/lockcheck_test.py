#!/usr/bin/env python3
"""The lock check on a small unit over the real headers: each call of a ...Locked method
without its lock is reported on its own line, and the held forms are not."""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
spec = importlib.util.spec_from_file_location("lockcheck", os.path.join(SOURCE, "scripts", "lockcheck.py"))
lockcheck = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lockcheck)

# Each line ending in "// reported" must be reported, and no other.
UNIT = r'''
#include "app/core/core.h"
#include "plugins/host/registry_reader.h"

namespace zar::app {

void held(Core& core) {
  auto lk = core.lock();
  (void)core.cfgLocked();
}
void heldByMutex(Core& core) {
  base::MutexLock lk(core.mainMutex());
  (void)core.cfgLocked();
}
void heldAgain(Core& core) {
  auto lk = core.lock();
  lk.unlock();
  lk.lock();
  (void)core.cfgLocked();
}
void heldByCaller(Core& core) REQUIRES(mainLock) { (void)core.cfgLocked(); }
void lambdaUnderHold(Core& core) {
  auto lk = core.lock();
  auto read = [&]() REQUIRES(mainLock) { return core.cfgLocked().Volumes.size(); };
  (void)read();
}

void never(Core& core) {
  (void)core.cfgLocked();  // reported
}
void released(Core& core) {
  auto lk = core.lock();
  lk.unlock();
  (void)core.cfgLocked();  // reported
}
void afterScope(Core& core) {
  { auto lk = core.lock(); }
  (void)core.cfgLocked();  // reported
}
void callerWithout(Core& core) {
  heldByCaller(core);  // reported
}
void lambdaWithout(Core& core) {
  auto read = [&] { return core.cfgLocked().Volumes.size(); };  // reported
  (void)read();
}

}  // namespace zar::app

namespace zar::plugins {

void hostHeld(RegistryReader& host) {
  base::MutexLock lk(host.Mutex());
  (void)host.RegistryLocked();
}
void hostNever(RegistryReader& host) {
  (void)host.RegistryLocked();  // reported
}
void otherHost(RegistryReader& host, RegistryReader& other) {
  base::MutexLock lk(host.Mutex());
  (void)other.RegistryLocked();  // reported
}

}  // namespace zar::plugins
'''


def main():
    clang = os.environ.get("ZAR_LOCKCHECK_CLANG", "clang++-16")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "unit.cpp")
        with open(path, "w") as f:
            f.write(UNIT)
        run = subprocess.run(lockcheck.standalone_command(clang, path), capture_output=True, text=True)
    out = run.stdout + run.stderr
    lines = UNIT.split("\n")
    want = {i + 1 for i, line in enumerate(lines) if line.rstrip().endswith("// reported")}
    got = set()
    for m in re.finditer(r"unit\.cpp:(\d+):\d+: (error|warning): (.*)", out):
        if "thread-safety" not in m.group(3):
            print("not a lock report:", m.group(0))
            return 1
        got.add(int(m.group(1)))
    ok = True
    if run.returncode == 0:
        print("the check passed a unit with unlocked calls")
        ok = False
    for n in sorted(want - got):
        print(f"not reported: line {n}: {lines[n - 1].strip()}")
        ok = False
    for n in sorted(got - want):
        print(f"reported though held: line {n}: {lines[n - 1].strip()}")
        ok = False
    if not ok:
        print(out)
        return 1
    print(f"{len(want)} unlocked calls reported, none else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
