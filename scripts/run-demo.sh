#!/usr/bin/env bash
# `make run`: a demo project, made once with the defaults (as without a terminal),
# scanned, then served on 127.0.0.1:PORT until interrupted.
# Usage: run-demo.sh ZAR DEMO PORT (the built executable, the demo folder, the port).
set -euo pipefail

zar=$1
demo=$2
port=$3
here=$(cd "$(dirname "$0")/.." && pwd)

case $port in
  '' | *[!0-9]*)
    echo "make run: PORT must be a port number, not \"$port\"" >&2
    exit 2
    ;;
esac
# Something answers there already: zar could not listen. Said before the demo is made
# or scanned, so the one line that matters is not lost above their output.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "make run: port $port on 127.0.0.1 is taken (a server already running?); pick another: make run PORT=$((port + 1))" >&2
  exit 1
fi

mkdir -p "$demo"
if [ ! -d "$demo/.zevarizov" ]; then
  cp "$here/README.md" "$demo/"
  (cd "$demo" && "$zar" init </dev/null)
fi
cd "$demo"
"$zar" scan
exec "$zar" serve --port "$port"
