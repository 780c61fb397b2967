#!/bin/sh
# with-display.sh WINE PROGRAM [ARG...]: runs a Windows program under wine on a virtual X server
# of its own (xvfb-run) and passes on its output and exit status.
# - Its own wine prefix ("$WINEPREFIX-display"): the caller's prefix may have its desktop running
#   without a display (console tests under a wineserver kept running), and no window can be made
#   on that one. Its wineserver is ended with the program, so the next run starts its desktop on
#   its own display. Runs must not overlap (the tests take a lock on it).
# - The output goes through a file: wine's helper processes inherit it, and a pipe of the caller
#   (ctest's) held by them would not see its end.
set -u
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}-display"
mkdir -p "$WINEPREFIX"
out=$(mktemp)
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '"$@"; status=$?; wineserver -k; exit $status' \
    with-display "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit $status
