#!/usr/bin/env bash
# The main job: set up, build, make a sample image and flash it to the built-in simulated
# controller with tevoro-flash. Works as root or as a user with sudo (only the setup needs it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh default

build=build/default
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
if [ -n "${DISPLAY:-}" ]; then
    echo "To do the same in the dialog: $build/src/dialog_qt/tevoro-update-sim"
    echo "  (press USB_Update and pick $image)"
fi
exit "$status"
