#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the engine tests
# start their own FTP servers on 127.0.0.1, under a test account of their own).
# Run it as yourself: the build and the tests run as you, and the steps that
# need root (installing packages, starting and stopping the servers, the
# account) go through sudo. Run as root, it never calls sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WENDMARK_BUILD_DIR:-$root/build}
fuzz_build=${WENDMARK_FUZZ_BUILD_DIR:-$root/build-fuzz}
servers=$build/test-servers

keepalive=
ctest_started=0
finish() {
  # An interrupted ctest skips its fixture's cleanup; this does it instead
  # (and nothing when the fixture already did).
  if [ "$ctest_started" = 1 ]; then bash "$root/tests/servers/stop-all" "$servers" || true; fi
  if [ -n "$keepalive" ]; then kill "$keepalive" 2>/dev/null || true; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "scripts/test.sh: the engine tests start FTP servers under a test account of their own, which" \
      "needs root (and so does installing missing packages). Run this as root, or install sudo and" \
      "allow $(id -un) to use it." >&2
    exit 1
  fi
  # Asked once, now: the servers start after the build, inside ctest, where
  # sudo cannot prompt. Kept fresh in the background until the end.
  if ! sudo -v; then
    echo "scripts/test.sh: sudo refused; the test servers and their account need root" >&2
    exit 1
  fi
  (while sleep 60; do sudo -n -v || exit 0; done) </dev/null >/dev/null 2>&1 &
  keepalive=$!
fi

bash "$root/scripts/install-deps.sh" --test

# The fuzz targets need clang's libFuzzer; the test suite runs them briefly.
cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DWENDMARK_FUZZ=ON -DWENDMARK_TESTS=OFF -DWENDMARK_UI=OFF
cmake --build "$fuzz_build" -j2 --target fuzz_all

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDMARK_UI=ON \
  -DWENDMARK_FUZZ_BUILD_DIR="$fuzz_build"
cmake --build "$build" -j2
ctest_started=1
ctest --test-dir "$build" --output-on-failure --timeout 900
