#!/bin/sh
# win32-dialog.sh SCRIPT PROGRAM: runs the Win32 dialog's virtual-controller test PROGRAM under
# wine on a virtual X server of its own, the controller unplugged at the start. Exit 77 (skipped)
# when the program is not built or a tool is missing; the reason is printed.
set -u
script=$1
program=$2
if [ ! -f "$program" ]; then
    echo "SKIPPED: $program is not built (cmake --preset mingw && cmake --build --preset mingw, or scripts/wine-test.sh)"
    exit 77
fi
for tool in wine wineserver xvfb-run; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed (scripts/setup.sh)"; exit 77; }
done
# The output goes through a file: wine's helper processes inherit it.
out=$(mktemp)
xvfb-run -a -s "-screen 0 1024x768x24" bash "$script" --wine --absent --verbose -- "$program" \
    >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit $status
