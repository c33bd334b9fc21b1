"""The object driver's steps after the depth maps, on the true depth: what completeness the
cloud and the closed mesh reach when every depth map is exact, so that a miss the truth
itself keeps is the rules' or the scene's, not the depth estimation's.

    .venv/bin/python bench/object_truth_bench.py --fennik-in ARCHIVE [--size 800]
        [--rows raw,filtered,...] [--noise 0.0004] [--seed-iters 1] [--no-kin]
        [--kin-rows ROWS] [--workers 2] [--real DIR] [--keep FOLDER]

simflight's object scene (40 photos of 800 x 600, lens k1 -0.08, k2 0.01) with
`--object-depth` (the same photos as object_run_bench.py's flight, and the true depth along
the optical axis on the pinhole grid of the true K). ARCHIVE is a run's fennik.npz (the
held-out run's: 39 photos); its sparse points, observation counts and angles give the keep
region exactly as that run found it, in its own frame. The photos it registered get their
true cameras, mapped into that frame by the camera similarity of object_run_bench.py.

- Working views: `tolvane.make_views` on that record at `--size` (decoded, undistorted with
  the true k1, k2); at size 800 a view's pixel grid is the true K's, so its depth is the
  flight's depth map divided by the similarity's scale. Depths outside the pyramid's search
  range (z +- 1.4 rho, near at least 0.6) are dropped, as PatchMatch never reaches them.
- Sources: `tolvane.pick_sources` with N_SRC; references with at least two.
- Rows: "raw" keeps every pixel with a depth; "filtered" runs the depth step's own passes
  after PatchMatch: the edge-preserving smoothing (9 px, colour sigma 1.0, space sigma 5.0,
  OpenCV's float filter with its lookup table, reproduced here), the two-way check (1.5 px)
  and the geometric filter with the multi-level settings (RELAXED_FILTER; every cost 0, so
  the cost limit never bites); "noisy" is "filtered" on depths times 1 + N(0, `--noise`)
  drawn per pixel; "smoothed", "two-way", "geometric only" (smoothing and the geometric
  filter) and "unsmoothed" (the two checks without smoothing) take the passes one by one.
- Then as `tolvane.run`: the mask cut to the keep region (each pixel's point, `in_region`),
  fusion at min(0.75 px_unit, rho / 400), "kin" (`kelvash.build` with WORKERS
  `--workers`) and the finishing without texture (`tolvane._finish`: fragments dropped,
  luoi.ply written).
- Figures as object_run_bench.py's (the similarity back to the scene's frame): median about
  the object and completeness for the cloud and for "kin", and the misses split by region of
  the scene's primitives and by how many photos see a sample; `--real DIR` adds the columns of
  a finished run there (its dam_may.ply and luoi.ply, fitted by the same archive).
- "seeded": the finest level's depth step itself (`sorvil.compute_depth` with window 13 x 13,
  RELAXED_FILTER, normals kept) started from the true depths and normals, `--seed-iters`
  iterations: whether PatchMatch's own cost and passes keep a depth it is handed.
- Kept pixels after each pass (share of the object's true silhouette pixels over every view).
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import _simflight  # noqa: E402
from object_run_bench import archive_fit, cloud_points, figures, mesh_figures, read_mesh  # noqa: E402


# The passes of each row after the true depth (in the depth step's order).
ROWS = {"raw": (), "smoothed": ("smooth",), "two-way": ("smooth", "two-way"),
        "filtered": ("smooth", "two-way", "geometric"), "unsmoothed": ("two-way", "geometric"),
        "geometric only": ("smooth", "geometric"), "noisy": ("noise", "smooth", "two-way", "geometric"),
        "seeded": ("patchmatch",)}


def bilateral(depth, diameter=9, sigma_color=1.0, sigma_space=5.0):
    """OpenCV's bilateralFilter on a float32 image (reflected border, the colour weight read
    from its 4096-bin table by linear interpolation, the centre weight 1), then 0 where the
    depth was not positive, as the depth step does."""
    src = np.ascontiguousarray(depth, np.float32)
    lo, hi = float(src.min()), float(src.max())
    if abs(lo - hi) < np.finfo(np.float32).eps:
        return src.copy()
    r = diameter // 2
    bins = 1 << 12
    scale = np.float32(bins / np.float32(hi - lo))
    lut = np.zeros(bins + 2, np.float32)
    last = 1.0
    for i in range(bins + 2):
        if last > 0:
            v = i / float(scale)
            lut[i] = np.float32(np.exp(v * v * (-0.5 / sigma_color**2)))
            last = lut[i]
    pad = np.pad(src, r, mode="reflect")
    h, w = src.shape
    acc = np.zeros((h, w), np.float32)
    wsum = np.zeros((h, w), np.float32)
    for i in range(-r, r + 1):
        for j in range(-r, r + 1):
            d = np.sqrt(float(i * i + j * j))
            if d > r or (i == 0 and j == 0):
                continue
            sw = np.float32(np.exp(d * d * (-0.5 / sigma_space**2)))
            val = pad[r + i:r + i + h, r + j:r + j + w]
            alpha = np.abs(val - src) * scale
            idx = np.floor(alpha).astype(np.int64)
            alpha -= idx
            wt = sw * (lut[idx] + alpha * (lut[idx + 1] - lut[idx]))
            acc += val * wt
            wsum += wt
    out = (acc + src) / (wsum + np.float32(1))
    out[~(src > 0)] = 0
    return out


def regions(fl, X):
    """(name, mask) rows of the object's samples X by the scene's primitives."""
    prim = {p["name"]: p for p in fl.object["primitives"]}
    body, pocket, cyl, sph, arch = (prim[k] for k in ("body", "pocket", "cylinder", "sphere", "handle"))
    x, y, z = X.T
    top = body["max"][2]
    side = z < top - 1e-3
    sc, sr = np.array(sph["centre"]), sph["radius"]
    on_sph = np.abs(np.linalg.norm(X - sc, axis=1) - sr) < 2e-3
    cc, cr, cz = cyl["centre"], cyl["radius"], cyl["z"][1]
    on_cyl = (np.abs(np.hypot(x - cc[0], y - cc[1]) - cr) < 2e-3) & (z < cz - 1e-3)
    az = np.degrees(np.arctan2(y - cc[1], x - cc[0]))
    pl, ph = np.array(pocket["min"]), np.array(pocket["max"])
    in_pk = ((x >= pl[0] - 1e-3) & (x <= ph[0] + 1e-3) & (y >= pl[1] - 1e-3) & (y <= ph[1] + 1e-3)
             & (z >= pl[2] - 1e-3) & (z <= top - 1e-3))
    ac = arch["centre"]
    rr = np.hypot(x - ac[0], z - ac[1])
    on_arch = ((y >= arch["y"][0] - 1e-3) & (y <= arch["y"][1] + 1e-3) & (z >= top - 1e-3)
               & (rr >= arch["r_in"] - 2e-3) & (rr <= arch["r_out"] + 2e-3))
    box_top = (np.abs(z - top) < 1e-3) & ~on_arch & ~in_pk
    d = X - sc
    saz = np.degrees(np.arctan2(d[:, 1], d[:, 0]))
    sel = np.degrees(np.arcsin(np.clip(d[:, 2] / sr, -1, 1)))
    bx0, bx1, by = body["min"][0], body["max"][0], body["max"][1]
    pk_floor = in_pk & (np.abs(z - pl[2]) < 1e-3)
    mid = (pl[2] + top) / 2
    # The cylinder stands at the body's +x end, the sphere at its -x end.
    rows = [
        ("box top", box_top),
        ("box long sides", (np.abs(np.abs(y) - by) < 1e-3) & (x > bx0) & (x < bx1) & side & ~on_sph & ~on_cyl),
        ("box end the cylinder touches", (np.abs(x - bx1) < 1e-3) & side & ~on_cyl),
        ("box end the sphere touches", (np.abs(x - bx0) < 1e-3) & side & ~on_sph),
        ("cylinder side within 30 deg of the box", on_cyl & (np.abs(az) >= 150)),
        ("cylinder side 30-60 deg from the box", on_cyl & (np.abs(az) >= 120) & (np.abs(az) < 150)),
        ("cylinder side, the rest", on_cyl & (np.abs(az) < 120)),
        ("cylinder top", (np.abs(z - cz) < 1e-3) & (np.hypot(x - cc[0], y - cc[1]) <= cr + 1e-3)),
        ("sphere, upper half", on_sph & (sel >= 0)),
        ("sphere, lower half towards the box", on_sph & (sel < 0) & (np.abs(saz) < 45)),
        ("sphere, lower half, the rest", on_sph & (sel < 0) & (np.abs(saz) >= 45)),
        ("pocket floor", pk_floor),
        ("pocket walls, upper half", in_pk & ~pk_floor & (z > mid)),
        ("pocket walls, lower half", in_pk & ~pk_floor & (z <= mid)),
        ("handle, inside of the arch", on_arch & (rr < arch["r_in"] + 2e-3)),
        ("handle, the rest", on_arch & (rr >= arch["r_in"] + 2e-3)),
    ]
    known = np.zeros(len(X), bool)
    for _, m in rows:
        known |= m
    rows.append(("other", ~known))
    return rows


def miss_table(fl, columns):
    """Markdown rows: per region and per number of seeing photos, each column's share of the
    region's samples missed (and the region's share of that column's misses)."""
    X, _, views = fl.surface()
    keep = views >= 2
    X, views = X[keep], views[keep]
    rows = regions(fl, X) + [
        ("-- within 1 cm of the mat", X[:, 2] < 0.01),
        ("-- seen by 2 photos", views == 2),
        ("-- seen by 3-4 photos", (views >= 3) & (views <= 4)),
        ("-- seen by 5-9 photos", (views >= 5) & (views <= 9)),
        ("-- seen by 10 or more", views >= 10)]
    from scipy.spatial import cKDTree

    L = fl.object["L"]
    misses = {}
    for name, P in columns.items():
        d = cKDTree(P).query(X, distance_upper_bound=0.01 * L)[0]
        misses[name] = ~(d <= 0.01 * L)
    out = ["| where on the object | samples | " + " | ".join(f"{n} missed (share of its misses)" for n in columns) + " |",
           "|---|---|" + "---|" * len(columns)]
    for nm, m in rows:
        if not m.any():
            continue
        cells = [f"{100 * mi[m].mean():.1f} % ({100 * mi[m].sum() / max(1, mi.sum()):.1f} %)" for mi in misses.values()]
        out.append(f"| {nm} | {m.sum():,} | " + " | ".join(cells) + " |")
    out.append(f"| all | {len(X):,} | " + " | ".join(f"{100 * mi.mean():.1f} %" for mi in misses.values()) + " |")
    return "\n".join(out), misses


def true_record(fl, archive):
    """The archive's camera similarity (s, R, t), the truth's index of each photo it registered,
    and a reconstruction record of those photos with their true cameras mapped into the
    archive's frame (its sparse points, observation counts and angles kept)."""
    ph = fl.object["photos"]
    (s, Rf, t), _, truth = archive_fit(fl, archive)
    with np.load(archive) as z:
        X, nobs, ang = z["X"], z["nobs"], z["ang"]
    Rt = np.array([Rf.T @ np.array(ph[k]["R"], float) for k in truth])
    Ct = np.array([Rf.T @ (np.array(ph[k]["C"], float) - t) / s for k in truth])
    K = np.array([ph[k]["K"] for k in truth], float)
    rec = SimpleNamespace(paths=[str(fl.dir / ph[k]["file"]) for k in truth],
                          _wh=np.array([[ph[k]["w"], ph[k]["h"]] for k in truth], float), f=K[:, 0, 0].copy(),
                          K=K, R=Rt, C=Ct, k=np.array(ph[truth[0]]["dist"][:2]), X=X, nobs=nobs, ang=ang,
                          reg=np.arange(len(truth)))
    return (s, Rf, t), truth, rec


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fennik-in", required=True, help="a run's fennik.npz: its frame and keep region")
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("--height", type=int, default=600)
    ap.add_argument("--size", type=int, default=800)
    ap.add_argument("--rows", default="raw,filtered", help="comma list of " + ", ".join(ROWS))
    ap.add_argument("--noise", type=float, default=0.0004, help="relative depth noise of the noisy row")
    ap.add_argument("--seed-iters", type=int, default=1, help="PatchMatch iterations of the seeded row")
    ap.add_argument("--no-kin", action="store_true")
    ap.add_argument("--kin-rows", default=None, help="rows that get the closed mesh (default all)")
    ap.add_argument("--workers", type=int, default=2, help="kelvash WORKERS")
    ap.add_argument("--real", help="a finished run's folder (dam_may.ply, luoi.ply) on the same archive")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "velmora-bench-flights"))
    ap.add_argument("--keep", help="write each row's cloud and mesh into this folder")
    a = ap.parse_args()

    from velmora.dense import kelvash, sorvil, tolvane

    fl = _simflight.cached_flight(a.cache, _simflight.flight_args(object=True, photos=0, width=a.width,
                                                                  height=a.height, object_depth=True))
    L = fl.object["L"]
    (s, Rf, t), truth, rec = true_record(fl, a.fennik_in)
    X, nobs, ang = rec.X, rec.nobs, rec.ang

    def to_true(P):
        return s * np.asarray(P, float) @ Rf.T + t

    print(f"object scene: {len(truth)} photos of {a.width}x{a.height} (the archive's), size {a.size}, "
          f"L = {L:.3f} m; archive scale {s:.5f} m a unit")

    region = tolvane.vis_region(X, nobs, ang, progress=print)
    if region is None:
        raise SystemExit("the archive gives no visibility box")
    rho = float(region.rho)
    t0 = time.time()
    views = tolvane.make_views(rec, list(range(len(truth))), a.size)
    print(f"views: {len(views)} in {time.time() - t0:.1f} s")
    srcs = {k: tolvane.pick_sources(views, k, tolvane.N_SRC) for k in views}
    refs = [k for k in views if len(srcs[k]) >= 2]
    f0 = float(rec.f[0])
    px_unit = tolvane.UNIT_DIST / (f0 * a.size / max(rec._wh[0]))
    voxel = min(0.75 * px_unit, rho / 400)
    print(f"rho {rho:.1f}, px_unit {px_unit:.5f}, fusion voxel {voxel:.5f}; {len(refs)} references")

    true = {}
    sil = {}
    for k in refs:
        v = views[k]
        D = fl.true_depth(int(truth[k])).astype(np.float64) / s
        if D.shape != (v.h, v.w):
            raise SystemExit(f"view {k} is {v.w}x{v.h}, its depth map {D.shape[1]}x{D.shape[0]}: "
                             "the true depth serves the photos' own size only")
        z0 = -float(np.asarray(v.C) @ np.asarray(v.Rcw)[:, 2])
        near, far = max(z0 - 1.4 * rho, 0.6), z0 + 1.4 * rho
        D[(D < near) | (D > far)] = 0
        true[k] = D.astype(np.float32)
        sil[k] = fl.true_mask(int(truth[k]))

    def lift(k, D):
        v = views[k]
        yy, xx = np.mgrid[0:v.h, 0:v.w].astype(float)
        q = np.stack([(xx - v.cx) / v.fx * D, (yy - v.cy) / v.fy * D, D], -1).reshape(-1, 3)
        return np.asarray(v.C) + q @ np.asarray(v.Rcw).T

    def true_normals(k):
        """Unit normals (h, w, 3) in the camera frame, facing it, from the true depth's
        neighbours."""
        v, D = views[k], true[k].astype(float)
        yy, xx = np.mgrid[0:v.h, 0:v.w].astype(float)
        Q = np.stack([(xx - v.cx) / v.fx * D, (yy - v.cy) / v.fy * D, D], -1)
        n = np.cross(np.gradient(Q, axis=1), np.gradient(Q, axis=0))
        n *= -np.sign(np.sum(n * Q, -1, keepdims=True) + 1e-30)
        n /= np.maximum(np.linalg.norm(n, axis=-1, keepdims=True), 1e-12)
        return n.astype(np.float32)

    def kept(masks):
        return 100 * sum(int((masks[k] & sil[k]).sum()) for k in refs) / sum(int(sil[k].sum()) for k in refs)

    rng = np.random.default_rng(0)
    columns, figs = {}, {}
    kin_rows = set((a.kin_rows or a.rows).split(","))
    # Without --keep the meshes go to a folder removed at the end.
    scratch = None if a.keep else tempfile.TemporaryDirectory(prefix="object-truth-")
    out_root = Path(a.keep) if a.keep else Path(scratch.name)
    for row in a.rows.split(","):
        print(f"\n== {row}")
        t1 = time.time()
        steps = ROWS[row]
        depth = {k: true[k] for k in refs}
        if "noise" in steps:
            depth = {k: (d * (1 + a.noise * rng.standard_normal(d.shape))).astype(np.float32) * (d > 0)
                     for k, d in depth.items()}
        masks = {k: depth[k] > 0 for k in refs}
        print(f"  object pixels with a depth: {kept(masks):.1f} %")
        if "patchmatch" in steps:
            # The finest level's depth step (window 13 x 13, the multi-level filter, normals kept)
            # started from the true depths and normals: what its own cost and passes keep.
            def drange(_, v):
                z0 = -float(np.asarray(v.C) @ np.asarray(v.Rcw)[:, 2])
                return max(z0 - 1.4 * rho, 0.6), z0 + 1.4 * rho
            ds = sorvil.compute_depth(rec, iters=a.seed_iters, progress=print, views=views, srcs_of=srcs,
                                      drange=drange, init_maps={k: (true[k], true_normals(k)) for k in refs},
                                      wstep=3, filt=dict(tolvane.RELAXED_FILTER), keep_normals=True)
            depth = {k: np.asarray(ds.maps[k][0], np.float32) for k in refs}
            masks = {k: np.asarray(ds.masks[k], bool) for k in refs}
            near = sum(int((masks[k] & sil[k] & (np.abs(depth[k] - true[k]) <= 0.005 * true[k])).sum()) for k in refs)
            print(f"  kept by the depth step: {kept(masks):.1f} %; within 0.5 % of the true depth: "
                  f"{100 * near / max(1, sum(int((masks[k] & sil[k]).sum()) for k in refs)):.1f} % of those")
        if "smooth" in steps:
            depth = {k: bilateral(d) for k, d in depth.items()}
        zero = np.zeros((views[refs[0]].h, views[refs[0]].w), np.float32)
        maps = {k: (depth[k], None, zero) for k in refs}
        if "two-way" in steps:
            maps = sorvil.lr_check(maps, views, srcs, 1.5)
            depth = {k: np.asarray(maps[k][0]) for k in refs}
            masks = {k: depth[k] > 0 for k in refs}
            print(f"  after the two-way check: {kept(masks):.1f} %")
        if "geometric" in steps:
            f = tolvane.RELAXED_FILTER
            masks = sorvil.geometric_filter(maps, views, srcs, max_cost=f["max_cost"], depth_tol=f["depth_tol"],
                                            reproj_px=f["reproj_px"])
            masks = {k: np.asarray(masks[k], bool) for k in refs}
            print(f"  after the geometric filter: {kept(masks):.1f} %")
        for k in refs:
            masks[k] &= tolvane.in_region(lift(k, depth[k]), region).reshape(masks[k].shape)
        print(f"  after the cut to the keep region: {kept(masks):.1f} %")
        xyz, rgb, _ = sorvil.fuse({k: (depth[k], None, None) for k in refs},
                                  {k: masks[k].astype(np.uint8) for k in refs}, views, voxel, print, 8)
        P = to_true(xyz)
        cf = figures(fl, P, P)
        columns[f"{row} cloud"] = P
        print(f"  cloud: {len(P):,} points, median {cf['median_pct']:.3f} % L over {cf['object_points']:,} "
              f"about the object, completeness {cf['completeness']:.1f} % ({time.time() - t1:.0f} s)")
        figs[f"{row} cloud"] = cf
        if a.no_kin or row not in kin_rows:
            continue
        t2 = time.time()
        kelvash.WORKERS = a.workers
        dmaps = {k: np.where(masks[k], depth[k], 0).astype(np.float32) for k in refs}
        mesh = kelvash.build({k: views[k] for k in refs}, dmaps, print)
        out = out_root / row
        out.mkdir(parents=True, exist_ok=True)
        tolvane._finish(mesh, out, {k: views[k] for k in refs}, dmaps, rec, a.size, 3200, False, xyz, rgb,
                        False, {}, print, None, time.time())
        V, F = read_mesh(out / "luoi.ply")
        mf = mesh_figures(fl, to_true(V), F)
        columns[f"{row} kin"] = np.concatenate([to_true(V), _simflight.sample_mesh(to_true(V), F, 2000000)])
        figs[f"{row} kin"] = mf
        print(f"  kin: watertight {mf['watertight']}, {mf['faces']:,} faces, median {mf['median_pct']:.3f} % L, "
              f"completeness {mf['completeness']:.1f} % ({time.time() - t2:.0f} s)")

    if a.real:
        real = Path(a.real)
        P = to_true(cloud_points(real / "dam_may.ply"))
        columns["run cloud"] = P
        figs["run cloud"] = figures(fl, P, P)
        if (real / "luoi.ply").is_file():
            V, F = read_mesh(real / "luoi.ply")
            V = to_true(V)
            columns["run kin"] = np.concatenate([V, _simflight.sample_mesh(V, F, 2000000)])
            figs["run kin"] = mesh_figures(fl, V, F)

    print("\n| row | output | median about the object | completeness |\n|---|---|---|---|")
    for name, f in figs.items():
        what = f"{f['faces']:,} faces" + (", watertight" if f["watertight"] else "") if "faces" in f else f"{f['points']:,} points"
        print(f"| {name} | {what} | {f['median_pct']:.3f} % L | {f['completeness']:.1f} % |")
    table, misses = miss_table(fl, columns)
    print("\n" + table)
    if a.real and "filtered cloud" in misses:
        # Where the run misses what the truth through the same rules reaches.
        both = misses["run cloud"] & ~misses["filtered cloud"]
        print(f"\nrun cloud misses that the filtered truth's cloud has: {100 * both.mean():.1f} % of the samples "
              f"({100 * both.sum() / max(1, misses['run cloud'].sum()):.1f} % of the run's misses)")


if __name__ == "__main__":
    main()
