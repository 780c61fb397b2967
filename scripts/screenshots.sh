#!/usr/bin/env bash
# Builds tevoro-update-sim and photographs it under Xvfb with a window manager (openbox, so the
# title bars show), into docs/screenshots/:
#   dialog-<locale>.png       the dialog, in Simplified Chinese and in English
#   file-dialog-zh_CN.png     the file dialog behind "USB_Update", in Chinese
#   stop-question-<locale>.png  the box that asks before closing during an update, both languages
#   failure-<locale>.png      the box after an update whose flash check failed, both languages
# xdotool plays the user: it clicks "USB_Update", types the image's path, presses Escape.
# Usage: scripts/screenshots.sh [SCENARIO.json]  (the scenario of the two dialog pictures)
#        SHOTS=windows scripts/screenshots.sh   (the Windows pictures only)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target tevoro-update-sim tevoro-mkimage

bin="$PWD/build/default/src/dialog_qt/tevoro-update-sim"
mkimage="$PWD/build/default/tools/mkimage/tevoro-mkimage"
out="$PWD/docs/screenshots"
mkdir -p "$out"
scenario=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A folder with one image in it: the file dialog opens in the working directory and shows it.
"$mkimage" -o "$work/firmware.dat" --data-length 0x40000 --pattern random --seed 7 >/dev/null
# The update must still run when the close question is asked: answers take a millisecond, so the
# 256 KiB image takes several seconds.
slow="$PWD/scenarios/realistic-timing.json"

# shoot LOCALE FILE SCENE [SCENARIO.json]: one Xvfb server per picture. SCENE is
#   dialog    the dialog as it comes up
#   picker    "USB_Update" clicked: the file dialog over the dialog
#   question  the image chosen, the update running, Escape pressed: the close question
#   failure   the image chosen, the update fails its flash check: the failure box
# The picture is the screen trimmed to the windows on it (the root window stays black).
shoot() {
    local attempt
    # A fresh X server now and then refuses its first client (xvfb-run -a racing the previous
    # server's exit): such a picture is taken again.
    for attempt in 1 2 3; do
        if shoot_once "$@"; then
            echo "screenshots: $2"
            return 0
        fi
        echo "screenshots: $2: attempt $attempt failed" >&2
    done
    return 1
}

shoot_once() {
    local locale=$1 file=$2 scene=$3
    shift 3
    SHOT_LOCALE="$locale" SHOT_FILE="$file" SHOT_SCENE="$scene" SHOT_BIN="$bin" \
        SHOT_IMAGE="$work/firmware.dat" SHOT_DIR="$work" \
        xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        set -euo pipefail
        fail() { echo "screenshots: $SHOT_FILE: $*" >&2; exit 1; }
        # Waits up to 10 s for the command to succeed.
        wait_for() {
            for _ in $(seq 1 100); do
                if "$@" >/dev/null 2>&1; then return 0; fi
                sleep 0.1
            done
            return 1
        }
        # How many windows of the program are mapped.
        windows() { xdotool search --onlyvisible --pid "$app" 2>/dev/null | wc -l; }
        has_windows() { [ "$(windows)" -ge "$1" ]; }
        only_dialog() { [ "$(windows)" -eq 1 ]; }

        openbox --sm-disable >"$SHOT_DIR/openbox.log" 2>&1 &
        wm=$!
        # The window manager is up once it answers for the desktops (EWMH).
        wait_for xdotool get_desktop || fail "openbox did not start: $(cat "$SHOT_DIR/openbox.log")"

        cd "$SHOT_DIR"
        env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$SHOT_LOCALE" QT_QPA_PLATFORM=xcb \
            "$SHOT_BIN" "$@" >/dev/null 2>&1 &
        app=$!
        trap "kill $app $wm 2>/dev/null || true" EXIT
        wait_for has_windows 1 || fail "the dialog did not appear"
        dialog=$(xdotool search --onlyvisible --pid "$app" | head -n 1)
        sleep 1  # the status query enables the button

        case "$SHOT_SCENE" in
        picker | question | failure)
            # Click the middle of "USB_Update": the bottom band of the dialog (128-151 of 159).
            eval "$(xdotool getwindowgeometry --shell "$dialog")"
            xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 139 / 159)) click 1
            wait_for has_windows 2 || fail "the file dialog did not open"
            sleep 0.5
            ;;
        esac
        if [ "$SHOT_SCENE" = failure ]; then
            xdotool type --delay 10 "$SHOT_IMAGE"
            xdotool key Return
            wait_for only_dialog || fail "the file dialog did not close"
            wait_for has_windows 2 || fail "no box after the failed update"
            sleep 0.3
        fi
        if [ "$SHOT_SCENE" = question ]; then
            # The file name field has the focus: type the path, open it, the update starts.
            xdotool type --delay 10 "$SHOT_IMAGE"
            xdotool key Return
            wait_for only_dialog || fail "the file dialog did not close"
            sleep 2.5  # past the erase (64 units of 20 ms): the bar moves
            xdotool windowactivate --sync "$dialog" key Escape
            wait_for has_windows 2 || fail "no question on closing during the update"
            sleep 0.3
        fi

        import -window root -depth 8 "$SHOT_FILE.tmp.png"
        convert "$SHOT_FILE.tmp.png" -trim +repage "$SHOT_FILE"
        rm -f "$SHOT_FILE.tmp.png"
    ' shoot "$@"
}

if [ "${SHOTS:-all}" != windows ]; then
shoot zh_CN.UTF-8 "$out/dialog-zh_CN.png" dialog "${scenario[@]}"
shoot en_US.UTF-8 "$out/dialog-en_US.png" dialog "${scenario[@]}"
shoot zh_CN.UTF-8 "$out/file-dialog-zh_CN.png" picker
shoot zh_CN.UTF-8 "$out/stop-question-zh_CN.png" question "$slow"
shoot en_US.UTF-8 "$out/stop-question-en_US.png" question "$slow"
shoot zh_CN.UTF-8 "$out/failure-zh_CN.png" failure "$PWD/scenarios/fault-bad-flash.json"
shoot en_US.UTF-8 "$out/failure-en_US.png" failure "$PWD/scenarios/fault-bad-flash.json"
fi

# The Windows dialog: tevoro-update-sim.exe under wine, in wine's virtual desktop (which draws the
# title bar and the icon), on the realistic timings of the simulated controller with a 640 KiB
# image, pressed at start. Per language: mid-update (the first picture with the bar between a third
# and two thirds) and its boxes at success and after a failed flash check (once the bar went back
# to 0).
echo "screenshots: the Windows dialog (cross-build, wine)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target tevoro-update-sim tevoro-mkimage
winbuild="$PWD/build/mingw"
export WINEPREFIX="$winbuild/wine-prefix-shots" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
(cd "$winbuild" && wine tools/mkimage/tevoro-mkimage.exe -o shots-fw.dat --pid 0x2015 \
    --data-length 655360 --pattern random >/dev/null)
# The flash check failing, on the same timings.
cat >"$winbuild/shots-bad-flash.json" <<'EOF'
{
  "description": "Realistic timings; block 2 does not hold what was written.",
  "timings": { "answerLatencyMs": 1, "eraseUnitMs": 20 },
  "faults": [ { "kind": "badFlash", "checkBlock": 2 } ]
}
EOF

# shoot_windows LOCALE STEM SCENE: SCENE is
#   success   $out/STEM-progress.png mid-update and $out/STEM-success.png, the box at success
#   failure   $out/STEM-failure.png, the box after the failed flash check
#   question  $out/STEM-question.png, the box that asks before closing, mid-update (the title
#             bar's close button clicked)
shoot_windows() {
    local scenario=$PWD/scenarios/realistic-timing.json
    [ "$3" != failure ] || scenario=$winbuild/shots-bad-flash.json
    SHOT_LOCALE="$1" SHOT_STEM="$out/$2" SHOT_SCENE="$3" SHOT_BUILD="$winbuild" SHOT_SCENARIO="$scenario" \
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
                [ "$SHOT_SCENE" != success ] || save "$SHOT_STEM-progress.png"
                if [ "$SHOT_SCENE" = question ]; then
                    # The dialog sits in the top left corner of the desktop: its close button is
                    # at the right end of its title bar, where the desktop colour begins.
                    bg=$(convert "$frame" -format "%[pixel:p{799,599}]" info:)
                    right=$((800 - $(count 12 "$(convert xc:"$bg" -depth 8 txt:- | grep -o "#[0-9A-F]\{6\}" | head -n 1)")))
                    xdotool mousemove $((right - 12)) 12 click 1
                    sleep 1
                    grab
                    save "$SHOT_STEM-question.png"
                    exit 0
                fi
                state=progress
            elif [ "$state" = progress ] && [ "$blue" -eq 0 ]; then
                sleep 1  # the box follows the bar going back to 0
                grab
                save "$SHOT_STEM-$SHOT_SCENE.png"
                exit 0
            fi
        done
        echo "screenshots: the Windows update did not get to $state" >&2
        exit 1
    '
}

for scene in success failure question; do
    shoot_windows zh_CN.UTF-8 windows-zh_CN "$scene"
    shoot_windows en_US.UTF-8 windows-en_US "$scene"
done
