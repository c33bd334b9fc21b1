"""Sparse DSM, sampling, extension and undistortion of velmora.photo.lumarch, one run:

    .venv/bin/python bench/lumarch_dsm_bench.py [--quick]

- build_dsm on 0.2 M and 2 M points against the same steps done with scipy (two 9-NN
  outlier passes, Delaunay-linear, nearest fill, support distances, Gaussian);
- sample_dsm on 10^7 points against scipy.ndimage.map_coordinates(order=1) and against
  the memory traffic it needs (about 21 bytes a point: two float32 positions in, one
  float32 height and one flag out, plus the grid reads);
- extend_dsm on an extended grid of FILL_MAX_CELLS cells: time and peak resident memory
  against the arrays it must hold (heights, support, fill mask: 9 bytes a cell);
- radial_undistort on the hit path against a bare cv::remap (C++ bench/lumarch_undistort_bench);
- zandor.scene_profile of 1 M points (its coarse surface is build_dsm of the points) against
  build_dsm of the same points alone (aim <= 1.2x).
"""
import argparse
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np


def points(n, seed=0):
    rng = np.random.default_rng(seed)
    side = np.sqrt(n / 4.0)  # about 4 points a square metre
    x, y = rng.uniform(0, side, n), rng.uniform(0, side, n)
    z = 5 + 0.05 * x + 3 * np.sin(y / 40) + rng.normal(0, 0.05, n)
    z[rng.choice(n, n // 100, replace=False)] += 10
    return np.c_[x, y, z]


def scipy_dsm(X, res=0.5, margin=5.0, support_m=15.0, outlier=3.0):
    from scipy import ndimage
    from scipy.interpolate import LinearNDInterpolator, NearestNDInterpolator
    from scipy.spatial import cKDTree
    P = X.copy()
    for _ in range(2):
        t = cKDTree(P[:, :2])
        _, idx = t.query(P[:, :2], k=min(len(P), 9))
        med = np.median(P[idx[:, 1:], 2], axis=1)
        P = P[np.abs(P[:, 2] - med) < outlier]
    t = cKDTree(P[:, :2])
    x0, y0 = P[:, 0].min() - margin, P[:, 1].min() - margin
    x1, y1 = P[:, 0].max() + margin, P[:, 1].max() + margin
    cols, rows = int(np.ceil((x1 - x0) / res)) + 1, int(np.ceil((y1 - y0) / res)) + 1
    GX, GY = np.meshgrid(x0 + (np.arange(cols) + 0.5) * res, y1 - (np.arange(rows) + 0.5) * res)
    Z = LinearNDInterpolator(P[:, :2], P[:, 2])(GX, GY)
    hole = ~np.isfinite(Z)
    Z[hole] = NearestNDInterpolator(P[:, :2], P[:, 2])(GX[hole], GY[hole])
    d, _ = t.query(np.c_[GX.ravel(), GY.ravel()])
    sup = (d.reshape(Z.shape) <= support_m).astype(np.uint8)
    Z[sup == 0] = np.median(P[:, 2])
    return ndimage.gaussian_filter(Z.astype(np.float32), 1 / res, mode="mirror", truncate=4.0)


def timed(fn, *a, **k):
    t = time.perf_counter()
    out = fn(*a, **k)
    return time.perf_counter() - t, out


def bench_build(L, sizes):
    for n in sizes:
        X = points(n)
        t_ours, d = timed(L.build_dsm, X)
        t_sp, _ = timed(scipy_dsm, X)
        print(f"build_dsm {n / 1e6:.1f} M points, grid {d[2].shape[0]}x{d[2].shape[1]}: "
              f"{t_ours:.2f} s, scipy steps {t_sp:.2f} s ({t_sp / t_ours:.1f}x)")


def bench_sample(L, n):
    from scipy import ndimage
    rng = np.random.default_rng(1)
    Z = rng.normal(size=(4000, 4000)).astype(np.float32)
    dsm = (0.0, 2000.0, Z, 0.5, (Z > -1).astype(np.uint8))
    xs = rng.uniform(0, 2000, n).astype(np.float32)
    ys = rng.uniform(0, 2000, n).astype(np.float32)
    t_ours, _ = timed(L.sample_dsm, dsm, xs, ys)
    c = (xs / 0.5 - 0.5).astype(np.float32)
    r = ((2000 - ys) / 0.5 - 0.5).astype(np.float32)
    t_sp, _ = timed(ndimage.map_coordinates, Z, [r, c], order=1, mode="nearest")
    big = np.ones(n * 21 // 8)
    t_bw, _ = timed(big.copy)  # reads and writes 21 bytes a point
    print(f"sample_dsm {n / 1e6:.0f} M points: {t_ours:.2f} s, map_coordinates {t_sp:.2f} s "
          f"({t_sp / t_ours:.1f}x), memory-bound floor ~{t_bw / 2:.3f} s")


EXTEND_CHILD = r"""
import resource, sys, time
import numpy as np
from velmora.photo import lumarch as L
side = int(sys.argv[1])
res = 0.5
H = W = side // 2
gx, gy = np.meshgrid((np.arange(W) + 0.5) * res, H * res - (np.arange(H) + 0.5) * res)
Z = (5 + 0.01 * gx + 0.02 * gy).astype(np.float32)
sup = np.zeros((H, W), np.uint8)
sup[H // 4:3 * H // 4, W // 4:3 * W // 4] = 1
del gx, gy
rec = L.Fennik()
c = H * res / 2
rec.C = np.array([[c, c, 2000.0]])
rec.R = np.array([np.diag([1.0, -1, -1])])
rec.f = np.array([0.96 * 4000 * 2000 / (side * res)])  # the footprint spans `side` cells
rec.K = np.array([[[1, 0, 2000.0], [0, 1, 1500.0], [0, 0, 1]]])
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
t = time.perf_counter()
r = L.extend_dsm(rec, (0.0, H * res, Z, res, sup), [4000], [3000])
dt = time.perf_counter() - t
cells = r[0][2].size if r else 0
print(dt, cells, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - base)
"""


def bench_extend(L, share=1.0):
    side = int(np.sqrt(L.FILL_MAX_CELLS * share) * 0.99)
    out = subprocess.run([sys.executable, "-c", EXTEND_CHILD, str(side)], capture_output=True, text=True, cwd="/")
    if out.returncode:
        print("extend_dsm failed:", out.stderr[-400:])
        return
    dt, cells, rss = out.stdout.split()
    cells, rss = int(cells), int(rss)
    if not cells:
        print("extend_dsm: the footprint did not grow the grid (nothing measured)")
        return
    need = cells * 9 + (side // 2) ** 2 * 5
    print(f"extend_dsm to {cells / 1e6:.0f} M cells: {float(dt):.1f} s, peak RSS growth {rss / 1e9:.2f} GB, "
          f"arrays in and out {need / 1e9:.2f} GB ({rss / need:.1f}x)")


def bench_undistort():
    root = Path(__file__).resolve().parent.parent
    exe = root / "build" / "release" / "bench" / "lumarch_undistort_bench"  # make build's folder
    if not exe.exists():
        print("lumarch_undistort_bench is not built (run make build first)")
        return
    subprocess.run([str(exe)])


def bench_profile(L, n, rounds=3):
    from types import SimpleNamespace

    from velmora.photo import zandor as Z
    X = points(n)
    side = float(X[:, 0].max())
    g = np.arange(10.0, side, 20.0)
    C = np.array([[x, y, 85.0] for y in g for x in g])
    m = len(C)
    K = np.tile(np.eye(3), (m, 1, 1))
    K[:, 0, 0] = K[:, 1, 1] = 1000.0
    K[:, 0, 2], K[:, 1, 2] = 600.0, 450.0
    fen = SimpleNamespace(X=X, C=C, f=np.full(m, 1000.0), K=K, k=None,
                          paths=[f"/nonexistent/{i}.JPG" for i in range(m)])
    Z.scene_profile(fen)  # the image-size memo and first-touch costs out of the timing
    wall, cpu = {"p": [], "d": []}, {"p": [], "d": []}
    for _ in range(rounds):  # alternated, so that a change of load falls on both
        for k, fn in (("p", Z.scene_profile), ("d", L.build_dsm)):
            c = time.process_time()
            wall[k].append(timed(fn, fen if k == "p" else X)[0])
            cpu[k].append(time.process_time() - c)
    tp, td, cp, cd = min(wall["p"]), min(wall["d"]), min(cpu["p"]), min(cpu["d"])
    print(f"scene_profile {n / 1e6:.1f} M points, {m} cameras: {tp:.2f} s wall ({cp:.2f} processor), "
          f"build_dsm alone {td:.2f} s ({cd:.2f}): {tp / td:.2f}x wall, {cp / cd:.2f}x processor "
          f"(aim <= 1.2x; best of {rounds}, alternated)")


ROWS = ("build", "sample", "extend", "undistort", "profile")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes")
    ap.add_argument("--rows", nargs="+", choices=ROWS, default=list(ROWS))
    a = ap.parse_args()
    from velmora.photo import lumarch as L
    if "build" in a.rows:
        bench_build(L, [20_000, 200_000] if a.quick else [200_000, 2_000_000])
    if "sample" in a.rows:
        bench_sample(L, 10**6 if a.quick else 10**7)
    if "extend" in a.rows:
        bench_extend(L, 0.1 if a.quick else 1.0)
    if "undistort" in a.rows:
        bench_undistort()
    if "profile" in a.rows:
        bench_profile(L, 10**5 if a.quick else 10**6)


if __name__ == "__main__":
    main()
