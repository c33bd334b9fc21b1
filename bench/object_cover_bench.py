"""Where the object mode's cloud loses coverage, step by step, on simflight's object scene and
an archive of it ("fennik.npz" of an earlier run, e.g. `object_run_bench.py --keep`):

    .venv/bin/python bench/object_cover_bench.py ARCHIVE [--size 480] [--iters 6] [--legacy]
                                                 [--width 800 --height 600] [--scene KEY=VALUE ...]

The depth levels are replayed from Python with the driver's own calls (`make_views`,
`pick_sources`, `sorvil.compute_depth` with the object mode's keywords, `lift_init`; `--legacy`:
`depth_pyramid` in one level), then the visibility box cut and `sorvil.fuse` at the driver's
voxel. After the camera similarity fit to the truth, per level: the completeness (object samples
seen by two photos with a point within 1 % L) of every pixel with a depth, of the filter's mask,
of the mask cut to the region, and of the fused cloud; the misses by height over the mat, by
normal and by how many photos see the sample; the median distance of the points about the
object; what the points off the object and the floor are (background blocks, backdrop wall,
floaters); the seconds of each level from its progress lines.
"""
import argparse
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
from PIL import Image
from scipy.spatial import cKDTree

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import _simflight  # noqa: E402

from velmora.dense import sorvil, tolvane  # noqa: E402


def points_of(ds, region=None, masked=True):
    """Object-frame points of the depth pixels (with the mask, and inside the region)."""
    out = []
    for i, m in ds.masks.items():
        v, d = ds.views[i], ds.maps[i][0]
        keep = (d > 0) & m if masked else d > 0
        yy, xx = np.nonzero(keep)
        z = d[yy, xx].astype(float)
        P = np.asarray(v.C) + np.stack([(xx - v.cx) / v.fx * z, (yy - v.cy) / v.fy * z, z], 1) @ np.asarray(v.Rcw).T
        out.append(P[tolvane.in_region(P, region)] if region is not None else P)
    return np.concatenate(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive")
    ap.add_argument("--size", type=int, default=480)
    ap.add_argument("--iters", type=int, default=6)
    ap.add_argument("--legacy", action="store_true")
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("--height", type=int, default=600)
    ap.add_argument("--scene", action="append", default=[], help="more simflight options, KEY=VALUE")
    ap.add_argument("--cache", default="/tmp/velmora-bench-flights")
    a = ap.parse_args()

    more = dict(kv.split("=", 1) for kv in a.scene)
    fl = _simflight.cached_flight(a.cache, _simflight.flight_args(object=True, photos=0, width=a.width,
                                                                  height=a.height, **more))
    L = fl.object["L"]
    Ct = np.array([e["C"] for e in fl.object["photos"]], float)
    z = np.load(a.archive)
    paths = [str(p) for p in z["paths"]]
    wh = np.array([Image.open(p).size for p in paths], float)
    rec = SimpleNamespace(R=z["R"], C=z["C"], f=z["f"], K=z["K"], X=z["X"], k=z["k"], paths=paths,
                          origin=np.zeros(2), epsg=0, _wh=wh, nobs=z["nobs"], ang=z["ang"])
    reg = [int(i) for i in z["reg"]]
    sc, Rs, ts = _simflight.similarity(z["C"][reg], Ct[reg])

    def to_true(P):
        return sc * P @ Rs.T + ts

    region = tolvane.vis_region(rec.X, rec.nobs, rec.ang, progress=print)
    rho = region.rho
    Xs, nrm, seen = fl.surface()
    two = seen >= 2
    S, N, V = Xs[two], nrm[two], seen[two]
    tol = 0.01 * L

    def cover(P):
        if not len(P):
            return np.zeros(len(S), bool)
        return cKDTree(to_true(P)).query(S, distance_upper_bound=tol)[0] <= tol

    t0 = time.time()
    marks = []

    def progress(line):
        marks.append((time.time() - t0, line))

    levels = []
    if a.legacy:
        marks.append((0.0, "one level"))
        levels.append((f"one level ({a.size} px)",
                       tolvane.depth_pyramid(rec, reg, a.size, rho, a.iters, False, progress, None)))
    else:
        sizes = sorted({max(a.size // 4, 320), max(a.size // 2, 480), a.size})
        ws = [2, 3, 3] if len(sizes) == 3 else [2, 3]
        its = ([max(a.iters + 2, 8), a.iters, max(a.iters - 1, 4)] if len(sizes) == 3 else [a.iters] * 2)
        allv = [tolvane.make_views(rec, reg, s) for s in sizes]
        srcs = {i: tolvane.pick_sources(allv[0], i) for i in allv[0]}

        def drange(_s, v):
            zc = -float(np.dot(v.C, np.asarray(v.Rcw)[:, 2]))
            return max(zc - 1.4 * rho, 0.6), zc + 1.4 * rho

        init = None
        for k, s in enumerate(sizes):
            marks.append((time.time() - t0, f"level {k + 1}"))
            ds = sorvil.compute_depth(rec, iters=its[k], progress=progress, cancel=None, views=allv[k],
                                      srcs_of=srcs, drange=drange, init_maps=init, wstep=ws[k],
                                      filt=tolvane.RELAXED_FILTER, keep_normals=True)
            levels.append((f"level {k + 1} ({s} px, {4 * ws[k] + 1} x {4 * ws[k] + 1}, {its[k]} iterations)", ds))
            if k + 1 < len(sizes):
                init = {r: tolvane.lift_init(ds, r, allv[k + 1][r].w, allv[k + 1][r].h) for r in ds.maps}
    marks.append((time.time() - t0, "end"))
    starts = [t for t, l in marks if l.startswith(("level", "one level"))] + [marks[-1][0]]
    print(f"region {region.kind}, half {np.round(region.half, 1).tolist()}, rho {rho:.1f}")
    for k, (name, ds) in enumerate(levels):
        print(f"{name}: {starts[k + 1] - starts[k]:.0f} s")
        for what, P in [("every pixel with a depth", points_of(ds, masked=False)),
                        ("filter's mask", points_of(ds)), ("mask and region cut", points_of(ds, region))]:
            print(f"  {what}: {len(P):,} points, completeness {100 * cover(P).mean():.1f} %")
    ds = levels[-1][1]
    for i, m in ds.masks.items():
        v, d = ds.views[i], ds.maps[i][0]
        yy, xx = np.mgrid[0:v.h, 0:v.w]
        q = np.stack([(xx - v.cx) / v.fx * d, (yy - v.cy) / v.fy * d, d], -1).reshape(-1, 3)
        ds.masks[i] = m & tolvane.in_region(np.asarray(v.C) + q @ np.asarray(v.Rcw).T, region).reshape(m.shape)
    px = tolvane.UNIT_DIST / (float(rec.f[0]) * a.size / max(wh[0]))
    xyz, _, _ = sorvil.fuse({i: (e[0], None, e[2]) for i, e in ds.maps.items()}, ds.masks, ds.views,
                            voxel=min(0.75 * px, rho / 400.0))
    c = cover(xyz)
    P = to_true(xyz)
    d = fl.surface_distance(P)
    lo = np.array(fl.object["bbox"]["min"]) - 0.05 * L
    hi = np.array(fl.object["bbox"]["max"]) + 0.05 * L
    about = (P >= lo).all(1) & (P <= hi).all(1) & (P[:, 2] > 0.02 * L)
    print(f"fused: {len(xyz):,} points, completeness {100 * c.mean():.1f} %, median "
          f"{100 * np.median(d[about]) / L:.3f} % L over {about.sum():,} points about the object")
    miss = ~c

    def table(title, key, bands):
        print(f"  misses by {title}:")
        for lo_, hi_ in bands:
            b = (key >= lo_) & (key < hi_)
            print(f"    {lo_:g} to {hi_:g}: {100 * (miss & b).sum() / max(miss.sum(), 1):5.1f} % of the misses, "
                  f"miss rate {100 * miss[b].mean() if b.any() else 0:.1f} % of {b.sum():,} samples")

    table("height over the mat (L)", S[:, 2] / L, [(-1, 0.02), (0.02, 0.05), (0.05, 0.15), (0.15, 10)])
    table("normal z", N[:, 2], [(-1.01, -0.5), (-0.5, 0.5), (0.5, 1.01)])
    table("photos seeing the sample", V, [(2, 3), (3, 5), (5, 9), (9, 10000)])

    off = (d > 0.05 * L) & (np.abs(P[:, 2]) > 0.05 * L)
    Q, dq = P[off], d[off]
    bg = fl.object["background"]
    blk = np.zeros(len(Q), bool)
    for b in bg["blocks"]:
        gap = np.maximum(np.maximum(np.array(b["min"]) - Q, Q - np.array(b["max"])), 0)
        blk |= np.linalg.norm(gap, axis=1) <= 0.05 * L
    w = bg["backdrop"]
    wall = ~blk & (np.abs(np.hypot(Q[:, 0] - w["centre"][0], Q[:, 1] - w["centre"][1]) - w["radius"]) <= 0.05 * L)
    rest = ~blk & ~wall
    print(f"off the object and the floor: {off.sum():,} ({100 * off.mean():.2f} %)")
    for name, k in [("background blocks", blk), ("backdrop wall", wall),
                    ("floaters within 0.25 L of the object", rest & (dq <= 0.25 * L)),
                    ("floaters farther", rest & (dq > 0.25 * L))]:
        print(f"  {name}: {k.sum():,} ({100 * k.sum() / len(P):.2f} % of the cloud)")


if __name__ == "__main__":
    main()
