#!/usr/bin/env bash
# CPU of showing running downloads in the real window under Xvfb (software painting, as on desktops
# without GPU acceleration): the web process's and the program's main threads, running, with the
# Add dialog open, and all paused.
#   cmake --build build --target kolv-window-progress && bench/page/progress_cpu.sh [build dir] [rows] [running] [seconds]
set -euo pipefail
build=${1:-build}
rows=${2:-20}
running=${3:-20}
seconds=${4:-30}
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$build/tests/window/kolv-window-progress" "$rows" "$running" "$seconds"
