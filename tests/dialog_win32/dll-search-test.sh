#!/usr/bin/env bash
# dll-search-test.sh WINE OBJDUMP PROBE FAKE_DLL PROGRAM...: the Windows programs take the DLLs
# of the system from the system directory, never from beside themselves.
# 1. No PROGRAM imports a DLL (is linked to it at start) that the system would look for beside
#    the program first: only the system's known DLLs, and comctl32, which the manifest names
#    (the side-by-side assembly wins over the program's folder).
# 2. Under wine, with FAKE_DLL as hid.dll beside it: the probe shows that a plain LoadLibraryW
#    takes it (else this wine cannot show the fault, and says so), and that it is not taken after
#    the programs' first call or through SystemLibrary.
# 3. Each PROGRAM run with FAKE_DLL beside it as hid.dll and as comctl32.dll loads neither:
#    tevoro-flash.exe list (which reads the HID devices), the dialogs without a display (they
#    end when their window cannot be made).
set -euo pipefail
wine=$1 objdump=$2 probe=$3 fake=$4
shift 4
programs=("$@")
fail() {
    echo "dll-search-test: $*" >&2
    exit 1
}

# The known DLLs of Windows 7 to 11 among what a program of ours may import.
known="kernel32.dll user32.dll gdi32.dll advapi32.dll msvcrt.dll shell32.dll comdlg32.dll
setupapi.dll ole32.dll oleaut32.dll shlwapi.dll ws2_32.dll"
for program in "${programs[@]}"; do
    name=$(basename "$program")
    imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
    [ -n "$imports" ] || fail "$name: no import table read"
    for dll in $imports; do
        if [ "$dll" = comctl32.dll ]; then
            grep -q "Microsoft.Windows.Common-Controls" "$program" ||
                fail "$name imports comctl32.dll without a manifest that names it"
            continue
        fi
        case " $(echo $known) " in
            *" $dll "*) ;;
            *) fail "$name imports $dll, which the system would look for beside the program first" ;;
        esac
    done
    echo "dll-search-test: $name imports only $(echo $imports)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$probe" "$work/probe.exe"
cp "$fake" "$work/hid.dll"
mark="$work/hid.dll.loaded"
winedir=$(winepath -w "$work" 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '\r')

loaded_from() {
    "$wine" "$work/probe.exe" "$1" hid.dll 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '\r'
}
plain=$(loaded_from plain || true)
if [ "$plain" = "$winedir\\hid.dll" ] && [ -f "$mark" ]; then
    echo "dll-search-test: a plain LoadLibraryW takes the hid.dll beside the program ($plain)"
else
    echo "dll-search-test: this wine takes no hid.dll from beside the program ($plain):" \
        "the checks below cannot fail here"
fi
for mode in restricted library; do
    rm -f "$mark"
    from=$(loaded_from "$mode") || fail "$mode: hid.dll did not load: $from"
    case "$from" in
        *\\system32\\hid.dll) ;;
        *) fail "$mode: hid.dll came from $from, not the system directory" ;;
    esac
    [ ! -f "$mark" ] || fail "$mode: the hid.dll beside the program was loaded"
    echo "dll-search-test: $mode: $from"
done
cp "$fake" "$work/comctl32.dll"
for program in "${programs[@]}"; do
    name=$(basename "$program")
    rm -f "$work"/*.loaded
    cp "$program" "$work/"
    if [ "$name" = tevoro-flash.exe ]; then
        "$wine" "$work/$name" list >/dev/null 2>&1 || true
    else
        env -u DISPLAY timeout 120 "$wine" "$work/$name" >/dev/null 2>&1 || true
    fi
    for dll in hid.dll comctl32.dll; do
        [ ! -f "$work/$dll.loaded" ] || fail "$name loaded the $dll beside it"
    done
    echo "dll-search-test: $name left the hid.dll and comctl32.dll beside it alone"
done
