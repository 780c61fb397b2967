#!/usr/bin/env bash
# Installs the Debian packages of one profile; does nothing when they are all there. Works as root
# and through sudo.
#   scripts/setup.sh run     what scripts/run.sh needs: a C++ compiler, CMake, Ninja and the
#                            libraries of tevoro-flash and tevoro-mkimage (no Qt, no wine)
#   scripts/setup.sh [test]  everything: the dialogs (Qt, udev), the tests and benchmarks, the
#                            fuzzing compiler, the package checks, the screenshots, and the
#                            Windows cross-build with wine to run it; also the zh_CN.UTF-8 locale
#                            and the guest kernel of scripts/kernel-controller.sh (build/kernel)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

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
    # tests/base: the support archives read back by the tools users open them with
    unzip
    g++-mingw-w64-x86-64-posix wine wine64 googletest locales nsis
)
# The virtual controller of the tests (tests/vcontroller, scripts/virtual-controller.sh): umockdev
# mocks the hidraw node, its sysfs tree and its uevents.
VCONTROLLER_PACKAGES=(umockdev libumockdev-dev gir1.2-umockdev-1.0)
TEST_PACKAGES+=("${VCONTROLLER_PACKAGES[@]}")
# The flasher's fake logind on a bus of the tests' own (tests/update/LogindInhibitorTest.cpp).
TEST_PACKAGES+=(dbus-daemon dbus-bin python3-dbusmock)
# The controller on a real kernel (scripts/kernel-controller.sh): the emulator, what the guest's
# initramfs is made of (a static busybox, depmod and modprobe to order the modules, cpio), and
# systemd-udevd and udevadm for the guest (it runs the host's files). The kernel itself is
# Debian's package, unpacked below and never installed.
KERNEL_PACKAGES=(qemu-system-x86 busybox-static kmod cpio udev)
TEST_PACKAGES+=("${KERNEL_PACKAGES[@]}")
KERNEL_DIR=${TEVORO_KERNEL_DIR:-$root/build/kernel}

case "$profile" in
    run) packages=("${RUN_PACKAGES[@]}") want_zh_locale=0 want_kernel=0 ;;
    test) packages=("${TEST_PACKAGES[@]}") want_zh_locale=1 want_kernel=1 ;;
    *) echo "usage: scripts/setup.sh [run|test]" >&2; exit 2 ;;
esac

# wine takes the Windows UI language from LANG only for a locale the system has; the Windows
# build's language test runs in Chinese (PRC).
need_zh_locale() {
    [ "$want_zh_locale" = 1 ] && ! locale -a 2>/dev/null | grep -qiE '^zh_CN\.utf-?8$'
}

# The kernel package that linux-image-amd64 stands for now (linux-image-6.1.0-N-amd64).
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}
need_kernel() {
    [ "$want_kernel" = 1 ] || return 1
    [ -f "$KERNEL_DIR/current" ] || return 0
    [ -f "$KERNEL_DIR/$(cat "$KERNEL_DIR/current")/.complete" ] || return 0
    return 1
}

# The guest kernel: the package downloaded (not installed), its kernel and the modules the guest
# loads (USB, HID, virtio, 9p, overlayfs, configfs and what they need) unpacked into
# KERNEL_DIR/VERSION, their modules.dep made; KERNEL_DIR/current names it.
unpack_kernel() {
    local package version work deb
    package=$(kernel_package)
    if [ -z "$package" ]; then
        "${SUDO[@]}" apt-get update -q
        package=$(kernel_package)
    fi
    [ -n "$package" ] || { echo "setup: no linux-image-amd64 in the package lists" >&2; return 1; }
    version=${package#linux-image-}
    mkdir -p "$KERNEL_DIR"
    if [ ! -f "$KERNEL_DIR/$version/.complete" ]; then
        echo "setup: unpacking the guest kernel $package into $KERNEL_DIR"
        work=$(mktemp -d "$KERNEL_DIR/.unpack-XXXXXX")
        if ! (cd "$work" && apt-get download -q "$package" >/dev/null 2>&1); then
            # Lists older than the mirror name a version it no longer has.
            "${SUDO[@]}" apt-get update -q
            (cd "$work" && apt-get download -q "$package") || { rm -rf "$work"; return 1; }
        fi
        deb=$(ls "$work"/*.deb)
        mkdir "$work/tree"
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/tree" --wildcards \
            './boot/vmlinuz-*' './lib/modules/*/modules.builtin*' './lib/modules/*/modules.order' \
            './lib/modules/*/kernel/drivers/hid/*' './lib/modules/*/kernel/drivers/usb/*' \
            './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/fs/9p/*' \
            './lib/modules/*/kernel/fs/configfs/*' './lib/modules/*/kernel/fs/fscache/*' \
            './lib/modules/*/kernel/fs/netfs/*' './lib/modules/*/kernel/fs/overlayfs/*' \
            './lib/modules/*/kernel/net/9p/*'
        depmod -b "$work/tree" "$version"
        rm -rf "${KERNEL_DIR:?}/$version"
        mv "$work/tree" "$KERNEL_DIR/$version"
        rm -rf "$work"
        touch "$KERNEL_DIR/$version/.complete"
    fi
    echo "$version" >"$KERNEL_DIR/current"
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ] && ! need_zh_locale && ! need_kernel; then
    exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ] && { [ ${#missing[@]} -ne 0 ] || need_zh_locale; }; then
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
if need_kernel; then
    unpack_kernel || { echo "setup: the guest kernel could not be unpacked" >&2; exit 1; }
fi
