"""How well the true orthophoto and its DSM fit a synthetic flight's truth, one run:

    .venv/bin/python bench/ortho_accuracy_bench.py [--photos N] [--width W --height H] [--lines N]
        [flight options] [--keep DIR] [--classes] [--cars]

--keep DIR works in DIR (one folder a flight) and keeps the flight, run_fennik's archive and
compute_depth's maps there for the next run, which reuses them (a change to the DSM from the
maps, the filters after them or the sweep measured on the same maps).

- run_fennik, then orthorectify at the flight's ground resolution with rim "none" and with
  the default rim ("smooth"), each with its DSM and reliability files;
- the planimetric shift of 256-px blocks against ortho.tif (RMSE and 95th percentile in
  ground pixels), on all blocks and on the blocks rated reliable (r >= 50 %);
- roof outlines: per roof side the outward shift of the edge across the side, the share of
  sides within 2 GSD, and per building the least-squares roof displacement (lean);
- ghosts beside walls: the share of ground pixels within 4 m of a roof whose grey departs
  from the truth, against the same share farther away;
- the DSM against dsm.tif: median and NMAD on all supported cells and on textured ground
  away from walls and off the pond;
- the run's DSM handed back as `dsm_in`: the same raster size and pixels;
- the depth road beside the sweep (rim "none"): orthorectify with `dsm_overlay` = valtor's
  DSM from compute_depth's maps over the swept base and the maps' occluders, against the
  sweep-only run: DSM median, NMAD and share within 0.5 m, roof sides within 2 GSD, ground
  beside walls departing from the truth (aims: NMAD <= 0.15 m, >= 90 % within 0.5 m, roof
  sides >= 85 %, beside walls <= 6 %, each beating the sweep). The flight options
  --canopy-hard, --real-water, --movers N, --no-calibration --no-dewarp --gnss S apply;
- the hard flights' own figures of both runs (the record taken to the truth by the
  similarity of its camera centres): --canopy-hard, the depth maps' kept pixels on the
  forest patches within 1 % of the true view depth (aim >= 90 %) and the DSM's NMAD there;
  --real-water, the share of the pond's pixels kept (aim <= 2 %) on all its water, 1 m inside
  its shore and, for comparison, on its nominal circle (the truth's radius less 0.5 m, which
  holds land where the shore wobbles inwards), the interior cells (1 m inside the shore)
  valtor took from the depth maps and those within 0.3 m of the level; --movers, the DSM
  cells where a car stood within 0.5 m (aim >= 95 %); --gnss, every DSM cell carried onto
  the truth by the similarity: NMAD (aim <= 0.2 m) and share within 0.5 m (>= 85 %);
- with --classes, both DSMs' cells more than 0.5 m off by what the truth holds there, by the
  photos seeing them and (the depth road) by the stage that lost them (bench/_dsm_classes.py);
- with --cars (and --movers), the cells where a car stood more and less than 20 m inside the
  DSM's edge, those near it by the dewarped frames seeing them, the share within 0.5 m over
  the cells two and three frames see, and the depth road's stage of their misses;
- with --ceiling, the same chain on the true surface (bench/_true_surface.py: dsm.tif as the
  `dsm_overlay` result, the true depths as occluders): on the sweep's cells, on the truth's
  own cells, without the occluders, with the seams' height cost off (`SEAM_HCOST` 0) and
  without seams, beside the sweep and the depth road: the four figures, the seams' height
  cost scale and high share, roof sides on the sides every run measures, and the ground beside
  walls split by how many dewarped frames see it unhidden.
"""
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))

import _gdal  # noqa: E402
import _ortho_check as oc  # noqa: E402
import _simflight  # noqa: E402
from _reconstructed import Placed as _Placed, flight_parser, reconstruct  # noqa: E402
from _surveyor import depth_road, figures  # noqa: E402


def rms_p95(m):
    return (float(np.sqrt((m ** 2).mean())), float(np.percentile(m, 95))) if len(m) else (np.nan, np.nan)


def roofs_too_low(dsm, fl):
    """Per building the median of our DSM minus the true DSM over its roof (1.5 m inside
    the outline), on supported cells."""
    z = _gdal.read_band(dsm).astype(np.float64)
    t = oc.on_grid(fl.dir / "dsm.tif", dsm)[0].astype(np.float64)
    g = _gdal.info(dsm)["geoTransform"]
    o = fl.truth["origin"]
    rows, cols = np.mgrid[0:z.shape[0], 0:z.shape[1]]
    x = g[0] + (cols + 0.5) * g[1] - o[0]
    y = g[3] + (rows + 0.5) * g[5] - o[1]
    out = {}
    for k, b in enumerate(fl.truth["buildings"]):
        m = (oc.wall_distance(x, y, [b]) < -1.5) & (z != -9999)
        if m.sum() >= 5:
            out[k] = float(np.median((z - t)[m]))
    return out


def nmad(e):
    return 1.4826 * float(np.median(np.abs(e - np.median(e)))) if len(e) else float("nan")


def dsm_cells(path):
    """(E, N, z) of the supported cells of a DSM GeoTIFF, flat."""
    z = _gdal.read_band(path).astype(np.float64)
    g = _gdal.info(path)["geoTransform"]
    rows, cols = np.mgrid[0:z.shape[0], 0:z.shape[1]]
    ok = z != -9999
    return g[0] + (cols[ok] + 0.5) * g[1], g[3] + (rows[ok] + 0.5) * g[5], z[ok]


def true_at(fl, x, y):
    """The true DSM (bilinear) at local points."""
    from scipy import ndimage

    x0, y1, Z, cell = fl.true_dsm()
    return ndimage.map_coordinates(Z.astype(np.float64), [(y1 - y) / cell - 0.5, (x - x0) / cell - 0.5],
                                   order=1, mode="nearest")


def pixel_points(v, d):
    """World points (record frame) of every pixel of view v at depths d (h, w)."""
    h, w = d.shape
    jj, ii = np.meshgrid(np.arange(w), np.arange(h))
    x = np.stack([(jj - v.cx) / v.fx * d, (ii - v.cy) / v.fy * d, d], -1).reshape(-1, 3)
    return np.asarray(v.C, float) + x @ np.asarray(v.Rcw, float).T


def hard_figures(a, fl, F, ds, dsms, grids):
    """Prints the hard flights' figures; `dsms` the two runs' DSM files, `grids` valtor's
    overlay and the swept base it was given."""
    from velmora.photo import lumarch as L

    files = [Path(p).name for p in F.paths]
    sim = _simflight.similarity(np.asarray(F.C, float), np.array([fl.C(f) for f in files]))
    s, R, t = sim
    org, tor = np.asarray(F.origin, float), fl.origin
    print(f"record onto the truth: similarity scale {s:.4f}")

    def local(E, N):  # UTM -> the truth's local frame, for the runs on RTK or near it
        return E - tor[0], N - tor[1]

    def box_mask(x, y, boxes):
        m = np.zeros(np.shape(x), bool)
        for b in boxes:
            m |= (x >= b["xmin"]) & (x <= b["xmax"]) & (y >= b["ymin"]) & (y <= b["ymax"])
        return m

    if a.canopy_hard:
        boxes = fl.canopy_areas()
        kept = within = 0
        for r in ds.refs:
            v = ds.views[r]
            d = ds.maps[r][0].astype(np.float64)
            m = ((ds.masks[r] > 0) & (d > 0)).ravel()
            P = s * pixel_points(v, d) @ R.T + t
            inp = box_mask(P[:, 0], P[:, 1], boxes) & m
            tv = fl.view_depth(fl.index(Path(F.paths[r])), _Placed(v, sim)).ravel() / s
            k = inp & np.isfinite(tv)
            kept += k.sum()
            within += (np.abs(d.ravel()[k] - tv[k]) <= 0.01 * tv[k]).sum()
        print(f"  forest: depth pixels kept on the patches {kept:,}, within 1 % {100 * within / max(kept, 1):.1f} % "
              "(aim >= 90 %)")
        for k, p in dsms.items():
            E, N, z = dsm_cells(p)
            x, y = local(E, N)
            m = box_mask(x, y, boxes)
            e = z[m] - true_at(fl, x[m], y[m])
            print(f"  forest DSM {k}: {m.sum():,} cells, median {np.median(e):+.3f} m, NMAD {nmad(e):.3f} m, "
                  f"within 0.5 m {100 * (np.abs(e) <= 0.5).mean():.1f} %")
    if a.real_water:
        pd = fl.truth["pond"]
        c, rad, lev = np.asarray(pd["centre"][:2], float), pd["radius"], pd["level"]
        # The pond's shore wobbles about its nominal radius: its water is taken from the truth.
        seen, kept = [0, 0, 0], [0, 0, 0]
        for r in ds.refs:
            v = ds.views[r]
            pv = _Placed(v, sim)
            h, w = ds.masks[r].shape
            jj, ii = np.meshgrid(np.arange(w), np.arange(h))
            ray = np.stack([(jj - v.cx) / v.fx, (ii - v.cy) / v.fy, np.ones_like(jj, float)], -1).reshape(-1, 3)
            ray = ray @ pv.Rcw.T
            with np.errstate(all="ignore"):
                lam = (lev - pv.C[2]) / ray[:, 2]
            X = pv.C + lam[:, None] * ray
            k = (ds.masks[r].ravel() > 0) & (ds.maps[r][0].ravel() > 0)
            for j, inside in enumerate((0.0, 1.0)):
                inp = (lam > 0) & fl.pond_at(X[:, 0], X[:, 1], inside)
                seen[j] += inp.sum()
                kept[j] += (inp & k).sum()
            inp = (lam > 0) & (np.hypot(X[:, 0] - c[0], X[:, 1] - c[1]) < rad - 0.5)
            seen[2] += inp.sum()
            kept[2] += (inp & k).sum()
        for j, what in enumerate(("all its water", "1 m inside the shore", "the nominal circle less 0.5 m")):
            print(f"  pond, {what}: {seen[j]:,} pixels of the references look at it, kept "
                  f"{100 * kept[j] / max(seen[j], 1):.2f} %{' (aim <= 2 %)' if j < 2 else ''}")
        if grids:
            (ox0, oy1, Z, ores, _), base = grids
            Z = np.asarray(Z, np.float64)
            H, W = Z.shape
            rows, cols = np.mgrid[0:H, 0:W]
            gx, gy = ox0 + (cols + 0.5) * ores, oy1 - (rows + 0.5) * ores
            x, y = gx + org[0] - tor[0], gy + org[1] - tor[1]
            inside = fl.pond_at(x, y, 1.0)
            zb = np.asarray(L.sample_dsm(base, gx[inside], gy[inside])[0], np.float64).ravel()
            print(f"  pond interior in valtor's overlay: {inside.sum():,} cells, from the depth maps "
                  f"{100 * (np.abs(Z[inside] - zb) > 1e-3).mean():.1f} %")
        for k, p in dsms.items():
            E, N, z = dsm_cells(p)
            x, y = local(E, N)
            m = fl.pond_at(x, y, 1.0)
            e = z[m] - lev
            print(f"  pond interior DSM {k}: {m.sum():,} cells, within 0.3 m of the level {100 * (np.abs(e) <= 0.3).mean():.1f} %, "
                  f"median {np.median(e):+.3f} m")
    if a.movers:
        cars = [mv for i in range(len(fl.truth["photos"])) for mv in fl.movers(i)]
        for k, p in dsms.items():
            E, N, z = dsm_cells(p)
            x, y = local(E, N)
            m = np.zeros(len(x), bool)
            for mv in cars:
                th = np.radians(mv["heading_deg"])
                dx, dy = x - mv["centre"][0], y - mv["centre"][1]
                u, w_ = dx * np.cos(th) + dy * np.sin(th), -dx * np.sin(th) + dy * np.cos(th)
                m |= (np.abs(u) <= mv["size"][0] / 2) & (np.abs(w_) <= mv["size"][1] / 2)
            e = z[m] - true_at(fl, x[m], y[m])
            print(f"  cells where a car stood, DSM {k}: {m.sum():,} of {len(cars)} sightings, within 0.5 m "
                  f"{100 * (np.abs(e) <= 0.5).mean():.1f} % (aim >= 95 %), above by more than 0.5 m "
                  f"{100 * (e > 0.5).mean():.1f} %")
    if a.gnss:
        for k, p in dsms.items():
            E, N, z = dsm_cells(p)
            Q = s * np.stack([E - org[0], N - org[1], z], -1) @ R.T + t
            e = Q[:, 2] - true_at(fl, Q[:, 0], Q[:, 1])
            print(f"  DSM {k} carried onto the truth: {len(e):,} cells, median {np.median(e):+.3f} m, NMAD "
                  f"{nmad(e):.3f} m (aim <= 0.2), within 0.5 m {100 * (np.abs(e) <= 0.5).mean():.1f} % (aim >= 85 %)")


def ceiling(fl, F, ds, td, gsd, figs):
    """The --ceiling runs, printed beside the sweep's and the depth road's figures `figs`."""
    from velmora.photo import lumarch as L
    from _true_surface import true_occluders, true_overlay, walls_by_sight

    T = fl.dir / "ortho.tif"
    truth = np.stack([_gdal.read_band(T, b) for b in (1, 2, 3)])
    gt = _gdal.info(T)["geoTransform"]

    def sides(o):
        got, _ = oc.roof_edges(oc.on_grid(o, T), truth, gt, fl.truth["origin"], fl.truth["buildings"])
        return {(k, s): sh for k, s, sh, _c in got}

    occ = true_occluders(fl, F, ds.views)
    own = true_overlay(fl, F)
    runs = [("truth on the sweep's cells", dict(dsm_overlay=true_overlay(fl, F, "swept"), occluders=occ), {}),
            ("truth", dict(dsm_overlay=own, occluders=occ), {}),
            ("truth, no occluders", dict(dsm_overlay=own), {}),
            ("truth, seam height cost 0", dict(dsm_overlay=own, occluders=occ), {"SEAM_HCOST": 0.0}),
            ("truth, no seams", dict(dsm_overlay=own, occluders=occ, seam=False), {})]
    orthos = {k: td / "road" / f"o_{k}.tif" for k in ("sweep", "depth")}
    info = {k: figs[k].get("seams") for k in orthos}
    for j, (name, kw, consts) in enumerate(runs):
        o, d = td / "road" / f"o_truth{j}.tif", td / "road" / f"dsm_truth{j}.tif"
        kept = {c: getattr(L, c) for c in consts}
        try:
            for c, v in consts.items():
                setattr(L, c, v)
            L.orthorectify(F, str(o), gsd, progress=lambda s: None, dsm_path=str(d), rim="none", **kw)
        finally:
            for c, v in kept.items():
                setattr(L, c, v)
        figs[name] = figures(o, d, fl)
        figs[name]["seams"] = (L.INFO.get("seam_hcost_scale"), L.INFO.get("high_frac"))
        info[name] = figs[name]["seams"]
        orthos[name] = o
    shifts = {k: sides(o) for k, o in orthos.items()}
    common = set.intersection(*[set(v) for v in shifts.values()])
    walls = walls_by_sight(fl, orthos)
    print(f"the chain on the true surface (true occluders unless said; roof sides on the {len(common)} sides "
          "every run measures; ground beside walls wrong where no / one / two or more dewarped frames see it "
          "unhidden):")
    for name in orthos:
        f, sh = figs[name], shifts[name]
        c = np.array([sh[k] for k in common])
        hc = info[name]
        w, parts = walls[name]
        print(f"  {name}: NMAD {f['nmad']:.3f} m, within 0.5 m {f['within_05']:.3f}, roof sides "
              f"{f['roof_2gsd']:.3f} of {len(sh)} ({(np.abs(c) <= 2).mean():.3f} on the common ones), beside walls "
              f"{f['beside_walls']:.3f} (on a sample {w:.3f}; " +
              ", ".join(f"{lab} {100 * s:.1f} % of it, {100 * b:.1f} % wrong" for lab, s, b in parts) + ")" +
              (f"; seam height cost scale {hc[0]:.2f}, high share {hc[1]:.2f}" if hc and hc[0] is not None else ""))


def main():
    ap = flight_parser()
    ap.add_argument("--keep", help="work in this folder and reuse its flight, archive and depth maps")
    ap.add_argument("--ceiling", action="store_true",
                    help="run the chain on the true surface and occluders too (the flight gets its true depth maps)")
    ap.add_argument("--classes", action="store_true",
                    help="class the DSM cells more than 0.5 m off (bench/_dsm_classes.py; the flight gets its "
                         "true depth maps, which leave its photos as they are)")
    ap.add_argument("--cars", action="store_true",
                    help="with --movers: the cells where a car stood by the distance from the DSM's edge and, near "
                         "it, by the dewarped frames that see them and the depth road's stage that lost them "
                         "(bench/_dsm_classes.py; the flight gets its true depth maps)")
    a = ap.parse_args()
    # the forest's kept pixels and the classes' depth pixels are checked on the true view depths
    a.depth_maps = a.canopy_hard or a.classes or a.ceiling or a.cars

    from velmora.photo import lumarch as L

    with tempfile.TemporaryDirectory() as tmp:
        td = Path(a.keep or tmp)
        (td / "road").mkdir(parents=True, exist_ok=True)
        fl, F = reconstruct(td, a, reuse=bool(a.keep))
        gsd = 0.1
        T = fl.dir / "ortho.tif"
        truth = np.stack([_gdal.read_band(T, b) for b in (1, 2, 3)])
        gt = _gdal.info(T)["geoTransform"]
        origin, B = fl.truth["origin"], fl.truth["buildings"]
        for rim in ("none", "smooth"):
            out, dsm, rel = td / f"o_{rim}.tif", td / f"dsm_{rim}.tif", td / f"rel_{rim}.tif"
            L.orthorectify(F, str(out), gsd, progress=lambda s: None, dsm_path=str(dsm), rel_path=str(rel),
                           rim=rim)
            print(f"rim {rim}: rim_low {L.INFO.get('rim_low', float('nan')):.2f}, "
                  f"high_frac {L.INFO.get('high_frac', float('nan')):.2f}")
            ours = oc.on_grid(out, T)
            s, c = oc.block_shifts(ours, truth, centres=True)
            m = np.hypot(s[:, 0], s[:, 1])
            print("  blocks all: n %d, RMSE %.2f px, p95 %.2f px" % ((len(m),) + rms_p95(m)))
            if rel.exists():
                r = oc.at_pixels(rel, gt, origin, c)
                k = (r >= 50) & (r <= 100)
                print("  blocks r >= 50%%: n %d, RMSE %.2f px, p95 %.2f px" % ((k.sum(),) + rms_p95(m[k])))
            sides, moves = oc.roof_edges(ours, truth, gt, origin, B)
            sh = np.array([x[2] for x in sides])
            mv = np.array([np.hypot(*v) for v in moves.values()])
            print("  roof sides: n %d, within 2 GSD %.0f%%, median |shift| %.2f px; buildings with a lean "
                  "> 2 GSD: %d of %d" % (len(sh), 100 * (np.abs(sh) <= 2).mean(), np.median(np.abs(sh)),
                                          (mv > 2).sum(), len(mv)))
            for k, b in enumerate(B):
                got = [x[2] for x in sides if x[0] == k]
                if got and max(abs(v) for v in got) > 2:
                    print("    building %d (%.1f m, %s): sides %s" % (
                        k, b["height"], b["roof"], " ".join("%+.1f" % v for v in got)))
            near, far = oc.beside_walls(ours, truth, gt, origin, B)
            print("  ground departing from the truth: beside walls %.1f%%, elsewhere %.1f%%"
                  % (100 * near, 100 * far))
            med, nmad, n = oc.dsm_errors_on(dsm, fl.dir / "dsm.tif")
            print("  DSM all supported: n %d, median %+.3f m, NMAD %.3f m" % (n, med, nmad))
            tex = oc.textured_ground(dsm, T, fl.truth, wall_band=2.5, min_std=10.0)
            med, nmad, n = oc.dsm_errors_on(dsm, fl.dir / "dsm.tif", tex)
            print("  DSM textured ground: n %d, median %+.3f m, NMAD %.3f m" % (n, med, nmad))
            low = roofs_too_low(dsm, fl)
            print("  roofs in the DSM more than 2 m too low (median over the roof): %d of %d %s"
                  % (sum(v < -2 for v in low.values()), len(low),
                     " ".join("%d:%+.0f" % (k, v) for k, v in low.items() if v < -2)))
        back = td / "o_in.tif"
        L.orthorectify(F, str(back), gsd, progress=lambda s: None, dsm_in=str(td / "dsm_none.tif"), rim="none")
        x = np.stack([_gdal.read_band(back, b) for b in (1, 2, 3, 4)])
        y = np.stack([_gdal.read_band(td / "o_none.tif", b) for b in (1, 2, 3, 4)])
        print("dsm_in of the run's DSM: size %s against %s" % (x.shape[1:], y.shape[1:]))
        h, w = min(x.shape[1], y.shape[1]), min(x.shape[2], y.shape[2])
        d = np.abs(x[:, :h, :w].astype(int) - y[:, :h, :w].astype(int)).max(axis=0)
        print("  on the common grid: %.1f%% pixels equal, largest difference %d" % (100 * (d == 0).mean(), d.max()))

        from velmora.dense import sorvil as S

        cache, ds = td / "depth.npz", None
        if a.keep and cache.exists():
            got = S.load_depth(F, str(cache), "ortho-accuracy")
            ds = got[0] if got is not None else None  # (depth set, DSM, water)
        fresh = ds is None
        overlay, occluders, ds = depth_road(F, ds=ds)
        if a.keep and fresh:
            S.save_depth(ds, str(cache), "ortho-accuracy")
        grids = []

        def kept(swept):
            out = overlay(swept)
            grids[:] = [out, swept]
            return out

        figs, dsms = {}, {}
        for name, kw in (("sweep", {}), ("depth", dict(dsm_overlay=kept, occluders=occluders))):
            o, dsms[name] = td / "road" / f"o_{name}.tif", td / "road" / f"dsm_{name}.tif"
            L.orthorectify(F, str(o), gsd, progress=lambda s: None, dsm_path=str(dsms[name]), rim="none", **kw)
            figs[name] = figures(o, dsms[name], fl)
            figs[name]["seams"] = (L.INFO.get("seam_hcost_scale"), L.INFO.get("high_frac"))
        secs = "%.0f s" % ds.seconds if fresh else "made by an earlier run"
        print(f"depth road ({len(ds.refs)} depth maps at {ds.res_m} m, {secs}) against the sweep:")
        aims = {"nmad": ("DSM NMAD m", "<= 0.15", True), "within_05": ("DSM within 0.5 m", ">= 0.90", False),
                "roof_2gsd": ("roof sides within 2 GSD", ">= 0.85", False),
                "beside_walls": ("ground beside walls wrong", "<= 0.06", True)}
        for k, (label, aim, lower) in aims.items():
            a_, b_ = figs["sweep"][k], figs["depth"][k]
            beats = b_ < a_ if lower else b_ > a_
            print(f"  {label}: sweep {a_:.3f}, depth {b_:.3f} (aim {aim}; {'beats' if beats else 'does not beat'} "
                  "the sweep)")
        print(f"  DSM median: sweep {figs['sweep']['median']:+.3f} m, depth {figs['depth']['median']:+.3f} m")
        if a.ceiling:
            ceiling(fl, F, ds, td, gsd, figs)
        hard_figures(a, fl, F, ds, dsms, grids)
        if a.classes:
            from _dsm_classes import miss_classes

            miss_classes(fl, F, ds, dsms, grids)
        if a.cars and a.movers:
            from _dsm_classes import car_cells

            car_cells(fl, F, ds, dsms, grids)


if __name__ == "__main__":
    main()
