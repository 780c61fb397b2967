#!/usr/bin/env bash
# Our share on the real kernel path: tevoro-flash update of a 64 KiB image against the smallest
# hidraw client of ours (tevoro-hidraw-probe replay: write, wait, read, nothing else) making the
# very same exchanges, in one guest of scripts/kernel-controller.sh, on the same gadget, in turns.
# Each exchange is timed from the device side (tevoro-gadget --record), so neither program times
# itself. Prints the ratio of their times per exchange and the parts of the rest, apart: process
# start, the selection, the protocol's delays, the end. Not a test; needs a quiet machine (QEMU
# without KVM feels every other process). docs/performance.md says how to read it.
#   scripts/bench-kernel.sh [PAIRS]            PAIRS: runs of each, in turns (default 5)
#   BENCH_ROWS=rows.json scripts/bench-kernel.sh   also write the rows as JSON (scripts/bench.sh)
#   TEVORO_BENCH_FLASH=FILE scripts/bench-kernel.sh  measure another tevoro-flash (an older build)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target tevoro-flash tevoro-mkimage tevoro-gadget \
    tevoro-hidraw-probe >/dev/null

exec python3 - "${1:-5}" <<'PY'
import json, os, statistics, subprocess, sys, tempfile

B = os.path.abspath("build/default")
FLASH = os.path.abspath(os.environ.get("TEVORO_BENCH_FLASH") or f"{B}/src/flasher/tevoro-flash")
MKIMAGE = f"{B}/tools/mkimage/tevoro-mkimage"
GADGET = f"{B}/tests/kernel/tevoro-gadget"
PROBE = f"{B}/tests/kernel/tevoro-hidraw-probe"
PAIRS = int(sys.argv[1])
IMAGE = 64 * 1024
rows = []

def row(figure, value, unit, target, ok, note=""):
    rows.append({"figure": figure, "value": value, "unit": unit, "target": target,
                 "verdict": "PASS" if ok else ("FAIL" if ok is False else "-"), "note": note})

# The commands whose exchange holds one of the protocol's delays (the host sleeps between the
# report and the next one): 16 ms after the device information request, 20 ms after each request
# of a body block's check (the checks before "save head"), 2 s before the restart.
DEVICE_INFO, SAVE_HEAD, CHECK, RESTART = 0xC1, 0xC2, 0xC3, 0x07

def load(path):
    """The output reports of controller 0 as (us, bytes in hex), the end (us) and the CPU (us)."""
    reports, end, cpu = [], None, None
    for line in open(path):
        f = line.split()
        if f[0] == "report" and f[2] == "0":
            reports.append((int(f[1]), f[3]))
        elif f[0] == "end":
            end, cpu = int(f[1]), int(f[2])
    return reports, end, cpu

def command(report_hex):
    return int(report_hex[2:4], 16)  # the marker, then the command's low byte

def delays(reports):
    """{cycle: the protocol's delay in it, us}; cycle i runs from report i to report i + 1."""
    held, saved = {}, False
    for i in range(len(reports) - 1):
        c = command(reports[i][1])
        saved = saved or c == SAVE_HEAD
        d = 16000 if c == DEVICE_INFO else 20000 if c == CHECK and not saved else 0
        if command(reports[i + 1][1]) == RESTART:
            d += 2000000
        if d:
            held[i] = d
    return held

def mid(values):
    return statistics.median(values)

with tempfile.TemporaryDirectory(prefix="tevoro-bench-kernel-") as tmp:
    # The guest sees the host's files, but its own /tmp: the image and the records go through a
    # shared folder. The runs themselves read and write only the guest's tmpfs: a shared folder is
    # a round trip to the host for every write (the log's, once per chunk) and, uncached, for
    # every read of the image, and a user's disk is not.
    share = os.path.join(tmp, "share")
    os.makedirs(share)
    img = os.path.join(share, "64k.dat")
    subprocess.run([MKIMAGE, "-o", img, "--pid", "0x2015", "--data-length", str(IMAGE),
                    "--pattern", "random"], check=True, stdout=subprocess.DEVNULL)
    # The programs too: the checkout reaches the guest through an uncached share, and a page of a
    # program's code that is first needed mid-run would be a round trip to the host.
    script = f"""
set -e
cp {img} /tmp/64k.dat
cp {FLASH} /tmp/tevoro-flash
cp {PROBE} /tmp/tevoro-hidraw-probe
cp {GADGET} /tmp/tevoro-gadget
# Each program's pages and libraries are read once before any run is timed.
/tmp/tevoro-flash --version >/dev/null
/tmp/tevoro-hidraw-probe >/dev/null 2>&1 || true
for i in $(seq {PAIRS}); do
    /tmp/tevoro-gadget --log /tmp/gadget.txt --record /tmp/flash.rec -- \\
        /tmp/tevoro-flash update /tmp/64k.dat --log /tmp/flash-log.txt >/dev/null
    # Under heavy load the restart's answer may not reach the probe within its second: every
    # report has gone out by then, and only that pair's end is left out.
    /tmp/tevoro-gadget --log /tmp/gadget.txt --record /tmp/probe.rec -- \\
        /tmp/tevoro-hidraw-probe replay /dev/hidraw0 /tmp/flash.rec >/dev/null ||
        echo $i >>{share}/probe-failed
    cp /tmp/flash.rec {share}/flash$i.rec
    cp /tmp/probe.rec {share}/probe$i.rec
done
"""
    load_before = os.getloadavg()[0]
    # The host's clock and two CPUs, as the figures in docs/performance.md were taken: a time on
    # the guest's instruction-count clock would not be a time.
    kernel = subprocess.run(["bash", "scripts/kernel-controller.sh", "--no-gadget", "--share",
                             share, "--", "sh", "-c", script], capture_output=True, text=True,
                            env=dict(os.environ, TEVORO_KERNEL_ICOUNT="off"))
    load_after = os.getloadavg()[0]
    try:
        probe_failed = {int(n) for n in open(f"{share}/probe-failed").read().split()}
    except OSError:
        probe_failed = set()
    pairs = []
    for i in range(1, PAIRS + 1):
        try:
            pairs.append((load(f"{share}/flash{i}.rec"), load(f"{share}/probe{i}.rec")))
        except (OSError, IndexError, ValueError):
            break
    name = "the real kernel path: tevoro-flash / ping-pong per exchange"
    if kernel.returncode != 0 or len(pairs) != PAIRS:
        row(name, "-", "x", "<= 1.05", False,
            f"the guest run failed ({kernel.returncode}): {kernel.stderr.strip()[-300:]}")
    elif any([r[1] for r in f[0]] != [r[1] for r in p[0]] for f, p in pairs):
        row(name, "-", "x", "<= 1.05", False, "the probe did not make the flasher's exchanges")
    else:
        fig = {k: [] for k in ("ratio", "whole", "f_us", "p_us", "f_med", "p_med", "f_start",
                               "p_start", "f_select", "p_select", "f_late", "p_late", "f_end",
                               "p_end", "f_cpu", "p_cpu")}
        for k, ((f, f_end, f_cpu), (p, p_end, p_cpu)) in enumerate(pairs, 1):
            held = delays(f)
            first = next(i for i, r in enumerate(f) if command(r[1]) == DEVICE_INFO)
            cf = [f[i + 1][0] - f[i][0] for i in range(len(f) - 1)]
            cp = [p[i + 1][0] - p[i][0] for i in range(len(p) - 1)]
            plain = [i for i in range(first, len(cf)) if i not in held]
            sf, sp = sum(cf[i] for i in plain), sum(cp[i] for i in plain)
            fig["ratio"].append(sf / sp)
            fig["f_us"].append(sf / len(plain))
            fig["p_us"].append(sp / len(plain))
            fig["f_med"].append(mid([cf[i] for i in plain]))
            fig["p_med"].append(mid([cp[i] for i in plain]))
            nominal = sum(held.values())
            if k not in probe_failed:
                fig["whole"].append((f_end - nominal) / p_end)
                fig["p_end"].append((p_end - p[-1][0]) / 1000)
            fig["f_start"].append(f[0][0] / 1000)
            fig["p_start"].append(p[0][0] / 1000)
            fig["f_select"].append((f[first][0] - f[0][0]) / 1000)
            fig["p_select"].append((p[first][0] - p[0][0]) / 1000)
            fig["f_late"].append(sum(cf[i] - d for i, d in held.items()) / 1000)
            fig["p_late"].append(sum(cp[i] for i in held) / 1000)
            fig["f_end"].append((f_end - f[-1][0]) / 1000)
            fig["f_cpu"].append(f_cpu / 1000)
            fig["p_cpu"].append(p_cpu / 1000)
        n = len(plain)
        m = {k: mid(v) if v else float("nan") for k, v in fig.items()}
        each = " ".join(f"{r:.3f}" for r in fig["ratio"])
        row(f"{name} (the same {n} exchanges, none holding a protocol delay), median of {PAIRS}",
            round(m["ratio"], 3), "x", "<= 1.05", m["ratio"] <= 1.05,
            f"each pair {each}; tevoro-flash {m['f_us']:.0f} us, ping-pong {m['p_us']:.0f} us "
            f"an exchange (medians of the pairs' means)")
        row("the same, median exchange (what the machine's other load moves least)",
            round(m["f_med"] / m["p_med"], 3), "x", "(no target)", None,
            f"tevoro-flash {m['f_med']:.0f} us, ping-pong {m['p_med']:.0f} us")
        row(f"the whole runs per exchange, less the nominal protocol delays ({nominal / 1e6:.3f} s)",
            round(m["whole"], 3), "x", "(no target)", None,
            "process start, selection, the delays' overrun and the end included, as the parts below")
        row("  process start to the first report", round(m["f_start"]), "ms", "(no target)", None,
            f"ping-pong {m['p_start']:.0f} ms (it reads the record meanwhile)")
        row(f"  the selection: {first} type queries, then the run's start up to the device "
            "information request", round(m["f_select"], 1), "ms", "(no target)", None,
            f"ping-pong {m['p_select']:.1f} ms for the same {first} exchanges")
        row(f"  the {len(held)} exchanges holding a protocol delay, beyond the delays",
            round(m["f_late"], 1), "ms", "(no target)", None,
            f"the ping-pong's {len(held)} same exchanges {m['p_late']:.1f} ms; the rest is the "
            "sleeps' overrun in the guest")
        missed = (f"; the ping-pong missed the restart's answer in pair(s) "
                  f"{' '.join(map(str, sorted(probe_failed)))}: their ends left out"
                  if probe_failed else "")
        row("  the last report to the program's end", round(m["f_end"], 1), "ms", "(no target)",
            None, f"ping-pong {m['p_end']:.1f} ms{missed}")
        row("  CPU time of the process, guest's count", round(m["f_cpu"]), "ms", "(no target)",
            None, f"ping-pong {m['p_cpu']:.0f} ms")
        row("  the machine's load average before and after the guest", round(load_before, 2),
            "", "(quiet: < 0.5)", None, f"after {load_after:.2f}")

if os.environ.get("BENCH_ROWS"):
    json.dump(rows, open(os.environ["BENCH_ROWS"], "w"), indent=1)
w = max(len(r["figure"]) for r in rows)
for r in rows:
    print(f"{r['figure']:<{w}}  {r['value']!s:>10}  {r['unit']:<3}  {r['target']:<12}  {r['verdict']}"
          + (f"  ({r['note']})" if r["note"] else ""))
sys.exit(0 if all(r["verdict"] != "FAIL" or r["value"] != "-" for r in rows) else 1)
PY
