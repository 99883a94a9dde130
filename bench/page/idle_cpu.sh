#!/usr/bin/env bash
# CPU of the real window's web process with one download running, shown and hidden to the tray,
# under Xvfb (software painting, as on desktops without GPU acceleration).
#   cmake --build build --target kolv-window-idle && bench/page/idle_cpu.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$build/tests/window/kolv-window-idle" "$seconds"
