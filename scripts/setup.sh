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
    g++-mingw-w64-x86-64-posix wine wine64 googletest locales nsis
)
# The virtual controller of the tests (tests/vcontroller, scripts/virtual-controller.sh): umockdev
# mocks the hidraw node, its sysfs tree and its uevents.
VCONTROLLER_PACKAGES=(umockdev libumockdev-dev gir1.2-umockdev-1.0)
PACKAGES+=("${VCONTROLLER_PACKAGES[@]}")

# wine takes the Windows UI language from LANG only for a locale the system has; the Windows
# build's language test runs in Chinese (PRC).
need_zh_locale() {
    ! locale -a 2>/dev/null | grep -qiE '^zh_CN\.utf-?8$'
}

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ] && ! need_zh_locale; then
    exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    "${SUDO[@]}" apt-get update -q
    "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if need_zh_locale; then
    echo "setup: generating the zh_CN.UTF-8 locale"
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
        echo 'zh_CN.UTF-8 UTF-8' | "${SUDO[@]}" tee -a /etc/locale.gen >/dev/null
    "${SUDO[@]}" locale-gen >/dev/null
fi
