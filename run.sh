#!/usr/bin/env bash
# Builds the program and starts it from the build folder.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
exec build/sysadmin "$@"
