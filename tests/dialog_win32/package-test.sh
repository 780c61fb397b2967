#!/usr/bin/env bash
# Builds the Windows packages (CPack in build/mingw: the zip and the NSIS installer), unpacks the
# zip and runs its programs under wine: tevoro-flash.exe --version and a whole update on the
# simulated controller. The installer's stub is a 32-bit program, which a 64-bit-only wine cannot
# start: it is built and checked to be an NSIS installer, not run.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)" --target tevoro-update tevoro-update-sim tevoro-flash \
    tevoro-mkimage
build=build/mingw
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="tevoro-update-$version-win64"
rm -f "$build/$name.zip" "$build/$name.exe"
(cd "$build" && cpack >/dev/null)

fail() {
    echo "package-test: $*" >&2
    exit 1
}
[ -s "$build/$name.zip" ] || fail "no $name.zip"
[ -s "$build/$name.exe" ] || fail "no $name.exe"
file "$build/$name.exe" | grep -q "Nullsoft Installer" || fail "$name.exe is no NSIS installer"

work=$(mktemp -d)
export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

unzip -q "$build/$name.zip" -d "$work"
dir="$work/$name"
for f in tevoro-update.exe tevoro-update-sim.exe tevoro-flash.exe README.txt COPYING.txt \
    scenarios/default.json scenarios/fault-unplug.json; do
    [ -f "$dir/$f" ] || fail "the zip has no $f"
done

out=$(wine "$dir/tevoro-flash.exe" --version | tr -d '\r')
[ "$out" = "tevoro-flash $version" ] || fail "tevoro-flash.exe --version said: $out"

# A 16 KiB image for the simulated controller, updated by the unpacked flasher.
wine "$build/tools/mkimage/tevoro-mkimage.exe" -o "$work/fw.dat" --pid 0x2015 \
    --data-length 16384 --pattern random >/dev/null
cd "$work"
if ! wine "$dir/tevoro-flash.exe" update fw.dat "--simulate=$dir/scenarios/default.json" \
    --log 1.txt >update.txt 2>&1; then
    cat update.txt >&2
    fail "the simulated update with the unpacked tevoro-flash.exe failed"
fi
[ -s 1.txt ] || fail "the simulated update wrote no log"
echo "package-test: $name.zip and $name.exe built; the unpacked tevoro-flash.exe updated the simulated controller"
