#!/usr/bin/env bash
# Runs a program against the virtual controller: the simulated controller as /dev/hidraw0, with
# its sysfs tree and uevents (umockdev), so the program reaches it through its own HID stack
# (hidapi and libudev; with --wine, wine's HID stack). A scenario with "controllers" shows each as
# a node of its own (/dev/hidraw0, /dev/hidraw1, ...). Exits with the program's status; 125 when
# the virtual controller could not be set up. docs/testing.md has the details.
#
#   scripts/virtual-controller.sh [--scenario FILE] [--wine] [--absent] [--report-size N]
#                                 [--flash-out FILE] [--verbose] -- PROGRAM [ARGS...]
#
#   --scenario FILE    the simulated controller's scenario (scenarios/*.json; default healthy)
#   --wine             run PROGRAM (a Windows .exe) under wine, in a prefix of this script's own
#                      ($TEVORO_VCONTROLLER_WINEPREFIX, default build/wine-vcontroller) whose
#                      wineserver is started under the virtual controller and ended with it
#   --absent           start unplugged (PROGRAM plugs it in: see TEVORO_VCONTROLLER_CONTROL)
#   --report-size N    data bytes of the input and output reports (default 64)
#   --flash-out FILE   the controller's flash, written when PROGRAM has ended (several
#                      controllers: /dev/hidraw0's to FILE, /dev/hidrawN's to FILE.N)
#   --verbose          say on stderr when a node is removed and added
#
# The harness is build/default/tests/vcontroller/tevoro-vcontroller unless $TEVORO_VCONTROLLER
# names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    sed -n '8,19p' "$0" | sed 's/^# \{0,1\}//'
}

harness=${TEVORO_VCONTROLLER:-$root/build/default/tests/vcontroller/tevoro-vcontroller}
args=()
wine=0
while [ $# -gt 0 ]; do
    case "$1" in
        --wine) wine=1; shift ;;
        --absent | --verbose) args+=("$1"); shift ;;
        --scenario | --report-size | --flash-out)
            [ $# -ge 2 ] || { echo "virtual-controller: $1 needs a value" >&2; exit 125; }
            args+=("$1" "$2"); shift 2 ;;
        -h | --help) usage; exit 0 ;;
        --) shift; break ;;
        *) echo "virtual-controller: unknown option $1" >&2; usage >&2; exit 125 ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "virtual-controller: no program to run (after --)" >&2
    usage >&2
    exit 125
fi
if [ ! -x "$harness" ]; then
    echo "virtual-controller: $harness is not built (cmake --preset default && cmake --build --preset default)" >&2
    exit 125
fi

if [ "$wine" = 0 ]; then
    exec "$harness" "${args[@]}" -- "$@"
fi

command -v wine >/dev/null || { echo "virtual-controller: wine is not installed" >&2; exit 125; }
export WINEPREFIX=${TEVORO_VCONTROLLER_WINEPREFIX:-$root/build/wine-vcontroller}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no desktop integration.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
mkdir -p "$WINEPREFIX"
# One run at a time in the prefix: its wineserver must be the one started under this run's
# virtual controller.
exec 9>"$WINEPREFIX.lock"
flock 9

# A wineserver still running (from outside, or from an earlier run) would not see the node.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
if [ ! -f "$WINEPREFIX/.vcontroller-ready" ]; then
    # Wine 8 starts its hidraw bus only with SDL off; the setting is read when the bus starts.
    {
        wine wineboot --init &&
            wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
                /v 'Enable SDL' /t REG_DWORD /d 0 /f &&
            wineserver -w
    } >"$WINEPREFIX.setup.log" 2>&1 </dev/null || {
        echo "virtual-controller: the wine prefix $WINEPREFIX could not be set up:" >&2
        cat "$WINEPREFIX.setup.log" >&2
        exit 125
    }
    touch "$WINEPREFIX/.vcontroller-ready"
fi

# wineserver, winedevice.exe and the program start under the virtual controller; all of them end
# before it does (wineserver -k), so no wine process outlives the node it has open.
# Only wine's own processes carry umockdev's preload (wineboot starts them: services.exe, and
# winedevice.exe with the hidraw bus, the one that opens the node); the program does not need
# it. In the program's process the preload's lock would be taken by wine's own threads on every
# file call, and a process that exits ends those threads where they stand: one ended holding
# the lock left the exit waiting for it for ever, now and then.
exec "$harness" "${args[@]}" -- sh -c \
    'wine wineboot >/dev/null 2>&1 </dev/null; env -u LD_PRELOAD wine "$@"; status=$?
     wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; exit $status' \
    wine-under-vcontroller "$@"
