#!/usr/bin/env bash
# scripts/check-layers.sh on the tree (it must pass) and on a copy of src/ with one include planted
# at a time (each must fail naming the file, the line, both layers and the reason, or pass when the
# include is allowed). The tree itself is never touched. Usage: check-layers-test.sh SOURCE_DIR
set -uo pipefail
root=${1:?usage: check-layers-test.sh SOURCE_DIR}
check="$root/scripts/check-layers.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! out=$(bash "$check" "$root" 2>&1); then
    fail "the tree does not pass:"$'\n'"$out"
fi

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$copy/src"
# Headers for the includes that resolve beside the including file.
touch "$copy/src/sim/Planted.h" "$copy/src/device/win32/Planted.h"

# planted file | the include on its line 2 | expected report (empty: the include is allowed)
cases='
wire/Planted.cpp|#include "update/Updater.h"|src/wire/Planted.cpp:2: wire includes update ("update/Updater.h"): up a layer
image/Planted.cpp|#include "wire/Packet.h"|src/image/Planted.cpp:2: image includes wire ("wire/Packet.h"): across layers
dialog/Planted.h|  #  include <dialog_qt/UpdateDlg.h>|src/dialog/Planted.h:2: dialog includes dialog_qt ("dialog_qt/UpdateDlg.h"): up a layer
flasher/Planted.cpp|#include "dialog_win32/Resource.h"|src/flasher/Planted.cpp:2: flasher includes dialog_win32 ("dialog_win32/Resource.h"): across front ends
dialog_qt/Planted.cpp|#include "flasher/Flasher.h"|src/dialog_qt/Planted.cpp:2: dialog_qt includes flasher ("flasher/Flasher.h"): across front ends
device/Planted.cpp|#include "sim/SimController.h"|src/device/Planted.cpp:2: device includes sim ("sim/SimController.h"): the core includes the simulator
update/Planted.cpp|#include "../sim/Planted.h"|src/update/Planted.cpp:2: update includes sim ("../sim/Planted.h"): the core includes the simulator
dialog/Planted.cpp|#include "device/hidapi/HidapiBackend.h"|src/dialog/Planted.cpp:2: dialog includes device/hidapi ("device/hidapi/HidapiBackend.h"): the core includes a platform backend
device/Planted.cpp|#include "win32/Planted.h"|src/device/Planted.cpp:2: device includes device/win32 ("win32/Planted.h"): the core includes a platform backend
dialog_qt/Planted.cpp|#include "device/win32/Win32HidBackend.h"|src/dialog_qt/Planted.cpp:2: dialog_qt includes device/win32 ("device/win32/Win32HidBackend.h"): another platform'"'"'s backend
dialog_qt/Planted.cpp|#include "sim/SimController.h"|src/dialog_qt/Planted.cpp:2: dialog_qt includes sim ("sim/SimController.h"): the simulator only in the sim programs
sim/Planted.cpp|#include "update/Updater.h"|src/sim/Planted.cpp:2: sim includes update ("update/Updater.h"): across layers
extra/Planted.cpp|#include "base/Clock.h"|src/extra/Planted.cpp: folder src/extra has no row in the layer table
dialog_win32/main_sim.cpp|#include "sim/Scenario.h"|
dialog/Planted.cpp|#include "wire/Packet.h"|
flasher/Planted.cpp|#include "sim/SimController.h"|
update/Planted.cpp|// #include "dialog/UpdateDialogCore.h"|
'
while IFS='|' read -r file include expected; do
    [ -n "$file" ] || continue
    planted="$copy/src/$file"
    mkdir -p "$(dirname "$planted")"
    rm -f "$copy/saved"
    [ -f "$planted" ] && cp "$planted" "$copy/saved"
    printf '// planted by the layer check test\n%s\n' "$include" >"$planted"
    out=$(bash "$check" "$copy" 2>&1)
    status=$?
    if [ -f "$copy/saved" ]; then mv "$copy/saved" "$planted"; else rm -f "$planted"; fi
    rmdir "$(dirname "$planted")" 2>/dev/null || true
    if [ -z "$expected" ]; then
        [ "$status" -eq 0 ] || fail "src/$file: '$include' is allowed, but the check said ($status):"$'\n'"$out"
    elif [ "$status" -ne 1 ]; then
        fail "src/$file: '$include' passed (exit $status), expected: $expected"$'\n'"$out"
    elif ! grep -qxF "$expected" <<<"$out"; then
        fail "src/$file: '$include' reported"$'\n'"$out"$'\n'"expected the line: $expected"
    fi
done <<<"$cases"

if [ "$failures" -eq 0 ]; then
    echo "check-layers: the tree passes; every planted include is judged as expected"
fi
[ "$failures" -eq 0 ]
