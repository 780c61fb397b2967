#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Does nothing when they are all
# there. Works as root and through sudo.
set -euo pipefail

PACKAGES=(
    build-essential cmake pkgconf ninja-build
    qt6-base-dev qt6-translations-l10n libhidapi-dev libudev-dev
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
    nlohmann-json3-dev libcli11-dev
    fonts-wqy-microhei xvfb xauth time
    imagemagick openbox xdotool
    lintian help2man appstream man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
