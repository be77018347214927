#!/usr/bin/env bash
# Builds everything (the program, the tests and the benchmarks) and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake --build build -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
cd build
# Each test carries its own time limit (tests/support/CMakeLists.txt); --timeout ends any
# test registered without one.
ctest --output-on-failure -j"$(nproc)" --timeout 2400
