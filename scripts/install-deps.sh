#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the engine need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

# "bench" adds what the benchmarks compare the engine with.
packages=(
  ca-certificates g++ cmake ninja-build pkg-config git
  thrift-compiler libthrift-dev libboost-dev
  libleveldb-dev libsnappy-dev libcurl4-openssl-dev nlohmann-json3-dev libmsgpack-cxx-dev
  libspdlog-dev libfmt-dev uuid-dev libcli11-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev tzdata
  # Rebuilds come from its cache.
  ccache
  clang libclang-rt-14-dev
  # The segmented-stream plug-in: FFmpeg's libraries join segments into MP4,
  # OpenSSL decrypts AES-128 segments, libxml2 reads DASH manifests.
  libavformat-dev libavcodec-dev libssl-dev libxml2-dev
  # Makes the test streams of the tests and benchmarks.
  ffmpeg
  # The engine opens and plays files with xdg-open on a desktop.
  xdg-utils
  # The default resolver reads web pages with yt-dlp.
  yt-dlp
  # The first start of the user service names the user's videos folder with
  # xdg-user-dir; the install test checks the unit with systemd-analyze and
  # is written in Python.
  xdg-user-dirs systemd python3
  # The Debian package: CPack finds its programs with file, and
  # dpkg-shlibdeps computes their dependencies.
  dpkg-dev file
  # The browser test of the web interface.
  chromium chromium-driver python3-selenium
)
if [ "${1:-}" = bench ]; then
  packages+=(nginx curl aria2)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages ${missing[*]}; run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
