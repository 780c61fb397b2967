#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang with ASan+UBSan) and runs each for a while.
#   scripts/fuzz.sh              every target for FUZZ_SECONDS (default 60) seconds each
#   scripts/fuzz.sh answers      one target
# Working corpora grow under build/fuzz/corpus/<target>, seeded from fuzz/corpus/<target>; a crash,
# hang or broken invariant leaves its input in build/fuzz/artifacts/<target>/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(header image answers trace)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 --target "${targets[@]/#/tevoro_fuzz_}"

# image: 9 KiB lets an image reach past two check blocks (the body check) at the smallest offset.
# trace: 128 KiB holds the trace of a whole update of the target's image (about 75 KiB).
declare -A max_len=([header]=1024 [image]=9216 [answers]=4096 [trace]=131072)
status=0
for t in "${targets[@]}"; do
    bin="build/fuzz/fuzz/tevoro_fuzz_$t"
    [ -x "$bin" ] || { echo "fuzz.sh: no target '$t'" >&2; exit 2; }
    work="build/fuzz/corpus/$t"
    artifacts="build/fuzz/artifacts/$t/"
    mkdir -p "$work" "$artifacts"
    seeds=()
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    echo "== $t: ${seconds}s"
    # -close_fd_mask=2: the updater's own lines on standard error (no log for these runs) would
    # drown libFuzzer's; libFuzzer and the sanitizers still report on a copy of it.
    if ! "$bin" "$work" "${seeds[@]}" -dict="fuzz/$t.dict" \
        -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=30 \
        -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 -artifact_prefix="$artifacts" \
        2> >(tail -n 40 >&2); then
        echo "fuzz.sh: $t found a failure; inputs in $artifacts" >&2
        status=1
    fi
done
exit $status
