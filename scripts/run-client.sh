#!/usr/bin/env bash
# Installs what is missing, builds and starts the client. Run it as yourself:
# only installing missing packages needs root, and install-deps.sh asks sudo
# for that (as root, it never calls sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WENDMARK_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh" --ui
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDMARK_UI=ON
cmake --build "$build" -j2 --target Wendmark WendmarkUpdater
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-client: built $build/client/Wendmark, but there is no display to open its window on" \
    "(neither DISPLAY nor WAYLAND_DISPLAY is set)" >&2
  exit 1
fi
exec "$build/client/Wendmark"
