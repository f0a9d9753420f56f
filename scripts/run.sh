#!/usr/bin/env bash
# Installs what is needed, builds the engine, its default page resolver
# (Strandway_you, beside the engine) and the strandway command line, puts
# strandway on the PATH when it can, and runs the engine in ./run, where it
# keeps its configuration file and media library. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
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
