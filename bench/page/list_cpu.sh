#!/usr/bin/env bash
# CPU and memory of the program itself with a long download list and one download running, under
# Xvfb with the real window and page.
#   cmake --build build --target kolv-window-list && bench/page/list_cpu.sh [build dir] [rows] [seconds]
set -euo pipefail
build=${1:-build}
rows=${2:-10000}
seconds=${3:-20}
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$build/tests/window/kolv-window-list" "$rows" "$seconds"
