#!/usr/bin/env bash
# Installs what is needed, builds the engine, its default page resolver
# (Strandway_you, beside the engine) and the strandway command line, puts
# strandway on the PATH when it can, and runs the engine in ./run, where it
# keeps its configuration file and media library. Ctrl+C stops it.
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
ninja -C build/release -j"${JOBS:-2}" strandway-engine strandway-resolver strandway
if [ -w /usr/local/bin ]; then
  ln -sf "$PWD/build/release/strandway" /usr/local/bin/strandway
  echo "run: the strandway command is in /usr/local/bin; try: strandway --help"
else
  echo "run: the strandway command is $PWD/build/release/strandway"
fi
mkdir -p run
cd run
exec ../build/release/strandway-engine
