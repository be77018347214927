#!/bin/sh
# The program started with no display to open its window on: the window system is Qt's
# default or X, and neither DISPLAY nor WAYLAND_DISPLAY says where a display is. It says so
# in one line of its own and ends with status 1, never with Qt's abort (status 134).
# $1: the program.
program=$1
failed=0
for given in "" "QT_QPA_PLATFORM=" "QT_QPA_PLATFORM=xcb" "QT_QPA_PLATFORM=XCB:nograb;xcb" "DISPLAY= WAYLAND_DISPLAY="; do
  # shellcheck disable=SC2086 # each case is a list of assignments
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM $given timeout 60 "$program" 2>&1)
  status=$?
  lines=$(printf '%s\n' "$out" | wc -l)
  case "$out" in
    "sysadmin: there is no display to open the window on"*) said=yes ;;
    *) said=no ;;
  esac
  if [ "$status" -ne 1 ] || [ "$lines" -ne 1 ] || [ "$said" = no ]; then
    echo "with '$given': status $status, $lines line(s):"
    printf '%s\n' "$out"
    failed=1
  fi
done
# A display named that cannot be reached: Qt's own warnings, then a line of the program's,
# and status 1.
out=$(env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM DISPLAY=:64999 timeout 60 "$program" 2>&1)
status=$?
case "$(printf '%s\n' "$out" | tail -n 1)" in
  "sysadmin: the window could not be opened: the window system of the display :64999 could not be started.") ;;
  *) failed=1 ;;
esac
if [ "$status" -ne 1 ] || [ $failed -ne 0 ]; then
  echo "with DISPLAY=:64999: status $status:"
  printf '%s\n' "$out"
  failed=1
fi
exit $failed
