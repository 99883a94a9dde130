#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake --preset default -DKOLV_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "kolv-app needs a desktop: no DISPLAY or WAYLAND_DISPLAY is set (try: xvfb-run ./run.sh)" >&2
  exit 1
fi
exec ./build/app/kolv-app "$@"
