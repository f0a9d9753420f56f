#!/usr/bin/env bash
# Builds the Debian package of Strandway from a Release build without tests,
# in build/package: strandway_<version>_<arch>.deb, installing under /usr.
# Install it with: apt install ./build/package/strandway_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

dir=build/package
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRANDWAY_TESTS=OFF >/dev/null
ninja -C "$dir" -j"${JOBS:-2}"
rm -f "$dir"/strandway_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/strandway_*.deb
