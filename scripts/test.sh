#!/usr/bin/env bash
# Checks the layers (scripts/check-layers.sh), installs everything (scripts/setup.sh test), then
# builds and runs the whole test suite: the default build, the Debian package check and short
# fuzzing runs, then the ASan+UBSan and TSan builds, then the Windows cross-build under wine (its
# tests, the Win32 dialog's on a virtual X server, and its packages).
# Usage: scripts/test.sh [PRESET...] (no preset: default asan tsan mingw; naming presets runs only
# their ctest suites)
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
echo "=== layers: every include of src/ against the layer table"
bash scripts/check-layers.sh || status=1

bash scripts/setup.sh test

presets=("$@")
full=0
if [ ${#presets[@]} -eq 0 ]; then
    presets=(default asan tsan mingw)
    full=1
fi

export QT_QPA_PLATFORM=offscreen
# TSan and ASan report to the test's output and fail it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"

for preset in "${presets[@]}"; do
    if [ "$preset" = mingw ]; then
        echo "=== mingw: Windows cross-build, its tests and the Linux-vs-Windows flasher test under wine"
        started=$(date +%s)
        bash scripts/wine-test.sh || status=1
        echo "=== mingw: the Windows zip and installer; the zip's programs under wine"
        bash tests/dialog_win32/package-test.sh || status=1
        echo "=== mingw: took $(( $(date +%s) - started )) s"
        continue
    fi
    echo "=== $preset: build"
    bash scripts/build.sh "$preset"
    echo "=== $preset: test"
    if ! ctest --preset "$preset" -j "$(nproc)"; then
        status=1
    fi
    if [ "$full" = 1 ] && [ "$preset" = default ]; then
        echo "=== package: build, lint, install, run as a user who is not root, remove"
        bash scripts/package-test.sh || status=1
        echo "=== fuzz: each target for a short while"
        FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash scripts/fuzz.sh || status=1
    fi
done
exit $status
