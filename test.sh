#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest; then the C++ suites again
# under AddressSanitizer + UndefinedBehaviorSanitizer (KOLV_SKIP_SANITIZERS=1 skips that pass).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
# The options are set every time: a folder configured by ./run.sh (tests off) would keep them off.
cmake --preset default -DKOLV_BUILD_TESTS=ON -DKOLV_BUILD_UI=ON >/dev/null
cmake --build --preset default -j "$jobs"
# A build that holds no test is a failure, not a pass.
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" "$@"

if [ "${KOLV_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake --preset asan -DKOLV_BUILD_TESTS=ON -DKOLV_BUILD_UI=OFF >/dev/null
  cmake --build --preset asan -j "$jobs"
  # The vptr check recovers so that the window tests can pass over a false report in WebKit's own
  # code (tests/window/ubsan.supp); everywhere else it still ends the test at its first report.
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
    ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs" "$@"
fi
