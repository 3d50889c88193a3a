#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the engine tests
# start their own FTP servers on 127.0.0.1, under a test account of their own).
# Run it as yourself: the build and the tests run as you, and the steps that
# need root (installing packages, starting and stopping the servers, the
# account) go through sudo. Run as root, it never calls sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/sudo-keepalive.sh
. "$root/scripts/sudo-keepalive.sh"
build=${WENDMARK_BUILD_DIR:-$root/build}
fuzz_build=${WENDMARK_FUZZ_BUILD_DIR:-$root/build-fuzz}
servers=$build/test-servers

ctest_started=0
finish() {
  # An interrupted ctest skips its fixture's cleanup; this does it instead
  # (and nothing when the fixture already did).
  if [ "$ctest_started" = 1 ]; then bash "$root/tests/servers/stop-all" "$servers" || true; fi
  if [ -n "$keepalive" ]; then kill "$keepalive" 2>/dev/null || true; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

sudo_for_servers scripts/test.sh "the engine tests start FTP and SSH servers under a test account of their own"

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
