#!/usr/bin/env bash
# Builds tevoro-update-sim and photographs its dialog under Xvfb, once in Simplified Chinese and
# once in English, into docs/screenshots/. Usage: scripts/screenshots.sh [SCENARIO.json]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tevoro-update-sim

bin="$PWD/build/default/src/dialog_qt/tevoro-update-sim"
out="$PWD/docs/screenshots"
mkdir -p "$out"
scenario=("$@")

# shoot LOCALE FILE: one Xvfb server per picture, the dialog on a plain background, cropped to it.
shoot() {
    local locale=$1 file=$2
    SHOT_LOCALE="$locale" SHOT_FILE="$file" SHOT_BIN="$bin" \
        xvfb-run -a -s "-screen 0 800x600x24" bash -c '
        set -euo pipefail
        env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$SHOT_LOCALE" QT_QPA_PLATFORM=xcb \
            "$SHOT_BIN" "$@" >/dev/null 2>&1 &
        app=$!
        trap "kill $app 2>/dev/null || true" EXIT
        for _ in $(seq 1 50); do
            sleep 0.2
            import -window root -depth 8 "$SHOT_FILE.tmp.png"
            # The root window is black until the dialog is up; trimming leaves the dialog.
            size=$(convert "$SHOT_FILE.tmp.png" -trim -format "%w" info:)
            if [ "$size" -gt 200 ]; then
                sleep 0.5  # let the status query finish painting
                import -window root -depth 8 "$SHOT_FILE.tmp.png"
                convert "$SHOT_FILE.tmp.png" -trim +repage "$SHOT_FILE"
                rm -f "$SHOT_FILE.tmp.png"
                exit 0
            fi
        done
        rm -f "$SHOT_FILE.tmp.png"
        echo "screenshots: the dialog did not appear" >&2
        exit 1
    ' shoot "${scenario[@]}"
    echo "screenshots: $file"
}

shoot zh_CN.UTF-8 "$out/dialog-zh_CN.png"
shoot en_US.UTF-8 "$out/dialog-en_US.png"

# The Windows dialog: tevoro-update-sim.exe under wine, in wine's virtual desktop (which draws the
# title bar and the icon), on the realistic timings of the simulated controller with a 640 KiB
# image, pressed at start. Two pictures per language: mid-update (the first one with the bar
# between a third and two thirds) and at success (the box, once the bar went back to 0).
echo "screenshots: the Windows dialog (cross-build, wine)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target tevoro-update-sim tevoro-mkimage
winbuild="$PWD/build/mingw"
export WINEPREFIX="$winbuild/wine-prefix-shots" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
(cd "$winbuild" && wine tools/mkimage/tevoro-mkimage.exe -o shots-fw.dat --pid 0x2015 \
    --data-length 655360 --pattern random >/dev/null)

# shoot_windows LOCALE STEM: $out/STEM-progress.png and $out/STEM-success.png
shoot_windows() {
    SHOT_LOCALE="$1" SHOT_STEM="$out/$2" SHOT_BUILD="$winbuild" SHOT_SCENARIO="$PWD/scenarios/realistic-timing.json" \
        xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        set -euo pipefail
        cd "$SHOT_BUILD"
        frame=$(mktemp --suffix=.png)
        trap "rm -f $frame; wineserver -k 2>/dev/null || true" EXIT
        env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$SHOT_LOCALE" \
            wine explorer /desktop=shot,800x600 src/dialog_win32/tevoro-update-sim.exe \
            --image shots-fw.dat --press "$(winepath -w "$SHOT_SCENARIO")" >/dev/null 2>&1 &
        grab() { import -window root -crop 800x600+0+0 +repage -depth 8 "$frame"; }
        # The dialog cropped out of the desktop (whose colour is that of its far corner).
        save() {
            local bg
            bg=$(convert "$frame" -format "%[pixel:p{799,599}]" info:)
            convert "$frame" -bordercolor "$bg" -border 1 -trim +repage "$1"
            echo "screenshots: $1"
        }
        # Pixels of one row of the frame in a colour.
        count() { convert "$frame" -crop "800x1+0+$1" +repage txt:- | grep -ci "$2" || true; }
        # The bar: the row among the top ones with the longest white run, before the update moves it.
        row=0 width=0
        for _ in $(seq 1 100); do
            sleep 0.2
            grab
            for y in $(seq 22 2 90); do
                n=$(count "$y" "#FFFFFF")
                if [ "$n" -gt "$width" ]; then row=$y width=$n; fi
            done
            [ "$width" -gt 200 ] && break
        done
        [ "$width" -gt 200 ] || { echo "screenshots: the Windows dialog did not appear" >&2; exit 1; }
        state=waiting
        for _ in $(seq 1 600); do
            sleep 0.2
            grab
            blue=$(count "$row" "#3096FA")
            if [ "$state" = waiting ] && [ $((blue * 3)) -ge "$width" ] && [ $((blue * 3)) -le $((width * 2)) ]; then
                save "$SHOT_STEM-progress.png"
                state=progress
            elif [ "$state" = progress ] && [ "$blue" -eq 0 ]; then
                sleep 1  # the box follows the bar going back to 0
                grab
                save "$SHOT_STEM-success.png"
                exit 0
            fi
        done
        echo "screenshots: the Windows update did not get to $state" >&2
        exit 1
    '
}

shoot_windows zh_CN.UTF-8 windows-zh_CN
shoot_windows en_US.UTF-8 windows-en_US
