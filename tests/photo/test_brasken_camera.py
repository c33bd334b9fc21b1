"""Camera model: cam_matrix, dist_coeffs, the undist_maps cache, transform_for."""
import threading

import numpy as np
import pytest

from velmora.photo import brasken as b

LENS = (3000.0, 3000.0, 12.5, -8.0, -0.08, 0.02, 0.0005, -0.0004, 0.003)


def meta(dewarp=LENS, w=5280, h=3956, **kw):
    m = b.Meta()
    m.dewarp, m.w, m.h = dewarp, w, h
    for k, v in kw.items():
        setattr(m, k, v)
    return m


@pytest.fixture
def clean_maps():
    with b._MAPS_LOCK:
        b._MAPS.clear()
    yield b._MAPS
    with b._MAPS_LOCK:
        b._MAPS.clear()


@pytest.mark.parametrize("w,h,sx,sy,want", [
    (5280, 3956, 1.0, 1.0, [[3000, 0, 2652.5], [0, 3000, 1970.0], [0, 0, 1]]),
    (5280, 3956, 0.25, 0.25, [[750, 0, 663.125], [0, 750, 492.5], [0, 0, 1]]),
    (4001, 3001, 1.0, 1.0, [[3000, 0, 2013.0], [0, 3000, 1492.5], [0, 0, 1]]),
    (4001, 3001, 2001 / 4001, 1501 / 3001,
     [[3000 * 2001 / 4001, 0, (2000.5 + 12.5) * 2001 / 4001],
      [0, 3000 * 1501 / 3001, (1500.5 - 8) * 1501 / 3001], [0, 0, 1]]),
])
def test_cam_matrix(w, h, sx, sy, want):
    K = b.cam_matrix(meta(w=w, h=h), sx, sy)
    assert K.dtype == np.float64 and K.shape == (3, 3)
    np.testing.assert_allclose(K, want, rtol=1e-12)
    np.testing.assert_array_equal(b.cam_matrix(m=meta(w=w, h=h), sx=sx, sy=sy), K)


def test_dist_coeffs_and_missing_lens():
    d = b.dist_coeffs(meta())
    assert d.dtype == np.float64 and d.tolist() == list(LENS[4:])
    for fn in (b.cam_matrix, b.dist_coeffs):
        with pytest.raises(TypeError):
            fn(meta(dewarp=None))


def _undistorted_source(K, dist, u, v):
    """Where pixel (u, v) of the undistorted image samples the decoded one."""
    k1, k2, p1, p2, k3 = dist
    x = (u - K[0, 2]) / K[0, 0]
    y = (v - K[1, 2]) / K[1, 1]
    r2 = x * x + y * y
    rad = 1 + k1 * r2 + k2 * r2 ** 2 + k3 * r2 ** 3
    xd = x * rad + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * rad + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return K[0, 0] * xd + K[0, 2], K[1, 1] * yd + K[1, 2]


@pytest.mark.parametrize("w,h,ww,hh", [(4001, 3001, 2001, 1501), (800, 600, 800, 600)])
def test_undist_maps_follow_the_lens(clean_maps, w, h, ww, hh):
    m = meta(w=w, h=h)
    map1, map2 = b.undist_maps(m, ww, hh)
    assert map1.shape == (hh, ww, 2) and map1.dtype == np.int16
    assert map2.shape == (hh, ww) and map2.dtype == np.uint16
    K = b.cam_matrix(m, ww / w, hh / h)
    for u, v in [(0, 0), (ww - 1, 0), (ww // 2, hh // 3), (ww - 1, hh - 1), (10, hh - 5)]:
        sx = map1[v, u, 0] + (map2[v, u] & 31) / 32.0
        sy = map1[v, u, 1] + (map2[v, u] >> 5) / 32.0
        ex, ey = _undistorted_source(K, LENS[4:], u, v)
        assert abs(sx - ex) <= 1 / 32 + 1e-6 and abs(sy - ey) <= 1 / 32 + 1e-6, (u, v)


def test_undist_maps_cache(clean_maps):
    m = meta(w=800, h=600)
    pair = b.undist_maps(m, 400, 300)
    assert b.undist_maps(m=m, ww=400, hh=300) is pair
    assert b.undist_maps(meta(w=800, h=600), 400, 300) is pair  # same lens, same sizes
    assert len(clean_maps) == 1
    assert list(clean_maps) == [(LENS, 800, 600, 400, 300)]
    for ww in (401, 402, 403):
        b.undist_maps(m, ww, 300)
    assert len(clean_maps) == 4
    assert b.undist_maps(m, 400, 300) is pair  # a hit never empties the cache
    assert len(clean_maps) == 4
    fifth = b.undist_maps(m, 404, 300)
    assert list(clean_maps) == [(LENS, 800, 600, 404, 300)]
    assert clean_maps[(LENS, 800, 600, 404, 300)] is fifth
    assert b.undist_maps(m, 400, 300) is not pair  # dropped, so computed again
    with pytest.raises(TypeError):
        b.undist_maps(meta(dewarp=None, w=800, h=600), 400, 300)
    assert len(clean_maps) == 2


def test_undist_maps_threads(clean_maps):
    m = meta(w=1600, h=1200)
    out, errors = [], []

    def work(i):
        try:
            out.append((i % 3, b.undist_maps(m, 800 + i % 3, 600)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(out) == 12
    for k, (m1, m2) in out:
        assert m1.shape == (600, 800 + k, 2)
        ref = b.undist_maps(m, 800 + k, 600)
        np.testing.assert_array_equal(m1, ref[0])
        np.testing.assert_array_equal(m2, ref[1])


@pytest.mark.parametrize("yaw,du,dv,dE,dN", [
    (0.0, 100, 0, 5.0, 0.0),
    (0.0, 0, 100, 0.0, -5.0),
    (90.0, 100, 0, 0.0, -5.0),
    (90.0, 0, -100, 5.0, 0.0),
    (180.0, 0, -100, 0.0, -5.0),
])
def test_transform_for(yaw, du, dv, dE, dN):
    m = meta(w=4001, h=3000, yaw=yaw, gsd=0.05)
    L, t = b.transform_for(m, 500000.0, 2300000.0, 2.0, -3.0)
    assert L.shape == (2, 2) and t.shape == (2,) and L.dtype == t.dtype == np.float64
    c = np.array([4001 / 2, 1500.0])
    np.testing.assert_allclose(L @ c + t, [500002.0, 2299997.0], rtol=0, atol=1e-9)
    np.testing.assert_allclose(L @ (c + [du, dv]) + t - (L @ c + t), [dE, dN], atol=1e-9)
    assert np.linalg.det(L) == pytest.approx(-0.05 ** 2)
    L0, t0 = b.transform_for(m, 500000.0, 2300000.0)
    np.testing.assert_array_equal(L0, L)
    np.testing.assert_allclose(t - t0, [2.0, -3.0], atol=1e-9)
