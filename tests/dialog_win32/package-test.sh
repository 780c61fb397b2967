#!/usr/bin/env bash
# Builds the Windows packages (CPack in build/mingw: the zip and the NSIS installer) and tries both
# under wine:
# - the zip: unpacked, its tevoro-flash.exe --version and a whole update on the simulated
#   controller;
# - the installer (a 64-bit one, which wine64 runs): installed silently, its files, Start-menu
#   entries and uninstall key checked, the installed tevoro-flash.exe run (its update writes 1.txt
#   into the program's folder) and, on a virtual X server, the installed tevoro-update.exe started
#   and closed; then uninstalled silently, after which no file, Start-menu entry or key of it is
#   left.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)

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
file "$build/$name.exe" | grep -q "PE32+ executable" || fail "$name.exe is no 64-bit program"

work=$(mktemp -d)
export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# --- The zip -------------------------------------------------------------------------------------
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
(
    cd "$work"
    if ! wine "$dir/tevoro-flash.exe" update fw.dat "--simulate=$dir/scenarios/default.json" \
        --log 1.txt >update.txt 2>&1; then
        cat update.txt >&2
        fail "the simulated update with the unpacked tevoro-flash.exe failed"
    fi
    [ -s 1.txt ] || fail "the simulated update wrote no log"
)
echo "package-test: $name.zip: the unpacked tevoro-flash.exe updated the simulated controller"
zip_done=$(date +%s)

# --- The installer -------------------------------------------------------------------------------
drive="$WINEPREFIX/drive_c"
inst="$drive/Program Files/Tevoro Update"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Tevoro Update"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tevoro Update'
keys=("$uninstall_key" 'HKLM\Software\The Tevoro Update developers'
    'HKLM\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Tevoro Update'
    'HKLM\Software\WOW6432Node\The Tevoro Update developers'
    'HKCU\Software\The Tevoro Update developers')
# Which of the keys are there, one a line: one wine start for all of them (each costs about a
# second), through a batch file (wine's cmd takes no quotes on its command line from here, and its
# && follows no redirected command's status).
present_keys() {
    local key
    {
        printf '@echo off\r\n'
        for key in "${keys[@]}"; do
            printf 'reg query "%s" >nul 2>nul\r\nif not errorlevel 1 echo %s\r\n' "$key" "$key"
        done
    } >"$work/keys.bat"
    # cmd ends with the status of the last query, which is not the function's.
    { wine cmd /c "$(winepath -w "$work/keys.bat")" 2>/dev/null || true; } | tr -d '\r'
}
# The files of the prefix but wine's own (windows\) and the users' temporary folders (the
# uninstaller runs from a copy of itself there, which the system deletes on restart).
snapshot() {
    (cd "$drive" && find . -path ./windows -prune -o -path './users/*/Temp' -prune -o -print |
        LC_ALL=C sort)
}
# What an earlier run that failed half-way left.
if [ -e "$inst" ] || [ -e "$menu" ]; then
    echo "package-test: removing an installation left by an earlier run"
    rm -rf "$inst" "$menu"
fi
left=$(present_keys)
if [ -n "$left" ]; then
    echo "package-test: removing the keys left by an earlier run"
    while IFS= read -r key; do
        wine reg delete "$key" /f >/dev/null 2>&1 || true
    done <<<"$left"
fi

snapshot >"$work/before.txt"
wine "$build/$name.exe" /S || fail "the installer failed (exit $?)"

# Exactly the programs but the simulated dialog, the scenarios, the texts and the uninstaller;
# the dialog's Start-menu entry and the uninstaller's.
{
    cat "$work/before.txt"
    for f in COPYING.txt README.txt Uninstall.exe scenarios tevoro-flash.exe tevoro-update.exe; do
        echo "./Program Files/Tevoro Update/$f"
    done
    echo "./Program Files/Tevoro Update"
    for f in scenarios/*.json; do
        echo "./Program Files/Tevoro Update/$f"
    done
    echo "./ProgramData/Microsoft/Windows/Start Menu/Programs/Tevoro Update"
    echo "./ProgramData/Microsoft/Windows/Start Menu/Programs/Tevoro Update/Tevoro Update.lnk"
    echo "./ProgramData/Microsoft/Windows/Start Menu/Programs/Tevoro Update/Uninstall.lnk"
} | LC_ALL=C sort >"$work/expected.txt"
snapshot >"$work/installed.txt"
diff "$work/expected.txt" "$work/installed.txt" >&2 ||
    fail "the installer put other files than expected (< expected, > installed)"
grep -aq 'tevoro-update\.exe' "$menu/Tevoro Update.lnk" ||
    fail "the Start-menu entry does not start tevoro-update.exe"
entry=$(wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r')
grep -q "DisplayName *REG_SZ *Tevoro Update $version\$" <<<"$entry" ||
    fail "the uninstall key has no DisplayName 'Tevoro Update $version': $entry"
grep -q 'UninstallString *REG_SZ *"C:\\Program Files\\Tevoro Update\\Uninstall.exe"$' \
    <<<"$entry" || fail "the uninstall key's UninstallString: $entry"
echo "package-test: $name.exe installed its files, one Start-menu entry and its uninstall key"

# The installed flasher: its log goes beside it (wine runs as an administrator).
out=$(wine "$inst/tevoro-flash.exe" --version | tr -d '\r')
[ "$out" = "tevoro-flash $version" ] || fail "the installed tevoro-flash.exe --version said: $out"
(
    cd "$work"
    if ! wine "$inst/tevoro-flash.exe" update fw.dat \
        "--simulate=C:\\Program Files\\Tevoro Update\\scenarios\\default.json" >update.txt 2>&1; then
        cat update.txt >&2
        fail "the simulated update with the installed tevoro-flash.exe failed"
    fi
)
[ -s "$inst/1.txt" ] || fail "the installed tevoro-flash.exe wrote no 1.txt beside itself"

# The installed dialog, on a display of its own (in the dialog tests' prefix): it comes up, finds
# no controller and ends with 0 when asked to close.
if command -v xvfb-run >/dev/null; then
    WINEPREFIX="$WINEPREFIX-display" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        wine "$1" >/dev/null 2>&1 &
        dialog=$!
        # Once its window is up, asked to close (WM_CLOSE to its windows).
        if timeout 60 xdotool search --sync --onlyvisible --name "^Tevoro Update v2\.16\$" \
            >/dev/null 2>&1; then
            wine taskkill /im tevoro-update.exe >/dev/null 2>&1
            for _ in $(seq 1 100); do
                kill -0 $dialog 2>/dev/null || break
                sleep 0.1
            done
        else
            echo "package-test: the installed tevoro-update.exe showed no window" >&2
            wineserver -k
            exit 1
        fi
        kill -0 $dialog 2>/dev/null && wineserver -k
        wait $dialog
        status=$?
        wineserver -k
        exit $status
    ' dialog "$inst/tevoro-update.exe" || fail "the installed tevoro-update.exe did not run and close"
    echo "package-test: the installed tevoro-update.exe and tevoro-flash.exe ran"
else
    echo "package-test: the installed tevoro-flash.exe ran; no xvfb-run for tevoro-update.exe"
fi

# Uninstalled: the uninstaller runs from a copy of itself and returns at once; done once the
# program's folder is gone.
wine "$inst/Uninstall.exe" /S
for _ in $(seq 1 300); do
    [ -e "$inst" ] || break
    sleep 0.1
done
snapshot >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >&2 ||
    fail "the uninstaller left files behind (< before the installation, > after the removal)"
left=$(present_keys)
[ -z "$left" ] || fail "the uninstaller left the keys: $left"
echo "package-test: $name.exe uninstalled: no file, Start-menu entry or key left"
done_at=$(date +%s)
echo "package-test: zip $((zip_done - started)) s (with the build), installer $((done_at - zip_done)) s"
