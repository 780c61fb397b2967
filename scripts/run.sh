#!/usr/bin/env bash
# The main job: install what it needs (scripts/setup.sh run: a compiler, CMake and the flasher's
# libraries; no Qt, no wine), build tevoro-flash and tevoro-mkimage alone (the preset `run`, in
# build/run: no dialog, tests, benchmarks or package files, optimised without debug information),
# make a sample image and flash it to the built-in simulated controller. Works as root or as a user
# with sudo (only the setup needs it). The whole test suite is scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)"

build=build/run
flash=$build/src/flasher/tevoro-flash
mkimage=$build/tools/mkimage/tevoro-mkimage
image=$build/sample.dat

echo
echo "== Making a sample image: $image"
# 64 KiB of random firmware data, built for controller type 0x2015.
"$mkimage" -o "$image" --data-length 0x10000 --pattern random --seed 7

echo
echo "== Flashing the simulated controller"
echo "\$ $flash update --simulate $image"
status=0
"$flash" update --simulate "$image" || status=$?

echo
if [ "$status" -eq 0 ]; then
    echo "The simulated update succeeded. The log (1.txt, UTF-16LE) is where the last line above says."
else
    echo "The simulated update ended with exit code $status (see the message above)." >&2
fi
echo "To do the same in the dialog (needs Qt: scripts/setup.sh installs it with everything else):"
echo "  bash scripts/setup.sh && cmake --preset default"
echo "  cmake --build --preset default --target tevoro-update-sim"
echo "  build/default/src/dialog_qt/tevoro-update-sim   (press USB_Update and pick $image)"
exit "$status"
