#!/usr/bin/env bash
# Installs what is needed, builds the engine and runs it in ./run, where it
# keeps its configuration file and media library. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRANDWAY_TESTS=OFF >/dev/null
ninja -C build/release -j"${JOBS:-2}" strandway-engine
mkdir -p run
cd run
exec ../build/release/strandway-engine
