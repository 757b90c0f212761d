#!/bin/sh
# Runs a Windows test program under Wine on a private X server.
# Usage: with_display.sh WINESERVER WINE PROGRAM [ARGUMENT...]
# Wine picks the display driver when a wineserver starts its desktop: one
# started by a test without a display cannot show a top-level window. So the
# program waits for such a server to end, runs under its own, and lets that
# one end before the next test starts without a display.
set -u
wineserver=$1
shift
"$wineserver" -w
xvfb-run --auto-servernum "$@"
status=$?
"$wineserver" -w
exit $status
