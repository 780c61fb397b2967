#!/usr/bin/env bash
# Runs every benchmark and prints a table of figure, target and verdict.
#   scripts/bench.sh            build the default preset, then measure
#   BENCH_JSON=out.json scripts/bench.sh   also write the figures as JSON
# Wall-clock figures need a quiet machine: other load shows up in them (the CPU-time figures are
# printed beside them). Not run in CI. Takes about four minutes on a quiet machine (one of them the real-kernel guest).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target tevoro_update_bench tevoro_dialog_start_bench \
    tevoro-flash tevoro-mkimage >/dev/null

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
exec python3 - "$@" <<'PY'
import json, os, subprocess, sys, tempfile, time

B = "build/default"
FLASH = f"{B}/src/flasher/tevoro-flash"
MKIMAGE = f"{B}/tools/mkimage/tevoro-mkimage"
rows = []

def row(figure, value, unit, target, ok, note=""):
    rows.append({"figure": figure, "value": value, "unit": unit, "target": target,
                 "verdict": "PASS" if ok else "FAIL", "note": note})

def floor_s(file_content, latency_s, erase_s, unit=4096):
    units = (file_content + unit - 1) // unit
    chunks = (file_content + 45) // 46
    body = max(units - 2, 0)
    answers = 1 + units + chunks + body + 1 + 2 + 1
    # The device info and body-block answers are read after a 16 / 20 ms delay: their latency
    # passes within it.
    return (answers - 1 - body) * latency_s + units * erase_s + 0.016 + 0.020 * body + 2.0

def run(cmd, env=None):
    """Runs cmd; returns (wall seconds, rusage of the child, stdout)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"bench.sh: {' '.join(cmd)} failed ({p.returncode})")
    return time.monotonic() - t0, usage, out.decode(errors="replace")

with tempfile.TemporaryDirectory(prefix="tevoro-bench-") as tmp:
    # In-process: per-chunk cost, whole updates with both kinds of feedback, CPU in the transfer.
    out = os.path.join(tmp, "bench.json")
    subprocess.run([f"{B}/bench/tevoro_update_bench", f"--benchmark_out={out}",
                    "--benchmark_out_format=json"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    res = {b["name"].replace("/real_time", "").split("/iterations")[0]: b
           for b in json.load(open(out))["benchmarks"]}
    for kind, target in (("cli", 20.0), ("dialog", None)):
        b = res[f"BM_TransferChunk/{kind}"]
        cpu, wall = b["chunk_cpu_us"], b["chunk_wall_us"]
        row(f"host cost per chunk, {kind} feedback (CPU)", round(cpu, 2), "us",
            f"<= {target} us" if target else "(no target)", target is None or cpu <= target,
            f"wall {wall:.1f} us")
    share = res["BM_TransferChunk/dialog"]["chunk_cpu_us"] / res["BM_TransferChunk/cli"]["chunk_cpu_us"]
    row("host cost per chunk, dialog over flasher (CPU)", round(share, 2), "x", "<= 2", share <= 2)
    for kind in ("cli", "dialog"):
        for lat, target in ((1000, 1.02), (125, 1.10)):
            b = res[f"BM_Update/{kind}/latency_us:{lat}"]
            row(f"update 256 KiB, {kind} path in-process, {lat} us latency: time / floor",
                round(b["ratio"], 4), "", f"<= {target}", b["ratio"] <= target,
                f"floor {b['floor_s']:.3f} s")
    # What the host adds, apart from the simulator's own late wake-ups.
    for kind, lat in (("cli", 1000), ("cli", 125), ("dialog", 1000), ("dialog", 125)):
        b = res[f"BM_Update/{kind}/latency_us:{lat}"]
        row(f"update 256 KiB, {kind} path, {lat} us latency: time / (floor + simulator lateness)",
            round(b["host_ratio"], 4), "", "<= 1.005", b["host_ratio"] <= 1.005,
            f"simulator late {b['lateness_s']:.3f} s, floor {b['floor_s']:.3f} s; "
            f"the simulator's own time inside Write {b['sim_write_s']:.3f} s (within the answers' "
            f"latency); host turnarounds {b['host_turnaround_s']:.3f} s, "
            f"the host's own sleeps ended {b['host_sleep_late_s']:.3f} s late")
    for lat in (1000, 125):
        b = res[f"BM_Turnaround/latency_us:{lat}"]
        row(f"host turnaround per answer (answer read to next report written), {lat} us, median",
            round(b["median_us"], 1), "us", "<= 10 us" if lat == 1000 else "(no target)",
            lat != 1000 or b["median_us"] <= 10,
            f"{int(b['answers'])} answers; per update {b['turnaround_total_ms']:.0f} ms in all, "
            f"simulator inside Write {b['sim_write_total_ms']:.0f} ms")
        row(f"host turnaround per answer, {lat} us, 99th percentile", round(b["p99_us"], 1), "us",
            "<= 100 us", b["p99_us"] <= 100, f"max {b['max_us']:.0f} us")
    # Every update records its trace for the state folder: the same runs with the keeper.
    b, k = res["BM_TransferChunk/cli"], res["BM_TransferChunk/cli+kept"]
    row("host cost per chunk with the kept trace, over without (CPU, whole process)",
        round(k["chunk_cpu_us"] - b["chunk_cpu_us"], 2), "us", "(no target)", True,
        f"wall {k['chunk_wall_us'] - b['chunk_wall_us']:+.2f} us")
    for lat in (1000, 125):
        b, k = res[f"BM_Update/cli/latency_us:{lat}"], res[f"BM_Update/cli+kept/latency_us:{lat}"]
        diff = k["host_ratio"] - b["host_ratio"]
        row(f"update 256 KiB, {lat} us latency, with the kept trace: time / (floor + simulator "
            f"lateness) over without", round(diff, 4), "", "<= 0.002", diff <= 0.002,
            f"{k['host_ratio']:.4f} against {b['host_ratio']:.4f}")
    b = res["BM_Update/cli/latency_us:1000"]
    row("CPU during the transfer at 1 ms latency (whole process)",
        round(b["transfer_cpu_pct"], 2), "% of a core", "<= 5 %", b["transfer_cpu_pct"] <= 5.0)
    for lat in (1000, 125):
        o = res.get(f"BM_SleepOvershoot/latency_us:{lat}")
        if o:
            row(f"sleep overshoot of one simulated answer at {lat} us", round(o["overshoot_us"], 1),
                "us", "(what bounds the ratio)", True)
    o = res.get("BM_SleepOvershoot/latency_us:20000")
    if o:
        row("sleep overshoot of the host's 20 ms delay before a flash-check answer",
            round(o["overshoot_us"], 1), "us", "(no target)", True)

    # tevoro-flash as a process: the whole update at 1 ms and 125 us.
    img = os.path.join(tmp, "256k.dat")
    subprocess.run([MKIMAGE, "-o", img, "--pid", "0x2015", "--data-length", str(256 * 1024),
                    "--pattern", "random"], check=True, stdout=subprocess.DEVNULL)
    for lat_ms, target in ((1.0, 1.02), (0.125, 1.10)):
        scen = os.path.join(tmp, f"lat{lat_ms}.json")
        json.dump({"timings": {"answerLatencyMs": lat_ms, "eraseUnitMs": 20}}, open(scen, "w"))
        wall, usage, _ = run([FLASH, "update", img, f"--simulate={scen}", "--log",
                              os.path.join(tmp, "1.txt")])
        # tevoro-flash first asks the type ten times (one answer each) before the update.
        fl = floor_s(256 * 1024, lat_ms / 1000, 0.020) + 10 * lat_ms / 1000
        r = wall / fl
        row(f"tevoro-flash update 256 KiB, {lat_ms * 1000:.0f} us latency: time / floor",
            round(r, 4), "", f"<= {target}", r <= target,
            f"{wall:.3f} s / {fl:.3f} s, CPU {usage.ru_utime + usage.ru_stime:.2f} s (process start included)")

    # Peak resident size of tevoro-flash update --simulate.
    rss = {}
    for mib in (1, 16):
        img = os.path.join(tmp, f"{mib}m.dat")
        subprocess.run([MKIMAGE, "-o", img, "--pid", "0x2015", "--data-length",
                        str(mib * 1024 * 1024)], check=True, stdout=subprocess.DEVNULL)
        scen = os.path.join(tmp, f"flash{mib}.json")
        flash = mib * 1024 * 1024 + 0x10000
        json.dump({"flashSize": flash}, open(scen, "w"))
        # GNU time forks a small process; the rusage of a child forked from Python would count
        # Python's own pages from before the exec.
        peak = os.path.join(tmp, "peak")
        run(["/usr/bin/time", "-f", "%M", "-o", peak, FLASH, "update", img, f"--simulate={scen}",
             "--log", os.path.join(tmp, "1.txt")])
        rss[mib] = int(open(peak).read().split()[-1]) / 1024
        host = rss[mib] - flash / 1024 / 1024
        row(f"peak RSS, tevoro-flash update --simulate, {mib} MiB image", round(rss[mib], 2), "MiB",
            "<= 8 MiB", rss[mib] <= 8,
            f"of which the simulated flash {flash / 1048576:.2f} MiB; the rest {host:.2f} MiB")
    d = rss[16] - rss[1]
    row("peak RSS difference, 16 MiB vs 1 MiB image", round(d, 2), "MiB", "<= 1 MiB", d <= 1,
        f"the simulated flash grows by 15 MiB; the rest by {d - 15:.2f} MiB")

    # The dialog with no controller: start to shown, idle memory.
    shown, cpu, idle = [], [], []
    for _ in range(5):
        env = dict(os.environ, TEVORO_BENCH_T0=str(time.monotonic_ns()))
        _, _, text = run([f"{B}/bench/tevoro_dialog_start_bench", "--idle-ms", "1000"], env=env)
        vals = dict(l.split() for l in text.splitlines() if " " in l)
        shown.append(float(vals["shown_ms"])); cpu.append(float(vals["shown_cpu_ms"]))
        idle.append(int(vals["idle_rss_kib"]) / 1024)
    shown.sort(); cpu.sort()
    med = shown[len(shown) // 2]
    row(f"dialog start to shown, no controller (QPA {os.environ['QT_QPA_PLATFORM']}, median of 5)",
        round(med, 1), "ms", "<= 300 ms", med <= 300, f"CPU {cpu[len(cpu) // 2]:.1f} ms")
    row("dialog idle with no controller, peak RSS", round(max(idle), 2), "MiB", "<= 60 MiB",
        max(idle) <= 60)

    # Our share on the real path (scripts/bench-kernel.sh): tevoro-flash update against the
    # smallest hidraw client of ours making the same exchanges, in one guest, in turns.
    kernel_rows = os.path.join(tmp, "kernel-rows.json")
    kernel = subprocess.run(["bash", "scripts/bench-kernel.sh"], capture_output=True, text=True,
                            env=dict(os.environ, BENCH_ROWS=kernel_rows))
    if os.path.exists(kernel_rows):
        for r in json.load(open(kernel_rows)):
            rows.append(r)
    else:
        row("the real kernel path: tevoro-flash / ping-pong per exchange", "-", "x", "<= 1.05",
            False, f"scripts/bench-kernel.sh failed ({kernel.returncode}): "
            f"{kernel.stderr.strip()[-300:]}")

load = os.getloadavg()[0]
w = max(len(r["figure"]) for r in rows)
print(f"{'figure':<{w}}  {'value':>10}  {'unit':<11}  {'target':<22}  verdict")
for r in rows:
    print(f"{r['figure']:<{w}}  {r['value']:>10}  {r['unit']:<11}  {r['target']:<22}  {r['verdict']}"
          + (f"  ({r['note']})" if r["note"] else ""))
print(f"\nmachine: {os.cpu_count()} cores, load average {load:.2f} at the end"
      + (" -- busy: wall-clock figures are inflated" if load > 1.5 else ""))
if os.environ.get("BENCH_JSON"):
    json.dump({"rows": rows, "load": load}, open(os.environ["BENCH_JSON"], "w"), indent=1)
PY
