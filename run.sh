#!/usr/bin/env bash
# Builds the program alone, copies it into the installation folder and starts it there.
#
#   ./run.sh                                 installation folder ~/Qarnel2027
#   QARNEL2027_HOME=/srv/qarnel ./run.sh     another installation folder
#   JOBS=2 ./run.sh                          build with 2 compilers at a time (every core by default)
#
# The program keeps its path files, its settings and, on a first start, its databases in
# the folder its executable is in: the installation folder, outside the build folder, so
# that a rebuild (even `rm -rf build`) leaves them where they are. The executable is put
# in place in a new private folder first, then renamed over the old one.
set -euo pipefail
cd "$(dirname "$0")"
install_dir="${QARNEL2027_HOME:-$HOME/Qarnel2027}"
# Checked before anything is made: a refused folder is left as it was, or not made at all.
install_dir="$(realpath -m -- "$install_dir")"
case "$install_dir/" in
  "$(realpath -m -- build)/"*) echo "run.sh: the installation folder must not lie in the build folder: $install_dir" >&2; exit 1 ;;
esac

./setup.sh
jobs="${JOBS:-$(nproc)}"
# Built from nothing the program takes 12 to 15 minutes of processor time (measured on
# 8 cores, without ccache): the lower figure shared among the cores the jobs can use, and
# one more minute for what runs one step at a time. A busy machine takes longer.
cores=$(( jobs < $(nproc) ? jobs : $(nproc) ))
echo "Building the program with $jobs jobs at a time: from nothing this takes about $(( (12 + cores - 1) / cores + 1 )) minutes on $cores free cores (longer on a busy machine); a rebuild after a change far less."
cmake --build build -j"$jobs" --target sysadmin

mkdir -p -- "$install_dir"
# The new executable is written in a folder of its own, made afresh with a name of the
# program's own form (".sysadmin" + ".sysadmin~" + six letters or digits) that nobody else
# can write in, so that nothing another account planted in the installation folder (a
# link under a fixed name) is written through; it then takes its name in one rename.
staging="$(mktemp -d -- "$install_dir/.sysadmin.sysadmin~XXXXXX")"
trap 'rm -rf -- "$staging"' EXIT
cp -- build/sysadmin "$staging/sysadmin"
chmod 755 -- "$staging/sysadmin"
mv -f -T -- "$staging/sysadmin" "$install_dir/sysadmin"
rmdir -- "$staging"
trap - EXIT
echo "Starting $install_dir/sysadmin"
exec "$install_dir/sysadmin" "$@"
