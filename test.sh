#!/usr/bin/env bash
# Builds everything (the program, the tests and the benchmarks) and runs every test, with
# JOBS compilers and tests at a time (JOBS=2 ./test.sh; every core by default).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs="${JOBS:-$(nproc)}"
cmake --build build -j"$jobs"
export QT_QPA_PLATFORM=offscreen
cd build
# Each test carries its own time limit (tests/support/CMakeLists.txt); --timeout ends any
# test registered without one.
ctest --output-on-failure -j"$jobs" --timeout 2400
