#!/usr/bin/env bash
# Builds the Windows cross-build (preset mingw) and runs its tests under wine, in a wine prefix of
# its own under build/mingw. Usage: scripts/wine-test.sh [ctest arguments...]
# A wineserver is started first and kept running (-p): each test program then starts in about
# 0.1 s instead of 1.5 s, and wine's helpers do not hold ctest's output pipe open (which made
# test discovery hang). It is shut down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"

export WINEPREFIX="$PWD/build/mingw/wine-prefix"
export WINEDEBUG=-all
# No desktop integration, no Mono or Gecko installers: the prefix is for console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY  # console programs; wine still provides its HID mouse and keyboard
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot --init >/dev/null 2>&1 || true

status=0
ctest --preset mingw -j "$(nproc)" "$@" || status=1
# The Linux build's comparison of tevoro-flash.exe with tevoro-flash, when that build is there;
# and the Windows programs against the virtual controller through wine's HID stack
# (docs/testing.md), when that build has it.
if [ -f build/default/CTestTestfile.cmake ]; then
    targets=(wine_flash_test tevoro-flash tevoro-mkimage)
    tests='^WineFlash\.'
    # (grep reads the whole list: with pipefail, grep -q stopping early would fail the test.)
    if ninja -C build/default -t targets all 2>/dev/null | grep '^vcontroller_wine_test:' >/dev/null; then
        targets+=(vcontroller_wine_test tevoro-vcontroller tevoro-hidraw-gaps)
        tests='^(WineFlash\.|VirtualWine\.|vcontroller_dialog_win32$)'
    fi
    cmake --build --preset default -j "$(nproc)" --target "${targets[@]}"
    ctest --preset default -R "$tests" || status=1
fi
exit $status
