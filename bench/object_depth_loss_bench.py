"""Where the object pyramid's finest level loses the surfaces few photos see: is the depth
wrong (and then: is the true plane cheaper, so the search missed it, or not, so the cost's
minimum lies elsewhere), or right and removed (by the smoothing, the cost limit, the two-way
check, the geometric filter or the keep region)?

    .venv/bin/python bench/object_depth_loss_bench.py --fennik-in ARCHIVE --keep DIR
        [--scene KEY=VALUE ...] [--take2] [--n-src K] [--kin [--workers N]]

simflight's object scene (40 photos of 800 x 600) with `--object-depth` and the `--scene`
options of the run whose archive is given (object_run_bench.py's photos byte for byte). The
photos the archive registered get their true cameras in its frame (object_truth_bench.py's
record), so the estimate and the true depth share one pixel grid; the keep region is the
archive's own (`vis_region`).

- The pyramid as `tolvane.depth_pyramid` runs it at size 800 and 6 iterations: levels 320 and
  480 through `sorvil.compute_depth` (its own half-size pass first, then `lift_init` seeds,
  RELAXED_FILTER, normals kept); the finest level's PatchMatch through `sorvil.Engine`
  (13 x 13, 5 iterations, seed 1, the seeds of `lift_init`: the depth step's own call), and
  its passes here: the smoothing (object_truth_bench.py's OpenCV-exact bilateral), the two-way
  check (1.5 px), the geometric filter (RELAXED_FILTER), the keep region; then the fusion at
  min(0.75 px_unit, rho / 400) and the cloud's completeness as object_run_bench.py measures it.
  Every level is kept in DIR and read back on a second call.
- The truth's own cost: the engine's cost of the true plane (the true depth, normals from its
  neighbours) at no iteration.
- Per object pixel of every view: how many photos see its surface point (the nearest sample of
  the true surface), how many of the view's sources truly see it (their true depth there within
  1 % L) and how many it falls inside (the cost averages the best max(2, (2 nv + 2) // 3) of
  those); "right" is within 1 % L of the true point along the ray, the completeness tolerance.
- The two-way check's verdicts on the right depths it removes: each source agreeing, silent,
  or disagreeing because it sees the point with a wrong depth of its own, or because it sees
  something in front of the point (occlusion); and the same check on the true maps.
- `--take2`, `--n-src` or `--kin` also give the run's maps through the passes without the
  two-way check.
- `--kin` builds "kin" from the finest level's kept maps, with and without the two-way check,
  as object_truth_bench.py does for its rows (`kelvash.build` with WORKERS `--workers`, then
  `tolvane._finish` without texture), and measures it as object_run_bench.py does; the meshes
  go to DIR/kin-run and DIR/kin-no-two-way.
- `--take2` (the cost over the best two sources) and `--n-src K` (the first K sources of each
  list) rerun the finest level from the same seeds with that one change, into DIR/take2 or
  DIR/nsrcK: what the rule costs, not a setting to use.
"""
import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import _simflight  # noqa: E402
from object_run_bench import figures, mesh_figures, read_mesh  # noqa: E402
from object_truth_bench import bilateral, true_record  # noqa: E402

LEVELS = [(320, 2, 8), (480, 3, 6), (800, 3, 5)]  # size 800, 6 iterations


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fennik-in", required=True)
    ap.add_argument("--keep", required=True, help="folder for the levels' maps (read back when there)")
    ap.add_argument("--scene", action="append", default=[], help="more simflight options, KEY=VALUE")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "velmora-bench-flights"))
    ap.add_argument("--take2", action="store_true", help="the finest level with the cost over the best two sources")
    ap.add_argument("--n-src", type=int, help="the finest level with the first K sources of each list")
    ap.add_argument("--kin", action="store_true", help="the closed mesh of the finest level, with and without the "
                    "two-way check")
    ap.add_argument("--workers", type=int, default=2, help="kelvash WORKERS (with --kin)")
    a = ap.parse_args()

    from velmora.core import gpu
    from velmora.dense import kelvash, sorvil, tolvane

    more = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in a.scene)
    fl = _simflight.cached_flight(a.cache, _simflight.flight_args(object=True, photos=0, width=800, height=600,
                                                                  object_depth=True, **more))
    L = fl.object["L"]
    (s, Rf, t), truth, rec = true_record(fl, a.fennik_in)
    X, nobs, ang = rec.X, rec.nobs, rec.ang

    def to_true(P):
        return s * np.asarray(P, float) @ Rf.T + t

    n = len(truth)
    region = tolvane.vis_region(X, nobs, ang, progress=print)
    rho = float(region.rho)
    out = Path(a.keep)
    out.mkdir(parents=True, exist_ok=True)

    def drange(_, v):
        z0 = -float(np.asarray(v.C) @ np.asarray(v.Rcw)[:, 2])
        return max(z0 - 1.4 * rho, 0.6), z0 + 1.4 * rho

    allv = [tolvane.make_views(rec, list(range(n)), sz) for sz, _, _ in LEVELS]
    srcs = {k: tolvane.pick_sources(allv[0], k) for k in allv[0]}
    V = allv[2]

    # The two coarse levels, then the finest level's seeds.
    init = None
    for lv in range(2):
        f = out / f"level{lv + 1}.npz"
        sz, ws, it = LEVELS[lv]
        if f.exists():
            with np.load(f) as z:
                maps = {k: (z[f"d{k}"], z[f"n{k}"], z[f"c{k}"]) for k in allv[lv] if f"d{k}" in z}
            print(f"level {lv + 1} read back from {f}")
        else:
            t0 = time.time()
            ds = sorvil.compute_depth(rec, iters=it, progress=print, views=allv[lv], srcs_of=srcs, drange=drange,
                                      init_maps=init, wstep=ws, filt=tolvane.RELAXED_FILTER, keep_normals=True)
            maps = {k: (np.asarray(d), np.asarray(nn), np.asarray(c)) for k, (d, nn, c) in ds.maps.items()}
            np.savez(f, **{f"{p}{k}": m[i] for k, m in maps.items() for i, p in enumerate("dnc")})
            print(f"level {lv + 1}: {time.time() - t0:.0f} s")
        dset = SimpleNamespace(maps=maps)
        init = {r: tolvane.lift_init(dset, r, allv[lv + 1][r].w, allv[lv + 1][r].h) for r in maps}

    def finest(folder, src_lists):
        folder.mkdir(parents=True, exist_ok=True)
        eng = sorvil.Engine(gpu.available()[0], V, False, 3)
        raw = {}
        t0 = time.time()
        for r in V:
            f = folder / f"raw3_{r}.npz"
            if not f.exists():
                lo, hi = drange(None, V[r])
                d, nn, c = eng.depth_map(r, src_lists[r], lo, hi, LEVELS[2][2], 1, init[r])
                np.savez(f, d=d, n=nn, c=c)
            with np.load(f) as z:
                raw[r] = (z["d"], z["c"])
        print(f"finest level ({folder.name}): {time.time() - t0:.0f} s")
        return raw

    true = {}
    for k in V:
        D = fl.true_depth(int(truth[k])).astype(np.float64) / s
        lo, hi = drange(None, V[k])
        D[(D < lo) | (D > hi)] = 0
        true[k] = D.astype(np.float32)
    yy, xx = np.mgrid[0:V[0].h, 0:V[0].w].astype(float)

    def lift(k, D):
        v = V[k]
        q = np.stack([(xx - v.cx) / v.fx * D, (yy - v.cy) / v.fy * D, D], -1).reshape(-1, 3)
        return np.asarray(v.C) + q @ np.asarray(v.Rcw).T

    def project(k, P):
        v = V[k]
        q = (P - np.asarray(v.C)) @ np.asarray(v.Rcw)
        with np.errstate(divide="ignore", invalid="ignore"):
            return v.fx * q[:, 0] / q[:, 2] + v.cx, v.fy * q[:, 1] / q[:, 2] + v.cy, q[:, 2]

    def passes(raw, src_lists, two_way=True):
        """The finest level's passes after PatchMatch, as the depth step runs them."""
        sm = {k: bilateral(raw[k][0]) for k in V}
        cost = {k: raw[k][1].astype(np.float16) for k in V}
        if two_way:
            tw = sorvil.lr_check({k: (sm[k], None, cost[k]) for k in V}, V, src_lists, 1.5)
            after = {k: np.asarray(tw[k][0]) for k in V}
        else:
            after = sm
        gm = sorvil.geometric_filter({k: (after[k], None, cost[k].astype(np.float32)) for k in V}, V, src_lists,
                                     **dict(tolvane.RELAXED_FILTER))
        inreg = {k: tolvane.in_region(lift(k, after[k]), region).reshape(after[k].shape) for k in V}
        return sm, after, {k: np.asarray(gm[k], bool) for k in V}, inreg

    px_unit = tolvane.UNIT_DIST / (float(rec.f[0]) * 800 / max(rec._wh[0]))
    voxel = min(0.75 * px_unit, rho / 400)

    def fused(after, geo, inreg):
        masks = {k: (geo[k] & inreg[k]).astype(np.uint8) for k in V}
        xyz, rgb, _ = sorvil.fuse({k: (after[k], None, None) for k in V}, masks, V, voxel, lambda line: None, 8)
        return xyz, rgb

    def cloud(after, geo, inreg):
        xyz, _ = fused(after, geo, inreg)
        return figures(fl, to_true(xyz), to_true(xyz))

    def kin(label, after, geo, inreg):
        """The closed mesh of these kept maps and its figures, as the driver builds and finishes it."""
        t0 = time.time()
        xyz, rgb = fused(after, geo, inreg)
        dmaps = {k: np.where(geo[k] & inreg[k], after[k], 0).astype(np.float32) for k in V}
        kelvash.WORKERS = a.workers
        mesh = kelvash.build(V, dmaps, print)
        folder = out / f"kin-{label}"
        folder.mkdir(parents=True, exist_ok=True)
        tolvane._finish(mesh, folder, V, dmaps, rec, 800, 3200, False, xyz, rgb, False, {}, print, None, time.time())
        Vm, F = read_mesh(folder / "luoi.ply")
        mf = mesh_figures(fl, to_true(Vm), F)
        print(f"kin ({label}): watertight {mf['watertight']}, {mf['faces']:,} faces, median {mf['median_pct']:.3f} % L, "
              f"completeness {mf['completeness']:.1f} % ({time.time() - t0:.0f} s)")
        return mf

    from scipy.spatial import cKDTree

    Xs, _, seen = fl.surface()
    tree = cKDTree(Xs)
    tol3d = 0.01 * L / s
    pix = {}
    for k in V:
        D = true[k].astype(float)
        obj = fl.true_mask(int(truth[k])) & (D > 0)
        P = lift(k, D)[obj.ravel()]
        dist, i = tree.query(to_true(P))
        ray = np.sqrt(((xx - V[k].cx) / V[k].fx) ** 2 + ((yy - V[k].cy) / V[k].fy) ** 2 + 1)[obj]
        pix[k] = SimpleNamespace(obj=obj, P=P, ray=ray, cnt=np.where(dist < 0.003 * L, seen[i], -1))

    def good(k, d):
        p = pix[k]
        return np.abs(np.asarray(d, float)[p.obj] - true[k][p.obj]) * p.ray <= tol3d

    bands = (("5-9", 5, 9), ("2-4", 2, 4), ("10+", 10, 10**9))

    def kept_rows(label, after, geo, inreg):
        cf = cloud(after, geo, inreg)
        cells = []
        for _, lo, hi in bands:
            tot = kept = 0
            for k in V:
                p = pix[k]
                sel = (p.cnt >= lo) & (p.cnt <= hi)
                fin = (geo[k] & inreg[k])[p.obj]
                tot += int(sel.sum())
                kept += int((sel & fin & good(k, after[k])).sum())
            cells.append(f"{100 * kept / max(1, tot):.1f} %")
        print(f"| {label} | {cf['median_pct']:.3f} % L / {cf['completeness']:.1f} % | {cf['backdrop_pct']:.2f} % | "
              + " | ".join(cells) + " |")

    if a.take2 or a.n_src or a.kin:
        base_raw = finest(out / "finest", srcs)
        as_run = passes(base_raw, srcs)[1:]
        no_two_way = passes(base_raw, srcs, two_way=False)[1:]
        print("\n| finest level | cloud median / completeness | off object and floor | object pixels kept right: "
              "seen by 5-9 | 2-4 | 10+ |")
        print("|---|---|---|---|---|---|")
        kept_rows("as the run", *as_run)
        kept_rows("as the run, no two-way check", *no_two_way)
        if a.kin:
            meshes = {"as the run": kin("run", *as_run), "as the run, no two-way check": kin("no-two-way", *no_two_way)}
            print("\n| finest level | kin | median about the object | completeness |\n|---|---|---|---|")
            for label, mf in meshes.items():
                print(f"| {label} | {mf['faces']:,} faces" + (", watertight" if mf["watertight"] else ", not watertight")
                      + f" | {mf['median_pct']:.3f} % L | {mf['completeness']:.1f} % |")
        if a.take2:
            k0 = sorvil.KERNEL
            line = "int take = (2 * nv + 2) / 3;"
            if line not in k0:
                raise SystemExit("the kernel text has no averaging line to change")
            sorvil.KERNEL = k0.replace(line, "int take = 2;")
            try:
                raw2 = finest(out / "take2", srcs)
            finally:
                sorvil.KERNEL = k0
            kept_rows("cost over the best two sources", *passes(raw2, srcs)[1:])
        if a.n_src:
            cut = {k: v[:a.n_src] for k, v in srcs.items()}
            rawn = finest(out / f"nsrc{a.n_src}", cut)
            kept_rows(f"first {a.n_src} sources", *passes(rawn, cut)[1:])
        return

    raw = finest(out / "finest", srcs)
    sm, after, geo, inreg = passes(raw, srcs)
    cf = cloud(after, geo, inreg)
    print(f"cloud of these maps: median {cf['median_pct']:.3f} % L, completeness {cf['completeness']:.1f} %")

    # The true plane's cost at each pixel (the init kernel's, no iteration).
    eng = sorvil.Engine(gpu.available()[0], V, False, 3)
    tcost = {}
    for k in V:
        v, D = V[k], true[k].astype(float)
        Q = np.stack([(xx - v.cx) / v.fx * D, (yy - v.cy) / v.fy * D, D], -1)
        nn = np.cross(np.gradient(Q, axis=1), np.gradient(Q, axis=0))
        nn *= -np.sign(np.sum(nn * Q, -1, keepdims=True) + 1e-30)
        nn /= np.maximum(np.linalg.norm(nn, axis=-1, keepdims=True), 1e-12)
        lo, hi = drange(None, v)
        tcost[k] = eng.depth_map(k, srcs[k], lo, hi, 0, 1, (true[k], nn.astype(np.float32)))[2]
    del eng
    z16 = np.zeros(true[0].shape, np.float16)
    tw_true = sorvil.lr_check({k: (bilateral(true[k]), None, z16) for k in V}, V, srcs, 1.5)

    rows = {}
    # Per view, the object pixels of each cause (all of them, whatever sees them), for the
    # cumulative clouds below.
    cause = {}

    def add(band, key, m):
        rows.setdefault(band, {})
        rows[band][key] = rows[band].get(key, 0) + int(np.sum(m))

    for k in V:
        p = pix[k]
        obj = p.obj
        c_raw = raw[k][1].astype(np.float16).astype(np.float32)[obj]
        c_true = tcost[k][obj]
        g_raw, g_seed, g_sm = good(k, raw[k][0]), good(k, init[k][0]), good(k, sm[k])
        fin = (geo[k] & inreg[k])[obj]
        kept = fin & good(k, after[k])
        # The sources that truly see each pixel's point, and those it falls inside.
        nvis = np.zeros(obj.sum(), int)
        nin = np.zeros(obj.sum(), int)
        for j in srcs[k]:
            u, w, z = project(j, p.P)
            inb = (z > 0.5) & (u >= 8) & (w >= 8) & (u <= V[j].w - 10) & (w <= V[j].h - 10)
            ui = np.clip(np.round(u), 0, V[j].w - 1).astype(int)
            wi = np.clip(np.round(w), 0, V[j].h - 1).astype(int)
            nin += inb
            nvis += inb & (np.abs(true[j][wi, ui] - z) <= tol3d)
        short = nvis < np.maximum(2, (2 * nin + 2) // 3)
        rem2 = ~(after[k][obj] > 0)
        rem2_true = ~(np.asarray(tw_true[k][0])[obj] > 0)
        lost_all = ~kept
        right_all = lost_all & g_raw & g_sm
        cheaper_all = c_true < c_raw
        cause[k] = {"two-way": right_all & (c_raw < 0.6) & rem2,
                    "other passes": lost_all & g_raw & ~(right_all & (c_raw < 0.6) & rem2),
                    "search": lost_all & ~g_raw & cheaper_all,
                    "minimum": lost_all & ~g_raw & ~cheaper_all}
        for band, lo, hi in bands:
            sel = (p.cnt >= lo) & (p.cnt <= hi)
            lost = sel & ~kept
            wrong = lost & ~g_raw
            cheaper = c_true < c_raw
            right = lost & g_raw & g_sm
            add(band, "object pixels", sel)
            add(band, "kept with a right depth", sel & kept)
            add(band, "lost", lost)
            add(band, "  depth wrong after PatchMatch", wrong)
            add(band, "    the true plane cheaper (search): seed right, left it", wrong & cheaper & g_seed)
            add(band, "    the true plane cheaper (search): seed wrong", wrong & cheaper & ~g_seed)
            add(band, "    the true plane not cheaper (the cost's minimum elsewhere)", wrong & ~cheaper)
            add(band, "      of these, the true plane costs 0.6 or more", wrong & ~cheaper & (c_true >= 0.6))
            add(band, "  depth right after PatchMatch", lost & g_raw)
            add(band, "    moved off by the smoothing", lost & g_raw & ~g_sm)
            add(band, "    cost 0.6 or more (removed by the cost limit)", right & (c_raw >= 0.6))
            add(band, "    removed by the two-way check", right & (c_raw < 0.6) & rem2)
            add(band, "      of these, removed on the true maps too", right & (c_raw < 0.6) & rem2 & rem2_true)
            add(band, "    removed by the geometric filter", right & (c_raw < 0.6) & ~rem2 & ~geo[k][obj])
            add(band, "    cut by the keep region", right & geo[k][obj] & ~inreg[k][obj])
            add(band, "fewer sources see the point than the cost averages", sel & short)
            add(band, "  of these, lost", lost & short)
            add(band, "the true plane costs 0.6 or more", sel & (c_true >= 0.6))
        # Verdicts of each source on the right depths the two-way check removes (seen by 5-9).
        sel = (p.cnt >= 5) & (p.cnt <= 9) & g_raw & g_sm & (c_raw < 0.6) & rem2 & ~kept
        Ps = lift(k, sm[k].astype(float))[obj.ravel()]
        px_ = np.stack([xx[obj], yy[obj]], 1)
        for j in srcs[k]:
            u, w, z = project(j, Ps)
            inb = (z > 0.5) & (u >= 0) & (w >= 0) & (u < V[j].w - 1) & (w < V[j].h - 1)
            ui = np.clip(np.round(u), 0, V[j].w - 1).astype(int)
            wi = np.clip(np.round(w), 0, V[j].h - 1).astype(int)
            dsrc, dt = sm[j][wi, ui].astype(float), true[j][wi, ui].astype(float)
            part = inb & (dsrc > 0)
            vs = V[j]
            q = np.stack([(ui - vs.cx) / vs.fx * dsrc, (wi - vs.cy) / vs.fy * dsrc, dsrc], 1)
            ur, vr, _ = project(k, np.asarray(vs.C) + q @ np.asarray(vs.Rcw).T)
            ok = np.hypot(ur - px_[:, 0], vr - px_[:, 1]) <= 1.5
            visible = inb & (np.abs(dt - z) <= tol3d)
            front = inb & (dt > 0) & (dt < z - tol3d)
            fail = part & ~ok
            add("verdicts", "agree", sel & part & ok)
            add("verdicts", "silent", sel & ~part)
            near = np.abs(dsrc - dt) <= tol3d
            add("verdicts", "disagree: sees the point, its own depth within 1 % L", sel & fail & visible & near)
            add("verdicts", "disagree: sees the point, its own depth off by more", sel & fail & visible & ~near)
            add("verdicts", "disagree: sees something in front, its depth right", sel & fail & front & near)
            add("verdicts", "disagree: sees something in front, its depth wrong", sel & fail & front & ~near)
            add("verdicts", "disagree: other", sel & fail & ~visible & ~front)

    # Cumulative clouds: the run's kept pixels, then the right depths each pass removed given
    # back (the depth after PatchMatch), then the wrong ones replaced by the truth.
    print("\n| cloud | median / completeness |\n|---|---|")
    print(f"| the run's maps through the passes (true cameras) | {cf['median_pct']:.3f} % L / {cf['completeness']:.1f} % |")
    dep = {k: after[k].copy() for k in V}
    msk = {k: geo[k] & inreg[k] for k in V}
    for label, key, src in (("+ the right depths the two-way check removed", "two-way", "raw"),
                            ("+ the right depths the other passes removed", "other passes", "raw"),
                            ("+ the truth where the search missed a cheaper true plane", "search", "true"),
                            ("+ the truth where the cost's minimum lies elsewhere", "minimum", "true")):
        for k in V:
            m = np.zeros(pix[k].obj.shape, bool)
            m[pix[k].obj] = cause[k][key]
            dep[k] = np.where(m, raw[k][0] if src == "raw" else true[k], dep[k]).astype(np.float32)
            msk[k] = msk[k] | m
        xyz, _, _ = sorvil.fuse({k: (dep[k], None, None) for k in V}, {k: msk[k].astype(np.uint8) for k in V}, V,
                                min(0.75 * tolvane.UNIT_DIST / (float(rec.f[0]) * 800 / max(rec._wh[0])), rho / 400),
                                lambda line: None, 8)
        f2 = figures(fl, to_true(xyz), to_true(xyz))
        print(f"| {label} | {f2['median_pct']:.3f} % L / {f2['completeness']:.1f} % |")

    print(f"\n{len(V)} references, {n} views of 800 x 600")
    for band, _, _ in bands:
        tot = rows[band]["object pixels"]
        print(f"\n| seen by {band} photos | pixels | share of the object pixels |\n|---|---|---|")
        for key, val in rows[band].items():
            print(f"| {key} | {val:,} | {100 * val / max(1, tot):.1f} % |")
    v = rows["verdicts"]
    tot = sum(v.values())
    print("\n| source verdicts on the right depths the two-way check removes (seen by 5-9) | count | share |\n|---|---|---|")
    for key, val in v.items():
        print(f"| {key} | {val:,} | {100 * val / max(1, tot):.1f} % |")


if __name__ == "__main__":
    main()
