#!/usr/bin/env bash
# Installs what is needed, builds the engine, its default page resolver
# (Strandway_you) and segmented-stream plug-in (libhopper.so), both beside
# the engine, and the strandway command line, puts strandway on the PATH when
# it can, and runs the engine in ./run, where it keeps its configuration file
# and media library, with the web interface beside it (on 127.0.0.1, port
# STRANDWAY_WEB_PORT, 8137 by default): the address to open is printed.
# Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
# A second engine could neither take the port nor open the library the
# first one holds; say so plainly instead.
if (exec 3<>/dev/tcp/127.0.0.1/52138) 2>/dev/null; then
  echo "run: an engine already runs: something answers on 127.0.0.1:52138." >&2
  echo "run: use it (strandway ls), or stop it first (Ctrl+C where it runs) and run this again." >&2
  exit 1
fi
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRANDWAY_TESTS=OFF >/dev/null
ninja -C build/release -j"${JOBS:-$(nproc)}" strandway-engine strandway-resolver hopper strandway
if [ -w /usr/local/bin ]; then
  ln -sf "$PWD/build/release/strandway" /usr/local/bin/strandway
  echo "run: the strandway command is in /usr/local/bin; try: strandway --help"
else
  echo "run: the strandway command is $PWD/build/release/strandway"
fi
mkdir -p run
cd run
../build/release/strandway-engine &
engine=$!
web=
stop() {
  kill -INT "$engine" 2>/dev/null || true
  [ -n "$web" ] && kill -TERM "$web" 2>/dev/null || true
}
trap stop INT TERM
# The web interface, once the engine answers: it prints the address to open.
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/52138) 2>/dev/null && break
  kill -0 "$engine" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$engine" 2>/dev/null; then
  ../build/release/strandway web --port "${STRANDWAY_WEB_PORT:-8137}" &
  web=$!
fi
status=0
wait "$engine" || status=$?
# wait returns early when a signal comes in; the engine may still be stopping.
while kill -0 "$engine" 2>/dev/null; do wait "$engine" || status=$?; done
if [ -n "$web" ]; then
  kill -TERM "$web" 2>/dev/null || true
  wait "$web" 2>/dev/null || true
fi
exit "$status"
