#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the engine tests
# start their own FTP servers on 127.0.0.1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WENDMARK_BUILD_DIR:-$root/build}
fuzz_build=${WENDMARK_FUZZ_BUILD_DIR:-$root/build-fuzz}

bash "$root/scripts/install-deps.sh" --test

# The fuzz targets need clang's libFuzzer; the test suite runs them briefly.
cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DWENDMARK_FUZZ=ON -DWENDMARK_TESTS=OFF
cmake --build "$fuzz_build" -j2 --target fuzz_reply fuzz_listing

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWENDMARK_FUZZ_BUILD_DIR="$fuzz_build"
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure --timeout 900
