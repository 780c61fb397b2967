#!/usr/bin/env bash
# Times one of the README's commands on a fresh Debian 12 (bookworm): a debootstrap'ed chroot with
# this repository's committed HEAD cloned into it, the command run as root inside, the wall-clock
# time and the machine's load printed at the end. Needs root and debootstrap; downloads from
# deb.debian.org.
#   scripts/fresh-debian.sh [run|test] [CHROOT]   (default: run in /var/tmp/tevoro-bookworm)
# A pristine copy of the chroot is kept as CHROOT.tar.gz beside it, so a second measurement starts
# from the same fresh system without a second debootstrap. Remove both when done.
# On a machine shared with other work, NICE=-10 runs the command ahead of that work (a machine of
# its own, roughly): in a session of its own whose scheduling group gets that niceness (with
# autogroups, a plain nice only ranks processes within their own session). The load while it ran
# is printed either way.
set -euo pipefail
command=${1:-run}
chroot_dir=${2:-/var/tmp/tevoro-bookworm}
case "$command" in run | test) ;; *) echo "usage: $0 [run|test] [CHROOT]" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
repo=$(cd "$(dirname "$0")/.." && pwd)
tarball="$chroot_dir.tar.gz"

unmount() {
    for m in dev/pts dev sys proc; do
        mountpoint -q "$chroot_dir/$m" && umount -l "$chroot_dir/$m"
    done
    return 0
}
trap unmount EXIT

unmount
rm -rf "$chroot_dir"
mkdir -p "$chroot_dir"
if [ -f "$tarball" ]; then
    tar -C "$chroot_dir" -xzf "$tarball"
else
    debootstrap bookworm "$chroot_dir" http://deb.debian.org/debian
    tar -C "$chroot_dir" -czf "$tarball" .
fi
mount -t proc proc "$chroot_dir/proc"
mount --rbind /sys "$chroot_dir/sys"
mount --bind /dev "$chroot_dir/dev"
mount --bind /dev/pts "$chroot_dir/dev/pts"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
git clone -q "$repo" "$chroot_dir/root/tevoro-update"

# The machine's load (1-minute average) every 10 s while the command runs.
loads=$(mktemp)
(while :; do cut -d' ' -f1 /proc/loadavg >>"$loads"; sleep 10; done) &
sampler=$!

cputime=$(mktemp)
trap 'kill "$sampler" 2>/dev/null; rm -f "$loads" "$cputime"; unmount' EXIT
started=$(date +%s)
status=0
(
    # shellcheck disable=SC2016  # $0 and $@ belong to the inner shell
    setsid -w bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null || true; exec nice -n "$0" "$@"' \
        "${NICE:-0}" chroot "$chroot_dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/tevoro-update && bash scripts/$command.sh" || status=$?
    # The processor time of the command alone: this subshell's children, the second line of
    # `times` (run in this shell itself: in a pipe it would report a fresh process).
    times >"$cputime"
    exit "$status"
) || status=$?
took=$(($(date +%s) - started))

echo
echo "fresh-debian: bash scripts/$command.sh took $took s (niceness ${NICE:-0}), exit $status"
awk 'NR == 2 { print "processor time: " $1 " user, " $2 " system" }' "$cputime"
# apt's own record of the installation: when it started and ended.
sed -n 's/^\(Start\|End\)-Date: /apt \1: /p' "$chroot_dir/var/log/apt/history.log" 2>/dev/null || true
awk '{ s += $1; if ($1 > m) m = $1 } END { if (NR) printf "load while it ran (%d samples): mean %.1f, max %.1f on %d cores\n", NR, s / NR, m, '"$(nproc)"' }' "$loads"
exit "$status"
