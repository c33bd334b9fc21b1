"""Colour balance: `solve` against a NumPy/SciPy reference, and the tile operations.

The solve part builds a 300-photo layout (a 20 by 15 grid of overlapping blocks, about
2 M colour samples), draws the samples once through `_pair_samples` with a per-pair
count above every pair's common cells (so no cell is drawn at random and the engine's
own sampling sees the same samples), then times the engine's `solve` and a plain
NumPy/SciPy solver of the same equations, each in a process of its own so that peak
memory is measured apart. Both solutions must agree within 1e-6. The tile part runs the
C++ benchmark radiometry_tiles_bench (apply and multiband on 1120 px tiles against the
bare OpenCV passes). Prints one JSON record.

    .venv/bin/python bench/radiometry_bench.py [--cols 20 --rows 15]
"""
import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np


def layout(cols, rows, side=100, step=50, density=0.7, seed=1):
    g = np.random.default_rng(seed)
    H, W = rows * step + side, cols * step + side
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    ground = np.stack([110 + 50 * np.sin(x / 13) * np.cos(y / 17), 120 + 40 * np.sin(x / 7 + y / 11),
                       100 + 60 * np.cos(x / 19 - y / 5)], axis=2).astype(np.float32)
    cy = cx = (side - 1) / 2
    yy, xx = np.mgrid[0:side, 0:side].astype(np.float64)
    rr = ((xx - cx) ** 2 + (yy - cy) ** 2) / (cx ** 2 + cy ** 2)
    lay = np.stack([rr, (xx - cx) / cx, (yy - cy) / cy], axis=2).astype(np.float32)
    items = []
    for r in range(rows):
        for c in range(cols):
            r0, c0 = r * step, c * step
            gain = g.uniform(0.85, 1.15, 3)
            gam = g.uniform(0.9, 1.1)
            pl = g.uniform(-0.05, 0.05, 2)
            V = np.exp(-0.3 * rr - 0.05 * rr ** 2)
            P = np.exp(pl[0] * lay[..., 1] + pl[1] * lay[..., 2])
            Lp = ground[r0:r0 + side, c0:c0 + side] * (V * P)[..., None] / gain
            lum = Lp.mean(2, keepdims=True) / 255
            rgb = (Lp * lum ** (1 / gam - 1) * np.exp(g.normal(0, 0.01, Lp.shape))).astype(np.float32)
            items.append({"r0": r0, "c0": c0, "rgb": rgb, "ok": g.random((side, side)) < density, "rr": lay})
    return items


PER_PAIR = 10 ** 7  # above every pair's common cells: nothing is drawn


def reference(samples, n, huber=0.08, gamma_luma=True, GAIN_LIM=(0.6, 1.6), PLANE_LIM=0.3,
              GAMMA_LIM=(0.7, 1.4)):
    """The solver's equations with planes and gammas, assembled and solved with SciPy."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.linalg import lsqr, spsolve

    I, J, Y, DV, XA, XB, TA, TB = [], [], [], [], [], [], [], []
    for i, j, ca, cb, ra, rb in samples:
        k = len(ca)
        la = np.log(ca.mean(1) / 255.0) if gamma_luma else None
        lb = np.log(cb.mean(1) / 255.0) if gamma_luma else None
        for ch in range(3):
            I.append(np.full(k, 3 * i + ch))
            J.append(np.full(k, 3 * j + ch))
            Y.append(np.log(ca[:, ch]) - np.log(cb[:, ch]))
            DV.append(np.stack([ra[:, 0] - rb[:, 0], ra[:, 0] ** 2 - rb[:, 0] ** 2], 1))
            XA.append(ra[:, 1:3].astype(np.float64))
            XB.append(rb[:, 1:3].astype(np.float64))
            TA.append((la if gamma_luma else np.log(ca[:, ch] / 255.0)).astype(np.float64))
            TB.append((lb if gamma_luma else np.log(cb[:, ch] / 255.0)).astype(np.float64))
    I, J = np.concatenate(I), np.concatenate(J)
    y = np.concatenate(Y)
    dv = np.concatenate(DV).astype(np.float64)
    XA, XB = np.concatenate(XA), np.concatenate(XB)
    TA, TB = np.concatenate(TA), np.concatenate(TB)
    m = len(y)
    pi, pj = I // 3, J // 3
    nv, npl, ngm = 2, 2 * n, n
    g0 = 3 * n + nv + npl
    nun = g0 + ngm
    cnt = np.bincount(pi, minlength=n) + np.bincount(pj, minlength=n)
    cimg = (np.bincount(pi, TA, n) + np.bincount(pj, TB, n)) / np.maximum(cnt, 1)
    TA, TB = TA - cimg[pi], TB - cimg[pj]
    reg = 0.02 * np.sqrt(max(m, 1) / max(3 * n, 1))
    used = cnt > 0
    wg = cnt / max(cnt.sum(), 1.0) * np.sqrt(max(m, 1))
    rows = np.arange(m)
    w = np.ones(m)
    ridge_v = np.full(nun, reg)
    ridge_v[3 * n + nv:g0] = 3 * reg
    yd = y.astype(np.float64)
    for _ in range(4):
        R = np.concatenate([rows] * 10 + [m + np.arange(nun), np.full(n, m + nun)])
        C = np.concatenate([I, J, np.full(m, 3 * n), np.full(m, 3 * n + 1), 3 * n + nv + 2 * pi,
                            3 * n + nv + 2 * pi + 1, 3 * n + nv + 2 * pj, 3 * n + nv + 2 * pj + 1,
                            g0 + pi, g0 + pj, np.arange(nun), g0 + np.arange(n)])
        V = np.concatenate([w, -w, w * dv[:, 0], w * dv[:, 1], w * XA[:, 0], w * XA[:, 1], -w * XB[:, 0],
                            -w * XB[:, 1], -w * TA, w * TB, ridge_v, wg])
        A = coo_matrix((V, (R, C)), shape=(m + nun + 1, nun)).tocsr()
        b = np.concatenate([w * yd, np.zeros(nun + 1)])
        At = A.T.tocsr()
        sol = spsolve((At @ A).tocsc(), At @ b)
        if not np.all(np.isfinite(sol)):
            sol = lsqr(A, b, atol=1e-8, btol=1e-8, iter_lim=400)[0]
        pred = (sol[I] - sol[J] + dv @ sol[3 * n:3 * n + 2]
                + sol[3 * n + nv + 2 * pi] * XA[:, 0] + sol[3 * n + nv + 2 * pi + 1] * XA[:, 1]
                - sol[3 * n + nv + 2 * pj] * XB[:, 0] - sol[3 * n + nv + 2 * pj + 1] * XB[:, 1]
                - sol[g0 + pi] * TA + sol[g0 + pj] * TB)
        res = yd - pred
        a = np.abs(res)
        w = np.where(a <= huber, 1.0, np.sqrt(huber / np.maximum(a, 1e-9)))
    d = sol[g0:]
    F = sol[:3 * n].reshape(n, 3) + (np.clip(d, GAMMA_LIM[0] - 1, GAMMA_LIM[1] - 1) * cimg)[:, None]
    F[~used] = 0
    return {"gain": np.clip(np.exp(-F), *GAIN_LIM), "a": float(sol[3 * n]), "b": float(sol[3 * n + 1]),
            "plane": np.where(used[:, None], np.clip(sol[3 * n + nv:g0].reshape(n, 2), -PLANE_LIM, PLANE_LIM), 0),
            "gamma": np.where(used, np.clip(1 + d, *GAMMA_LIM), 1.0),
            "after": float(np.median(np.abs(res)))}


def run_one(which, cols, rows, out):
    from velmora.photo import radiometry as R

    items = layout(cols, rows)
    n = len(items)
    samples = None
    if which == "ref":
        samples = list(R._pair_samples(items, R._boxes(items), n, PER_PAIR, np.random.default_rng(0)))
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    if which == "ref":
        r = reference(samples, n)
    else:
        r = R.solve(items, n, per_pair=PER_PAIR, fit_plane="1", fit_gamma=True)
    dt = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    np.savez(out, seconds=dt, peak_kb=peak, samples=r.get("samples", 0), **{k: np.asarray(r[k]) for k in
                                                                          ("gain", "a", "b", "plane", "gamma", "after")})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--rows", type=int, default=15)
    ap.add_argument("--one", choices=["ref", "engine"], help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.one:
        run_one(a.one, a.cols, a.rows, a.out)
        return 0
    import tempfile

    res = {}
    with tempfile.TemporaryDirectory() as d:
        for which in ("engine", "ref"):
            out = str(Path(d) / f"{which}.npz")
            subprocess.run([sys.executable, __file__, "--one", which, "--cols", str(a.cols), "--rows", str(a.rows),
                            "--out", out], check=True)
            res[which] = dict(np.load(out))
    e, r = res["engine"], res["ref"]
    diff = max(float(np.abs(e[k] - r[k]).max()) for k in ("gain", "a", "b", "plane", "gamma"))
    rec = {"photos": a.cols * a.rows, "samples": int(e["samples"]),
           "solve_s": round(float(e["seconds"]), 3), "reference_s": round(float(r["seconds"]), 3),
           "time_ratio": round(float(e["seconds"] / r["seconds"]), 3),
           "solve_peak_mb": round(float(e["peak_kb"]) / 1024, 1), "reference_peak_mb": round(float(r["peak_kb"]) / 1024, 1),
           "memory_ratio": round(float(max(e["peak_kb"], 1) / max(r["peak_kb"], 1)), 3),
           "max_solution_diff": diff, "equal_within_1e-6": diff <= 1e-6}
    root = Path(__file__).resolve().parent.parent
    exe = root / "build" / "release" / "bench" / "radiometry_tiles_bench"  # make build's folder
    if exe.exists():
        out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout
        rec["tiles"] = json.loads(out)
    print(json.dumps(rec))
    return 0 if diff <= 1e-6 else 1


if __name__ == "__main__":
    sys.exit(main())
