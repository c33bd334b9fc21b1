"""What the object mode's depth levels cost per unit of work, against the one-level road.

    .venv/bin/python bench/object_rate_bench.py ARCHIVE [--size 800] [--iters 6] [--refs 2]
                                                [--rounds 2] [--run-iters 2]

First the work each road does at `--size` on the archive's photos, from the level rules of
`tolvane.depth_pyramid`: per level the working pixels, the PatchMatch iterations, the
megapixel-iterations (references x pixels x iterations) and the cost evaluations (each
iteration tries up to 8 propagated and 2 perturbed planes a pixel, the start one more, each
against every source), the half-resolution start pass of `compute_depth` (4 iterations at half
the first level's size) included; and the ratio multi-level / one level.

Then the rate of each level's engine in one process on the same processors: for every level
configuration (working size, window step) an engine on that level's views, `--refs` references
with their sources, `--run-iters` iterations from a random start; the configurations run in turn,
`--rounds` times, so that a change of machine load touches all of them alike. Reported: seconds,
megapixel-iterations per second and cost evaluations per second, each configuration's best and
median round; then the rates of a finer level started from the coarser level's lifted maps
(the road's own start) against a random start, same references.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
from PIL import Image

from velmora.core import gpu
from velmora.dense import sorvil, tolvane


def load(archive):
    z = np.load(archive)
    paths = [str(p) for p in z["paths"]]
    wh = np.array([Image.open(p).size for p in paths], float)
    rec = SimpleNamespace(R=z["R"], C=z["C"], f=z["f"], K=z["K"], X=z["X"], k=z["k"], paths=paths,
                          origin=np.zeros(2), epsg=0, _wh=wh, nobs=z["nobs"], ang=z["ang"])
    return rec, [int(i) for i in z["reg"]]


def levels(size, iters):
    sizes = sorted({max(size // 4, 320), max(size // 2, 480), size})
    if len(sizes) == 3:
        return list(zip(sizes, [2, 3, 3], [max(iters + 2, 8), iters, max(iters - 1, 4)]))
    return list(zip(sizes, [2, 3], [iters, iters]))


def work(rows, n_ref, n_src):
    """(megapixel-iterations, cost evaluations in millions) of rows of (w, h, iterations)."""
    mpi = sum(w * h * it for w, h, it in rows) * n_ref / 1e6
    ev = sum(w * h * (10 * it + 1) for w, h, it in rows) * n_ref * n_src / 1e6
    return mpi, ev


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive")
    ap.add_argument("--size", type=int, default=800)
    ap.add_argument("--iters", type=int, default=6)
    ap.add_argument("--refs", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--run-iters", type=int, default=2)
    a = ap.parse_args()
    devs = gpu.available()
    if not devs:
        print("no OpenCL device")
        return
    rec, reg = load(a.archive)
    region = tolvane.vis_region(rec.X, rec.nobs, rec.ang, progress=lambda _l: None)
    rho = region.rho

    def drange(v):
        zc = -float(np.dot(v.C, np.asarray(v.Rcw)[:, 2]))
        return max(zc - 1.4 * rho, 0.6), zc + 1.4 * rho

    lv = levels(a.size, a.iters)
    views = {s: tolvane.make_views(rec, reg, s) for s in sorted({s for s, _, _ in lv} | {a.size})}
    coarse = views[lv[0][0]]
    srcs = {i: tolvane.pick_sources(coarse, i) for i in coarse}
    refs = [i for i in srcs if len(srcs[i]) >= 2]
    n_src = statistics.mean(len(srcs[i]) for i in refs)
    any_ref = refs[0]

    def wh(s):
        v = views[s][any_ref]
        return v.w, v.h

    w0, h0 = wh(lv[0][0])
    multi = [(w0 // 2, h0 // 2, 4)] + [(*wh(s), it) for s, _, it in lv]
    wl, hl = wh(a.size)
    one = [(wl // 2, hl // 2, 4), (wl, hl, a.iters)]
    print(f"{len(refs)} references, {n_src:.2f} sources each, rho {rho:.1f}, size {a.size}, "
          f"iters {a.iters}, load {os.getloadavg()[0]:.0f}, {os.cpu_count()} processors seen, "
          f"affinity {len(os.sched_getaffinity(0))}", flush=True)
    for name, rows in [("multi-level", multi), ("one level", one)]:
        parts = ", ".join(f"{w}x{h} x {it}" for w, h, it in rows)
        mpi, ev = work(rows, len(refs), n_src)
        print(f"  {name}: {parts} (the first the half-resolution start): {mpi:.1f} MP-iterations, "
              f"{ev / 1e3:.2f} G cost evaluations")
    mm, em = work(multi, len(refs), n_src)
    mo, eo = work(one, len(refs), n_src)
    print(f"  multi-level / one level: MP-iterations {mm / mo:.3f}x, cost evaluations {em / eo:.3f}x",
          flush=True)

    # The engines: every level configuration, and the one-level road's (its size, window step 2).
    confs = [(s, ws) for s, ws, _ in lv]
    if (a.size, 2) not in confs:
        confs.append((a.size, 2))
    half = (a.size // 2, 2)
    if a.size // 2 not in views:
        views[a.size // 2] = tolvane.make_views(rec, reg, a.size // 2)
    confs.append(half)
    use = refs[: a.refs]
    times = {c: [] for c in confs}
    for rnd in range(a.rounds):
        for c in confs:
            s, ws = c
            e = sorvil.Engine(devs[0], views[s], wstep=ws)
            t0 = time.time()
            for r in use:
                lo, hi = drange(views[s][r])
                e.depth_map(r, srcs[r], lo, hi, a.run_iters, 1, None)
            times[c].append(time.time() - t0)
            del e
        print(f"  round {rnd + 1} done, load {os.getloadavg()[0]:.0f}", flush=True)
    print(f"engine rates, {len(use)} references x {a.run_iters} iterations from a random start:")
    for c in confs:
        s, ws = c
        v = views[s][use[0]]
        px = sum(views[s][r].w * views[s][r].h for r in use)
        mpi = px * a.run_iters / 1e6
        ev = px * (10 * a.run_iters + 1) * n_src / 1e6
        best, med = min(times[c]), statistics.median(times[c])
        print(f"  {s} px ({v.w}x{v.h}), window {4 * ws + 1}x{4 * ws + 1}: best {best:.1f} s, median "
              f"{med:.1f} s; {mpi / best:.4f} MP-it/s, {ev / best:.1f} M evaluations/s (best)",
              flush=True)

    # A finer level from the coarser level's lifted maps against a random start.
    if len(lv) >= 2:
        (s0, ws0, _), (s1, ws1, _) = lv[-2], lv[-1]
        e0 = sorvil.Engine(devs[0], views[s0], wstep=ws0)
        inits = {}
        for r in use:
            lo, hi = drange(views[s0][r])
            d, n, c = e0.depth_map(r, srcs[r], lo, hi, a.run_iters, 1, None)
            ds = SimpleNamespace(maps={r: (d, n, c.astype(np.float16))})
            inits[r] = tolvane.lift_init(ds, r, views[s1][r].w, views[s1][r].h)
        del e0
        e1 = sorvil.Engine(devs[0], views[s1], wstep=ws1)
        got = {"random start": [], "lifted start": []}
        for _ in range(a.rounds):
            for name in got:
                t0 = time.time()
                for r in use:
                    lo, hi = drange(views[s1][r])
                    e1.depth_map(r, srcs[r], lo, hi, a.run_iters, 1,
                                 inits[r] if name == "lifted start" else None)
                got[name].append(time.time() - t0)
        px = sum(views[s1][r].w * views[s1][r].h for r in use)
        for name, t in got.items():
            print(f"  {s1} px, window {4 * ws1 + 1}x{4 * ws1 + 1}, {name}: best {min(t):.1f} s, "
                  f"{px * a.run_iters / 1e6 / min(t):.4f} MP-it/s", flush=True)


if __name__ == "__main__":
    main()
