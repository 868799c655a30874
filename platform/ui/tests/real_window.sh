#!/bin/sh
# Runs the fixture-window program on a virtual X display (Debian's xvfb).
# Usage: real_window.sh PROGRAM OUTPUT.png
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is not installed (Debian xvfb): skipped"; exit 77; }
QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=0 DBUS_SESSION_BUS_ADDRESS=disabled: exec xvfb-run -a -s "-screen 0 1024x768x24" "$1" "$2"
