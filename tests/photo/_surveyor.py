"""The surveyor's figures of a true orthophoto and its DSM against a flight's truth, for the
sweep-only run and for the run whose DSM is overlaid by valtor's DSM from the dense driver's
depth maps (with their occluders): DSM median, NMAD and share within 0.5 m of dsm.tif, roof
sides within 2 GSD, ground beside walls departing from the truth. Shared by the accuracy
benchmark and the dense demo. The small-flight check that the depth road's DSM beats the
sweep's is tests/dense/test_dense_driver.py's test_depth_road_beats_the_sweep, which compares
the two DSMs with the truth directly (no orthophoto), on a depth run that file shares."""
from pathlib import Path

import numpy as np

import _gdal
import _ortho_check as oc


def figures(out, dsm, fl):
    T = fl.dir / "ortho.tif"
    truth = np.stack([_gdal.read_band(T, b) for b in (1, 2, 3)])
    gt = _gdal.info(T)["geoTransform"]
    origin, B = fl.truth["origin"], fl.truth["buildings"]
    ours = oc.on_grid(out, T)
    sides, _ = oc.roof_edges(ours, truth, gt, origin, B)
    sh = np.array([x[2] for x in sides])
    near, _ = oc.beside_walls(ours, truth, gt, origin, B)
    z = _gdal.read_band(dsm).astype(np.float64)
    t = oc.on_grid(fl.dir / "dsm.tif", dsm)[0].astype(np.float64)
    ok = (z != -9999) & np.isfinite(t) & (t > -1000)
    d = (z - t)[ok]
    med = float(np.median(d))
    return {"median": med, "nmad": float(1.4826 * np.median(np.abs(d - med))),
            "within_05": float((np.abs(d) <= 0.5).mean()), "roof_2gsd": float((np.abs(sh) <= 2).mean()),
            "beside_walls": float(near)}


def depth_road(F, res_m=0.2, progress=None, ds=None):
    """(dsm_overlay, occluders) of orthorectify from compute_depth's maps of the record (or
    from the depth set `ds` of an earlier compute_depth)."""
    from velmora.dense import sorvil as S
    from velmora.dense import valtor as V
    from velmora.photo import lumarch as L

    if ds is None:
        ds = S.compute_depth(F, res_m=res_m, progress=progress or (lambda s: None))
    occ = S.occluder_depth(ds.maps, ds.masks)
    widths = [wh[0] for wh in L.image_sizes(F)]
    occluders = {i: (occ[i], ds.views[i].w / widths[i]) for i in occ}

    def overlay(swept):
        return V.build_dsm(ds, F, progress=lambda s: None, base=swept)

    return overlay, occluders, ds


def sweep_and_depth(F, fl, td, gsd=0.1, res_m=0.2):
    """The figures of the sweep-only run and of the depth run, rim "none" in both."""
    from velmora.photo import lumarch as L

    td = Path(td)
    out = {}
    overlay, occluders, ds = depth_road(F, res_m)
    for name, kw in (("sweep", {}), ("depth", dict(dsm_overlay=overlay, occluders=occluders))):
        o, dsm = td / f"o_{name}.tif", td / f"dsm_{name}.tif"
        L.orthorectify(F, str(o), gsd, progress=lambda s: None, dsm_path=str(dsm), rim="none", **kw)
        out[name] = figures(o, dsm, fl)
    return out, ds
