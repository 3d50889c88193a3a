#!/usr/bin/env bash
# Installs what is missing, builds and starts the client. Run it as yourself:
# only installing missing packages needs root, and install-deps.sh asks sudo
# for that (as root, it never calls sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WENDMARK_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh" --ui
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2
if [ ! -x "$build/client/Wendmark" ]; then
  echo "The Wendmark window is not built yet: this version holds the engine, the settings and the" >&2
  echo "message catalogue, which the tests exercise (scripts/test.sh)." >&2
  exit 1
fi
exec "$build/client/Wendmark"
