#!/usr/bin/env bash
# Builds the browser interface from ui/ into dist/assets, installing its npm packages
# from the committed lock file first when they are missing or older than the lock.
# Several builds may share one checkout, so the whole step runs under a lock.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here/ui"
exec 9>"$here/ui/.build.lock"
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --silent --no-audit --no-fund
fi
node build.mjs
