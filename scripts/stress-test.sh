#!/usr/bin/env bash
# Runs the CTest suite of a build folder while stress-ng keeps every processor busy:
# LOAD CPU workers per processor (default 1) and one virtual-memory worker per two
# processors, for as long as the suite runs. Exits with the suite's status; further
# arguments go to ctest (-R <pattern> for a part of the suite).
# Usage: scripts/stress-test.sh [build-dir] [jobs] [load] [ctest arguments...]
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
load=${3:-1}
shift $(($# < 3 ? $# : 3))
command -v stress-ng >/dev/null 2>&1 || { echo "missing: stress-ng (scripts/deps.sh --stress)" >&2; exit 1; }
[ -d "$build" ] || { echo "no build folder: $build" >&2; exit 1; }

cpus=$(nproc)
stress-ng --cpu $((cpus * load)) --vm $(((cpus + 1) / 2)) --vm-bytes 128M --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null || true' EXIT INT TERM

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 900 "$@"
