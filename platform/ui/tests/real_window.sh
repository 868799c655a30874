#!/bin/sh
# Runs a program with its arguments on a virtual X display (Debian's xvfb): the fixture-window program,
# or a test program whose windows are to be measured as the X server shows them.
# Usage: real_window.sh PROGRAM [ARGUMENT ...]
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is not installed (Debian xvfb): skipped"; exit 77; }
QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=0 DBUS_SESSION_BUS_ADDRESS=disabled: exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
