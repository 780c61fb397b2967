#!/usr/bin/env bash
# update --all against several simulated controllers: does the host keep them apart in time?
# Flashes a 256 KiB image at 1 ms answer latency with --all to one controller and to four, both
# through the same path (--all, the same come-back wait), and prints the time of four over one and
# the CPU the process took per controller. Needs a quiet machine; not run in CI.
#   scripts/bench-multi.sh [RUNS]     RUNS: how many times each is measured (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target tevoro-flash tevoro-mkimage >/dev/null

exec python3 - "${1:-3}" <<'PY'
import json, os, subprocess, sys, tempfile, time

B = "build/default"
FLASH = f"{B}/src/flasher/tevoro-flash"
MKIMAGE = f"{B}/tools/mkimage/tevoro-mkimage"
RUNS = int(sys.argv[1])

def scenario(path, count):
    controllers = [{"identity": {"serial": f"BENCH-{i}"}} for i in range(count)]
    # A short restart, so the come-back wait after the runs is short too (and the same for both).
    json.dump({"timings": {"answerLatencyMs": 1, "eraseUnitMs": 20},
               "restart": {"delayMs": 300}, "controllers": controllers}, open(path, "w"))

def run(cmd):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench-multi.sh: {' '.join(cmd)} failed")
    doc = json.loads(out)
    return wall, usage.ru_utime + usage.ru_stime, doc

with tempfile.TemporaryDirectory(prefix="tevoro-bench-multi-") as tmp:
    img = os.path.join(tmp, "256k.dat")
    subprocess.run([MKIMAGE, "-o", img, "--pid", "0x2015", "--data-length", str(256 * 1024),
                    "--pattern", "random"], check=True, stdout=subprocess.DEVNULL)
    results = {}
    for count in (1, 4):
        scen = os.path.join(tmp, f"{count}.json")
        scenario(scen, count)
        walls, cpus, slowest = [], [], []
        for _ in range(RUNS):
            wall, cpu, doc = run([FLASH, "--json", "update", "--all", img, f"--simulate={scen}",
                                  "--log", os.path.join(tmp, "logs")])
            assert doc["summary"]["came_back"] and len(doc["summary"]["succeeded"]) == count
            walls.append(wall)
            cpus.append(cpu)
            slowest.append(max(c["time_ms"] for c in doc["controllers"]) / 1000)
        results[count] = (walls, cpus, slowest)
        for w, c, s in zip(walls, cpus, slowest):
            print(f"{count} controller(s): {w:.3f} s wall, slowest update {s:.3f} s, "
                  f"CPU {c:.3f} s = {100 * c / w / count:.2f} % of a core per controller")
    med = lambda v: sorted(v)[len(v) // 2]
    one, four = med(results[1][0]), med(results[4][0])
    ratio = four / one
    upd_ratio = med(results[4][2]) / med(results[1][2])
    cpu_share = max(c / w / 4 for w, c in zip(results[4][0], results[4][1]))
    print(f"\nupdate --all, 4 controllers over 1, wall (median of {RUNS}): {ratio:.4f}"
          f"  target <= 1.05  {'PASS' if ratio <= 1.05 else 'FAIL'}")
    print(f"  the slowest controller's own update, 4 over 1: {upd_ratio:.4f}")
    print(f"CPU per controller with 4 (worst run, whole process, simulator included): "
          f"{100 * cpu_share:.2f} %  target < 5 %  {'PASS' if cpu_share < 0.05 else 'FAIL'}")
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at the end")
PY
