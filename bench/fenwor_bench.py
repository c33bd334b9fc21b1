"""Height-control selection against the bare cloud read, and the cost of LiDAR control in a run.

    .venv/bin/python bench/fenwor_bench.py [--quick] [--points N] [--pairs K] [--dir DIR] [--no-run]

1. Writes a synthetic cloud of N points (default 10^7, --quick 2 * 10^5) as LAS and, when
   lazrs is installed, as LAZ; then times `fenwor.select` for 2000 sparse points over each
   against `lidar.survey` reading the same file (the ratio should stay near 1: the
   selection reads block by block and keeps only the points near its sparse points), with
   the peak RSS of each in a fresh process.
2. Unless --no-run: `run_fennik` on one small simulated flight without and with its cloud
   as height control, K pairs (default 7, --quick 3) in one process, alternating which
   goes first; the median of the pairs' ratios, of wall and of CPU time (the extra
   should stay within 10 %).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

here = Path(__file__).resolve().parent

CHILD = r"""
import json, resource, sys, time
import numpy as np
what, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if what == "survey":
    from velmora.geodata import lidar
    lidar.survey(path, progress=lambda m: None)
else:
    from velmora.geodata import fenwor
    side = float(sys.argv[3])
    rng = np.random.default_rng(1)
    pts = np.column_stack([rng.random(2000) * side * 0.2, rng.random(2000) * side * 0.2, rng.random(2000) * 50])
    fenwor.select(path, "EPSG:32648", 32648, (500000.0, 1000000.0), pts, 0.0, hold=0.3, progress=lambda m: None)
dt = time.perf_counter() - t
print(json.dumps({"s": dt, "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def child(*args):
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True, cwd=tempfile.gettempdir())
    if out.returncode:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def paired_runs(d, pairs):
    import statistics

    sys.path.insert(0, str(here.parent / "tests"))
    import _simflight
    from velmora.photo import fennik

    fl = _simflight.cached_flight(Path(d) / "flights",
                                  _simflight.flight_args(photos=30, width=600, height=450, gnss=1.5, las=True))
    files = [str(p) for p in fl.photos]
    cloud = {"path": str(fl.dir / "surface.las")}

    def run(ctl):
        w, c = time.perf_counter(), time.process_time()
        fennik.run_fennik(files, progress=lambda m: None, seed=0, **({"lidar": cloud} if ctl else {}))
        return time.perf_counter() - w, time.process_time() - c

    run(False), run(True)  # warm the caches, the cloud's pages included
    got = {False: [], True: []}
    for k in range(pairs):
        for ctl in ((False, True) if k % 2 == 0 else (True, False)):
            got[ctl].append(run(ctl))
    for i, what in enumerate(("wall", "cpu")):
        bare = [t[i] for t in got[False]]
        ctl = [t[i] for t in got[True]]
        ratio = statistics.median(a / b for a, b in zip(ctl, bare))
        print(f"run_fennik {what}: {statistics.median(bare):.2f} s without, {statistics.median(ctl):.2f} s "
              f"with LiDAR control; ratio of {pairs} pairs {ratio:.3f} (+{(ratio - 1) * 100:.1f} %)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a small cloud and three pairs of runs")
    ap.add_argument("--points", type=int)
    ap.add_argument("--pairs", type=int)
    ap.add_argument("--dir")
    ap.add_argument("--no-run", action="store_true")
    a = ap.parse_args()
    points = a.points or (200_000 if a.quick else 10_000_000)
    pairs = a.pairs or (3 if a.quick else 7)
    sys.path.insert(0, str(here))
    import laspy
    from lidar_bench import make_cloud

    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        las = os.path.join(d, "cloud.las")
        laz = os.path.join(d, "cloud.laz") if laspy.LazBackend.detect_available() else None
        make_cloud(las, laz, points)
        side = max(1.0, (points / 8.0) ** 0.5)
        for label, path in (("LAS", las), ("LAZ", laz)):
            if not path:
                continue
            s = child("survey", path)
            f = child("select", path, side)
            print(f"{label} survey: {s['s']:.2f} s, peak RSS {s['rss_mb']:.0f} MB")
            print(f"{label} select: {f['s']:.2f} s, peak RSS {f['rss_mb']:.0f} MB (ratio {f['s'] / s['s']:.2f})")
        if not a.no_run:
            paired_runs(d, pairs)


if __name__ == "__main__":
    main()
