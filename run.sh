#!/usr/bin/env bash
# Builds the program and starts it from the build folder.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
if [ -x build/sysadmin ]; then
  exec build/sysadmin "$@"
else
  echo "Built; the program itself is not part of the build yet."
fi
