#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing) and configures the
# build folder (strace is for the tests that stop a backup at a chosen system call). run.sh
# and test.sh call it; it builds nothing itself. locales holds the sources localedef makes the
# desktop locales from that the end-to-end tests also run under; libc-l10n the C library's own
# translations, which the tests of system error texts check the messages are free of; xvfb the
# X server the window's tests on a real window system start, libxcb1-dev the X client library
# they play the window manager with.
set -euo pipefail
cd "$(dirname "$0")"

# JOBS (run.sh and test.sh build and test with that many at a time; every core when unset)
# is checked before anything is installed or built.
case "${JOBS-}" in
  '') ;;
  *[!0-9]* | 0*) echo "$(basename "$0"): JOBS must be a whole number of 1 or more, not: $JOBS" >&2; exit 1 ;;
esac

packages=(build-essential cmake pkg-config libsqlite3-dev libsodium-dev libgtest-dev qt6-base-dev libgl-dev strace locales libc-l10n xvfb libxcb1-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
