"""Times the synthetic flight generator: the default small flight with the object scene beside it
(40 photos of 1200 by 900 round one object) in one run on two cores, seconds per photo of each;
with --big the 200-photo flight of 4000 by 3000 pixels used for the large benchmarks.

    .venv/bin/python bench/simflight_bench.py [--big] [--threads N]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

OBJECT_TARGET_S = 30.0  # the object scene's 40 photos on two cores


def timings(stderr: str) -> dict:
    """The generator's own stage times from its closing lines."""
    out = {}
    m = re.search(r"simflight: (\d+) photos, .*photos ([\d.]+) s, total ([\d.]+) s", stderr)
    if m:
        out["survey"] = (int(m[1]), float(m[2]))
    m = re.search(r"simflight: object scene: (\d+) photos .*photos ([\d.]+) s, surface ([\d.]+) s, "
                  r"total ([\d.]+) s", stderr)
    if m:
        out["object"] = (int(m[1]), float(m[2]))
        out["object_total"] = float(m[4])
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--big", action="store_true", help="also time the 200-photo 4000x3000 flight")
    ap.add_argument("--threads", type=int, default=2, help="worker threads (default 2; 0: all cores)")
    a = ap.parse_args(argv)
    exe = str(Path(sys.executable).parent / "simflight")
    runs = [("small: 20 photos 1200x900 and the object scene", ["--object"])]
    if a.big:
        runs.append(("big: 200 photos 4000x3000", ["--photos", "200", "--width", "4000", "--height", "3000"]))
    for name, args in runs:
        with tempfile.TemporaryDirectory() as d:
            t, c = time.perf_counter(), os.times()
            res = subprocess.run([exe, "--out", d, "--threads", str(a.threads), *args], check=True,
                                 capture_output=True, text=True)
            wall, c1 = time.perf_counter() - t, os.times()
        cpu = c1.children_user + c1.children_system - c.children_user - c.children_system
        print(f"{name}: {wall:.1f} s, {cpu:.1f} s of processor time "
              f"(load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")
        got = timings(res.stderr)
        rows = []
        for scene in ("survey", "object"):
            if scene in got:
                n, s = got[scene]
                rows.append((scene, n, s, s / n))
        for scene, n, s, per in rows:
            print(f"  {scene:7s} {n:4d} photos  {s:6.1f} s  {per:6.3f} s/photo")
        if "survey" in got and "object" in got:
            ratio = rows[1][3] / rows[0][3]
            print(f"  object / survey per photo: {ratio:.2f} (aim <= 1)")
            total = got["object_total"]
            verdict = "ok" if total < OBJECT_TARGET_S else "SLOW (see the load: a busy machine lends fewer cores)"
            print(f"  object scene with its surface: {total:.1f} s on {a.threads} threads "
                  f"(target < {OBJECT_TARGET_S:.0f} s on 2 cores): {verdict}")


if __name__ == "__main__":
    main()
