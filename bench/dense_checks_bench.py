"""Accuracy of the dense driver on a synthetic flight, one run:

    .venv/bin/python bench/dense_checks_bench.py [flight options] [--cameras truth|fennik]
        [--las] [--res 0.2] [--voxel 0.2] [--mesh [3d,25d]] [--depth run|truth]
        [--record ARCHIVE] [--mesh-set NAME=VALUE] [--no-smooth] [--out DIR]

Flight options as bench/_reconstructed.py takes them (--photos, --width, --height,
--canopy-hard, --real-water, --movers N, --no-calibration, --no-dewarp, --gnss S); the
flight is generated once with --depth-maps (and --las with --canopy-hard, so that the runs
with and without the LiDAR prior share one flight) under /tmp/velmora-dense-checks and reused.

- depth: compute_depth's kept pixels against the flight's true view depths (``view_depth``):
  share within 1 % (aim >= 95 %) and share of the pixels two sources see that are kept
  (aim >= 70 %). With ``--cameras fennik`` the record is run_fennik's, taken to the true
  frame by the similarity of its camera centres onto the true ones; the kept pixels' depth
  against the true one (median ratio, and the share within 1 % once divided by it or by the
  ratio the record's camera predicts, bench/_focal_depth.py) and the cloud's share within
  0.5 m and completeness with its median dz taken off are printed beside the checks.
- cloud: dense_cloud's LAS at ``--voxel``, read by laspy and velmora.geodata.lidar, against
  dsm.tif: median |dz| (aim <= 0.10 m), NMAD (<= 0.15 m), completeness (true cells seen by
  three photos, off walls, with a point within 0.25 m; aim >= 90 %). Forest patches
  (--canopy-hard) apart: outside as above, inside median |dz| (aim <= 0.5 m); with --las the
  flight's surface.las is the LiDAR prior (forest completeness >= 80 %, median dz of the
  filled pixels within 0.05 m). --real-water: lumarch.water_grid's water handed to
  dense_cloud, pond completeness (its water half a metre inside the shore, as the true DSM
  has it) within 0.05 m of its level (aim >= 90 %); --truth-water hands that water in its
  place. --movers: share
  of the road points 0.5 m above the truth (aim <= 1 %).
- --depth truth (true cameras): the flight's true view depths with zero costs in place of
  PatchMatch's maps, through compute_depth's steps after it (bilateral, two-way check,
  geometric filter), so that the cloud and mesh figures show what the driver's rules cost on
  perfect depth. --record: run_fennik's archive of an earlier run (its depth maps cached).
- --stages: the seen cells per class (pond, sand, the rest by the photos that see them): the
  share some reference sees, whose depth some map puts within 0.25 m, that a mask keeps, and
  that the cloud holds.
- --mesh: 3D mesh (mesh_voxel 0.5) and the 2.5D mesh on valtor's DSM against the true DSM:
  median distance of the vertices (aim <= 0.15 m), share within 2 voxels (aim >= 90 %),
  share of the seen true cells within 2 voxels of the mesh (aim >= 90 %). Each is also
  textured (texture_dir), and the OBJ, MTL and JPEG pages dense_cloud writes are read back
  and rendered from straight above onto the grid of the flight's true orthophoto: the shift
  of its 256-pixel blocks against the truth (RMSE, aim <= 0.5 ground pixel) and the median
  absolute colour difference on textured ground (aim <= 8, the texturing tests' measures).
  For the 3d mesh also the seen cells the cloud holds (a point within 0.25 m) and those it
  lacks, each against the mesh, and the missed seen cells and far vertices by what the truth
  holds, by the photos that see them and by the distance inside the edge of the area three
  photos see. --mesh-set sets a velmora.dense.meshing constant (FILL_VOX=0: no hole filling),
  --no-smooth passes mesh_smooth False.
"""
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dense"))

import _simflight  # noqa: E402
from _dense_flight import true_record  # noqa: E402
from _focal_depth import camera_report, depth_prediction  # noqa: E402
from _reconstructed import Placed as _Placed, flight_parser  # noqa: E402

ROOT = Path("/tmp/velmora-dense-checks")


def nmad(e):
    return 1.4826 * float(np.median(np.abs(e - np.median(e)))) if len(e) else float("nan")


def flight_of(a):
    if a.flight:
        return _simflight.Flight(a.flight)
    opts = dict(photos=a.photos, width=a.width, height=a.height, lines=a.lines, canopy_hard=a.canopy_hard,
                real_water=a.real_water, movers=a.movers, no_calibration=a.no_calibration,
                no_dewarp=a.no_dewarp, gnss=a.gnss, las=a.las or a.canopy_hard, depth_maps=True)
    return _simflight.cached_flight(ROOT / "flights", _simflight.flight_args(**{k: v for k, v in opts.items() if v}))


def record(fl, cameras, td, archive=None):
    """(record, similarity est -> true, sample truth); with `archive` run_fennik's record
    saved by an earlier run in place of a new run."""
    F, truth = true_record(fl)
    if cameras == "truth":
        return F, (1.0, np.eye(3), np.zeros(3)), truth
    from velmora.photo import fennik
    from velmora.photo import lumarch as L

    if archive:
        Fe = L.load_fennik(str(archive))
    else:
        res = fennik.run_fennik([str(p) for p in fl.photos], progress=lambda s: None, seed=0)
        Fe = L.load_fennik(fennik.save_archive(res, str(td / "fennik.npz")))
    files = [Path(p).name for p in Fe.paths]
    Ct = np.array([fl.C(f) for f in files])
    sim = _simflight.similarity(Fe.C, Ct)
    print(f"run_fennik: {len(Fe.C)}/{len(fl.photos)} registered; similarity scale {sim[0]:.4f}, "
          f"centre RMSE after it {np.sqrt(((sim[0] * Fe.C @ sim[1].T + sim[2] - Ct) ** 2).sum(1).mean()):.3f} m")
    return Fe, sim, truth


def photo_of(F, fl, r):
    return fl.index(Path(F.paths[r]))


def true_view_depths(F, fl, ds, sim):
    s = sim[0]
    out = {}
    for r in ds.views:
        v = ds.views[r]
        out[r] = fl.view_depth(photo_of(F, fl, r), _Placed(v, sim)) / s  # in the record's units
    return out


def bilateral(d, size, sigma_value, sigma_space):
    """OpenCV's bilateralFilter on a float32 map (a disc of diameter `size`, borders
    reflected about the edge pixel), in numpy."""
    r = size // 2
    p = np.pad(d.astype(np.float64), r, mode="reflect")
    h, w = d.shape
    num = np.zeros((h, w))
    den = np.zeros((h, w))
    for di in range(-r, r + 1):
        for dj in range(-r, r + 1):
            if di * di + dj * dj > r * r:
                continue
            q = p[r + di:r + di + h, r + dj:r + dj + w]
            wt = np.exp(-(di * di + dj * dj) / (2 * sigma_space ** 2) - (q - d) ** 2 / (2 * sigma_value ** 2))
            num += wt * q
            den += wt
    return (num / den).astype(np.float32)


def true_depth_set(S, F, fl, res):
    """A depth set of the flight's true depth maps (true cameras): the views, sources and
    references as compute_depth picks them, each reference's map the true view depth (its
    edges and empty cells 0) with zero costs, then compute_depth's own steps after
    PatchMatch: the bilateral smoothing, the two-way check and the geometric filter."""
    views = S.load_views(F, list(range(len(F.paths))), res)
    zg = float(np.median(np.asarray(F.X, float)[:, 2]))
    srcs = {k: list(S.pick_sources(views, k, zg)) for k in views}
    refs = [k for k in views if len(srcs[k]) >= 2]
    maps = {}
    for r in refs:
        d = fl.view_depth(photo_of(F, fl, r), views[r])
        d = np.where(np.isfinite(d), d, 0.0).astype(np.float32)
        f = bilateral(d, 9, 1.0, 5.0)
        f[~(d > 0)] = 0.0
        maps[r] = (f, None, np.zeros(d.shape, np.float16))
    checked = S.lr_check(maps, views, srcs, 1.5)
    masks = S.geometric_filter(checked, views, srcs)
    ds = S.DepthSet()
    ds.refs, ds.maps, ds.masks, ds.views, ds.res_m, ds.srcs_of = refs, checked, masks, views, res, srcs
    ds.devices, ds.seconds, ds.fennik_zg, ds.lidar, ds.lidar_info = ["true depth maps"], 0.0, zg, None, None
    return ds


def seen_by_two(ds, tv, r):
    """Pixels of r whose true point two of its sources see (their true depth agrees within 1 %)."""
    v = ds.views[r]
    d = tv[r]
    h, w = d.shape
    jj, ii = np.meshgrid(np.arange(w), np.arange(h))
    x = np.stack([(jj - v.cx) / v.fx * d, (ii - v.cy) / v.fy * d, d], -1).reshape(-1, 3)
    P = np.asarray(v.C) + x @ np.asarray(v.Rcw).T
    n = np.zeros(h * w, int)
    good = np.isfinite(P).all(1)
    for j in ds.srcs_of[r]:
        sv = ds.views[j]
        y = (P - np.asarray(sv.C)) @ np.asarray(sv.Rcw)
        with np.errstate(all="ignore"):
            u, q = sv.fx * y[:, 0] / y[:, 2] + sv.cx, sv.fy * y[:, 1] / y[:, 2] + sv.cy
            ok = good & (y[:, 2] > 0.5) & (u >= 0) & (q >= 0) & (u < sv.w - 1) & (q < sv.h - 1)
        k = np.flatnonzero(ok)
        dj = tv[j][np.rint(q[k]).astype(int), np.rint(u[k]).astype(int)]
        with np.errstate(invalid="ignore"):
            vis = np.abs(dj - y[k, 2]) < 0.01 * y[k, 2]
        n[k[vis]] += 1
    return (n >= 2).reshape(h, w)


def depth_check(F, fl, ds, sim):
    """(share of the kept pixels within 1 % of the true view depth, share of the pixels two
    sources see that are kept, the true view depths, the kept pixels' depth / true depth)."""
    tv = true_view_depths(F, fl, ds, sim)
    within = kept = seen = seen_kept = 0
    ratios = []
    for r in ds.refs:
        d, m = ds.maps[r][0].astype(float), ds.masks[r] & (ds.maps[r][0] > 0)
        t = tv[r]
        k = m & np.isfinite(t)
        kept += k.sum()
        within += (np.abs(d[k] - t[k]) <= 0.01 * t[k]).sum()
        ratios.append(d[k] / t[k])
        two = seen_by_two(ds, tv, r)
        seen += two.sum()
        seen_kept += (two & m).sum()
    return within / max(kept, 1), seen_kept / max(seen, 1), tv, np.concatenate(ratios) if ratios else np.zeros(0)


def to_true(P, sim):
    s, R, t = sim
    return s * P @ R.T + t


def read_cloud(F, las):
    import laspy

    from velmora.geodata import lidar

    pc = laspy.read(las)
    P = np.c_[pc.x, pc.y, pc.z]
    lf = lidar.open_las(str(las))
    Q = np.concatenate([c["xyz"] for c in lf.chunks()])
    epsg = pc.header.parse_crs().to_epsg()
    same = len(Q) == len(P) and np.abs(Q - P).max() <= 1e-3
    return P - [F.origin[0], F.origin[1], 0.0], epsg, same, lf


def seen_cells(fl, Zt, x0, y1, cell, need=3, counts=False):
    """Centres of the true DSM cells, those that `need` photos see (the true depth map agrees
    within 1 %) off walls (every 8-neighbour within 0.3 m), and those seen at all; with
    `counts`, also the number of photos that see each cell."""
    h, w = Zt.shape
    X, Y = np.meshgrid(x0 + (np.arange(w) + 0.5) * cell, y1 - (np.arange(h) + 0.5) * cell)
    P = np.c_[X.ravel(), Y.ravel(), Zt.ravel().astype(float)]
    n = np.zeros(len(P), int)
    for i, e in enumerate(fl.truth["photos"]):
        D = fl.depth(i)
        uv = fl.project(i, P)
        c = (P - fl.C(i)) @ fl.R(i)
        with np.errstate(invalid="ignore"):
            gi, gj = np.rint((uv[:, 1] - 1.5) / 4), np.rint((uv[:, 0] - 1.5) / 4)
            ok = np.isfinite(gi) & (gi >= 0) & (gj >= 0) & (gi < D.shape[0]) & (gj < D.shape[1])
        k = np.flatnonzero(ok)
        dd = D[gi[k].astype(int), gj[k].astype(int)]
        vis = (dd > 0) & (np.abs(dd - c[k, 2]) < 0.01 * c[k, 2])
        n[k[vis]] += 1
    Zp = np.pad(Zt.astype(float), 1, mode="edge")
    flat = np.ones(Zt.shape, bool)
    for di in (-1, 0, 1):
        for dj in (-1, 0, 1):
            flat &= np.abs(Zp[1 + di:h + 1 + di, 1 + dj:w + 1 + dj] - Zt) <= 0.3
    if counts:
        return P, (n >= need) & flat.ravel(), n >= need, n
    return P, (n >= need) & flat.ravel(), n >= need


def stage_check(fl, ds, P, cells, n, sim):
    """Where the seen cells are lost, per class of cell (the pond, the sand, the rest by the
    number of photos that see it): the share that some reference sees in its working view,
    that some reference's depth map puts within 0.25 m along the ray, that some reference
    also keeps, and that the cloud holds within 0.25 m."""
    from scipy.spatial import cKDTree

    Q = (cells - sim[2]) @ sim[1] / sim[0]  # into the record's frame
    inview = np.zeros(len(Q), bool)
    est = np.zeros(len(Q), bool)
    kept = np.zeros(len(Q), bool)
    for r in ds.refs:
        v = ds.views[r]
        y = (Q - np.asarray(v.C)) @ np.asarray(v.Rcw)
        with np.errstate(all="ignore"):
            u, q = v.fx * y[:, 0] / y[:, 2] + v.cx, v.fy * y[:, 1] / y[:, 2] + v.cy
            ok = (y[:, 2] > 0.5) & (u >= 0) & (q >= 0) & (u <= v.w - 1) & (q <= v.h - 1)
        k = np.flatnonzero(ok)
        ii, jj = np.rint(q[k]).astype(int), np.rint(u[k]).astype(int)
        d = ds.maps[r][0][ii, jj].astype(float)
        good = np.abs(d - y[k, 2]) < 0.25 / sim[0]
        inview[k] = True
        est[k[good]] = True
        kept[k[good & ds.masks[r][ii, jj]]] = True
    d, _ = cKDTree(P).query(cells, distance_upper_bound=0.25)
    cloud = np.isfinite(d)
    sd = fl.truth["sand"]
    pond = fl.pond_at(cells[:, 0], cells[:, 1])
    sand = ((np.abs(cells[:, 0] - sd["centre"][0]) < sd["half_size"][0])
            & (np.abs(cells[:, 1] - sd["centre"][1]) < sd["half_size"][1]))
    rest = ~pond & ~sand
    classes = [("all", np.ones(len(Q), bool)), ("pond", pond), ("sand", sand)]
    classes += [(f"rest, {k} photos", rest & (n == k)) for k in (3, 4, 5)] + [("rest, 6+ photos", rest & (n >= 6))]
    print("stages (share of the seen cells): in a working view / depth within 0.25 m in some reference / "
          "that also kept / in the cloud")
    for name, c in classes:
        if c.any():
            print(f"  {name:16s} {int(c.sum()):8,} cells: {100 * inview[c].mean():5.1f} / {100 * est[c].mean():5.1f} / "
                  f"{100 * kept[c].mean():5.1f} / {100 * cloud[c].mean():5.1f} %")


def complete(P, cells, tol=0.25):
    from scipy.spatial import cKDTree

    if not len(cells):
        return float("nan")
    d, _ = cKDTree(P).query(cells, distance_upper_bound=tol)
    return float(np.isfinite(d).mean())


def main():
    ap = flight_parser(__doc__)
    ap.add_argument("--las", action="store_true")
    ap.add_argument("--cameras", choices=["truth", "fennik"], default="truth")
    ap.add_argument("--res", type=float, default=0.2)
    ap.add_argument("--voxel", type=float, default=0.2)
    ap.add_argument("--mesh", nargs="?", const="3d,25d", default="",
                    help="the meshes to check: 3d, 25d or both (the default)")
    ap.add_argument("--no-smooth", action="store_true", help="the 3d mesh with mesh_smooth False (no hole filling, "
                    "no Taubin smoothing)")
    ap.add_argument("--mesh-set", action="append", default=[], metavar="NAME=VALUE",
                    help="a velmora.dense.meshing constant for the meshes (FILL_VOX=0, TAUBIN_ITERS=0, ...)")
    ap.add_argument("--depth", choices=["run", "truth"], default="run",
                    help="truth: the flight's true depth maps through compute_depth's filters in place "
                    "of its PatchMatch maps (true cameras)")
    ap.add_argument("--out", help="folder for the cloud's and meshes' files the run keeps (default the "
                    "flights' folder's parent, where the depth maps are cached)")
    ap.add_argument("--record", help="with --cameras fennik: run_fennik's archive of an earlier run of this "
                    "flight in place of a new run")
    ap.add_argument("--flight", help="a flight folder made before (its depth maps cached by its name), "
                    "in place of the one the flight options name")
    ap.add_argument("--stages", action="store_true", help="where the seen cells are lost, per class of cell")
    ap.add_argument("--truth-water", action="store_true", help="with --real-water: the true pond as the water")
    a = ap.parse_args()

    from velmora.dense import sorvil as S
    from velmora.photo import lumarch as L

    td = Path(tempfile.mkdtemp(prefix="dense-checks-"))
    t0 = time.perf_counter()
    fl = flight_of(a)
    print(f"flight {fl.dir.name}: {len(fl.photos)} photos of {fl.truth['camera']['w']} x {fl.truth['camera']['h']}, "
          f"{time.perf_counter() - t0:.0f} s")
    if a.depth == "truth" and a.cameras != "truth":
        ap.error("--depth truth takes the true cameras")
    F, sim, truth = record(fl, a.cameras, td, a.record)
    surf = None
    if a.las:
        from velmora.dense import skarrel

        surf = skarrel.Surface(fl.dir / "surface.las", F)
        print(f"LiDAR surface: {dict(surf.info)}")
    lines = []
    t = time.perf_counter()
    # The depth maps are kept beside the flight (the LiDAR runs excepted, whose filled pixels
    # the cache does not hold), so that the cloud and mesh figures can be taken again.
    # The key does not hold the number of sources the driver asks for: the cache's name and
    # key do (four, pick_sources' own number).
    nsrc = 4
    key = S.depth_key(F, a.res, extra=f"{a.cameras}-src{nsrc}")
    cache = ROOT / f"depth-{fl.dir.name}-{a.cameras}-{a.res}-src{nsrc}.npz"
    got = None if surf or a.depth == "truth" or not cache.exists() else S.load_depth(F, cache, key, progress=lambda s: None)
    ds = got[0] if got is not None else None
    if a.depth == "truth":
        ds = true_depth_set(S, F, fl, a.res)
    elif ds is None:
        ds = S.compute_depth(F, res_m=a.res, progress=lines.append, lidar=(lambda: surf) if surf else None)
        if not surf:
            S.save_depth(ds, cache, key)
    print(f"{'true depth maps' if a.depth == 'truth' else 'compute_depth'}: {len(ds.refs)} references, "
          f"{time.perf_counter() - t:.0f} s on {getattr(ds, 'devices', None)}")
    if a.las:
        print(f"  lidar_info {ds.lidar_info}; filled pixels "
              f"{sum(int(m.sum()) for m in (ds.lidar or {}).values()):,}")
    within, kept2, tv, ratio = depth_check(F, fl, ds, sim)
    print(f"depth: kept pixels within 1 % {100 * within:.1f} % (aim >= 95 %); pixels two sources see kept "
          f"{100 * kept2:.1f} % (aim >= 70 %)")
    if a.cameras == "fennik" and len(ratio):
        # How much of the depth error is one scale of the depths (the record's focal length
        # against its flying height), and what the camera predicts of it.
        q = float(np.median(ratio))
        print(f"  depth / true depth: median {q:.5f} (10th-90th percentile {np.percentile(ratio, 10):.5f}-"
              f"{np.percentile(ratio, 90):.5f}); within 1 % once divided by the median "
              f"{100 * (np.abs(ratio / q - 1) <= 0.01).mean():.1f} %, within 1 % of 1 "
              f"{100 * (np.abs(ratio - 1) <= 0.01).mean():.1f} %")
        _, cam = camera_report(fl, F)
        kp, H, pl = depth_prediction(fl, F, sim)
        for ln in cam + pl:
            print("  " + ln)
        print(f"  within 1 % once divided by the predicted scale {100 * (np.abs(ratio / kp - 1) <= 0.01).mean():.1f} %")

    water = None
    if a.real_water:
        water = L.water_grid(F, L.build_dsm(F.X, margin=2.0, res=0.5))
        print(f"water_grid: {'none' if water is None else f'{int(np.isfinite(water[3]).sum())} cells'}")
        if a.truth_water:
            # The true pond as the water grid: its level on its water, NaN elsewhere.
            pd, wres = fl.truth["pond"], 0.5
            n = int(np.ceil(2.6 * pd["radius"] / wres)) + 2
            wx0, wy1 = pd["centre"][0] - n * wres / 2, pd["centre"][1] + n * wres / 2
            GX, GY = np.meshgrid(wx0 + (np.arange(n) + 0.5) * wres, wy1 - (np.arange(n) + 0.5) * wres)
            lev = np.where(fl.pond_at(GX, GY), pd["level"], np.nan)
            water = (wx0, wy1, wres, lev.astype(np.float32))
            print(f"water: the true pond, {int(np.isfinite(lev).sum())} cells")
    las = td / "cloud.las"
    t = time.perf_counter()
    info = S.dense_cloud(F, las, depth=ds, voxel=a.voxel, water=water, progress=lines.append)
    print(f"dense_cloud: {info['points']:,} points, water_px {info['water_px']}, {time.perf_counter() - t:.0f} s")
    P, epsg, same, lf = read_cloud(F, las)
    P = to_true(P, sim)
    print(f"  LAS: EPSG {epsg} (flight {fl.truth['epsg']}); laspy and lidar agree to 1 mm: {same}")

    x0, y1, Zt, cell = fl.true_dsm()
    dz = L.sample_dsm(truth, P[:, 0], P[:, 1])[0].ravel()
    dz = P[:, 2] - dz
    fin = np.isfinite(dz)
    cells_P, seen, seen3, nsee = seen_cells(fl, Zt, x0, y1, cell, counts=True)
    out_dir = Path(a.out) if a.out else ROOT
    out_dir.mkdir(parents=True, exist_ok=True)
    np.savez(out_dir / f"cloud-{fl.dir.name}-{a.cameras}{'-las' if a.las else ''}{'-truedepth' if a.depth == 'truth' else ''}"
             ".npz", P=P, cells=cells_P, seen=seen)
    forest = np.zeros(len(P), bool)
    cforest = np.zeros(len(cells_P), bool)
    for b in fl.canopy_areas():
        forest |= (P[:, 0] >= b["xmin"]) & (P[:, 0] <= b["xmax"]) & (P[:, 1] >= b["ymin"]) & (P[:, 1] <= b["ymax"])
        cforest |= ((cells_P[:, 0] >= b["xmin"]) & (cells_P[:, 0] <= b["xmax"]) & (cells_P[:, 1] >= b["ymin"])
                    & (cells_P[:, 1] <= b["ymax"]))
    out = fin & ~forest
    e = dz[out]
    print(f"cloud{' outside the forest' if forest.any() else ''}: median |dz| {np.median(np.abs(e)):.3f} m "
          f"(aim <= 0.10), median dz {np.median(e):+.3f} m, NMAD {nmad(e):.3f} m (aim <= 0.15), completeness "
          f"{100 * complete(P, cells_P[seen & ~cforest]):.1f} % of {int((seen & ~cforest).sum()):,} cells (aim >= 90 %)")
    if a.cameras == "fennik":
        Pm = P - [0.0, 0.0, float(np.median(e))]
        print(f"  with the median dz taken off: within 0.5 m {100 * (np.abs(e - np.median(e)) <= 0.5).mean():.1f} % "
              f"(as it is {100 * (np.abs(e) <= 0.5).mean():.1f} %), completeness "
              f"{100 * complete(Pm, cells_P[seen & ~cforest]):.1f} %")
    if a.stages:
        stage_check(fl, ds, P, cells_P[seen], nsee[seen], sim)
    if forest.any():
        e = dz[fin & forest]
        print(f"forest: {len(e):,} points, median |dz| {np.median(np.abs(e)):.3f} m (aim <= 0.5), median dz "
              f"{np.median(e):+.3f} m, completeness {100 * complete(P, cells_P[seen & cforest]):.1f} % of "
              f"{int((seen & cforest).sum()):,} cells (aim >= 80 % with --las)")
    if a.las and ds.lidar:
        fz = []
        for r, m in ds.lidar.items():
            v = ds.views[r]
            d = ds.maps[r][0].astype(float)
            ii, jj = np.nonzero(m & (d > 0))
            x = np.stack([(jj - v.cx) / v.fx * d[ii, jj], (ii - v.cy) / v.fy * d[ii, jj], d[ii, jj]], -1)
            Q = to_true(np.asarray(v.C) + x @ np.asarray(v.Rcw).T, sim)
            fz.append(Q[:, 2] - L.sample_dsm(truth, Q[:, 0], Q[:, 1])[0].ravel())
        fz = np.concatenate(fz)
        fz = fz[np.isfinite(fz)]
        print(f"LiDAR fill: {len(fz):,} pixels, median dz {np.median(fz):+.3f} m (aim within 0.05)")
    if a.real_water:
        pd = fl.truth["pond"]
        # Half a metre inside the shore, which wobbles about the pond's nominal radius.
        inp = fl.pond_at(cells_P[:, 0], cells_P[:, 1], 0.5)
        cells = cells_P[inp].copy()
        cells[:, 2] = pd["level"]
        pin = fl.pond_at(P[:, 0], P[:, 1], 0.5)
        near = P[pin & (np.abs(P[:, 2] - pd["level"]) <= 0.05)]
        from scipy.spatial import cKDTree

        c = float(np.isfinite(cKDTree(near[:, :2]).query(cells[:, :2], distance_upper_bound=0.25)[0]).mean()) \
            if len(near) else 0.0
        print(f"pond: {int(pin.sum()):,} points over it, {len(near):,} within 0.05 m of the level; complete "
              f"{100 * c:.1f} % of {len(cells):,} cells (aim >= 90 %); points off the level by > 0.5 m "
              f"{int((pin & (np.abs(P[:, 2] - pd['level']) > 0.5)).sum()):,}")
    if a.movers:
        road = np.zeros(len(P), bool)
        for i in range(len(fl.truth["photos"])):
            for mv in fl.movers(i):
                road |= np.hypot(P[:, 0] - mv["centre"][0], P[:, 1] - mv["centre"][1]) <= 4.0
        e = dz[road & fin]
        print(f"road (within 4 m of where a photo saw a car): {len(e):,} points, {100 * (e > 0.5).mean():.2f} % "
              f"0.5 m above the truth (aim <= 1 %)")
    if a.mesh:
        from velmora.dense import meshing

        for kv in a.mesh_set:
            k, v = kv.split("=")
            old = getattr(meshing, k)
            setattr(meshing, k, type(old)(float(v)) if isinstance(old, int) else type(old)(v))
            print(f"meshing.{k} = {getattr(meshing, k)!r} (default {old!r})")
        mesh_checks(S, L, F, fl, ds, td, sim, truth, cells_P, seen, seen3, P, nsee, a.mesh.split(","),
                    "-truedepth" if a.depth == "truth" else "", out_dir, not a.no_smooth)


def mesh_losses(fl, cells, missed, held, V, far, Vz_err, nsee_c, nsee_v, seen3_grid, cell):
    """Where the mesh's missed seen cells and far vertices lie: by what the truth holds there
    (bench/_dsm_classes.py's classes), by the photos that see them, and by the distance from
    the edge of the area three photos see; the missed cells also by whether the cloud holds
    them."""
    from scipy import ndimage

    import _dsm_classes as dc

    edge = ndimage.distance_transform_edt(seen3_grid) * cell
    x0, y1, Zt, _ = fl.true_dsm()
    h, w = Zt.shape

    def edge_at(x, y):
        c = np.clip(np.floor((x - x0) / cell).astype(int), 0, w - 1)
        r = np.clip(np.floor((y1 - y) / cell).astype(int), 0, h - 1)
        return edge[r, c]

    def split(title, x, y, bad, n, extra=None):
        cls = dc.truth_class(fl, x, y, dc.truth_span(fl, x, y, cell))
        nb = max(int(bad.sum()), 1)
        print(f"    {title}: {int(bad.sum()):,} of {len(bad):,} ({100 * bad.mean():.1f} %)")
        groups = [("by the truth there", [(dc.CLASSES[q], cls == q) for q in range(len(dc.CLASSES))]),
                  ("by the photos that see it", [(f"{k} photos", n == k) for k in (0, 1, 2, 3, 4, 5)]
                   + [("6+ photos", n >= 6)]),
                  ("by the distance inside the edge of the area 3 photos see",
                   [(lab, m) for lab, m in zip(("< 5 m", "5-10 m", "10-20 m", ">= 20 m"),
                                               [np.digitize(edge_at(x, y), [5, 10, 20]) == k for k in range(4)])])]
        for gname, rows in groups:
            print(f"      {gname}:")
            for lab, m in rows:
                if not m.any():
                    continue
                mb = m & bad
                tail = extra(mb) if extra is not None and mb.any() else ""
                print(f"        {lab:<10} {100 * m.mean():5.1f} % of them, {100 * bad[m].mean():5.1f} % of these off, "
                      f"{100 * mb.sum() / nb:5.1f} % of the off ones{tail}")

    split("seen cells farther than 2 voxels from the mesh", cells[:, 0], cells[:, 1], missed, nsee_c,
          lambda m: f"; the cloud holds {100 * held[m].mean():.0f} % of these")
    split("vertices over seen cells farther than 2 voxels from the truth", V[:, 0], V[:, 1], far, nsee_v,
          lambda m: f"; below the truth {100 * (Vz_err[m] < 0).mean():.0f} %, median {np.median(Vz_err[m]):+.2f} m")


def mesh_checks(S, L, F, fl, ds, td, sim, truth, cells_P, seen, seen3, P=None, nsee=None, modes=("3d", "25d"),
                tag="", out_dir=ROOT, smooth=True):
    """Vertices over the cells three photos see against the true surface (the true DSM as a
    grid mesh, its walls included), and the seen cells off walls against the mesh; for the 3d
    mesh also on the seen cells the cloud `P` holds (a point within 0.25 m), and where the
    missed cells and far vertices lie."""
    import trimesh
    from scipy.spatial import cKDTree

    from _mesh_check import grid_mesh
    from velmora.dense import valtor

    x0, y1, Zt, cell = fl.true_dsm()
    Vt, Ft = grid_mesh(x0, y1, Zt, cell, cell)
    T = trimesh.Trimesh(Vt, Ft, process=False)
    ref = cKDTree(np.asarray(trimesh.sample.sample_surface(T, 3_000_000, seed=0)[0]))
    h, w = Zt.shape
    for mode in modes:
        ply = td / f"m{mode}.ply"
        tdir = td / f"t{mode}"
        kw = dict(mesh_mode=mode, texture_dir=tdir, mesh_smooth=smooth)
        if mode == "25d":
            kw["dsm25"] = valtor.build_dsm(ds, F, progress=lambda s: None)
        t = time.perf_counter()
        info = S.dense_cloud(F, td / f"c{mode}.las", depth=ds, voxel=0.2, mesh_path=ply, mesh_voxel=0.5,
                             progress=lambda s: None, **kw)
        m = trimesh.load(ply, force="mesh")
        V = to_true(np.asarray(m.vertices) - [F.origin[0], F.origin[1], 0.0], sim)
        c = np.floor((V[:, 0] - x0) / cell).astype(int)
        r = np.floor((y1 - V[:, 1]) / cell).astype(int)
        over = (c >= 0) & (r >= 0) & (c < w) & (r < h)
        over[over] = seen3.reshape(h, w)[r[over], c[over]]
        dv = ref.query(V[over])[0]
        Sm = to_true(np.asarray(trimesh.sample.sample_surface(m, 2_000_000, seed=0)[0])
                     - [F.origin[0], F.origin[1], 0.0], sim)
        # The 2.5D mesh covers the DSM it is given: valtor's spans the sparse points' box.
        box = seen.copy()
        if mode == "25d":
            d25 = kw["dsm25"]
            box &= ((cells_P[:, 0] >= d25[0]) & (cells_P[:, 0] <= d25[0] + d25[2].shape[1] * d25[3])
                    & (cells_P[:, 1] <= d25[1]) & (cells_P[:, 1] >= d25[1] - d25[2].shape[0] * d25[3]))
        dc, _ = cKDTree(Sm).query(cells_P[box])
        vox = info["mesh_voxel"]
        print(f"mesh {mode}: {info['mesh_tris']:,} triangles, {time.perf_counter() - t:.0f} s; {int(over.sum()):,} of "
              f"{len(V):,} vertices over seen cells: median distance {np.median(dv):.3f} m (aim <= 0.15), within 2 "
              f"voxels {100 * (dv <= 2 * vox).mean():.1f} % (aim >= 90 %); {int(box.sum()):,} seen cells, within 2 voxels "
              f"{100 * (dc <= 2 * vox).mean():.1f} % (aim >= 90 %)")
        if mode == "3d" and P is not None:
            cb = cells_P[box]
            held = np.isfinite(cKDTree(P).query(cb, distance_upper_bound=0.25)[0])
            missed = dc > 2 * vox
            print(f"  seen cells the cloud holds (a point within 0.25 m): {100 * held.mean():.1f} %, of them within 2 "
                  f"voxels of the mesh {100 * (~missed[held]).mean():.1f} %; of those it does not hold "
                  f"{100 * (~missed[~held]).mean():.1f} %")
            Vo = V[over]
            zt = L.sample_dsm(truth, Vo[:, 0], Vo[:, 1])[0].ravel()
            ns = nsee.reshape(h, w)
            nv = ns[r[over], c[over]]
            mesh_losses(fl, cb, missed, held, Vo, dv > 2 * vox, Vo[:, 2] - zt, nsee[box], nv, seen3.reshape(h, w),
                        cell)
        trimesh.Trimesh(V, np.asarray(m.faces), process=False).export(out_dir / f"mesh-{fl.dir.name}{tag}-{mode}.ply")
        texture_check(F, fl, sim, tdir, info)


def read_obj(folder, name="luoi"):
    """The textured mesh as written: corner positions (3 m, 3) in the file's frame, texture
    coordinates (3 m, 2) with v from the top of the page, as the texture result holds them,
    page of each face and the pages (BGR)."""
    from _mesh_check import read_textured_obj

    P, T, page, pages = read_textured_obj(folder, name)
    uv = T.reshape(-1, 2).copy()
    uv[:, 1] = 1.0 - uv[:, 1]
    return P.reshape(-1, 3), uv, page, pages


def texture_check(F, fl, sim, tdir, info):
    """dense_cloud's textured OBJ seen from above against the true orthophoto."""
    import _gdal
    from _mesh_check import render_top
    from _ortho_check import block_shifts, textured_ground

    t = time.perf_counter()
    pos, uv, page, pages = read_obj(tdir)
    pos = to_true(pos - [F.origin[0], F.origin[1], 0.0], sim)
    tex = {"pos": pos, "uv": uv, "page_of_face": page, "pages": pages}
    tif = fl.dir / "ortho.tif"
    inf = _gdal.info(tif)
    gt, (W, H) = inf["geoTransform"], inf["size"]
    ours = render_top(tex, gt[0] - fl.origin[0], gt[3] - fl.origin[1], gt[1], (H, W))
    truth = np.stack([_gdal.read_band(tif, b) for b in (1, 2, 3)])
    # The test's blocks are 256 pixels, each fully covered; a mesh of the cloud has holes, so
    # smaller blocks are measured too.
    shifts = []
    for b in (256, 128, 64):
        sh = block_shifts(ours, truth, block=b)
        rmse = float(np.sqrt((sh ** 2).sum(1).mean())) if len(sh) else float("nan")
        med = float(np.median(np.hypot(sh[:, 0], sh[:, 1]))) if len(sh) else float("nan")
        shifts.append(f"{b} px: {len(sh)} blocks, RMSE {rmse:.3f}, median {med:.3f}")
    ground = textured_ground(tif, tif, fl.truth)
    mask = ground & (ours[3] == 255)
    mad = float(np.median(np.abs(ours[:3].astype(int) - truth.astype(int))[:, mask])) if mask.any() else float("nan")
    print(f"  texture: {len(page):,} textured faces of the OBJ on {info['texture_pages']} page(s) at "
          f"{100 * info['texture_res']:.1f} cm/px ({info['texture_untextured']:,} faces without a photo); from above "
          f"on the {gt[1]:.3f} m grid of ortho.tif: shifts of the fully covered blocks of "
          f"{'; '.join(shifts)} px (aim: RMSE <= 0.5); median |colour difference| {mad:.1f} (aim <= 8) on "
          f"{int(mask.sum()):,} textured-ground cells ({100 * mask.sum() / max(ground.sum(), 1):.1f} % of the "
          f"grid's), {time.perf_counter() - t:.0f} s")


if __name__ == "__main__":
    main()
