"""Where a DSM misses the truth by more than 0.5 m: its compared cells classed by what the
truth holds there, by how many photos see the true surface point, and (for the depth road)
by the stage that lost them. Used by ortho_accuracy_bench.py --classes.

Classes, first match wins, at the cell centre in the truth's local frame:
- "roof" more than 1 m inside a roof outline, "roof rim" within 1 m inside it, "wall foot"
  within 1 m outside it, "by walls" 1 to 4 m outside;
- "pond" its water, "tree" within a crown's radius, "sand" the sand patch, "car" where a car
  stood (--movers);
- "step" other ground where the truth's heights within the cell and its neighbours span
  more than 1 m (terrain steps, hedges, crown and roof edges a class above missed);
- "ground" the rest.
Photos seeing a cell: its true surface point inside the photo's frame and, when the flight
has its depth maps, not hidden (the true depth there within 1 % of the point's). The
engine reads the photos dewarped to their own size, which cuts away the band a barrel lens
shows beyond the pinhole frame: the depth road's cells two photos see are split by how many
dewarped frames hold them.
Stages of a depth-road miss (valtor's overlay grid, the swept base and the kept pixels of
the depth maps, each at the cell's centre):
- "after overlay": valtor's overlay within 0.5 m, the written DSM not (the driver's repair);
- "base": valtor's cell has no height from the depth maps (after its splatting and gap
  filling) and takes the swept base's;
- "depth maps": most kept pixels in valtor's cell are wrong (off the true view depth by
  more than 1 %; needs the flight's depth maps);
- "fusion": most kept pixels there are right, or none falls there and the splatting or the
  gap filling gave the cell its height, and the height is wrong.
"""
from pathlib import Path

import numpy as np

import _gdal
import _ortho_check as oc
import _simflight
from _reconstructed import Placed


def _cells(path):
    z = _gdal.read_band(path).astype(np.float64)
    g = _gdal.info(path)["geoTransform"]
    rows, cols = np.mgrid[0:z.shape[0], 0:z.shape[1]]
    return z, g, g[0] + (cols + 0.5) * g[1], g[3] + (rows + 0.5) * g[5]


def truth_class(fl, x, y, step_span):
    """Class index per point (names in CLASSES)."""
    t = fl.truth
    wd = oc.wall_distance(x, y, t["buildings"])
    cls = np.full(np.shape(x), CLASSES.index("ground"))
    free = np.ones(np.shape(x), bool)

    def put(name, m):
        nonlocal free
        m = m & free
        cls[m] = CLASSES.index(name)
        free = free & ~m

    put("roof", wd < -1.0)
    put("roof rim", wd <= 0.0)
    put("wall foot", wd <= 1.0)
    put("by walls", wd <= 4.0)
    put("pond", fl.pond_at(x, y, 0.0))
    tree = np.zeros(np.shape(x), bool)
    for tx, ty, r, _top in t.get("trees", []):
        tree |= np.hypot(x - tx, y - ty) < r
    put("tree", tree)
    sd = t.get("sand")
    if sd:
        put("sand", (np.abs(x - sd["centre"][0]) < sd["half_size"][0])
            & (np.abs(y - sd["centre"][1]) < sd["half_size"][1]))
    car = np.zeros(np.shape(x), bool)
    for i in range(len(t["photos"])):
        for mv in fl.movers(i):
            th = np.radians(mv["heading_deg"])
            dx, dy = x - mv["centre"][0], y - mv["centre"][1]
            u, w_ = dx * np.cos(th) + dy * np.sin(th), -dx * np.sin(th) + dy * np.cos(th)
            car |= (np.abs(u) <= mv["size"][0] / 2) & (np.abs(w_) <= mv["size"][1] / 2)
    put("car", car)
    put("step", step_span > 1.0)
    return cls


CLASSES = ["roof", "roof rim", "wall foot", "by walls", "pond", "tree", "sand", "car", "step", "ground"]
STAGES = ["after overlay", "base", "depth maps", "fusion"]


SHIFTS = [(0, 0), (-0.125, 0), (0.125, 0), (0, -0.125), (0, 0.125), (-0.25, 0), (0.25, 0), (0, -0.25),
          (0, 0.25)]


def _true_at(fl, x, y):
    from scipy import ndimage

    x0, y1, Z, cell = fl.true_dsm()
    return ndimage.map_coordinates(Z.astype(np.float64), [(y1 - y) / cell - 0.5, (x - x0) / cell - 0.5],
                                   order=1, mode="nearest")


def truth_span(fl, x, y, half):
    """Max minus min of the true DSM over a square of half side `half` metres about (x, y)."""
    from scipy import ndimage

    x0, y1, Z, cell = fl.true_dsm()
    Z = np.where(Z > -1000, Z, np.nan).astype(np.float64)
    n = 2 * int(np.ceil(half / cell)) + 1
    hi = ndimage.maximum_filter(np.nan_to_num(Z, nan=-1e9), n)
    lo = ndimage.minimum_filter(np.nan_to_num(Z, nan=1e9), n)
    c = np.clip(np.floor((x - x0) / cell).astype(int), 0, Z.shape[1] - 1)
    r = np.clip(np.floor((y1 - y) / cell).astype(int), 0, Z.shape[0] - 1)
    return (hi - lo)[r, c]


def views_seeing(fl, x, y, z, dewarped=False, hidden=None):
    """How many photos see the local points (x, y, z); with `dewarped` only those whose
    dewarped image (the pinhole frame of the photo's size, which the engine reads) holds
    the point: a barrel lens shows a band beyond that frame which dewarping cuts away.
    `hidden` (photos, points), true where something the depth maps do not hold (a car)
    covers the point in that photo, leaves those out."""
    n = np.zeros(len(x), int)
    P = np.stack([x, y, z], -1)
    has_depth = "depth" in fl.truth["photos"][0]
    for i, e in enumerate(fl.truth["photos"]):
        w, h = e["w"], e["h"]
        uv = fl.project(i, P)
        ok = np.isfinite(uv).all(1) & (uv[:, 0] >= 0) & (uv[:, 0] < w) & (uv[:, 1] >= 0) & (uv[:, 1] < h)
        # Far outside the frame the lens polynomial folds points back into it: the pinhole
        # position has to lie near the frame too.
        c = (P - fl.C(i)) @ fl.R(i)
        K = fl.K(i)
        with np.errstate(divide="ignore", invalid="ignore"):
            pu, pv = K[0, 0] * c[:, 0] / c[:, 2] + K[0, 2], K[1, 1] * c[:, 1] / c[:, 2] + K[1, 2]
        ok &= (c[:, 2] > 0) & (np.abs(pu - w / 2) < 0.75 * w) & (np.abs(pv - h / 2) < 0.75 * h)
        if dewarped:
            ok &= (pu >= 0) & (pu < w) & (pv >= 0) & (pv < h)
        if has_depth:
            D = fl.depth(i)
            zc = (P - fl.C(i)) @ fl.R(i)[:, 2]
            jj = np.clip(np.round((uv[:, 0] - 1.5) / 4).astype(int), 0, D.shape[1] - 1)
            ii = np.clip(np.round((uv[:, 1] - 1.5) / 4).astype(int), 0, D.shape[0] - 1)
            d = np.where(ok, D[ii, jj], 0)
            ok &= np.abs(d - zc) <= 0.01 * zc
        if hidden is not None:
            ok &= ~hidden[i]
        n += ok
    return n


def valtor_cells(F, ds):
    """Cells of valtor's grid whose height comes from the depth maps: the build over a base
    of one impossible height keeps that height wherever the maps give none."""
    from velmora.dense import valtor as V

    X = np.asarray(F.X, float)
    x0, y1 = X[:, 0].min() - 20.0, X[:, 1].max() + 20.0
    W = int((X[:, 0].max() + 20.0 - x0) / 0.5) + 1
    H = int((y1 - X[:, 1].min() + 20.0) / 0.5) + 1
    base = (x0, y1, np.full((H, W), -1000.0, np.float32), 0.5, np.ones((H, W), np.uint8))
    Z = np.asarray(V.build_dsm(ds, F, progress=lambda s: None, base=base)[2])
    return Z > -999.0


def depth_points(F, ds, fl, sim, with_z=False):
    """Record-frame (x, y) of every kept depth pixel and whether its depth is within 1 % of
    the true view depth (None without the flight's depth maps); with `with_z` also its
    height and reference."""
    xs, ys, good, zs, refs = [], [], [], [], []
    has_depth = "depth" in fl.truth["photos"][0]
    for r in ds.refs:
        v = ds.views[r]
        d = ds.maps[r][0].astype(np.float64)
        m = (ds.masks[r] > 0) & (d > 0)
        ii, jj = np.nonzero(m)
        dd = d[m]
        X = np.stack([(jj - v.cx) / v.fx * dd, (ii - v.cy) / v.fy * dd, dd], -1)
        W = np.asarray(v.C, float) + X @ np.asarray(v.Rcw, float).T
        xs.append(W[:, 0])
        ys.append(W[:, 1])
        if with_z:
            zs.append(W[:, 2])
            refs.append(np.full(len(W), r))
        if has_depth:
            s = sim[0]
            tv = fl.view_depth(fl.index(Path(F.paths[r])), Placed(v, sim))[m] / s
            good.append(np.isfinite(tv) & (np.abs(dd - tv) <= 0.01 * np.where(np.isfinite(tv), tv, 0)))
    out = np.concatenate(xs), np.concatenate(ys), (np.concatenate(good) if has_depth else None)
    return out + (np.concatenate(zs), np.concatenate(refs)) if with_z else out


def _table(title, keys, labels, e, sel_rows):
    print(title)
    miss = np.abs(e) > 0.5
    tot = max(miss.sum(), 1)
    for k, lab in zip(keys, labels):
        m = sel_rows == k
        if not m.any():
            continue
        mm = miss & m
        low = (e[mm] < 0).mean() if mm.any() else float("nan")
        print(f"    {lab:<14} {m.mean() * 100:5.1f} % of cells, within 0.5 m {100 * (1 - miss[m].mean()):5.1f} %, "
              f"{100 * mm.sum() / tot:5.1f} % of the misses ({100 * low:3.0f} % of them too low, median "
              f"{np.median(e[mm]) if mm.any() else float('nan'):+.2f} m)")


def depth_stages(F, ds, fl, sim, grids, E, N, t, miss, pts=None):
    """The stage (index in STAGES, -1 for a cell within 0.5 m) that lost each depth-road cell
    at the grid centres (E, N) with true heights `t`; whether valtor's height there came from
    the depth maps; the swept base's error; the kept pixels counted per overlay cell with
    valtor's cells from the maps (for the next call); and per cell valtor's overlay error, the
    kept pixels in its overlay cell and the share of them right (NaN without the flight's
    depth maps)."""
    from velmora.photo import lumarch as L

    org = np.asarray(F.origin, float)
    (ox0, oy1, Zo, ores, _sup), base = grids
    Zo = np.asarray(Zo, np.float64)
    gx, gy = E - org[0], N - org[1]
    c = np.clip(np.floor((gx - ox0) / ores).astype(int), 0, Zo.shape[1] - 1)
    r = np.clip(np.floor((oy1 - gy) / ores).astype(int), 0, Zo.shape[0] - 1)
    e_ov = Zo[r, c] - t
    zb = np.asarray(L.sample_dsm(base, gx.astype(np.float64), gy.astype(np.float64))[0], np.float64).ravel()
    e_b = zb - t
    if pts is None:
        px, py, good = depth_points(F, ds, fl, sim)
        pc = np.floor((px - ox0) / ores).astype(np.int64)
        pr = np.floor((oy1 - py) / ores).astype(np.int64)
        inside = (pc >= 0) & (pc < Zo.shape[1]) & (pr >= 0) & (pr < Zo.shape[0])
        key = pr[inside] * Zo.shape[1] + pc[inside]
        npts = np.bincount(key, minlength=Zo.size).reshape(Zo.shape)
        ngood = (np.bincount(key, weights=good[inside].astype(float), minlength=Zo.size).reshape(Zo.shape)
                 if good is not None else None)
        pts = npts, ngood, valtor_cells(F, ds)
        if good is not None:
            print(f"  kept depth pixels: {len(good):,}, within 1 % of the true view depth {100 * good.mean():.1f} %")
    npts, ngood, vc = pts
    n_here = npts[r, c]
    from_depth = vc[r, c]
    stage = np.full(len(t), -1)
    stage[miss & (np.abs(e_ov) <= 0.5)] = 0
    rest = miss & (stage < 0)
    stage[rest & ~from_depth] = 1
    rest = miss & (stage < 0)
    stage[rest & (n_here == 0)] = 3  # a height the splatting or the gap filling carried in
    rest = miss & (stage < 0)
    if ngood is not None:
        gshare = ngood[r, c] / np.maximum(n_here, 1)
        stage[rest & (gshare < 0.5)] = 2
        stage[rest & (gshare >= 0.5)] = 3
    else:
        gshare = np.full(len(t), np.nan)
        stage[rest] = 3
    return stage, from_depth, e_b, pts, (e_ov, n_here, gshare)


def miss_classes(fl, F, ds, dsms, grids):
    """Prints the class tables of both runs' DSMs (`dsms` {name: path}) and the stages of the
    depth road's misses (`grids` valtor's overlay and the swept base it was given)."""
    files = [Path(p).name for p in F.paths]
    sim = _simflight.similarity(np.asarray(F.C, float), np.array([fl.C(f) for f in files]))
    tor = fl.origin
    pts = None
    for name, p in dsms.items():
        z, g, E, N = _cells(p)
        t = oc.on_grid(fl.dir / "dsm.tif", p)[0].astype(np.float64)
        ok = (z != -9999) & np.isfinite(t) & (t > -1000)
        z, t, E, N = z[ok], t[ok], E[ok], N[ok]
        e = z - t
        miss = np.abs(e) > 0.5
        x, y = E - tor[0], N - tor[1]
        span = truth_span(fl, x, y, abs(g[1]))
        cls = truth_class(fl, x, y, span)
        print(f"DSM {name}: {len(e):,} cells of {abs(g[1]):g} m, within 0.5 m {100 * (1 - miss.mean()):.1f} %")
        _table("  by the truth there:", range(len(CLASSES)), CLASSES, e, cls)
        for lab, m in (("edge cells (truth spans > 1 m over the cell and its neighbours)", span > 1.0),):
            print(f"  {lab}: {100 * m.mean():.1f} % of cells, within 0.5 m {100 * (1 - miss[m].mean()):.1f} %, "
                  f"{100 * (miss & m).sum() / max(miss.sum(), 1):.1f} % of the misses")
        # Misses by sign and size.
        for lab, m in (("too low by > 2 m", e < -2), ("too low by 0.5-2 m", (e < -0.5) & (e >= -2)),
                       ("too high by 0.5-2 m", (e > 0.5) & (e <= 2)), ("too high by > 2 m", e > 2)):
            print(f"    {lab:<20} {100 * m.sum() / max(miss.sum(), 1):5.1f} % of the misses")
        nv = views_seeing(fl, x, y, t)
        bins = np.digitize(nv, [1, 2, 3, 5, 9])
        _table("  by the photos seeing the true point:", range(6),
               ["0", "1", "2", "3-4", "5-8", "9+"], e, bins)
        two = nv >= 2
        if two.any():
            e2 = e[two]
            print(f"  cells two photos or more see: {100 * two.mean():.1f} %, within 0.5 m {100 * (np.abs(e2) <= 0.5).mean():.1f} %, "
                  f"NMAD {1.4826 * np.median(np.abs(e2 - np.median(e2))):.3f} m; within 0.5 m by class: " +
                  ", ".join(f"{CLASSES[q]} {100 * (np.abs(e[two & (cls == q)]) <= 0.5).mean():.0f} %"
                            for q in range(len(CLASSES)) if (two & (cls == q)).any()))
        # Distance from the edge of the DSM's supported area.
        from scipy import ndimage

        zz = _gdal.read_band(p)
        dist = ndimage.distance_transform_edt(zz != -9999)[ok] * abs(g[1])
        _table("  by the distance from the supported area's edge:", range(4),
               ["< 5 m", "5-10 m", "10-20 m", ">= 20 m"], e, np.digitize(dist, [5, 10, 20]))
        # Comparison alignment: the share within 0.5 m with the truth (bilinear on its own
        # grid) taken at shifted places.
        within = []
        for dx, dy in SHIFTS:
            within.append(100 * (np.abs(z - _true_at(fl, x + dx, y + dy)) <= 0.5).mean())
        print("  within 0.5 m with the truth sampled at its own grid, shifted (dx, dy m): " +
              ", ".join(f"({dx:+.2f}, {dy:+.2f}) {w:.1f} %" for (dx, dy), w in zip(SHIFTS, within)))
        if name != "depth" or not grids:
            continue
        stage, from_depth, e_b, pts, _ = depth_stages(F, ds, fl, sim, grids, E, N, t, miss, pts)
        for lab, m in (("two photos or more see", nv >= 2), ("one photo or none sees", nv <= 1)):
            if m.any():
                print(f"  cells {lab}: {100 * m.mean():.1f} %; valtor's height from the depth maps on "
                      f"{100 * from_depth[m].mean():.1f} % (within 0.5 m {100 * (1 - miss[m & from_depth].mean()):.1f} %), "
                      f"from the swept base on the rest (within {100 * (1 - miss[m & ~from_depth].mean()):.1f} %)")
        two = nv >= 2
        few = two & (views_seeing(fl, x, y, t, dewarped=True) < 2)

        def within(m):
            return 100 * (1 - miss[m].mean()) if m.any() else float("nan")

        print(f"  cells two photos or more see inside fewer than two dewarped frames: {100 * few[two].mean():.1f} %, "
              f"of those from the base {100 * few[two & ~from_depth].mean():.1f} %; from the base within 0.5 m inside "
              f"two or more / fewer: {within(two & ~from_depth & ~few):.1f} / {within(two & ~from_depth & few):.1f} %")
        print("  cells two photos or more see, by class: share from the depth maps, within 0.5 m there / from the base "
              "(inside two or more dewarped frames / fewer, share of the base cells inside fewer):")
        for q in range(len(CLASSES)):
            m = two & (cls == q)
            if m.sum() >= 100:
                b = m & ~from_depth
                print(f"    {CLASSES[q]:<14} {100 * from_depth[m].mean():5.1f} %, {100 * (1 - miss[m & from_depth].mean()):5.1f} % / "
                      f"{within(b):5.1f} % ({within(b & ~few):5.1f} / {within(b & few):5.1f} %, "
                      f"{100 * few[b].mean():4.1f} %)")
        print("  depth road's misses by stage:")
        tot = max(miss.sum(), 1)
        for k, lab in enumerate(STAGES):
            m = stage == k
            print(f"    {lab:<14} {100 * m.sum() / tot:5.1f} % of the misses", end="")
            if m.any():
                ce = np.bincount(cls[m], minlength=len(CLASSES))
                top = np.argsort(-ce)[:4]
                print(" (" + ", ".join(f"{CLASSES[q]} {100 * ce[q] / m.sum():.0f} %" for q in top if ce[q]) + ")",
                      end="")
                if k == 1:
                    print(f"; the base itself off by > 0.5 m on {100 * (np.abs(e_b[m]) > 0.5).mean():.0f} %", end="")
            print()


def car_mask(fl, x, y, photos=None):
    """The local points (x, y) where some photo (of `photos`, default all) saw a car
    (--movers)."""
    m = np.zeros(np.shape(x), bool)
    for i in (range(len(fl.truth["photos"])) if photos is None else photos):
        for mv in fl.movers(i):
            th = np.radians(mv["heading_deg"])
            dx, dy = x - mv["centre"][0], y - mv["centre"][1]
            u, w_ = dx * np.cos(th) + dy * np.sin(th), -dx * np.sin(th) + dy * np.cos(th)
            m |= (np.abs(u) <= mv["size"][0] / 2) & (np.abs(w_) <= mv["size"][1] / 2)
    return m


def car_cells(fl, F, ds, dsms, grids, rim_m=20.0):
    """The cells where a car stood (--movers), more and less than `rim_m` inside the DSM's
    supported area; those near its edge by the dewarped frames that see the true ground
    point (and by the photos, the band beyond the frame included), with the share within
    0.5 m over the cells two and three frames see; for the depth road the stage that lost
    each of them."""
    from scipy import ndimage

    files = [Path(p).name for p in F.paths]
    sim = _simflight.similarity(np.asarray(F.C, float), np.array([fl.C(f) for f in files]))
    tor = fl.origin
    pts = None

    def row(lab, e, m):
        if not m.any():
            return
        ee = e[m]
        print(f"    {lab:<28} {int(m.sum()):6,} cells, within 0.5 m {100 * (np.abs(ee) <= 0.5).mean():5.1f} %, "
              f"above by > 0.5 m {100 * (ee > 0.5).mean():5.1f} %, below {100 * (ee < -0.5).mean():5.1f} %")

    for name, p in dsms.items():
        z, g, E, N = _cells(p)
        t = oc.on_grid(fl.dir / "dsm.tif", p)[0].astype(np.float64)
        zz = _gdal.read_band(p)
        dist = ndimage.distance_transform_edt(zz != -9999) * abs(g[1])
        ok = (z != -9999) & np.isfinite(t) & (t > -1000)
        z, t, E, N, dist = z[ok], t[ok], E[ok], N[ok], dist[ok]
        x, y = E - tor[0], N - tor[1]
        car = car_mask(fl, x, y)
        e = z - t
        rim = car & (dist <= rim_m)
        print(f"cells where a car stood, DSM {name}: {int(car.sum()):,}")
        row(f"more than {rim_m:g} m inside the edge", e, car & ~rim)
        row(f"within {rim_m:g} m of the edge", e, rim)
        k = np.flatnonzero(rim)
        nd = views_seeing(fl, x[k], y[k], t[k], dewarped=True)
        nv = views_seeing(fl, x[k], y[k], t[k])
        # The frames that see the road with no car standing on it in that photo.
        under = np.stack([car_mask(fl, x[k], y[k], [i]) for i in range(len(fl.truth["photos"]))])
        nc = views_seeing(fl, x[k], y[k], t[k], dewarped=True, hidden=under)
        er = e[k]
        print(f"  within {rim_m:g} m of the edge, by the dewarped frames that see the ground point (photos, the "
              "band beyond the frame included, in brackets):")
        for lab, m, mp in (("0", nd == 0, nv == 0), ("1", nd == 1, nv == 1), ("2", nd == 2, nv == 2),
                           ("3", nd == 3, nv == 3), ("4-5", (nd >= 4) & (nd <= 5), (nv >= 4) & (nv <= 5)),
                           ("6+", nd >= 6, nv >= 6)):
            row(f"{lab} frames ({int(mp.sum()):,} cells {lab} photos)", er, m)
        for lab, m in ((">= 2 frames", nd >= 2), (">= 3 frames", nd >= 3), (">= 2 photos", nv >= 2)):
            row(lab, er, m)
        print("  the same by the dewarped frames that see the road with no car on it in that photo:")
        for lab, m in (("0", nc == 0), ("1", nc == 1), ("2", nc == 2), ("3", nc == 3), ("4+", nc >= 4),
                       (">= 2", nc >= 2), (">= 3", nc >= 3)):
            row(f"{lab} frames without the car", er, m)
        full = car & ~rim
        both = np.zeros(len(e), bool)
        both[k[nd >= 2]] = True
        row(f"all car cells, those within {rim_m:g} m seen by >= 2 frames", e, full | both)
        both[k[nd < 3]] = False
        row(f"all car cells, those within {rim_m:g} m seen by >= 3 frames", e, full | both)
        if name != "depth" or not grids:
            continue
        miss = np.abs(e) > 0.5
        stage, from_depth, e_b, pts, (e_ov, n_here, gshare) = depth_stages(F, ds, fl, sim, grids, E, N, t, miss, pts)
        sk = stage[k]
        print(f"  the depth road's misses within {rim_m:g} m of the edge, by stage (their cells' shares: from the "
              "depth maps; the swept base off by > 0.5 m there):")
        for lab, m in (("0-1 frames", nd <= 1), ("2 frames", nd == 2), (">= 3 frames", nd >= 3),
                       (">= 3 frames, 0-1 without the car", (nd >= 3) & (nc <= 1)),
                       (">= 3 frames, 2 without the car", (nd >= 3) & (nc == 2)),
                       (">= 3 without the car", nc >= 3)):
            mm = m & (sk >= 0)
            if not m.any():
                continue
            print(f"    {lab:<33} {int(m.sum()):5,} cells, {int(mm.sum()):5,} off; valtor from the maps on "
                  f"{100 * from_depth[k][m].mean():5.1f} %, base off on {100 * (np.abs(e_b[k][m]) > 0.5).mean():5.1f} %; "
                  "off by stage: " + ", ".join(f"{s_} {int((mm & (sk == q)).sum())}" for q, s_ in enumerate(STAGES))
                  + (f"; above {100 * (er[mm] > 0.5).mean():.0f} %" if mm.any() else ""))
            fu = k[m & (sk == 3)]
            if len(fu) and lab == ">= 3 frames":
                # The kept pixels near these cells: a wrong one above the road is a car's (the
                # true maps have none), kept by the filters.
                from scipy.spatial import cKDTree

                px, py, good, pz, pr = depth_points(F, ds, fl, sim, with_z=True)
                org = np.asarray(F.origin, float)
                Q = np.c_[E[fu] - org[0], N[fu] - org[1]]
                near = cKDTree(np.c_[px, py]).query_ball_point(Q, 1.5)
                n_near = np.array([len(q) for q in near])
                allk = np.concatenate([np.asarray(q, int) for q in near]) if n_near.sum() else np.zeros(0, int)
                dz = pz[allk] - np.repeat(t[fu], n_near)
                wrong = ~good[allk]
                up = wrong & (dz > 0.5)
                print(f"      kept pixels within 1.5 m of these cells: median {np.median(n_near):.0f} a cell (none for "
                      f"{100 * (n_near == 0).mean():.0f} %); of all {len(allk):,}: wrong {100 * wrong.mean():.0f} %, "
                      f"wrong and above the road by > 0.5 m {100 * up.mean():.0f} % (median {np.median(dz[up]) if up.any() else float('nan'):+.2f} m), "
                      f"from {len(set(pr[allk[up]].tolist()))} references")
                print(f"      lost in valtor's accumulation: error median {np.median(e[fu]):+.2f} m (overlay "
                      f"{np.median(e_ov[fu]):+.2f} m), kept pixels in the overlay cell median {np.median(n_here[fu]):.0f} "
                      f"(none on {100 * (n_here[fu] == 0).mean():.0f} %), right (within 1 % of the true depth, which "
                      f"has no cars) median {100 * np.nanmedian(gshare[fu]):.0f} %, 10th percentile "
                      f"{100 * np.nanpercentile(gshare[fu], 10):.0f} %")
