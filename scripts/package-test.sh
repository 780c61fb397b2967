#!/usr/bin/env bash
# Builds the Debian package, lints it (lintian: no error, no warning; the AppStream metadata
# validates), installs it on this machine and checks the installed tevoro-flash as a user who is not
# root: --version, a simulated update, and that the log lands in that user's state directory
# (/usr/bin is not writable for them); checks that its manual page covers every command, option and
# exit code of docs/cli.md; then removes and purges the package and checks that its files are gone.
# Needs root or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "package-test: needs root or sudo" >&2; exit 1; }
    SUDO=(sudo)
fi

bash scripts/setup.sh
bash scripts/build.sh default
build=build/default

echo "== cpack -G DEB"
rm -f "$build"/tevoro-update_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tevoro-update_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Depends/p'
contents=$(dpkg-deb --contents "$deb")
metainfo=res/org.tevoro_update.TevoroUpdate.metainfo.xml
packaged_files=(./usr/bin/tevoro-update ./usr/bin/tevoro-update-sim ./usr/bin/tevoro-flash
    ./usr/lib/udev/rules.d/70-tevoro-controller.rules ./usr/share/applications/tevoro-update.desktop
    ./usr/share/doc/tevoro-update/copyright ./usr/share/doc/tevoro-update/changelog.gz
    ./usr/share/man/man1/tevoro-update.1.gz ./usr/share/man/man1/tevoro-update-sim.1.gz
    ./usr/share/man/man1/tevoro-flash.1.gz "./usr/share/metainfo/$(basename "$metainfo")")
for f in "${packaged_files[@]}"; do
    grep -q " $f\$" <<<"$contents" || { echo "package-test: $f missing from the package" >&2; exit 1; }
done
grep -q '/usr/share/icons/hicolor/.*/apps/tevoro-update' <<<"$contents" ||
    { echo "package-test: icons missing from the package" >&2; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q . || { echo "package-test: no run-time dependencies declared" >&2; exit 1; }

echo "== Description"
description=$(dpkg-deb --field "$deb" Description)
echo "$description"
! grep -q '^ ;' <<<"$description" || { echo "package-test: a Description line starts with ' ;'" >&2; exit 1; }
! awk 'length > 80 { bad = 1 } END { exit !bad }' <<<"$description" ||
    { echo "package-test: a Description line is longer than 80 characters" >&2; exit 1; }

echo "== lintian"
# Every error and warning fails. An override (shown as O:) belongs in
# cmake/debian/tevoro-update.lintian-overrides, each with its reason, and only for what Debian
# documents as acceptable; there is none today.
lintian_out=$(lintian --show-overrides --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
! grep -q '^[EW]:' <<<"$lintian_out" || { echo "package-test: lintian reports errors or warnings" >&2; exit 1; }
echo "lintian: no error, no warning"

echo "== appstreamcli validate --no-net"
metainfo_dir=$(mktemp -d)
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$metainfo_dir" "./usr/share/metainfo/$(basename "$metainfo")"
cmp -s "$metainfo" "$metainfo_dir/usr/share/metainfo/$(basename "$metainfo")" ||
    { echo "package-test: the packaged metainfo differs from $metainfo" >&2; exit 1; }
rm -rf "$metainfo_dir"
appstream_out=$(appstreamcli validate --no-net "$metainfo" 2>&1) ||
    { echo "$appstream_out"; echo "package-test: $metainfo does not validate" >&2; exit 1; }
echo "$appstream_out"
! grep -q '^[EW]:' <<<"$appstream_out" ||
    { echo "package-test: appstreamcli reports errors or warnings" >&2; exit 1; }

echo "== installing"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get install -y -q --reinstall "$(realpath "$deb")" >/dev/null

user=tevoro-pkgtest
if ! id -u "$user" >/dev/null 2>&1; then
    "${SUDO[@]}" useradd --create-home --shell /bin/sh "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
as_user() {
    # A clean environment, as after a login of that user.
    "${SUDO[@]}" runuser -u "$user" -- env -i HOME="$home" USER="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}

work=$(mktemp -d)
chmod 755 "$work"
"$build/tools/mkimage/tevoro-mkimage" -o "$work/sample.dat" --data-length 0x3000 >/dev/null
chmod 644 "$work/sample.dat"
state_log="$home/.local/state/tevoro-update/1.txt"
"${SUDO[@]}" rm -f "$state_log"

echo "== tevoro-flash --version as $user"
version=$(as_user /usr/bin/tevoro-flash --version)
echo "$version"
echo "$version" | grep -q '^tevoro-flash [0-9]' || { echo "package-test: unexpected --version output" >&2; exit 1; }

echo "== tevoro-flash update --simulate as $user"
as_user /usr/bin/tevoro-flash update --simulate "$work/sample.dat"

[ -f "$state_log" ] || { echo "package-test: no log at $state_log" >&2; exit 1; }
[ "$(head -c 2 "$state_log" | od -An -tx1 | tr -d ' ')" = "fffe" ] ||
    { echo "package-test: $state_log does not start with the UTF-16LE mark" >&2; exit 1; }
[ ! -e /usr/bin/1.txt ] || echo "package-test: note: /usr/bin/1.txt exists (left by a run as root)"
rm -rf "$work"

echo "== man tevoro-flash covers docs/cli.md"
page=$(MANWIDTH=200 man -l /usr/share/man/man1/tevoro-flash.1.gz 2>/dev/null)
# The commands (### headings), the options (first column of the options table, value included) and
# the exit codes (first column of the exit code table).
mapfile -t commands < <(sed -n 's/^### \([a-z]*\).*/\1/p' docs/cli.md)
mapfile -t options < <(sed -n '/^## Options/,/^## /s/^| `\(--[^`]*\)`.*/\1/p' docs/cli.md)
mapfile -t codes < <(sed -n '/^## Exit codes/,/^## /s/^| \([0-9][0-9]*\) |.*/\1/p' docs/cli.md)
[ ${#commands[@]} -ge 3 ] && [ ${#options[@]} -ge 6 ] && [ ${#codes[@]} -ge 6 ] ||
    { echo "package-test: could not read the commands, options and exit codes of docs/cli.md" >&2; exit 1; }
for c in "${commands[@]}"; do
    grep -Eq "^ +(Command )?$c\b" <<<"$page" || { echo "package-test: man tevoro-flash lacks the command $c" >&2; exit 1; }
done
for o in "${options[@]}"; do
    grep -Fq -- "$o" <<<"$page" || { echo "package-test: man tevoro-flash lacks the option $o" >&2; exit 1; }
done
exit_codes=$(sed -n '/^ *Exit codes:/,/^[A-Z]/p' <<<"$page")
for c in "${codes[@]}"; do
    grep -Eq "^ +$c +[a-z]" <<<"$exit_codes" || { echo "package-test: man tevoro-flash lacks the exit code $c" >&2; exit 1; }
done
echo "man tevoro-flash: ${#commands[@]} commands, ${#options[@]} options, ${#codes[@]} exit codes"
for p in tevoro-update tevoro-update-sim; do
    man -l "/usr/share/man/man1/$p.1.gz" 2>/dev/null | grep -q . || { echo "package-test: man $p is empty" >&2; exit 1; }
done

echo "== remove and purge"
for action in remove purge; do
    out=$("${SUDO[@]}" apt-get "$action" -y -q tevoro-update 2>&1) ||
        { echo "$out"; echo "package-test: apt-get $action failed (postrm?)" >&2; exit 1; }
    # apt's own error lines and the maintainer scripts' complaints, not package names such as
    # libgpg-error0 in the list of what could be autoremoved.
    ! grep -Eq '^(E: |dpkg: )|postrm|[Ee]rror:' <<<"$out" || { echo "$out"; echo "package-test: apt-get $action reported a problem" >&2; exit 1; }
    for f in "${packaged_files[@]}"; do
        [ ! -e "${f#.}" ] || { echo "package-test: ${f#.} is still there after apt-get $action" >&2; exit 1; }
    done
done
status=$(dpkg-query -W -f='${db:Status-Status}' tevoro-update 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] ||
    { echo "package-test: tevoro-update is '$status' after the purge" >&2; exit 1; }
echo "package-test: OK (log was at $state_log; the package is removed and purged)"
