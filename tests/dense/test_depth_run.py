"""The dense driver's depth maps of the default small flight (compute_depth on the flight's
true cameras: half-resolution start, smoothing, two-way check, geometric filter) held against
the flight's true depths."""
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.core import gpu

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "photo"))
from _dense_flight import true_record  # noqa: E402

from velmora.dense import sorvil as S

DEVICES = gpu.available()


def _seen_by_two(t, v, srcs, views, truths):
    h, w = t.shape
    jj, ii = np.meshgrid(np.arange(w), np.arange(h))
    x = np.stack([(jj - v.cx) / v.fx * t, (ii - v.cy) / v.fy * t, t], -1).reshape(-1, 3)
    P = np.asarray(v.C) + x @ np.asarray(v.Rcw).T
    n = np.zeros(h * w, int)
    for j in srcs:
        s, ts = views[j], truths[j]
        with np.errstate(all="ignore"):
            y = (P - np.asarray(s.C)) @ np.asarray(s.Rcw)
            u, r = s.fx * y[:, 0] / y[:, 2] + s.cx, s.fy * y[:, 1] / y[:, 2] + s.cy
        ok = np.isfinite(u) & np.isfinite(r) & (y[:, 2] > 0.5) & (u >= 1) & (r >= 1) & (u < s.w - 2) & (r < s.h - 2)
        k = np.flatnonzero(ok)
        ds = ts[np.rint(r[k]).astype(int), np.rint(u[k]).astype(int)]
        with np.errstate(invalid="ignore"):
            n[k[np.abs(ds - y[k, 2]) < 0.01 * y[k, 2]]] += 1
    return (n >= 2).reshape(h, w)


@pytest.mark.skipif(not DEVICES, reason="no OpenCL device")
def test_filtered_patchmatch_maps_against_the_truth(simflight_factory):
    fl = simflight_factory(depth_maps=True)
    F, _ = true_record(fl)
    order = np.argsort(np.hypot(*(F.C[:, :2] - F.C[:, :2].mean(0)).T))
    refs = sorted(int(i) for i in order[:5])
    views = S.load_views(F, refs, 0.3, progress=lambda s: None)
    ds = S.compute_depth(F, res_m=0.3, views=views, progress=lambda s: None)
    srcs = ds.srcs_of
    assert all(v.gray is None and v.guide is not None for v in ds.views.values())
    truths = {r: fl.view_depth(r, ds.views[r]) for r in ds.refs}
    within = kept_t = 0
    seen = seen_kept = 0
    for r in ds.refs:
        t, m, d = truths[r], ds.masks[r], ds.maps[r][0]
        assert m.dtype == bool and (d[m] > 0).all()
        k = m & np.isfinite(t)
        within += (np.abs(d[k] - t[k]) < 0.01 * t[k]).sum()
        kept_t += k.sum()
        two = _seen_by_two(np.where(np.isfinite(t), t, 0.0), ds.views[r], srcs[r], ds.views, truths) & np.isfinite(t)
        seen += two.sum()
        seen_kept += (two & m).sum()
    assert within >= 0.95 * kept_t
    assert seen_kept >= 0.7 * seen
