#!/usr/bin/env bash
# Builds the program alone, copies it into the installation folder and starts it there.
#
#   ./run.sh                                 installation folder ~/Qarnel2027
#   QARNEL2027_HOME=/srv/qarnel ./run.sh     another installation folder
#
# The program keeps its path files, its settings and, on a first start, its databases in
# the folder its executable is in: the installation folder, outside the build folder, so
# that a rebuild (even `rm -rf build`) leaves them where they are. The executable is put
# in place under a temporary name first, then renamed over the old one.
set -euo pipefail
cd "$(dirname "$0")"
install_dir="${QARNEL2027_HOME:-$HOME/Qarnel2027}"
# Checked before anything is made: a refused folder is left as it was, or not made at all.
install_dir="$(realpath -m -- "$install_dir")"
case "$install_dir/" in
  "$(realpath -m -- build)/"*) echo "run.sh: the installation folder must not lie in the build folder: $install_dir" >&2; exit 1 ;;
esac

./setup.sh
cmake --build build -j"$(nproc)" --target sysadmin

mkdir -p -- "$install_dir"
cp -- build/sysadmin "$install_dir/.sysadmin.new"
chmod 755 -- "$install_dir/.sysadmin.new"
mv -f -- "$install_dir/.sysadmin.new" "$install_dir/sysadmin"
echo "Starting $install_dir/sysadmin"
exec "$install_dir/sysadmin" "$@"
