#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Safe to run again:
# apt is only asked for packages that are missing, npm only when its output is absent.
# With --bench it also installs the peers and tools the benchmarks under bench/ run
# beside zar (wrk, nginx, hugo, the sqlite3 shell, ...); the tests need none of them.
# With --stress it also installs the load generator `make test-stress` runs the suite
# beside (stress-ng).
# Usage: scripts/deps.sh [--bench] [--stress]
set -euo pipefail

bench=0
stress=0
for arg in "$@"; do
  case $arg in
    --bench) bench=1 ;;
    --stress) stress=1 ;;
    *) echo "usage: scripts/deps.sh [--bench] [--stress]" >&2; exit 2 ;;
  esac
done

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ZAR_BUILD_DIR:-$here/build}

apt_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libfmt-dev libsqlite3-dev libsodium-dev zlib1g-dev
  libutf8proc-dev libre2-dev libtomlplusplus-dev
  wabt clang-14 lld-14 wasi-libc libclang-rt-14-dev-wasm32 libclang-rt-14-dev
  # The lock check's compiler (make lockcheck: clang's -Wthread-safety over the sources).
  clang-16
  # The compiling WebAssembly engine of plugin guests (its C headers to build; the
  # library is opened by the worker that runs a guest).
  libjavascriptcoregtk-4.1-dev
  libboost1.81-dev libssl-dev openssl
  # The transfers of remote sync (opened on first use), and the FTP server their tests
  # run on 127.0.0.1 (plain FTP and explicit TLS).
  libcurl4-openssl-dev python3-pyftpdlib vsftpd
  # The FTP client the FTP transport's benchmark runs beside it.
  lftp
  # The copy that the benchmark of sharing and joining a large folder runs beside it,
  # through an rsync daemon on 127.0.0.1.
  rsync
  # SSH for the SFTP transport (opened on first use), and the SSH server its tests and
  # benchmark run on 127.0.0.1; the agent, key tools and sftp client come with
  # openssh-client.
  libssh-dev openssh-server openssh-client
  # The independent client that checks the dumb HTTP folder protocol's wire form.
  curl
  # The PHP interpreter the endpoint script's tests check and serve it with (php -l and
  # the built-in server on 127.0.0.1).
  php8.2-cli
  # The WebDAV server the WebDAV client's sign-in tests run on 127.0.0.1 (Basic and
  # Digest), with the tools that write its password files.
  apache2 apache2-utils
  libmupdf-dev libmujs-dev libjbig2dec0-dev libopenjp2-7-dev libgumbo-dev libharfbuzz-dev libfreetype-dev libjpeg-dev libwebp-dev
  libpng-dev libgif-dev libtiff-dev librsvg2-dev libexpat1-dev qpdf libvips-tools webp
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev
  ffmpeg ghostscript mupdf-tools ripgrep unzip
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev ccache json-schema-test-suite
  chromium
  # The reference CSS selector engine the web-collection selector tests compare with.
  python3-bs4 python3-soupsieve python3-html5lib
  # The reference feed reader the feed parsing tests and benchmark compare with.
  python3-feedparser
  # The shapefile reader the map fixtures are built with (Natural Earth data, below).
  python3-pyshp
  # The EXIF writer of the map features' located photo fixtures.
  python3-piexif
  # A TLS-terminating reverse proxy that the hub's tests put in front of it on 127.0.0.1.
  nginx
  # The built-in text model is generated at build time from the English lexical
  # database, with Eigen's header-only linear algebra (generator only).
  wordnet-base libeigen3-dev
  # The SQLite shell, with the build's vec0 loaded, is the vector store tests' oracle.
  sqlite3
  # Real Windows programs (PE32+ and PE32 DLLs) that the executable inspection tests read.
  gcc-mingw-w64-x86-64-win32-runtime
  gcc-mingw-w64-i686-win32-runtime
  # The JPEG encoder that makes the executable poster tests' pictures of exact sizes.
  libjpeg-turbo-progs
  # The native ONNX runner module (the model format's protobuf classes, protobuf and
  # OpenBLAS); its tests run the format's node test suite and build their graphs and
  # reference outputs with the onnx and numpy packages of Debian's python3.
  libonnx-dev libprotobuf-dev libopenblas-dev libonnx-testdata python3-onnx python3-numpy
  # The loopback HTTPS peer of the plugin http.client tests is a Python script.
  python3
  # The shells whose completion hooks the completion tests drive on a terminal.
  zsh fish
)
# The benchmarks' peers and helpers: load generator for the HTTP figures (nginx, the
# static server beside it, is in the list above), the site generator, and what the
# scripts call (the SQLite shell is above too), and what the Word2Vec reference of the
# text-model quality benchmark runs on (gensim itself is unpacked below), and the
# instruction counter that scripts/startup-order.sh renews the start-up order with.
((bench)) && apt_packages+=(wrk hugo curl bc time python3 util-linux
  python3-numpy python3-decorator python3-wrapt liblbfgsb0 libgfortran5 liblapack3 libblas3 valgrind)
((stress)) && apt_packages+=(stress-ng)
# Node.js may come from elsewhere than Debian (it then carries npm itself).
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# sqlite-vec ships its loadable extension in a per-platform npm package; it is
# kept inside the build folder and copied beside the executable by CMake. The S3 server
# the sync tests and benchmarks run on 127.0.0.1 lives beside it. Both go in one npm
# call: a later call without the other would prune it as extraneous.
vec_version=0.1.9
s3rver_version=4.0.4
vec_dir=$build_dir/npm
if [ ! -f "$vec_dir/node_modules/sqlite-vec-linux-x64/vec0.so" ] ||
  ! grep -qs "\"version\": \"$s3rver_version\"" "$vec_dir/node_modules/@20minutes/s3rver/package.json"; then
  mkdir -p "$vec_dir"
  (cd "$vec_dir" && { [ -f package.json ] || echo '{"name":"zar-native-deps","private":true}' > package.json; } &&
    npm install --silent --no-audit --no-fund --no-save "sqlite-vec-linux-x64@$vec_version" \
      "@20minutes/s3rver@$s3rver_version" >/dev/null)
fi

# The benchmarks' npm peers, in a folder of their own so that neither npm call prunes
# the other's packages: onnxruntime-node, which bench/onnx_bench runs beside the native
# ONNX runner. Its package carries the CPU libraries; its install script would only
# fetch GPU ones from outside the npm registry, so it is not run.
ort_version=1.31.1
bench_npm=$build_dir/npm-bench
if ((bench)) && ! grep -qs "\"version\": \"$ort_version\"" "$bench_npm/node_modules/onnxruntime-node/package.json"; then
  mkdir -p "$bench_npm"
  (cd "$bench_npm" && { [ -f package.json ] || echo '{"name":"zar-bench-peers","private":true}' > package.json; } &&
    npm install --silent --no-audit --no-fund --no-save --ignore-scripts "onnxruntime-node@$ort_version" >/dev/null)
fi

# Debian's gensim cannot be installed beside the build: through SciPy it depends on an
# older Boost whose headers conflict with the ones the build uses. Its three pure
# packages (gensim, SciPy, smart-open) are unpacked into the build folder instead, for
# the quality benchmark only (bench/embed_quality.sh puts them on PYTHONPATH).
if ((bench)) && [ ! -d "$build_dir/python/usr/lib/python3/dist-packages/gensim" ]; then
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -qq python3-gensim python3-scipy python3-smart-open 2>/dev/null)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$build_dir/python"; done
  rm -rf "$debs"
fi

# The map tests and benchmark build their archives from the Natural Earth country and
# city shapefiles that Debian's geopandas ships; only those two folders are taken out of
# the package, so the pandas stack it depends on is not installed.
natural_earth=$build_dir/naturalearth
if [ ! -f "$natural_earth/naturalearth_lowres/naturalearth_lowres.shp" ]; then
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -qq python3-geopandas 2>/dev/null)
  dpkg-deb -x "$debs"/python3-geopandas_*.deb "$debs/x"
  mkdir -p "$natural_earth"
  cp -r "$debs/x/usr/lib/python3/dist-packages/geopandas/datasets/naturalearth_lowres" \
    "$debs/x/usr/lib/python3/dist-packages/geopandas/datasets/naturalearth_cities" "$natural_earth/"
  rm -rf "$debs"
fi

# The browser interface's npm packages (bundler, framework, browser driver) come from
# its committed lock file; scripts/ui.sh takes the same lock, so a build running
# beside this never sees a half-installed tree.
if [ ! -f "$here/ui/node_modules/.package-lock.json" ] ||
  [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
  (cd "$here/ui" && exec 9>.build.lock && flock 9 && npm ci --silent --no-audit --no-fund)
fi

# The reference peers the tests and benchmarks compare with (the second JSON Schema
# validator, the reference CRDT library), each from its committed lock file; used only
# by tests and benchmarks.
for oracle in "$here/tests/plugincontract/oracle" "$here/tests/crdt/oracle" "$here/tests/net/wspeer"; do
  if [ ! -f "$oracle/node_modules/.package-lock.json" ] ||
    [ "$oracle/package-lock.json" -nt "$oracle/node_modules/.package-lock.json" ]; then
    (cd "$oracle" && exec 9>.install.lock && flock 9 && npm ci --silent --no-audit --no-fund)
  fi
done
