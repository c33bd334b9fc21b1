"""Water and low-texture flattening, the shore levelness test and pit removal."""
import math

import numpy as np
import pytest
from scipy import ndimage as ndi

from velmora.core import adaptive as ad
from velmora.photo import lumarch as L

RES = 0.5
POND = (slice(40, 80), slice(30, 70))
SAND = (slice(20, 34), slice(90, 110))


def scene(seed=0, nan_block=False):
    """Flat ground at 10 m, a rough dark pond and a rough bright sand patch (no texture)."""
    rng = np.random.default_rng(seed)
    Z = (10.0 + rng.normal(0, 0.05, (120, 130))).astype(np.float32)
    Z[POND] = 9.0 + rng.normal(0, 0.5, Z[POND].shape)
    Z[SAND] = 10.3 + rng.normal(0, 0.5, Z[SAND].shape)
    if nan_block:
        Z[36:44, 40:50] = np.nan      # across the pond's rim and into the pond
    tex = np.full(Z.shape, 20.0, np.float32)
    tex[POND] = tex[SAND] = 1.0
    tex[0, 0] = np.nan
    bright = np.full(Z.shape, 150.0, np.float32)
    bright[POND] = 50.0
    bright[SAND] = 200.0
    sup = np.ones(Z.shape, np.uint8)
    return (100.0, 900.0, Z, RES, sup), tex, bright


@pytest.fixture
def settings():
    old = L.FLAT_DRY, ad.ADAPTIVE
    yield
    L.FLAT_DRY, ad.ADAPTIVE = old


def test_nothing_to_flatten_returns_the_input(settings):
    dsm, tex, bright = scene()
    out = L.flatten_lowtex(dsm, np.full_like(tex, 50.0), bright=bright, noise=1.25)
    assert out[0] is dsm and out[1:3] == (0, 0.0) and not out[3].any()
    f = L.flatten_lowtex
    assert f.last_water is None and f.last_dry == 0
    assert f.last_thresholds == {"noise": 1.25, "sd": 3.0, "water_v": None}
    with pytest.raises(ValueError):
        L.flatten_lowtex(dsm[:4], tex)
    assert f.last_water is None


def test_pond_is_levelled_and_the_sand_left_alone(settings):
    dsm, tex, bright = scene()
    Z0 = dsm[2].copy()
    (x0, y1, Zn, res, sup), done, frac, mask = L.flatten_lowtex(dsm, tex, bright=bright)
    assert (x0, y1, res) == (100.0, 900.0, RES) and sup is dsm[4] and np.array_equal(dsm[2], Z0)
    pond = np.zeros(Z0.shape, bool); pond[POND] = True
    pond = ndi.binary_opening(pond)   # the candidate mask is opened: corners drop out
    assert done == 1 and np.array_equal(mask, pond) and frac == pytest.approx(pond.mean())
    f = L.flatten_lowtex
    lvl = f.last_level
    assert abs(lvl - 10.0) < 0.1 and np.all(Zn[pond] == np.float32(lvl))
    wx0, wy1, wres, lev = f.last_water
    assert (wx0, wy1, wres) == (100.0, 900.0, RES)
    assert np.array_equal(np.isfinite(lev), pond) and f.last_dry == 0
    thr = f.last_thresholds
    assert thr["scene_v"] == 150.0 and 50.0 < thr["water_v"] < 150.0 and thr["sd"] == 3.0
    assert np.array_equal(Zn[SAND], Z0[SAND])
    # The soft edge reaches ceil(2 / res) = 4 steps; beyond, nothing changes.
    far = ~ndi.binary_dilation(pond, iterations=4)
    assert np.array_equal(Zn[far], Z0[far])
    assert np.isfinite(Zn).all()


def test_dry_flattening_and_caller_threshold(settings):
    dsm, tex, bright = scene()
    L.FLAT_DRY = True
    out, done, frac, mask = L.flatten_lowtex(dsm, tex, bright=bright, water_v=100.0)
    f = L.flatten_lowtex
    assert done == 2 and f.last_dry == 1 and "scene_v" not in f.last_thresholds
    assert f.last_thresholds["water_v"] == 100.0
    sand = out[2][SAND][mask[SAND]]
    assert np.ptp(sand) < 0.2 and abs(sand.mean() - 10.0) < 0.2   # a plane on the low rim
    assert np.isnan(f.last_water[3][SAND]).all()
    # Without brightness every candidate is water; the fixed threshold is recorded.
    out, done, _, _ = L.flatten_lowtex(dsm, tex)
    assert done == 2 and f.last_thresholds["water_v"] == 110.0 and f.last_thresholds["scene_v"] is None


def test_nan_heights_never_make_a_nan_level(settings):
    dsm, tex, bright = scene(nan_block=True)
    out, done, _, mask = L.flatten_lowtex(dsm, tex, bright=bright)
    assert done == 1 and math.isfinite(L.flatten_lowtex.last_level)
    Zn = out[2]
    assert np.isfinite(Zn[mask]).all()
    was = np.isfinite(dsm[2])
    assert np.isfinite(Zn[was]).all()     # no NaN spreads through the soft edge


def shore_points(level_fn, n, rng, lab, inner=3, outer=11):
    """Random 3D points on band cells inner + 1 .. outer steps from region 1 of `lab`."""
    reg = lab == 1
    band = ndi.binary_dilation(reg, iterations=outer) & ~ndi.binary_dilation(reg, iterations=inner)
    rr, cc = np.nonzero(band)
    pick = rng.choice(rr.size, n, replace=False)
    pr, pc = rr[pick], cc[pick]
    return pr, pc, level_fn(pr, pc)


def test_level_shore_cases():
    rng = np.random.default_rng(4)
    lab = np.zeros((80, 80), np.int32)
    lab[30:50, 30:50] = 1
    box = (27, 53, 27, 53)
    flat = shore_points(lambda r, c: 5.0 + rng.normal(0, 0.05, r.size), 200, rng, lab)
    q = L._level_shore(lab, 0, box, 1.0, *flat)
    assert q.dtype == bool and q.sum() == 200
    tilt = shore_points(lambda r, c: 5.0 + 0.2 * c + rng.normal(0, 0.01, r.size), 200, rng, lab)
    assert L._level_shore(lab, 0, box, 1.0, *tilt) is None
    wide = shore_points(lambda r, c: 5.0 + 0.05 * c + rng.uniform(-20, 20, r.size), 200, rng, lab)
    assert L._level_shore(lab, 0, box, 1.0, *wide) is not None
    few = shore_points(lambda r, c: np.full(r.size, 5.0), 29, rng, lab)
    assert L._level_shore(lab, 0, box, 1.0, *few) is None
    # Points on the region and in the inner 2 m are never shore points.
    inside = (np.repeat(np.arange(30, 50), 3), np.tile(np.arange(30, 33), 20), np.full(60, 5.0))
    assert L._level_shore(lab, 0, box, 1.0, *inside) is None


def test_pond_level_from_shore_points_and_shore_raise(settings):
    dsm, tex, bright = scene()
    Z = dsm[2].copy()
    Z[38, 50] = 7.0          # a low shore cell, more than 1 m below the water level
    dsm = dsm[:2] + (Z,) + dsm[3:]
    rng = np.random.default_rng(5)
    lab = np.zeros(Z.shape, np.int32); lab[POND] = 1
    pr, pc, pz = shore_points(lambda r, c: 9.7 + rng.normal(0, 0.02, r.size), 300, rng, lab, 6, 20)
    pts = np.c_[100.0 + (pc + 0.5) * RES, 900.0 - (pr + 0.5) * RES, pz]
    out, done, _, mask = L.flatten_lowtex(dsm, tex, bright=bright, pts=pts)
    lvl = L.flatten_lowtex.last_level
    assert done == 1 and lvl == pytest.approx(np.percentile(pz, 10) - 0.5)
    assert out[2][38, 50] == np.float32(lvl)


def pit_dsm(res=0.5, shape=(60, 200)):
    Z = np.full(shape, 10.0, np.float32)
    return (0.0, 0.0, Z, res, np.ones(shape, np.uint8))


def test_remove_pits_single_cells_bumps_and_reach():
    dsm = pit_dsm()
    Z = dsm[2]
    Z[30, 20] = 5.0          # near the mask
    Z[30, 150] = 5.0         # far from it
    Z[10, 25] = 20.0         # a bump
    near = np.zeros(Z.shape, bool); near[30, 25:30] = True
    out, n = L.remove_pits(dsm, near=near)
    assert n == 1 and out[4] is dsm[4]
    Zn = out[2]
    assert Zn[30, 20] == 10.0 and Zn[30, 150] == 5.0 and Zn[10, 25] == 20.0
    assert Z[30, 20] == 5.0
    # Nothing within reach: the same tuple back.
    same = L.remove_pits(dsm, near=np.zeros(Z.shape, bool))
    assert same[0] is dsm and same[1] == 0
    flat = pit_dsm()
    assert L.remove_pits(flat)[0] is flat


@pytest.mark.parametrize("length, removed", [(64, True), (65, False)])
def test_remove_pits_trench_area_limit(length, removed):
    dsm = pit_dsm()
    dsm[2][30, 10:10 + length] = 8.0 - 0.01
    out, n = L.remove_pits(dsm)
    assert n == (1 if removed else 0) and out is not dsm
    seg = out[2][29:32, 10:10 + length]
    assert np.all(seg == 10.0) if removed else np.array_equal(out[2], dsm[2])


def test_remove_pits_support_and_nan_medians():
    dsm = pit_dsm()
    Z, sup = dsm[2], dsm[4]
    Z[30, 50] = 5.0
    sup[30, 51] = 0           # in the ring: never takes the median
    Z[5:20, 100:115] = np.nan
    Z[12, 98] = 5.0           # its median window holds NaN: never written
    out, n = L.remove_pits(dsm)
    Zn = out[2]
    assert Zn[30, 50] == 10.0 and Zn[29, 50] == 10.0 and Zn[30, 51] == 10.0  # was 10 already
    Z[30, 51] = 3.0
    Zn = L.remove_pits(dsm)[0][2]
    assert Zn[30, 51] == 3.0 and Zn[30, 50] == 10.0
    assert np.array_equal(np.isfinite(Zn), np.isfinite(Z))


def test_water_grid_uses_the_flattening_of_the_texture_map(monkeypatch):
    dsm, tex, bright = scene()
    calls = []

    def texture_map(fennik, d, progress):
        calls.append(d)
        progress("never shown")
        return tex, bright

    class Rec:
        X = np.zeros((0, 3))
        paths = []

    monkeypatch.setattr(L, "texture_map", texture_map, raising=False)
    wx0, wy1, wres, lev = L.water_grid(Rec(), dsm)
    assert calls == [dsm] and (wx0, wy1, wres) == (100.0, 900.0, RES)
    assert np.isfinite(lev).sum() > 0 and L.flatten_lowtex.last_water[3] is lev
    monkeypatch.setattr(L, "FLAT_LOWTEX", False)
    assert L.water_grid(Rec(), dsm) is None and len(calls) == 1
    monkeypatch.setattr(L, "FLAT_LOWTEX", True)
    assert L.water_grid(Rec(), (dsm[0], dsm[1], dsm[2], RES, np.zeros_like(dsm[4]))) is None
