#!/bin/sh
# The speed figures of every area in one run: each area's own benchmark runs in turn
# (it runs its peer beside itself) and every `row | ...` line it prints is gathered into
# one table of label, zar, peer, ratio and goal, with the load average at the start and
# at the end. An area's full output stays in the log folder; an area that cannot run
# (a missing tool or benchmark binary, a failure) is named under the table and the
# others still run.
#
# Usage: bench/speed.sh [--quick] [--build DIR] [--logs DIR] [AREA...]
#   AREA     any of: browse content search site thumbs convert scan index startup player crdt
#            onnx meaning vectorbuild (default: all)
#   --quick  fewer rounds and smaller trees: the same rows, rougher figures
#   --build  the build folder (default: build); benchmark binaries are DIR/bin/NAME
#   --logs   where each area's output goes (default: a new folder under $TMPDIR)
# The C++ benchmarks are built with: cmake --build build --target zar
#   index_write_bench crdt_bench onnx_bench
#   vectors_search_bench vectors_build_bench; the peers come from scripts/deps.sh --bench (the CRDT one
#   from scripts/deps.sh).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=build
logs=
quick=0
areas=
all="browse content search site thumbs convert scan index startup player crdt onnx meaning vectorbuild"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --build) build=${2:?--build needs a folder}; shift ;;
    --logs) logs=${2:?--logs needs a folder}; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *)
      case " $all " in
        *" $1 "*) areas="$areas $1" ;;
        *) echo "unknown area: $1 (areas: $all)" >&2; exit 2 ;;
      esac ;;
  esac
  shift
done
[ -n "$areas" ] || areas=$all
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder: $build" >&2; exit 2; }
[ -n "$logs" ] || logs=$(mktemp -d "${TMPDIR:-/tmp}/zar-speed.XXXXXX")
mkdir -p "$logs"

# run_area NAME COMMAND...: runs one area's benchmark, its output into the log folder.
failed=
run_area() {
  name=$1
  shift
  printf '== %s: %s\n' "$name" "$*" >&2
  "$@" >"$logs/$name.log" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || failed="$failed
  $name: exit status $rc, see $logs/$name.log"
  grep '^row |' "$logs/$name.log" >>"$logs/rows"
}

# bench_bin NAME: sets bin to the path of a C++ benchmark, or to nothing (with a note)
# when it is not built.
bench_bin() {
  bin=
  if [ -x "$build/bin/$1" ]; then
    bin=$build/bin/$1
  else
    failed="$failed
  $1: not built (cmake --build $build --target $1)"
  fi
}

start_load=$(cut -d' ' -f1-3 /proc/loadavg)
start_time=$(date -u '+%Y-%m-%d %H:%M UTC')
: >"$logs/rows"
for area in $areas; do
  case $area in
    browse)
      if [ "$quick" -eq 1 ]; then
        run_area browse env SCALES="${SCALES:-1 2}" DURATION="${DURATION:-3s}" LAT_DURATION=2s sh "$here/browse.sh" "$build"
        run_area http env DURATION="${DURATION:-3s}" sh "$here/http.sh" "$build"
      else
        run_area browse sh "$here/browse.sh" "$build"
        run_area http sh "$here/http.sh" "$build"
      fi ;;
    content)
      if [ "$quick" -eq 1 ]; then
        run_area content env DURATION="${DURATION:-3s}" sh "$here/content.sh" "$build"
      else
        run_area content sh "$here/content.sh" "$build"
      fi ;;
    search)
      if [ "$quick" -eq 1 ]; then
        run_area search env SIZES=1 RUNS=5 sh "$here/search_cli.sh" "$build"
        run_area search_http env DURATION=3s RUNS=11 sh "$here/search_http.sh" "$build"
      else
        run_area search sh "$here/search_cli.sh" "$build"
        run_area search_http sh "$here/search_http.sh" "$build"
      fi ;;
    site)
      if [ "$quick" -eq 1 ]; then
        run_area site sh "$here/site_hugo.sh" "$build" 1000 2
      else
        run_area site sh "$here/site_hugo.sh" "$build" 1000 5
      fi ;;
    thumbs)
      if [ "$quick" -eq 1 ]; then
        run_area thumbs env ROUNDS=2 sh "$here/thumbs.sh" "$build"
      else
        run_area thumbs sh "$here/thumbs.sh" "$build"
      fi ;;
    convert)
      # Whole `zar convert` processes beside the tools; convert_bench and media_bench
      # time the same work in process and stay out of the table.
      if [ "$quick" -eq 1 ]; then
        run_area convert env RUNS=3 sh "$here/convert_cli.sh" "$build"
      else
        run_area convert sh "$here/convert_cli.sh" "$build"
      fi ;;
    scan)
      if [ "$quick" -eq 1 ]; then
        run_area scan sh "$here/scan.sh" "$build" "" "1"
      else
        run_area scan sh "$here/scan.sh" "$build"
      fi ;;
    index)
      bench_bin index_write_bench
      [ -n "$bin" ] && run_area index "$bin" ;;
    startup)
      if [ "$quick" -eq 1 ]; then
        run_area startup env RUNS=100 sh "$here/startup.sh" "$build"
      else
        run_area startup sh "$here/startup.sh" "$build"
      fi ;;
    player)
      if [ "$quick" -eq 1 ]; then
        run_area player env ROUNDS=3 DURATION=2s sh "$here/player.sh" "$build"
      else
        run_area player sh "$here/player.sh" "$build"
      fi ;;
    crdt)
      # Its peer is the reference library under tests/crdt/oracle, found from the
      # repository root.
      bench_bin crdt_bench
      [ -n "$bin" ] && run_area crdt sh -c 'cd "$1/.." && "$2"' crdt "$here" "$bin" ;;
    onnx)
      # The classifier beside onnxruntime-node, whose rounds take turns with the runner's:
      # each side with its default threads, then both held to 4 and to 1.
      bench_bin onnx_bench
      if [ -n "$bin" ]; then
        run_area onnx "$bin" --benchmark_filter=MobileNet
        run_area onnx-4 env OPENBLAS_NUM_THREADS=4 "$bin" --benchmark_filter=MobileNet
        run_area onnx-1 env OPENBLAS_NUM_THREADS=1 "$bin" --benchmark_filter=MobileNet
      fi ;;
    meaning)
      bench_bin vectors_search_bench
      [ -n "$bin" ] && run_area meaning "$bin" ;;
    vectorbuild)
      bench_bin vectors_build_bench
      [ -n "$bin" ] && run_area vectorbuild "$bin" ;;
  esac
done
end_load=$(cut -d' ' -f1-3 /proc/loadavg)

mode=full
[ "$quick" -eq 1 ] && mode=quick
echo
echo "zar speed, $mode run of $start_time on $(nproc) processors; load average $start_load at the start, $end_load at the end"
echo
echo "| figure | zar | peer | ratio | goal |"
echo "|---|---|---|---|---|"
# A row is "row | label | zar | peer | ratio | goal |"; its fields are printed as they came.
awk -F' [|] ' '/^row [|] / {
  sub(/ [|]$/, "", $0)
  n = split($0, f, / [|] /)
  line = "|"
  for (i = 2; i <= n; i++) line = line " " f[i] " |"
  print line
}' "$logs/rows"
if [ -n "$failed" ]; then
  echo
  echo "not measured:$failed"
fi
echo
echo "logs: $logs"
