"""Height above ground, seam statistics, DSM quality, the smoothed surface and the
self-tuned thresholds."""
import math

import numpy as np
import pytest
from scipy import ndimage as ndi

from velmora.core import adaptive as ad
from velmora.photo import lumarch as L


def reference_hag(Z, valid, cell, ground_m=60.0):
    k = max(3, int(round(ground_m / cell)) | 1)
    Zf = np.where(valid, Z, np.float32(10000.0)).astype(np.float32)
    zg = ndi.grey_opening(Zf, size=(k, k))
    zg = np.where(zg > 9000.0, Z, zg)
    zg = ndi.uniform_filter(zg, size=max(3, (k // 4) | 1))
    return np.where(valid, np.maximum(Z - zg, 0.0), 0.0).astype(np.float32)


def test_height_above_ground_buildings_and_scipy():
    Z = np.zeros((200, 200), np.float32)
    Z[40:60, 40:60] = 10.0      # 20 m wide: stands out
    Z[80:180, 80:180] = 10.0    # 100 m wide: taken for ground
    Z[20, 150] = -5.0           # a pit is never negative
    valid = np.ones(Z.shape, bool)
    hag = L.height_above_ground(Z, valid, 1.0)
    assert hag.dtype == np.float32 and hag.min() >= 0.0
    assert abs(hag[50, 50] - 10.0) < 1.0 and hag[10, 10] < 0.1
    assert hag[130, 130] < 0.1 and hag[20, 150] == 0.0
    assert np.array_equal(hag, reference_hag(Z, valid, 1.0))
    assert np.array_equal(L.height_above_ground(Z, valid, 1.0, 0), hag)  # 0 is the default
    # An invalid block wider than the window: its neighbours take their own height.
    rng = np.random.default_rng(0)
    Z2 = rng.normal(5, 2, (90, 120)).astype(np.float32)
    v2 = np.ones(Z2.shape, bool); v2[10:60, 20:90] = False
    for cell, g in [(1.0, 30.0), (24.0, None), (2.0, 10.0)]:
        got = L.height_above_ground(Z2, v2, cell, g)
        assert np.array_equal(got, reference_hag(Z2, v2, cell, g or 60.0))
        assert (got[~v2] == 0).all()
    old = L.SEAM_GROUND_M
    try:
        L.SEAM_GROUND_M = 10.0
        assert np.array_equal(L.height_above_ground(Z2, v2, 1.0), reference_hag(Z2, v2, 1.0, 10.0))
    finally:
        L.SEAM_GROUND_M = old


def test_seam_height_stats():
    lab = np.zeros((6, 8), np.int32)
    lab[:, 4:] = 1
    lab[:, 7] = -1                  # a change to -1 is no seam
    hag = np.zeros((6, 8), np.float32)
    hag[:3] = 2.5                   # exactly h counts as high
    valid = np.ones((6, 8), bool)
    s, f = L.seam_height_stats(lab, hag, valid)
    assert (s, f) == (0.5, 0.5) and type(s) is float
    valid[:, 3] = False             # one side of the seam left out
    s, f = L.seam_height_stats(lab, hag, valid)
    assert s == 0.5 and f == pytest.approx(21 / 42)
    assert L.seam_height_stats(np.zeros((4, 4), np.int32), hag[:4, :4], valid[:4, :4])[0] == 0.0
    assert L.seam_height_stats(lab, hag, np.zeros((6, 8), bool)) == (0.0, 0.0)


def flat_dsm(shape=(40, 50), res=1.0, z=10.0):
    Z = np.full(shape, z, np.float32)
    return (100.0, 500.0, Z, res, np.ones(shape, np.uint8))


class Rec:
    pass


def test_dsm_quality_counts_and_screens():
    dsm = flat_dsm()
    rng = np.random.default_rng(1)
    rec = Rec()
    x = rng.uniform(101, 149, 60); y = rng.uniform(461, 499, 60)
    off = np.arange(60) * 0.1
    rec.X = np.c_[x, y, 10.0 + off]
    assert L.dsm_quality(rec, dsm) == pytest.approx(np.median(off))
    rec.X = np.c_[x[:49], y[:49], 10.0 + 50 + off[:49]]
    assert L.dsm_quality(rec, dsm) == 0.0           # 49 points, however far off
    # Outside the grid, on unsupported or NaN cells: not usable.
    Z = dsm[2].copy(); Z[0:5] = np.nan
    sup = dsm[4].copy(); sup[:, 40:] = 0
    px, py = rng.uniform(101, 139, 50), rng.uniform(466, 494, 50)
    pts = np.c_[np.r_[px, 90.0, 145.0, 120.0], np.r_[py, 480.0, 480.0, 498.0],
                np.r_[np.full(50, 11.0), 500.0, 500.0, 500.0]]
    rec.X = pts
    assert L.dsm_quality(rec, (100.0, 500.0, Z, 1.0, sup)) == 1.0




@pytest.mark.parametrize("res, f, side", [(0.5, 1, 21), (1.0, 1, 11), (5.0, 1, 3)])
def test_smooth_surface_full_grid_matches_scipy_median_then_gaussian(res, f, side):
    rng = np.random.default_rng(2)
    Z = rng.normal(0, 1, (60, 70)).astype(np.float32)
    Z[30, 30] = 50.0  # a spike the median removes
    sup = np.ones(Z.shape, np.uint8)
    dsm = (1.0, 2.0, Z, res, sup)
    x0, y1, Zs, r, s = L.smooth_surface(dsm)
    assert (x0, y1, r) == (1.0, 2.0, res) and s is sup and Zs.shape == Z.shape
    assert Zs.dtype == np.float32 and Z[30, 30] == 50.0
    med = ndi.median_filter(Z, side, mode="nearest")
    sigma = max(0.5, 2.0 / res)
    ks = int(round(8 * sigma + 1)) | 1
    # OpenCV's separable Gaussian, reflect-101, computed here in float64.
    t = np.arange(ks) - ks // 2
    g = np.exp(-t * t / (2 * sigma * sigma)); g /= g.sum()
    p = np.pad(med.astype(np.float64), ks // 2, mode="reflect")
    want = ndi.correlate1d(ndi.correlate1d(p, g, axis=0), g, axis=1)[ks // 2:-(ks // 2), ks // 2:-(ks // 2)]
    assert np.allclose(Zs, want, atol=1e-4)
    assert abs(Zs[30, 30]) < 1.0


def test_smooth_surface_reduced_grids_and_settings():
    Z = np.tile(np.linspace(0, 5, 13, dtype=np.float32), (7, 1))
    dsm = (0.0, 0.0, Z, 0.1, np.ones(Z.shape, np.uint8))
    out = L.smooth_surface(dsm)[2]               # f = 6: reduced to 2 x 1 and back
    assert out.shape == (7, 13) and np.isfinite(out).all()
    flat = flat_dsm((30, 30), 0.25, 4.0)
    assert np.allclose(L.smooth_surface(flat)[2], 4.0)
    old = L.POOR_MED_M, L.POOR_SIG_M
    try:
        rng = np.random.default_rng(3)
        Z = rng.normal(0, 1, (40, 40)).astype(np.float32)
        d = (0.0, 0.0, Z, 1.0, np.ones(Z.shape, np.uint8))
        L.POOR_MED_M, L.POOR_SIG_M = 3.0, 1.0
        assert np.array_equal(L.smooth_surface(d)[2], L.smooth_surface(d, 3.0, 1.0)[2])
        assert not np.array_equal(L.smooth_surface(d)[2], L.smooth_surface(d, None, 2.0)[2])
    finally:
        L.POOR_MED_M, L.POOR_SIG_M = old


@pytest.fixture
def switches():
    old = ad.ADAPTIVE, ad.ADAPTIVE_LOWTEX, L.LOWTEX_SD, L.WATER_V
    yield
    ad.ADAPTIVE, ad.ADAPTIVE_LOWTEX, L.LOWTEX_SD, L.WATER_V = old


def test_lowtex_sd_and_fennik_noise(switches, tmp_path):
    rec = Rec()
    rec.paths = [str(tmp_path / "missing.jpg")] * 3
    assert L.lowtex_sd(2.0) == 3.0 and L.fennik_noise(rec) is None
    ad.ADAPTIVE_LOWTEX = True
    assert L.lowtex_sd(2.0) == pytest.approx(13.6)
    assert [L.lowtex_sd(v) for v in (0.0, -1.0, None, math.nan)] == [3.0] * 4
    n = L.fennik_noise(rec)
    assert math.isnan(n) and L.lowtex_sd(n) == 3.0
    L.LOWTEX_SD = 4.5
    assert L.lowtex_sd(None) == 4.5
    ad.ADAPTIVE = False
    assert L.lowtex_sd(2.0) == 4.5 and L.fennik_noise(rec) is None


@pytest.mark.parametrize("scene, v, a, want", [
    (None, [60, 160], [5, 5], 110.0),
    (math.nan, [60, 160], [5, 5], 110.0),
    (140.0, [], [], 140.0),
    (140.0, [60], [5], 140.0),
    (140.0, [60, 160], [5, 5], 110.0),
    (100.0, [60, 160], [5, 5], 100.0),
    (140.0, [60, 160], [5, 0], 140.0),
])
def test_water_threshold(switches, scene, v, a, want):
    assert L.water_threshold(scene, v, a) == want


def test_water_threshold_switches_and_errors(switches):
    ad.ADAPTIVE = False
    assert L.water_threshold(90.0, [50, 60, 150], [1, 1, 1]) == 110.0
    L.WATER_V = 95.0
    assert L.water_threshold(90.0, [50, 60, 150], [1, 1, 1]) == 95.0
    ad.ADAPTIVE = True
    assert L.water_threshold(140.0) == 140.0
    with pytest.raises(ValueError):
        L.water_threshold(140.0, [60, 160, 10], [5, 5])
    with pytest.raises(TypeError):
        L.water_threshold(140.0, 5, [5])
