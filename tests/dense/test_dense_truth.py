"""The depth filters, fusion, hole filling, water and the DSM from depth maps on the true
depth maps of a synthetic flight without lens distortion: each map is a pinhole depth map
at a quarter of the photo's size (samples at 4 j + 1.5), so the whole chain can be held
against the true DSM."""
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.dense import sorvil as S
from velmora.dense import valtor as V
from velmora.photo import lumarch as L

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "photo"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from _dense_flight import true_record  # noqa: E402
from _flight_maps import FLIGHT, true_views  # noqa: E402


def nmad(e):
    return 1.4826 * np.median(np.abs(e - np.median(e)))


@pytest.fixture(scope="module")
def truth(simflight_factory):
    fl = simflight_factory(**FLIGHT)
    F, tdsm = true_record(fl)
    views, exact = true_views(fl)
    for v in views.values():
        v.tex_mask = None
    C = np.array([views[i].C for i in views])
    srcs = {i: [int(j) for j in np.argsort(np.linalg.norm(C - C[i], axis=1))[1:5]] for i in views}
    return fl, F, tdsm, views, exact, srcs


def _noisy(exact, seed=1):
    rng = np.random.default_rng(seed)
    maps, outl = {}, {}
    for i, d in exact.items():
        n = d * (1 + 0.003 * rng.standard_normal(d.shape)).astype(np.float32)
        o = (rng.random(d.shape) < 0.05) & (d > 0)
        f = np.where(rng.random(d.shape) < 0.5, rng.uniform(0.7, 0.9, d.shape), rng.uniform(1.1, 1.3, d.shape))
        n = np.where(o, n * f, n).astype(np.float32)
        hole = rng.random(d.shape) < 0.02
        n[hole] = 0
        o &= ~hole
        cost = rng.uniform(0.05, 0.3, d.shape).astype(np.float32)
        maps[i] = (n, None, cost)
        outl[i] = o
    return maps, outl


def _seen_by_two(exact, views, srcs, i):
    """Pixels of i whose true point lies on the surface that at least two sources see."""
    v = views[i]
    d = exact[i].astype(float)
    h, w = d.shape
    jj, ii = np.meshgrid(np.arange(w), np.arange(h))
    x = np.stack([(jj - v.cx) / v.fx * d, (ii - v.cy) / v.fy * d, d], -1).reshape(-1, 3)
    P = v.C + x @ v.Rcw.T
    n = np.zeros(h * w, int)
    for j in srcs[i]:
        s = views[j]
        y = (P - s.C) @ s.Rcw
        with np.errstate(all="ignore"):
            u, r = s.fx * y[:, 0] / y[:, 2] + s.cx, s.fy * y[:, 1] / y[:, 2] + s.cy
        ok = (y[:, 2] > 0.5) & (u >= 1) & (r >= 1) & (u < s.w - 2) & (r < s.h - 2)
        k = np.flatnonzero(ok)
        ds = exact[j][np.rint(r[k]).astype(int), np.rint(u[k]).astype(int)]
        vis = np.abs(ds - y[k, 2]) < 0.01 * y[k, 2]
        n[k[vis]] += 1
    return (n >= 2).reshape(h, w) & (exact[i] > 0)


def test_filters_on_truth_maps(truth):
    fl, F, tdsm, views, exact, srcs = truth
    maps, outl = _noisy(exact)
    checked = S.lr_check(maps, views, srcs)
    masks = S.geometric_filter({k: (d, None, c) for k, (d, _, c) in checked.items()}, views, srcs)
    out_total = sum(o.sum() for o in outl.values())
    out_kept = sum((masks[i] & outl[i]).sum() for i in masks)
    assert out_kept <= 0.01 * out_total
    good = kept = 0
    for i in masks:
        t = _seen_by_two(exact, views, srcs, i) & ~outl[i] & (maps[i][0] > 0)
        good += t.sum()
        kept += (masks[i] & t).sum()
    assert kept >= 0.9 * good

    # the DSM from the filtered noisy maps
    ds = S.DepthSet()
    ds.refs = list(views)
    ds.maps, ds.masks, ds.views, ds.res_m = checked, masks, views, 0.1
    lines = []
    dsm = V.build_dsm(ds, F, progress=lines.append)
    x0, y1, Z, res, sup = dsm
    GX, GY = np.meshgrid(x0 + (np.arange(Z.shape[1]) + 0.5) * res, y1 - (np.arange(Z.shape[0]) + 0.5) * res)
    zt = L.sample_dsm(tdsm, GX, GY)[0].reshape(Z.shape)
    got = V.build_dsm(ds, F, progress=lines.append, min_points=0)
    cov = np.isfinite(got[2])
    # where the depth maps reached
    raw = V._Idw(x0, y1, Z.shape[1], Z.shape[0], res, 0.0)
    for i in views:
        v, d, m = views[i], checked[i][0], masks[i]
        yy, xx = np.nonzero(m)
        dd = d[yy, xx].astype(float)
        P = np.stack([(xx - v.cx) / v.fx * dd, (yy - v.cy) / v.fy * dd, dd], -1) @ v.Rcw.T + v.C
        raw.add(P[:, 0], P[:, 1], P[:, 2])
    reached = np.isfinite(raw.result(5)) & cov
    e = (Z - zt)[reached]
    assert np.median(np.abs(e)) <= 0.05 and nmad(e) <= 0.1 and np.mean(np.abs(e) <= 0.5) >= 0.97
    assert V.LAST["sorvil_frac"] > 0.3 and len(lines) == 2


def test_fusion_of_exact_maps(truth):
    fl, F, tdsm, views, exact, srcs = truth
    maps = {i: (d, None, None) for i, d in exact.items()}
    masks = {i: d > 0 for i, d in exact.items()}
    a = S.fuse(maps, masks, views, 0.4)
    b = S.fuse(maps, masks, views, 0.4, batch=1)
    assert np.array_equal(a[1], b[1]) and np.array_equal(a[2], b[2]) and np.allclose(a[0], b[0], atol=1e-9)
    xyz = a[0]
    zt = L.sample_dsm(tdsm, xyz[:, 0], xyz[:, 1])[0].ravel()
    e = xyz[:, 2] - zt
    assert np.median(np.abs(e)) <= 0.05 and nmad(e) <= 0.05


def test_holes_and_water_on_truth_maps(truth):
    fl, F, tdsm, views, exact, srcs = truth
    i = 0
    d = exact[i]
    v = views[i]
    # cut holes at the high parts (roofs, crowns) and at random ground patches
    hi = d < np.percentile(d[d > 0], 8)
    rng = np.random.default_rng(4)
    holes = np.zeros(d.shape, bool)
    for _ in range(30):
        r, c = rng.integers(0, d.shape[0] - 12), rng.integers(0, d.shape[1] - 12)
        holes[r:r + 10, c:c + 10] = True
    valid = (d > 0) & ~holes & ~hi
    gv = S.View()
    for k in ("i", "w", "h", "fx", "fy", "cx", "cy", "Rcw", "C"):
        setattr(gv, k, getattr(v, k))
    gv.gray = ((v.bgr.mean(-1) - 128) * 16).astype(np.int16)
    S._release_gray({i: gv})
    fm, fk = S.fill_holes({i: (d, None, None)}, {i: valid}, {i: gv})
    ground = fk[i] & holes & ~hi
    e = np.abs(fm[i][0][ground] - d[ground]) / d[ground]
    assert ground.sum() > 500 and np.median(e) < 0.01

    # the pond: a water grid at its true level; a reflection 2 m below is lifted, 0.4 m kept
    pond = fl.truth["pond"]
    lv, (px, py), pr = pond["level"], pond["centre"], pond["radius"]
    res = 0.5
    gx0, gy1 = px - pr - 5, py + pr + 5
    n = int(np.ceil((2 * pr + 10) / res))
    GX, GY = np.meshgrid(gx0 + (np.arange(n) + 0.5) * res, gy1 - (np.arange(n) + 0.5) * res)
    Lg = np.where(np.hypot(GX - px, GY - py) < pr - 1.0, lv, np.nan).astype(np.float32)
    water = (gx0, gy1, res, Lg)
    hit = None
    for k, vv in views.items():
        dk = exact[k]
        h, w = dk.shape
        jj, ii = np.meshgrid(np.arange(w), np.arange(h))
        x = np.stack([(jj + 0.5 - vv.cx) / vv.fx, (ii + 0.5 - vv.cy) / vv.fy, np.ones((h, w))], -1) @ vv.Rcw.T
        t = (lv - vv.C[2]) / x[..., 2]
        on = S._level_at(water, vv.C[0] + t * x[..., 0], vv.C[1] + t * x[..., 1]) == np.float32(lv)
        if on.sum() > 200:
            hit = k
            break
    assert hit is not None, "no photo sees the pond"
    k, vv, dk = hit, views[hit], exact[hit].copy()
    ys, xs = np.nonzero(on)
    tw = t[ys, xs]
    sel = np.arange(len(ys))
    refl, keep, empty = sel[0::3], sel[1::3], sel[2::3]
    dd = dk.astype(float)
    dd[ys[refl], xs[refl]] = tw[refl] + 2.0 / -x[ys[refl], xs[refl], 2]
    dd[ys[keep], xs[keep]] = tw[keep] + 0.4 / -x[ys[keep], xs[keep], 2]
    dd[ys[empty], xs[empty]] = 0
    dd = dd.astype(np.float32)
    mask = dd > 0
    nm, nk, cnt = S.water_surface({k: (dd, None, np.zeros(dd.shape, np.float16))}, {k: mask}, {k: vv}, water)
    got = nm[k][0].astype(float)
    assert np.allclose(got[ys[refl], xs[refl]], tw[refl], rtol=0, atol=1e-4 * np.abs(tw[refl]).max())
    assert np.array_equal(got[ys[keep], xs[keep]], dd[ys[keep], xs[keep]].astype(float))
    assert np.allclose(got[ys[empty], xs[empty]], tw[empty], rtol=1e-6)
    assert cnt == len(refl) + len(empty) and nk[k][ys, xs].all()
    # the plane's height from the lifted depths: the level to 1e-4 m
    # depths are of the pixel centre's ray; the height along that ray is exact
    zc = vv.C[2] + got[ys[refl], xs[refl]] * x[ys[refl], xs[refl], 2]
    assert np.abs(zc - lv).max() < 1e-4
    wd = S.water_dsm(tdsm, water)
    changed = (wd[2] != tdsm[2]) | (wd[4] != tdsm[4])
    TX, TY = np.meshgrid(tdsm[0] + (np.arange(tdsm[2].shape[1]) + 0.5) * tdsm[3],
                         tdsm[1] - (np.arange(tdsm[2].shape[0]) + 0.5) * tdsm[3])
    wet = np.isfinite(S._level_at(water, TX, TY))
    assert not (changed & ~wet).any() and np.allclose(wd[2][wet], lv)


def test_view_depth_of_a_view_off_the_true_camera(truth):
    """A working view 5 cm and 0.1 degrees off the true camera, as a reconstruction's camera
    carried onto the truth lies, gets the depths along its own rays: against its rays walked
    onto the true DSM (smooth cells), nearly all within 0.2 %. Read one metre along each ray
    through the true camera, 5 cm is 3 degrees of direction and only a quarter would be."""
    from types import SimpleNamespace

    from scipy import ndimage

    fl, _F, _tdsm, views, _exact, _srcs = truth
    C = np.array([views[i].C for i in views])
    i = int(np.argmin(np.linalg.norm(C[:, :2] - C[:, :2].mean(0), axis=1)))
    v, a = views[i], np.radians(0.1)
    turn = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
    m = SimpleNamespace(w=v.w, h=v.h, fx=v.fx, fy=v.fy, cx=v.cx, cy=v.cy, Rcw=turn @ np.asarray(v.Rcw),
                        C=np.asarray(v.C) + [0.05, -0.04, 0.03])
    got = fl.view_depth(i, m)
    x0, y1, Z, cell = fl.true_dsm()
    Z = Z.astype(float)

    def on_grid(A, X):
        return ndimage.map_coordinates(A, [(y1 - X[:, 1]) / cell - 0.5, (X[:, 0] - x0) / cell - 0.5], order=1,
                                       mode="nearest")

    jj, ii = np.meshgrid(np.arange(m.w, dtype=float), np.arange(m.h, dtype=float))
    ray = np.stack([(jj - m.cx) / m.fx, (ii - m.cy) / m.fy, np.ones_like(jj)], -1).reshape(-1, 3) @ m.Rcw.T
    t = np.full(len(ray), 80.0)
    for _ in range(60):
        X = m.C + ray * t[:, None]
        t, step = (m.C[2] - on_grid(Z, X)) / -ray[:, 2], t
    X = m.C + ray * t[:, None]
    gy, gx = np.gradient(Z, cell)
    smooth = (np.abs(t - step) < 1e-4) & (np.hypot(on_grid(gx, X), on_grid(gy, X)) < 0.5)
    k = smooth.reshape(m.h, m.w) & np.isfinite(got)
    rel = np.abs(got[k] - t.reshape(m.h, m.w)[k]) / t.reshape(m.h, m.w)[k]
    assert k.mean() > 0.5 and np.median(rel) < 1e-4 and (rel <= 0.002).mean() >= 0.97
