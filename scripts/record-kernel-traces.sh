#!/usr/bin/env bash
# Records the report traces of tests/replay/kernel through the real Linux kernel: one guest boot
# of scripts/kernel-controller.sh, and in it, for each case, the simulated controller served as a
# USB gadget and the unmodified tevoro-flash run against the guest's usbhid and hidraw with
# --trace. The default test suite replays them (docs/testing.md, "Traces from the real kernel").
#
#   scripts/record-kernel-traces.sh [CASE...]      (default: every case below)
#
# Each case leaves, in tests/replay/kernel: NAME.trace (the trace), NAME.args (the flasher's
# arguments after "update", IMAGE and LOG standing for the image and the log), NAME.exit (its exit
# code) and NAME.log (the log; with --all a folder of them). The image is always
# `tevoro-mkimage --data-length 8192 --pattern random --seed 11` (179 chunks, two check blocks):
# the replay makes it again. Needs the default build (tevoro-flash, tevoro-mkimage,
# tevoro-gadget) and what scripts/kernel-controller.sh needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/replay/kernel"

# NAME, the scenario's JSON members besides the controller's identity, the flasher's arguments.
cases=(
    "success||IMAGE --log LOG"
    "unplug-mid-write|\"faults\": [{\"kind\": \"unplug\", \"chunk\": 100}]|IMAGE --log LOG"
    "restart-and-return|\"restart\": {\"delayMs\": 1500}|--all IMAGE --log LOG"
    "stall-mid-write|\"faults\": [{\"kind\": \"stall\", \"chunk\": 100}]|IMAGE --log LOG"
)

if [ "${1:-}" != "--in-guest" ]; then
    cd "$root"
    exec scripts/kernel-controller.sh --no-gadget --udevd --keep-log build/kernel-traces \
        -- bash scripts/record-kernel-traces.sh --in-guest "$@"
fi
shift

# In the guest: root, the repository as the current folder (shared, writable).
flash="$root/build/default/src/flasher/tevoro-flash"
mkimage="$root/build/default/tools/mkimage/tevoro-mkimage"
gadget=${TEVORO_GADGET:-$root/build/default/tests/kernel/tevoro-gadget}
work=$(mktemp -d)
"$mkimage" -o "$work/fw.dat" --data-length 8192 --pattern random --seed 11 >/dev/null
mkdir -p "$out"
status=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name members args <<<"$entry"
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
        continue
    fi
    # A serial number: the controller is found again by it after the restart, at its new node.
    printf '{"identity": {"serial": "TV3208-K001"}%s}\n' "${members:+, $members}" \
        >"$work/$name.json"
    rm -rf "${out:?}/$name".{trace,args,exit,log}
    log="$out/$name.log"
    [[ " $args " == *" --all "* ]] && mkdir -p "$log"
    read -ra argv <<<"${args//IMAGE/$work/fw.dat}"
    argv=("${argv[@]//LOG/$log}")
    code=0
    LANG=C LANGUAGE= LC_ALL= "$gadget" --log "$work/$name.gadget.txt" --scenario "$work/$name.json" \
        -- "$flash" update "${argv[@]}" --trace "$out/$name.trace" >"$work/$name.out" 2>&1 ||
        code=$?
    if [ "$code" = 125 ]; then
        echo "record-kernel-traces: $name: the gadget could not be set up" >&2
        cat "$work/$name.gadget.txt" >&2 || true
        status=1
        continue
    fi
    echo "$args" >"$out/$name.args"
    echo "$code" >"$out/$name.exit"
    echo "== $name: exit $code"
    cat "$work/$name.out"
done
rm -rf "$work"
exit $status
