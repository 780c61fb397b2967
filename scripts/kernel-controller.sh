#!/usr/bin/env bash
# Runs a program against the controller on a real Linux kernel: a virtual machine (QEMU, no KVM
# needed) boots Debian's own kernel, and in it each simulated controller is a USB gadget on the
# dummy host controller, served from /dev/hidgN by tevoro-gadget; the guest's own usbhid, hidraw
# and (with --udevd) systemd-udevd meet PROGRAM, which runs in the guest on the host's files.
# Exits with PROGRAM's status; 125 when the guest could not be set up. docs/testing.md has the
# details.
#
#   scripts/kernel-controller.sh [--scenario FILE] [--controllers N] [--keep-log DIR]
#                                [--share DIR] [--flash-out FILE] [--udevd] [--rule FILE]
#                                [--no-gadget] [--udcs N] [--verbose] -- PROGRAM [ARGS...]
#
#   --scenario FILE    the simulated controllers' scenario (scenarios/*.json; default healthy)
#   --controllers N    N controllers from a scenario without "controllers" (each its own copy)
#   --keep-log DIR     keep the guest's logs there: console.txt (the kernel's messages),
#                      gadget.txt (what tevoro-gadget said), udev.txt (with --udevd)
#   --share DIR        another host folder PROGRAM may write to (the current folder and the
#                      --keep-log and --flash-out folders always are); repeatable
#   --flash-out FILE   the controllers' flash when PROGRAM has ended (FILE, FILE.1, ...)
#   --udevd            run systemd-udevd in the guest with the package's udev rule
#   --rule FILE        that rule from FILE instead of res/70-tevoro-controller.rules
#   --no-gadget        no tevoro-gadget: PROGRAM runs one itself (the dummy host controller is
#                      there, with --udcs ports)
#   --udcs N           ports of the dummy host controller (default: the controllers, at least 2)
#   --verbose          the guest's console on stderr as it boots
#
# PROGRAM runs as root in the guest, in the current folder, with the host's whole file system
# read-only beneath a throw-away layer: what it writes comes back only under the shares.
# The kernel comes from build/kernel (scripts/setup.sh test unpacks it there; $TEVORO_KERNEL_DIR
# names another), the gadget program from build/default/tests/kernel/tevoro-gadget
# ($TEVORO_GADGET names another). $TEVORO_KERNEL_TIMEOUT (seconds, default 900) bounds a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/scripts/kernel-controller.sh"

fail_setup() {
    echo "kernel-controller: $*" >&2
    exit 125
}

# ---------------------------------------------------------------------------------------------
# In the guest, after the initramfs has switched to the host's files: mount what a system has,
# start the gadget and run the plan the host wrote.
if [ "${1:-}" = "--in-guest" ]; then
    run=/.tevoro-run
    status=125
    finish() {
        echo "$status" >"$run/status.tmp" && mv "$run/status.tmp" "$run/status"
        sync
        echo o >/proc/sysrq-trigger
        sleep 60
    }
    trap finish EXIT
    mount -t proc proc /proc 2>/dev/null || true
    mount -t sysfs sys /sys 2>/dev/null || true
    mount -t devtmpfs dev /dev 2>/dev/null || true
    mkdir -p /dev/pts /dev/shm
    mount -t devpts devpts /dev/pts
    mount -t tmpfs tmpfs /dev/shm
    mount -t tmpfs -o mode=0755 tmpfs /run
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t configfs configfs /sys/kernel/config
    mkdir -p /run/lock /run/udev
    # Program output: stdout on the second serial port, stderr on the third, byte for byte.
    for tty in /dev/ttyS1 /dev/ttyS2; do
        stty -F "$tty" raw -echo 2>/dev/null || true
    done
    # shellcheck disable=SC1091
    . "$run/plan.sh"
    exec >>"$run/guest.txt" 2>&1
    for share in "${shares[@]}"; do
        tag=${share%%=*}
        dir=${share#*=}
        mkdir -p "$dir"
        mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none "$tag" "$dir" ||
            { echo "kernel-controller: cannot mount the share $dir"; exit 125; }
    done
    if [ "$udevd" = 1 ]; then
        mkdir -p /run/udev/rules.d
        cp "$rule" /run/udev/rules.d/70-tevoro-controller.rules
        udevd=$(command -v systemd-udevd || echo /lib/systemd/systemd-udevd)
        "$udevd" --daemon || { echo "kernel-controller: systemd-udevd did not start"; exit 125; }
        udevadm trigger --action=add
        udevadm settle --timeout=30
    fi
    cd "$workdir"
    status=0
    if [ "$gadget" = 1 ]; then
        "${gadget_command[@]}" -- "${program[@]}" </dev/null >/dev/ttyS1 2>/dev/ttyS2 || status=$?
    else
        "${program[@]}" </dev/null >/dev/ttyS1 2>/dev/ttyS2 || status=$?
    fi
    # The serial ports' output reaches the host before the power goes (stty waits for it).
    for tty in /dev/ttyS1 /dev/ttyS2; do
        stty -F "$tty" raw -echo 2>/dev/null || true
    done
    if [ "$udevd" = 1 ] && [ -n "$keep_log" ]; then
        udevadm info --export-db >"$keep_log/udev.txt" 2>&1 || true
    fi
    exit  # finish() reports the status
fi

usage() {
    sed -n '8,30p' "$0" | sed 's/^# \{0,1\}//'
}

scenario=
controllers=
keep_log=
flash_out=
udevd=0
rule="$root/res/70-tevoro-controller.rules"
gadget=1
udcs=
verbose=0
extra_shares=()
while [ $# -gt 0 ]; do
    case "$1" in
        --scenario | --controllers | --keep-log | --share | --flash-out | --rule | --udcs)
            [ $# -ge 2 ] || fail_setup "$1 needs a value"
            case "$1" in
                --scenario) scenario=$(realpath -e "$2") || fail_setup "no scenario file $2" ;;
                --controllers) controllers=$2 ;;
                --keep-log) mkdir -p "$2" && keep_log=$(realpath "$2") ;;
                --share) extra_shares+=("$(realpath -e "$2")") || fail_setup "no folder $2" ;;
                --flash-out) flash_out=$(realpath -m "$2") ;;
                --rule) rule=$(realpath -e "$2") || fail_setup "no rule file $2" ;;
                --udcs) udcs=$2 ;;
            esac
            shift 2 ;;
        --udevd) udevd=1; shift ;;
        --no-gadget) gadget=0; shift ;;
        --verbose) verbose=1; shift ;;
        -h | --help) usage; exit 0 ;;
        --) shift; break ;;
        *) echo "kernel-controller: unknown option $1" >&2; usage >&2; exit 125 ;;
    esac
done
[ $# -gt 0 ] || { usage >&2; fail_setup "no program to run (after --)"; }
for n in "$controllers" "$udcs"; do
    [ -z "$n" ] || [[ "$n" =~ ^[1-9][0-9]?$ ]] || fail_setup "--controllers and --udcs: 1 to 32, not $n"
done

# What the guest needs, each with the step that provides it.
command -v qemu-system-x86_64 >/dev/null ||
    fail_setup "qemu-system-x86_64 is missing (scripts/setup.sh test installs qemu-system-x86)"
busybox=/bin/busybox
[ -x "$busybox" ] && ! readelf -l "$busybox" 2>/dev/null | grep -q 'program interpreter' ||
    fail_setup "a static busybox is missing (scripts/setup.sh test installs busybox-static)"
command -v cpio >/dev/null || fail_setup "cpio is missing (scripts/setup.sh test installs it)"
kernel_dir=${TEVORO_KERNEL_DIR:-$root/build/kernel}
[ -f "$kernel_dir/current" ] ||
    fail_setup "no guest kernel in $kernel_dir (scripts/setup.sh test unpacks Debian's there)"
version=$(cat "$kernel_dir/current")
tree="$kernel_dir/$version"
vmlinuz="$tree/boot/vmlinuz-$version"
[ -f "$vmlinuz" ] && [ -f "$tree/lib/modules/$version/modules.dep" ] ||
    fail_setup "the guest kernel in $tree is incomplete (run scripts/setup.sh test again)"
gadget_program=${TEVORO_GADGET:-$root/build/default/tests/kernel/tevoro-gadget}
if [ "$gadget" = 1 ] && [ ! -x "$gadget_program" ]; then
    fail_setup "$gadget_program is not built (cmake --build --preset default --target tevoro-gadget)"
fi

# The initramfs: busybox, the modules in load order and an init that mounts the host's files
# beneath a tmpfs layer. Made once per kernel and kept beside it.
modules="virtio_pci 9pnet_virtio 9p overlay configfs usb_f_hid dummy_hcd usbhid hid-generic"
initramfs="$tree/initramfs.cpio.gz"
if [ ! -f "$initramfs" ] || [ "$self" -nt "$initramfs" ]; then
    staging=$(mktemp -d)
    trap 'rm -rf "$staging"' EXIT
    mkdir -p "$staging"/{bin,dev,proc,sys,lower,upper,newroot,modules}
    cp "$busybox" "$staging/bin/busybox"
    : >"$staging/modules/order"
    for m in $modules; do
        modprobe -d "$tree" -S "$version" --show-depends "$m" ||
            fail_setup "module $m is not in $tree"
    done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r ko; do
        cp "$ko" "$staging/modules/"
        basename "$ko" >>"$staging/modules/order"
    done
    cat >"$staging/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
arg() { sed -n "s/.*\btevoro\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
for ko in $(cat /modules/order); do
    case "$ko" in
        dummy_hcd.ko) insmod "/modules/$ko" num="$(arg udcs)" ;;
        *) insmod "/modules/$ko" ;;
    esac || echo "init: $ko did not load"
done
die() { echo "init: $*"; echo o >/proc/sysrq-trigger; sleep 60; }
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
    die "cannot mount the host's files"
mount -t tmpfs -o mode=0755 tmpfs /upper
mkdir -p /upper/data /upper/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work /newroot ||
    die "cannot lay the overlay"
mkdir -p /newroot/.tevoro-run
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none run /newroot/.tevoro-run ||
    die "cannot mount the run folder"
stage2=$(arg stage2)
umount /proc /sys /dev
exec switch_root /newroot /bin/bash "$stage2" --in-guest
die "switch_root failed"
INIT
    chmod +x "$staging/init"
    (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$initramfs.tmp"
    mv "$initramfs.tmp" "$initramfs"
    rm -rf "$staging"
    trap - EXIT
fi

# The run folder: the plan in, the status and the guest's own logs out.
run=$(mktemp -d "${TMPDIR:-/tmp}/tevoro-kernel-XXXXXX")
qemu_pid=
copiers=()
cleanup() {
    if [ -n "$qemu_pid" ]; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    for pid in "${copiers[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "$keep_log" ]; then
        for f in console.txt guest.txt gadget.txt; do
            [ -f "$run/$f" ] && cp "$run/$f" "$keep_log/$f"
        done
    fi
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Shares: the run folder, then the current folder and the output folders, each mounted at its own
# path in the guest.
share_dirs=("$PWD")
[ -n "$keep_log" ] && share_dirs+=("$keep_log")
[ -n "$flash_out" ] && { mkdir -p "$(dirname "$flash_out")"; share_dirs+=("$(dirname "$flash_out")"); }
share_dirs+=("${extra_shares[@]}")
virtfs=(-virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap"
    -virtfs "local,path=$run,mount_tag=run,security_model=none,multidevs=remap")
# The checkout itself, read-only: the guest mounts a tmpfs of its own on /tmp (and /run), which
# would hide a checkout that lies beneath them, as a CI clone may.
virtfs+=(-virtfs "local,path=$root,mount_tag=checkout,security_model=none,readonly=on,multidevs=remap")
shares=("checkout=$root")
i=0
for dir in "${share_dirs[@]}"; do
    case " ${shares[*]:1} " in *"=$dir "*) continue ;; esac
    virtfs+=(-virtfs "local,path=$dir,mount_tag=share$i,security_model=none,multidevs=remap")
    shares+=("share$i=$dir")
    i=$((i + 1))
done

count=${controllers:-1}
if [ -n "$scenario" ] && [ -z "$controllers" ]; then
    # A scenario's own controllers decide how many ports it needs.
    count=$(python3 -c 'import json,sys; print(max(1, len(json.load(open(sys.argv[1])).get("controllers", []))))' "$scenario" 2>/dev/null || echo 1)
fi
[ -n "$udcs" ] || udcs=$((count > 2 ? count : 2))
gadget_command=("$gadget_program" --log /.tevoro-run/gadget.txt)
if [ -n "$scenario" ]; then
    cp "$scenario" "$run/scenario.json"
    gadget_command+=(--scenario /.tevoro-run/scenario.json)
fi
[ -n "$controllers" ] && gadget_command+=(--controllers "$controllers")
[ -n "$flash_out" ] && gadget_command+=(--flash-out "$flash_out")

# The rule (and the scenario, below) travel in the run folder: the guest's /tmp is its own.
cp "$rule" "$run/rule"
{
    echo "# written by scripts/kernel-controller.sh"
    printf 'workdir=%q\n' "$PWD"
    printf 'udevd=%q\nrule=/.tevoro-run/rule\ngadget=%q\nkeep_log=%q\n' "$udevd" "$gadget" "$keep_log"
    printf 'shares=('; printf '%q ' "${shares[@]}"; echo ')'
    printf 'gadget_command=('; printf '%q ' "${gadget_command[@]}"; echo ')'
    printf 'program=('; printf '%q ' "$@"; echo ')'
    # The environment PROGRAM sees: the host's, less what names the host's own session.
    echo 'export HOME=/root USER=root LOGNAME=root'
    while IFS= read -r -d '' entry; do
        name=${entry%%=*}
        case "$name" in
            PATH | LANG | LANGUAGE | LC_* | TZ | QT_* | TEVORO_* | GTEST_* | ASAN_* | UBSAN_* | TSAN_*)
                printf 'export %s=%q\n' "$name" "${entry#*=}" ;;
        esac
    done < <(env -0)
    printf 'export TEVORO_GADGET=%q TEVORO_KERNEL_GUEST=1\n' "$gadget_program"
    # A program that wants to leave files behind (the cases keep a failed case's folder) finds
    # the --keep-log folder here.
    [ -z "$keep_log" ] || printf 'export TEVORO_KERNEL_KEEP_LOG=%q\n' "$keep_log"
} >"$run/plan.sh"

console=(-serial "file:$run/console.txt")
if [ "$verbose" = 1 ]; then
    console=(-chardev "stdio,id=console,signal=off" -serial chardev:console)
    exec 0</dev/null
fi
timeout_s=${TEVORO_KERNEL_TIMEOUT:-900}
# The guest's clock counts the guest's own instructions (QEMU's -icount: 2^shift ns each while a
# CPU runs, the host's time while it idles), so a busy host slows the guest down without letting
# its time-outs run out meanwhile: the controller answers within the same guest time at any load.
# One CPU: -icount runs the guest on one host thread, and a second CPU never comes up under it.
# TEVORO_KERNEL_ICOUNT=off gives the host's clock and two CPUs instead (the verdicts then depend
# on the host's load).
icount=${TEVORO_KERNEL_ICOUNT:-shift=3,sleep=on}
if [ "$icount" = off ]; then
    machine=(-accel tcg,thread=multi -smp 2)
else
    machine=(-accel tcg,thread=single -icount "$icount" -smp 1)
fi
# PROGRAM's output through FIFOs, copied by processes that hold this script's own descriptors
# (QEMU would open the files anew, with offsets of their own).
mkfifo "$run/stdout" "$run/stderr"
cat "$run/stdout" &
copiers=($!)
cat "$run/stderr" >&2 &
copiers+=($!)
# tsc=reliable: under TCG the guest kernel finds the two CPUs' TSCs "unsynchronised" and falls
# back to the HPET, an emulated device: every clock read (clock_gettime, a poll or sleep with a
# time-out, each timer) then traps into QEMU. QEMU derives both CPUs' TSCs from one clock, so they
# are in step; with the TSC the guest reads its clock in user space, as a real machine does.
# The guest powers off when PROGRAM has ended; past the bound it is stopped.
timeout -k 10 "$timeout_s" qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot \
    -machine pc "${machine[@]}" -m 1024 \
    -kernel "$vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1 tsc=reliable rdinit=/init tevoro.udcs=$udcs tevoro.stage2=$self" \
    "${console[@]}" \
    -chardev "file,id=out,path=$run/stdout" -serial chardev:out \
    -chardev "file,id=err,path=$run/stderr" -serial chardev:err \
    "${virtfs[@]}" </dev/null &
qemu_pid=$!
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
# A FIFO that QEMU never opened holds its copier in open(); one open and close lets it go.
for fifo in "$run/stdout" "$run/stderr"; do
    exec 7<>"$fifo"
    exec 7>&-
done
wait "${copiers[@]}" 2>/dev/null || true
copiers=()
if [ "$qemu_status" = 124 ]; then
    echo "kernel-controller: the guest ran past ${timeout_s} s (TEVORO_KERNEL_TIMEOUT); stopped" >&2
fi
if [ ! -f "$run/status" ]; then
    echo "kernel-controller: the guest ended without PROGRAM's status; its console said:" >&2
    tail -n 30 "$run/console.txt" "$run/guest.txt" 2>/dev/null >&2 || true
    exit 125
fi
status=$(cat "$run/status")
if [ "$status" = 125 ] && [ -s "$run/guest.txt" ]; then
    cat "$run/guest.txt" >&2
fi
exit "$status"
