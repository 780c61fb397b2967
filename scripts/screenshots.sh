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
