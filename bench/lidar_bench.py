"""Survey throughput of velmora.geodata.lidar against laspy reading the same file.

    .venv/bin/python bench/lidar_bench.py [--points N] [--no-laz] [--dir DIR]

Writes a synthetic point cloud (format 3, LAS 1.2) of N points as LAS and, when lazrs is
installed, as LAZ; then reports points per second of `survey` and of laspy reading the
same file block by block (coordinates, returns and classes, as the survey uses them).
"""
import argparse
import os
import tempfile
import time

import numpy as np


def make_cloud(path_las, path_laz, n, seed=0):
    import laspy

    rng = np.random.default_rng(seed)
    las = laspy.create(point_format=3, file_version="1.2")
    las.header.scales = [0.01, 0.01, 0.01]
    las.header.offsets = [500000.0, 1000000.0, 0.0]
    side = max(1.0, np.sqrt(n / 8.0))  # about 8 points per square metre
    # Points in scan order, as a scanner writes them: line after line across the area.
    y = np.sort(rng.random(n)) * side
    line = np.floor(y)
    x = (np.arange(n) - np.searchsorted(line, line)) / 8.0 / side * side
    las.x = 500000.0 + np.minimum(x + rng.random(n) * 0.1, side)
    las.y = 1000000.0 + y
    las.z = rng.random(n) * 50.0
    nret = rng.integers(1, 4, n)
    las.number_of_returns = nret
    las.return_number = np.minimum(rng.integers(1, 4, n), nret)
    las.classification = rng.choice([1, 2, 5, 6], n)
    las.red = rng.integers(0, 65536, n)
    las.green = rng.integers(0, 65536, n)
    las.blue = rng.integers(0, 65536, n)
    las.write(path_las)
    if path_laz:
        las.write(path_laz, laz_backend=laspy.LazBackend.Lazrs)


def time_survey(path):
    from velmora.geodata import lidar

    t = time.perf_counter()
    s = lidar.survey(path, progress=lambda m: None)
    return time.perf_counter() - t, s["points"]


def time_laspy(path, chunk):
    import laspy

    t = time.perf_counter()
    n = 0
    with laspy.open(path) as r:
        for pts in r.chunk_iterator(chunk):
            x, y, z = np.asarray(pts.x), np.asarray(pts.y), np.asarray(pts.z)
            ret = np.asarray(pts.return_number)
            cls = np.asarray(pts.classification)
            n += len(x) + 0 * (len(y) + len(z) + len(ret) + len(cls))
    return time.perf_counter() - t, n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=2_000_000, help="points in the synthetic cloud")
    ap.add_argument("--no-laz", action="store_true", help="skip the compressed file")
    ap.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    args = ap.parse_args()

    import laspy
    from velmora.geodata import lidar

    laz = not args.no_laz and bool(laspy.LazBackend.detect_available())
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        p_las = os.path.join(d, "bench.las")
        p_laz = os.path.join(d, "bench.laz") if laz else None
        t = time.perf_counter()
        make_cloud(p_las, p_laz, args.points)
        print(f"wrote {args.points:,} points in {time.perf_counter() - t:.1f} s")
        for label, path in [("LAS", p_las), ("LAZ", p_laz)]:
            if not path:
                continue
            ts, n = time_survey(path)
            tl, _ = time_laspy(path, lidar.CHUNK)
            print(f"{label}: survey {n / ts / 1e6:8.2f} Mpt/s ({ts:.2f} s)   "
                  f"laspy {n / tl / 1e6:8.2f} Mpt/s ({tl:.2f} s)   ratio {tl / ts:.2f}x")


if __name__ == "__main__":
    main()
