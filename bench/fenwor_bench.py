"""Height-control selection against the bare LAS read, and the cost of LiDAR control in a run.

    .venv/bin/python bench/fenwor_bench.py [--points N] [--dir DIR] [--no-run]

1. Writes a synthetic cloud of N points (default 10^7), then times `fenwor.select` for
   2000 sparse points over it against `lidar.survey` reading the same file (the ratio
   should stay near 1: the selection reads block by block and keeps only the points'
   box), with the peak RSS of each in a fresh process.
2. Unless --no-run: `run_fennik` on one small simulated flight with and without its
   cloud as height control (the extra time should stay within about 10 %).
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=10_000_000)
    ap.add_argument("--dir")
    ap.add_argument("--no-run", action="store_true")
    a = ap.parse_args()
    sys.path.insert(0, str(here))
    from lidar_bench import make_cloud

    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        las = os.path.join(d, "cloud.las")
        make_cloud(las, None, a.points)
        side = max(1.0, (a.points / 8.0) ** 0.5)
        s = child("survey", las)
        f = child("select", las, side)
        print(f"survey: {s['s']:.2f} s, peak RSS {s['rss_mb']:.0f} MB")
        print(f"select: {f['s']:.2f} s, peak RSS {f['rss_mb']:.0f} MB (ratio {f['s'] / s['s']:.2f})")

        if not a.no_run:
            sys.path.insert(0, str(here.parent / "tests"))
            import _simflight
            from velmora.photo import fennik
            fl = _simflight.cached_flight(Path(d) / "flights",
                                          _simflight.flight_args(photos=30, width=600, height=450, gnss=1.5, las=True))
            files = [str(p) for p in fl.photos]
            fennik.run_fennik(files, progress=lambda m: None)  # warm the caches
            t = time.perf_counter()
            fennik.run_fennik(files, progress=lambda m: None)
            bare = time.perf_counter() - t
            t = time.perf_counter()
            fennik.run_fennik(files, progress=lambda m: None, lidar={"path": str(fl.dir / "surface.las")})
            ctl = time.perf_counter() - t
            print(f"run_fennik: {bare:.2f} s without, {ctl:.2f} s with LiDAR control (+{(ctl / bare - 1) * 100:.0f} %)")


if __name__ == "__main__":
    main()
