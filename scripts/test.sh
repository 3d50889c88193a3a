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
asan_build=${WENDMARK_ASAN_BUILD_DIR:-$root/build-asan}
tsan_build=${WENDMARK_TSAN_BUILD_DIR:-$root/build-tsan}

ctest_dirs=()
finish() {
  # An interrupted ctest skips its fixture's cleanup; this does it instead
  # (and nothing when the fixture already did).
  local dir
  for dir in "${ctest_dirs[@]}"; do bash "$root/tests/servers/stop-all" "$dir/test-servers" || true; done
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
ctest_dirs+=("$build")
ctest --test-dir "$build" --output-on-failure --timeout 900 -j2

# The unit and engine tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the worker, session and queue tests with
# ThreadSanitizer. Line tables only, and -O1: the sanitizers' reports need
# no more, and the builds take half the time.
sanitized() {
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDMARK_UI=OFF "${@:2}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
}
sanitized "$asan_build" -DWENDMARK_SANITIZE=ON
cmake --build "$asan_build" -j2 --target wendmark_unit_tests wendmark_engine_tests
ctest_dirs+=("$asan_build")
ctest --test-dir "$asan_build" --output-on-failure --timeout 900 -j2 -L 'unit|engine'

sanitized "$tsan_build" -DWENDMARK_TSAN=ON
cmake --build "$tsan_build" -j2 --target worker_test speed_limit_test worker_session_test worker_rules_test \
  worker_ssh_config_test transfer_queue_test shared_speed_limit_test
ctest_dirs+=("$tsan_build")
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan_build" --output-on-failure --timeout 900 -j2 \
  -R '^(WorkerTest|LimiterFixture|Ticks/LimiterFixture|SessionTest|ProtocolRulesTest|CommandOutcomeTest|DownloadLookupTest|SshConfigTest|QueueTest|Protocols/QueueTreeTest|SharedSpeedLimitTest)\.'
