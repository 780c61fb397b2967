#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine and checks the installed tevoro-flash as a
# user who is not root: --version, a simulated update, and that the log lands in that user's state
# directory (/usr/bin is not writable for them). Needs root or sudo. The package stays installed
# unless PACKAGE_TEST_REMOVE=1.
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
for f in ./usr/bin/tevoro-update ./usr/bin/tevoro-flash ./usr/lib/udev/rules.d/70-tevoro-controller.rules \
         ./usr/share/applications/tevoro-update.desktop; do
    grep -q " $f\$" <<<"$contents" || { echo "package-test: $f missing from the package" >&2; exit 1; }
done
grep -q '/usr/share/icons/hicolor/.*/apps/tevoro-update' <<<"$contents" ||
    { echo "package-test: icons missing from the package" >&2; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q . || { echo "package-test: no run-time dependencies declared" >&2; exit 1; }

echo "== installing"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get install -y -q --reinstall "$(realpath "$deb")" >/dev/null
if [ "${PACKAGE_TEST_REMOVE:-0}" = 1 ]; then
    trap '"${SUDO[@]}" apt-get remove -y -q tevoro-update >/dev/null' EXIT
fi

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
echo "package-test: OK (log at $state_log)"
