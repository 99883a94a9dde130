#!/usr/bin/env bash
# Typing into the Add dialog of the real window under Xvfb, with a long list and downloads running.
#   cmake --build build --target kolv-window-typing && bench/page/typing_window.sh [build dir] [rows] [running]
set -euo pipefail
build=${1:-build}
rows=${2:-2000}
running=${3:-10}
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$build/tests/window/kolv-window-typing" "$rows" "$running"
