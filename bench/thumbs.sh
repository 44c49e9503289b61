#!/bin/sh
# Cold thumbnails as a person's browser asks `zar serve` for them, beside vipsthumbnail
# on the same files, both as whole processes: camera-size JPEGs and 4000x3000 PNGs
# (four distinct test-card frames of each, copied), asked one at a time over one
# kept-alive connection and eight at once (eight connections, each file asked once),
# against `vipsthumbnail -s 256` over the same files one process at a time and with
# `xargs -P8` (each process draws its share of the files, so its start is paid once a
# share). Every round copies the files afresh into a folder the server has never
# drawn, so each request decodes, scales, encodes and stores a new thumbnail; the two
# sides take turns going first. The figures are the medians of the rounds in
# milliseconds per file, the ratio the median of each round's zar/vips with its range,
# and the load average before each round is printed beside them. BEFORE names another
# zar executable (an earlier build) that serves a project of its own and takes its turn
# in every round, for rows of both builds from one run.
# Needs curl, ffmpeg and vipsthumbnail (Debian packages: curl ffmpeg libvips-tools).
# Usage: bench/thumbs.sh [build-dir]   (environment: ROUNDS=5 JPEGS=128 PNGS=48 BEFORE=)
set -eu
. "$(dirname "$0")/lib.sh"
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
rounds=${ROUNDS:-5}
njpeg=${JPEGS:-128}
npng=${PNGS:-48}
port=${ZAR_PORT:-17330}
before=${BEFORE:-}
par=8

for tool in curl ffmpeg vipsthumbnail "$zar" ${before:+"$before"}; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] ||
    { echo "missing: $tool (apt install curl ffmpeg libvips-tools)" >&2; exit 1; }
done

bench_workdir thumbs
mkdir -p "$work/src" "$work/out"
for i in 0 1 2 3; do
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -ss "$i" -frames:v 1 -q:v 2 "$work/src/s$i.jpg"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -ss "$i" -frames:v 1 "$work/src/s$i.png"
done
# serve EXE PROJECT PORT: a server of EXE on a new project.
serve() {
  mkdir -p "$work/$2"
  (cd "$work/$2" && "$1" init </dev/null >/dev/null)
  # No scan runs and the files come after the start, so nothing draws them ahead of the
  # requests.
  ZAR_SCAN_PREWARM_THUMBS=false "$1" --root "$work/$2" serve --port "$3" >"$work/$2.log" 2>&1 &
  pids="$pids $!"
  bench_wait "http://127.0.0.1:$3/healthz" "$work/$2.log"
}
serve "$zar" project "$port"
sides="zar:project:$port"
if [ -n "$before" ]; then
  serve "$before" before "$((port + 1))"
  sides="$sides before:before:$((port + 1))"
fi

now_us() { echo $(($(date +%s%N) / 1000)); }

# fresh DIR EXT COUNT: COUNT new copies of the sources in DIR of every side's project,
# written out before anything is timed.
fresh() {
  for _s in $sides; do
    _p=$(echo "$_s" | cut -d: -f2)
    mkdir -p "$work/$_p/$1"
    _k=0
    while [ "$_k" -lt "$3" ]; do
      cp "$work/src/s$((_k % 4)).$2" "$work/$_p/$1/p$_k.$2"
      _k=$((_k + 1))
    done
  done
  sync
}

# zar_run PROJECT PORT DIR EXT COUNT P: microseconds for curl to fetch every thumbnail
# of DIR from the server on PORT, P at once; exits when any answer is not a 200 JPEG.
zar_run() {
  _k=0
  : >"$work/urls"
  while [ "$_k" -lt "$5" ]; do
    printf 'url = "http://127.0.0.1:%s/api/v1/thumb/%s/p%s.%s"\noutput = "/dev/null"\n' "$2" "$3" "$_k" "$4" >>"$work/urls"
    _k=$((_k + 1))
  done
  _opts=
  [ "$6" -gt 1 ] && _opts="-Z --parallel-max $6"
  _t0=$(now_us)
  # shellcheck disable=SC2086
  curl -sS --no-progress-meter $_opts -K "$work/urls" -w '%{http_code} %{content_type}\n' >"$work/answers"
  _t1=$(now_us)
  _good=$(grep -c '^200 image/jpeg' "$work/answers" || true)
  [ "$_good" -eq "$5" ] || {
    echo "$1 answered $_good of $5 thumbnails of $3:" >&2
    sort "$work/answers" | uniq -c >&2
    cat "$work/$1.log" >&2
    exit 1
  }
  echo $((_t1 - _t0))
}

# vips_run DIR EXT COUNT P: microseconds for P vipsthumbnail processes to draw DIR.
vips_run() {
  rm -f "$work/out/"*
  _share=$((($3 + $4 - 1) / $4))
  _t0=$(now_us)
  find "$work/project/$1" -name "*.$2" -print0 | xargs -0 -P "$4" -n "$_share" vipsthumbnail -s 256 -o "$work/out/%s.jpg[Q=80]"
  _t1=$(now_us)
  _made=$(ls "$work/out" | wc -l)
  [ "$_made" -eq "$3" ] || { echo "vipsthumbnail made $_made of $3 thumbnails of $1" >&2; exit 1; }
  echo $((_t1 - _t0))
}

# The cases: name, extension, file count, how many at once.
cases="jpeg1:jpg:$njpeg:1 jpeg8:jpg:$njpeg:$par png1:png:$npng:1 png8:png:$npng:$par"
loads=
r=1
while [ "$r" -le "$rounds" ]; do
  load=$(cut -d' ' -f1 /proc/loadavg)
  loads="$loads $load"
  for c in $cases; do
    IFS=: read -r name ext count p <<EOF
$c
EOF
    dir="r$r-$name"
    fresh "$dir" "$ext" "$count"
    # The sides in turn, the first of each round moving one place on.
    order="$sides vips"
    k=1
    while [ "$k" -lt "$r" ]; do
      order="$(echo "$order" | cut -d' ' -f2-) $(echo "$order" | cut -d' ' -f1)"
      k=$((k + 1))
    done
    line="round $r load $load $name"
    for s in $order; do
      if [ "$s" = vips ]; then
        v=$(vips_run "$dir" "$ext" "$count" "$p")
      else
        who=$(echo "$s" | cut -d: -f1)
        eval "t_$who=\$(zar_run $(echo "$s" | cut -d: -f2) $(echo "$s" | cut -d: -f3) $dir $ext $count $p)"
      fi
    done
    vm=$(echo "scale=3; $v / 1000 / $count" | bc)
    echo "$vm" >>"$work/$name.vips"
    for s in $sides; do
      who=$(echo "$s" | cut -d: -f1)
      eval "t=\$t_$who"
      zm=$(echo "scale=3; $t / 1000 / $count" | bc)
      ratio=$(echo "scale=4; $t / $v" | bc)
      echo "$zm" >>"$work/$name.$who"
      echo "$ratio" >>"$work/$name.$who.ratio"
      line="$line  $who $(printf '%.1f' "$zm") ms/file $(printf '%.2f' "$ratio")x"
      rm -rf "${work:?}/$(echo "$s" | cut -d: -f2)/$dir"
    done
    echo "$line  vipsthumbnail $(printf '%.1f' "$vm") ms/file"
  done
  r=$((r + 1))
done

lo=$(printf '%s\n' $loads | sort -g | head -1)
hi=$(printf '%s\n' $loads | sort -g | tail -1)
echo "load average $lo to $hi over $rounds rounds on $(nproc) processors, $(date -u '+%Y-%m-%d %H:%M UTC')"

# row NAME LABEL GOAL: the row of each side.
row() {
  _v=$(bench_median $(cat "$work/$1.vips"))
  for _s in $sides; do
    _who=$(echo "$_s" | cut -d: -f1)
    _z=$(bench_median $(cat "$work/$1.$_who"))
    _r=$(bench_median $(cat "$work/$1.$_who.ratio"))
    _rlo=$(sort -g "$work/$1.$_who.ratio" | head -1)
    _rhi=$(sort -g "$work/$1.$_who.ratio" | tail -1)
    _l=$2
    [ "$_who" = before ] && _l="$2, build before"
    printf 'row | %s | %.1f ms | %.1f ms (vipsthumbnail) | %.2fx (%.2f-%.2f) | %s |\n' "$_l" "$_z" "$_v" "$_r" "$_rlo" "$_rhi" "$3"
  done
}
row jpeg1 "thumbnail JPEG 4000x3000, cold over HTTP" "<= 1.5x"
row jpeg8 "thumbnail JPEG 4000x3000, cold over HTTP, 8 at once (xargs -P8)" "<= 1.0x"
row png1 "thumbnail PNG 4000x3000, cold over HTTP" "<= 0.9x"
row png8 "thumbnail PNG 4000x3000, cold over HTTP, 8 at once (xargs -P8)" "-"
