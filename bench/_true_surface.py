"""The flight's true surface and occluders in the forms orthorectify takes, for the accuracy
bench's --ceiling runs: what the orthophoto chain gives on the height field the photos are
drawn from, so that a figure the truth itself misses is the chain's (rendering, seams, cover)
or the figure's, not the DSM's.

- `true_overlay`: a `dsm_overlay` that replaces the swept surface by dsm.tif over the swept
  grid's extent, with the swept support; on the truth's own 0.25 m cells (`cell` None: the
  bilinear surface between them is the photos' surface to the cell) or sampled (bilinearly)
  at the cell centres of the swept grid itself (`cell` "swept");
- `true_occluders`: the true depth of every working view's pixel (the view's pinhole ray
  taken through the true lens to the flight's depth map, bilinear; where the four map cells
  around disagree, at an edge, the nearest of them), in the form of occluder_depth's maps;
- `walls_by_sight`: the ground beside walls that departs from the truth (as
  _ortho_check.beside_walls counts it), split by how many dewarped photo frames see the
  true point unhidden (bench/_dsm_classes.py's `views_seeing`).
"""
from pathlib import Path

import numpy as np

import _gdal
import _ortho_check as oc
import _simflight
from _reconstructed import Placed


def _offset(fl, F):
    """The truth's local frame to the record's (x, y): the two origins differ."""
    return fl.origin[:2] - np.asarray(F.origin, float)[:2]


def true_overlay(fl, F, cell=None):
    from scipy import ndimage

    off = _offset(fl, F)
    tx0, ty1, TZ, tc = fl.true_dsm()
    TZ = TZ.astype(np.float64)

    def overlay(swept):
        x0, y1, Z, rl, sup = swept
        sup = np.asarray(sup)
        H, W = np.shape(Z)
        if cell is None:  # the truth's own cells, the first one west and north of the swept grid's corner
            res = tc
            gx0 = tx0 + off[0] + np.floor((x0 - tx0 - off[0]) / tc) * tc
            gy1 = ty1 + off[1] - np.floor((ty1 + off[1] - y1) / tc) * tc
        else:
            res, gx0, gy1 = rl, x0, y1
        nW = int(np.ceil((x0 + W * rl - gx0) / res))
        nH = int(np.ceil((gy1 - (y1 - H * rl)) / res))
        X, Y = np.meshgrid(gx0 + (np.arange(nW) + 0.5) * res, gy1 - (np.arange(nH) + 0.5) * res)
        z = ndimage.map_coordinates(TZ, [(ty1 - (Y - off[1])) / tc - 0.5, (X - off[0] - tx0) / tc - 0.5],
                                    order=1, mode="nearest")
        c = np.clip(np.floor((X - x0) / rl).astype(int), 0, W - 1)
        r = np.clip(np.floor((y1 - Y) / rl).astype(int), 0, H - 1)
        return (float(gx0), float(gy1), z.astype(np.float32), float(res), sup[r, c].astype(np.uint8))

    return overlay


def true_occluders(fl, F, views):
    """{photo index: (true depth on the view's pixels, view width / photo width)} for the
    working views `views` (a depth set's)."""
    from velmora.photo import lumarch as L

    files = [Path(p).name for p in F.paths]
    sim = _simflight.similarity(np.asarray(F.C, float), np.array([fl.C(f) for f in files]))
    widths = [wh[0] for wh in L.image_sizes(F)]
    out = {}
    for i, v in views.items():
        pv = Placed(v, sim)
        photo = fl.index(Path(F.paths[i]))
        D = fl.depth(photo).astype(np.float64)
        jj, ii = np.meshgrid(np.arange(v.w, dtype=float), np.arange(v.h, dtype=float))
        d = np.stack([(jj - v.cx) / v.fx, (ii - v.cy) / v.fy, np.ones_like(jj)], -1).reshape(-1, 3)
        pu, pv_ = fl.project(photo, np.asarray(pv.C, float) + d @ np.asarray(pv.Rcw, float).T).T
        gi, gj = (pv_ - 1.5) / 4.0, (pu - 1.5) / 4.0
        ok = (np.isfinite(gi) & np.isfinite(gj) & (gi >= 0) & (gj >= 0) & (gi < D.shape[0] - 1)
              & (gj < D.shape[1] - 1))
        i0, j0 = np.floor(gi[ok]).astype(int), np.floor(gj[ok]).astype(int)
        ai, aj = gi[ok] - i0, gj[ok] - j0
        q = np.stack([D[i0, j0], D[i0, j0 + 1], D[i0 + 1, j0], D[i0 + 1, j0 + 1]])
        lo = q.min(0)
        val = (q[0] * (1 - aj) + q[1] * aj) * (1 - ai) + (q[2] * (1 - aj) + q[3] * aj) * ai
        depth = np.zeros(len(d))
        depth[ok] = np.where(q.max(0) <= 1.01 * lo, val, lo) * (lo > 0)
        # The map holds the true camera's depths; the record's are those over the similarity's scale.
        out[i] = ((depth / sim[0]).reshape(v.h, v.w).astype(np.float32), v.w / widths[i])
    return out


def walls_by_sight(fl, orthos, samples=60000):
    """{name: (share wrong beside walls, [(label, share of the band, share wrong there)])} for
    the orthophotos `orthos` {name: path}, on one random sample of the band's pixels."""
    from scipy import ndimage
    from _dsm_classes import views_seeing

    T = fl.dir / "ortho.tif"
    truth = np.stack([_gdal.read_band(T, b) for b in (1, 2, 3)])
    gt = _gdal.info(T)["geoTransform"]
    o, B = fl.truth["origin"], fl.truth["buildings"]
    H, W = truth.shape[1:]
    rows, cols = np.mgrid[0:H, 0:W]
    x = gt[0] + (cols + 0.5) * gt[1] - o[0]
    y = gt[3] - (rows + 0.5) * gt[1] - o[1]
    dist = oc.wall_distance(x, y, B)
    band = np.flatnonzero(((dist > 0.3) & (dist <= 4.0)).ravel())
    idx = np.sort(np.random.default_rng(0).choice(band, min(len(band), samples), replace=False))
    xs, ys = x.ravel()[idx], y.ravel()[idx]
    x0, y1, Z, cell = fl.true_dsm()
    zs = ndimage.map_coordinates(Z.astype(np.float64), [(y1 - ys) / cell - 0.5, (xs - x0) / cell - 0.5],
                                 order=1, mode="nearest")
    nv = views_seeing(fl, xs, ys, zs, dewarped=True)
    g2 = truth.astype(np.float64).mean(0)
    out = {}
    for name, p in orthos.items():
        ours = oc.on_grid(p, T)
        g1 = ours[:3].astype(np.float64).mean(0)
        ok = ours[3] == 255
        ground = ok & (dist > 0.3)
        # the same linear fit of our grey on the truth's and the same tolerance as beside_walls
        coef = np.linalg.lstsq(np.stack([g2[ground], np.ones(ground.sum())], 1), g1[ground], rcond=None)[0]
        bad = (np.abs(g1 - (coef[0] * g2 + coef[1])) > 40.0).ravel()[idx]
        k = ok.ravel()[idx]
        rows_ = [(lab, float(m[k].mean()), float(bad[m & k].mean()) if (m & k).any() else float("nan"))
                 for lab, m in (("none", nv == 0), ("one", nv == 1), ("two or more", nv >= 2))]
        out[name] = (float(bad[k].mean()), rows_)
    return out
