#!/usr/bin/env bash
# Installs the Debian packages of one profile; does nothing when they are all there. Works as root
# and through sudo.
#   scripts/setup.sh run     what scripts/run.sh needs: a C++ compiler, CMake, Ninja and the
#                            libraries of tevoro-flash and tevoro-mkimage (no Qt, no wine)
#   scripts/setup.sh [test]  everything: the dialogs (Qt, udev), the tests and benchmarks, the
#                            fuzzing compiler, the package checks, the screenshots, and the
#                            Windows cross-build with wine to run it; also the zh_CN.UTF-8 locale
set -euo pipefail

profile=${1:-test}

RUN_PACKAGES=(
    g++ cmake pkgconf ninja-build
    libhidapi-dev nlohmann-json3-dev libcli11-dev
    # sd-bus: sleep and shutdown are held off over the system D-Bus during an update
    libsystemd-dev
)
TEST_PACKAGES=(
    "${RUN_PACKAGES[@]}" build-essential
    qt6-base-dev qt6-translations-l10n libudev-dev
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
    fonts-wqy-microhei xvfb xauth time
    imagemagick openbox xdotool
    lintian help2man appstream man-db
    g++-mingw-w64-x86-64-posix wine wine64 googletest locales nsis
)
# The virtual controller of the tests (tests/vcontroller, scripts/virtual-controller.sh): umockdev
# mocks the hidraw node, its sysfs tree and its uevents.
VCONTROLLER_PACKAGES=(umockdev libumockdev-dev gir1.2-umockdev-1.0)
TEST_PACKAGES+=("${VCONTROLLER_PACKAGES[@]}")
# The flasher's fake logind on a bus of the tests' own (tests/update/LogindInhibitorTest.cpp).
TEST_PACKAGES+=(dbus-daemon dbus-bin python3-dbusmock)

case "$profile" in
    run) packages=("${RUN_PACKAGES[@]}") want_zh_locale=0 ;;
    test) packages=("${TEST_PACKAGES[@]}") want_zh_locale=1 ;;
    *) echo "usage: scripts/setup.sh [run|test]" >&2; exit 2 ;;
esac

# wine takes the Windows UI language from LANG only for a locale the system has; the Windows
# build's language test runs in Chinese (PRC).
need_zh_locale() {
    [ "$want_zh_locale" = 1 ] && ! locale -a 2>/dev/null | grep -qiE '^zh_CN\.utf-?8$'
}

missing=()
for p in "${packages[@]}"; do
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
    echo "setup ($profile): installing ${missing[*]}"
    "${SUDO[@]}" apt-get update -q
    "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if need_zh_locale; then
    echo "setup: generating the zh_CN.UTF-8 locale"
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
        echo 'zh_CN.UTF-8 UTF-8' | "${SUDO[@]}" tee -a /etc/locale.gen >/dev/null
    "${SUDO[@]}" locale-gen >/dev/null
fi
