"""Semi-global aggregation against a plain numpy form of the recurrence, and the three
ways of filling unconfident cells."""
import numpy as np
import pytest

from velmora.photo import lumarch as L

BIG = np.float32(1e9)


def _step(P, cur, p1, p2):
    mn = P.min(axis=0)
    up = np.concatenate([np.full((1,) + P.shape[1:], BIG, P.dtype), P[:-1]]) + p1
    dn = np.concatenate([P[1:], np.full((1,) + P.shape[1:], BIG, P.dtype)]) + p1
    return cur + np.minimum(np.minimum(P, np.minimum(up, dn)), mn + p2) - mn


def _path(vol, p1, p2, axis, rev):
    v = np.moveaxis(vol, axis, 0)
    if rev:
        v = v[::-1]
    out = np.empty_like(v)
    out[0] = prev = v[0]
    for t in range(1, len(v)):
        out[t] = prev = _step(prev, v[t], p1, p2)
    if rev:
        out = out[::-1]
    return np.moveaxis(out, 0, axis)


def _diag(vol, p1, p2, dx, rev):
    nl, h, w = vol.shape
    order = range(h - 1, -1, -1) if rev else range(h)
    out = np.empty_like(vol)
    first, *rest = order
    out[:, first] = prev = vol[:, first]
    edge = np.full((nl, 1), BIG, vol.dtype)
    for r in rest:
        cur = vol[:, r]
        pp = np.concatenate([edge, prev[:, :-1]], 1) if dx > 0 else np.concatenate([prev[:, 1:], edge], 1)
        bad = 0 if dx > 0 else w - 1
        mnp = pp.min(axis=0)
        mnp[bad] = 0
        up = np.concatenate([np.full((1, w), BIG, vol.dtype), pp[:-1]]) + p1
        dn = np.concatenate([pp[1:], np.full((1, w), BIG, vol.dtype)]) + p1
        new = cur + np.minimum(np.minimum(pp, np.minimum(up, dn)), mnp + p2) - mnp
        new[:, bad] = cur[:, bad]
        out[:, r] = prev = new
    return out


def _reference(vol, p1, p2, eight):
    p1, p2 = np.float32(p1), np.float32(p2)
    acc = np.zeros_like(vol)
    for axis in (1, 2):
        for rev in (False, True):
            acc += _path(vol, p1, p2, axis, rev)
    if not eight:
        return acc / 4.0
    for dx in (1, -1):
        for rev in (False, True):
            acc += _diag(vol, p1, p2, dx, rev)
    return acc / 8.0


@pytest.mark.parametrize("eight", [False, True])
@pytest.mark.parametrize("shape", [(7, 13, 11), (1, 5, 4), (5, 1, 9), (4, 6, 1)])
def test_aggregation_matches_the_recurrence(shape, eight):
    vol = np.random.default_rng(3).uniform(0, 2, shape).astype(np.float32)
    before = vol.copy()
    got = L.sgm_aggregate(vol, 0.1, 0.6, eight)
    assert got.dtype == np.float32 and got.shape == vol.shape
    assert np.abs(got - _reference(vol, 0.1, 0.6, eight)).max() <= 1e-6
    assert np.array_equal(vol, before)


def test_directions_penalties_and_float64():
    # One step: staying costs nothing, one level p1, two levels p2.
    vol = np.array([[[0.0, 2.0]], [[2.0, 2.0]], [[2.0, 0.0]]], np.float32)
    out = L._sgm_path(vol, np.float32(0.1), np.float32(0.6), 2, False)
    assert out[:, 0, 1] == pytest.approx([2.0, 2.1, 0.6])
    assert np.array_equal(out[:, 0, 0], vol[:, 0, 0])
    v = np.random.default_rng(1).uniform(0, 1, (3, 4, 5)).astype(np.float32)
    for dx in (0, -3):
        assert np.array_equal(L._sgm_diag(v, 0.1, 0.6, dx, True), L._sgm_diag(v, 0.1, 0.6, -1, True))
    d = L._sgm_diag(v, np.float32(0.1), np.float32(0.6), 1, False)
    assert np.array_equal(d[:, :, 0], v[:, :, 0])
    assert np.allclose(L.sgm_aggregate(v, 0.0, 0.0, True), v, atol=1e-6)
    v64 = v.astype(np.float64)
    assert L.sgm_aggregate(v64, 0.1, 0.6).dtype == np.float64


# ---------------------------------------------------------------- filling

def test_fill_all_or_none_confident_and_modes():
    Z = np.arange(12, dtype=np.float64).reshape(3, 4)
    for conf in (np.ones((3, 4), bool), np.zeros((3, 4), bool)):
        out = L.fill_unconfident(Z, conf, 0.5)
        assert out.dtype == np.float32 and np.array_equal(out, Z.astype(np.float32))


def test_idw_example_and_range():
    Z = np.zeros((1, 40), np.float32)
    conf = np.zeros((1, 40), bool)
    Z[0, 1], conf[0, 1] = 10.0, True
    Z[0, 4], conf[0, 4] = 20.0, True
    out = L.fill_unconfident(Z, conf, 1.0, "idw")
    # Cell 2: 10 one cell away, 20 two cells away.
    assert out[0, 2] == pytest.approx(12.0)
    assert out[0, 1] == 10.0 and out[0, 4] == 20.0
    # Beyond FILL_MAX_M (15 m at 1 m cells) nothing is found: the height stays.
    assert out[0, 39] == 0.0 and out[0, 18] != 0.0
    # "Gauss" is not "gauss": inverse distance as well.
    assert np.array_equal(L.fill_unconfident(Z, conf, 1.0, "Gauss"), out)


def test_median_and_gauss():
    rng = np.random.default_rng(0)
    Z = rng.uniform(0, 1, (60, 60)).astype(np.float32)
    conf = np.zeros(Z.shape, bool)
    conf[30, 30] = True
    med = L.fill_unconfident(Z, conf, 0.5, "median")
    near = np.hypot(*np.mgrid[-30:30, -30:30]) < 30
    assert np.all(med[near] == Z[30, 30])
    # One confident cell holds far less than 2 % of a 6 m Gaussian: nothing filled.
    assert np.array_equal(L.fill_unconfident(Z, conf, 0.5), Z)
    conf = np.ones(Z.shape, bool)
    conf[25:35, 25:35] = False
    plane = np.fromfunction(lambda r, c: 0.1 * c, Z.shape, dtype=np.float32)
    got = L.fill_unconfident(plane + 5, conf, 0.5, None)
    assert np.array_equal(got[conf], (plane + 5)[conf])
    assert np.abs(got[~conf] - (plane + 5)[~conf]).max() < 0.05
    L.DSM_FILL, old = "median", L.DSM_FILL
    try:
        assert np.array_equal(L.fill_unconfident(Z, conf, 0.5, ""), L.fill_unconfident(Z, conf, 0.5, "median"))
    finally:
        L.DSM_FILL = old
