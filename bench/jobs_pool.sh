#!/bin/sh
# Overhead of the job worker pool: 500 small draw jobs through one `zar worker` child
# beside the same jobs in process (bench/jobs_bench.cpp, built with -DZAR_BENCH=ON).
# Prints each side's time per job, the overhead per job and the ratio pool/local.
# Usage: bench/jobs_pool.sh [build-dir]
set -eu
build=${1:-build}
bin=$(cd "$build/bin" 2>/dev/null && pwd)
for tool in "$bin/zar" "$bin/jobs_bench"; do
  [ -x "$tool" ] || { echo "missing: $tool (build zar and jobs_bench with -DZAR_BENCH=ON)" >&2; exit 1; }
done
ZAR_BIN="$bin/zar" exec "$bin/jobs_bench" --benchmark_counters_tabular=true
