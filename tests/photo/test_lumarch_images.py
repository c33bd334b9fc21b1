"""Photograph sizes from the headers and radial undistortion: the size memo, the
fallback, the pass-through cases, the geometry of the correction and concurrent use."""
import threading

import numpy as np
import pytest

from velmora.photo import lumarch as L


@pytest.fixture(scope="module")
def rotated(simflight_factory):
    return simflight_factory(photos=4, rotate_photo=3)


def _record(paths, cx=600.5, cy=450.25, f=700.0, k=None):
    r = L.Fennik()
    r.paths = list(paths)
    n = len(r.paths)
    K = np.tile(np.eye(3), (n, 1, 1))
    K[:, 0, 2], K[:, 1, 2] = cx, cy
    r.K, r.f = K, np.full(n, f)
    if k is not None:
        r.k = np.asarray(k, float)
    return r


def test_sizes_from_headers_with_orientation_and_fallback(rotated, tmp_path):
    paths = [str(p) for p in rotated.photos] + [str(tmp_path / "missing.jpg")]
    r = _record(paths, cx=2000.5, cy=1500.25)
    wh = L.image_sizes(r)
    assert wh.dtype == np.float64 and wh.shape == (5, 2)
    assert wh[:4].tolist() == [[1200.0, 900.0]] * 4  # photo 3 is stored 900 x 1200, orientation 6
    assert wh[4].tolist() == [4001.0, 3000.5]
    assert r._wh is wh and L.image_sizes(r) is wh
    # A memo of the right length is used even after the paths changed; another length is replaced.
    r.paths = ["x"] * 5
    assert L.image_sizes(r) is wh
    r.paths = paths[:2]
    assert L.image_sizes(r).shape == (2, 2) and r._wh is not wh
    preset = np.array([[10, 20]], np.int32)
    q = _record(["nowhere"])
    q._wh = preset
    assert L.image_sizes(q) is preset
    assert L.image_sizes(_record([])).shape == (0, 2)


def test_no_distortion_returns_the_image_itself():
    r = _record(["x"])
    token = object()
    assert L.radial_undistort(token, r, 0) is token
    r.k = (0.0, 0.0)
    img = np.zeros((4, 4), np.uint8)
    assert L.radial_undistort(img, r, 0) is img
    r.k = (0.0, -0.05)
    r._wh = np.array([[4.0, 4.0]])
    assert L.radial_undistort(img, r, 0) is not img


def _bent_line_image(W, H, f, cx, cy, k1, yline, sc=1.0):
    """A photograph (decoded at scale sc) of the straight line y_n = yline through a lens
    with radial term k1: a soft stripe along the distorted curve."""
    w, h = int(W * sc), int(H * sc)
    u, v = np.meshgrid((np.arange(w) + 0.5) / sc, (np.arange(h) + 0.5) / sc)
    xd, yd = (u - cx) / f, (v - cy) / f
    xu, yu = xd.copy(), yd.copy()
    for _ in range(30):  # undo the distortion by fixed-point steps
        fac = 1 + k1 * (xu * xu + yu * yu)
        xu, yu = xd / fac, yd / fac
    return (255 * np.exp(-(((yu - yline) * f * sc) / 2.0) ** 2)).astype(np.uint8)


@pytest.mark.parametrize("sc", [1.0, 0.5])
def test_a_bent_line_comes_back_straight(sc):
    W, H, f, cx, cy, k1, yline = 1200, 900, 700.0, 611.3, 440.7, -0.1, 0.45
    img = _bent_line_image(W, H, f, cx, cy, k1, yline, sc)
    r = _record(["none"], cx=cx, cy=cy, f=f, k=[k1, 0.0])
    r._wh = np.array([[W, H]], float)
    out = L.radial_undistort(img, r, 0)
    assert out.shape == img.shape and out.dtype == np.uint8
    band = out.astype(float)
    cols = slice(int(100 * sc), int(1100 * sc))
    prof = band[:, cols]
    rows = np.arange(out.shape[0])[:, None]
    peak = (prof * rows).sum(0) / prof.sum(0)
    want = (f * yline + cy) * sc - 0.5  # pixel-index row of the line in the pinhole image
    assert np.abs(peak - want).max() < 0.1
    # Without the correction the line is visibly bent.
    raw = img[:, cols].astype(float)
    assert np.abs((raw * rows).sum(0) / raw.sum(0) - want).max() > 5


def test_principal_point_samples_itself_and_channels_are_kept():
    rng = np.random.default_rng(0)
    img = rng.integers(0, 255, (300, 400, 3), dtype=np.uint8)
    # Principal point on a pixel centre at half scale: (cx sc - 0.5, cy sc - 0.5) = (150, 100).
    r = _record(["none"], cx=301.0, cy=201.0, f=350.0, k=[0.2, 0.1])
    r._wh = np.array([[800.0, 600.0]])
    out = L.radial_undistort(img, r, 0)
    assert out.shape == img.shape and out.dtype == img.dtype
    assert np.array_equal(out[100, 150], img[100, 150])
    grey = L.radial_undistort(img[:, :, 0].copy(), r, 0)
    assert grey.shape == (300, 400) and np.array_equal(grey, out[:, :, 0])
    # With k1 > 0 the corners sample beyond the input and turn black.
    assert (out[0, 0] == 0).all()


def test_threads_share_the_maps():
    rng = np.random.default_rng(3)
    imgs = [rng.integers(0, 255, (60 + 2 * j, 80 + 2 * j), dtype=np.uint8) for j in range(10)]
    r = _record(["none"], cx=400.0, cy=300.0, f=500.0, k=[-0.08, 0.01])
    r._wh = np.array([[800.0, 600.0]])
    want = [L.radial_undistort(im, r, 0) for im in imgs]
    bad = []

    def work(t):
        for j in range(10):
            j = (j + t) % 10
            if not np.array_equal(L.radial_undistort(imgs[j], r, 0), want[j]):
                bad.append((t, j))

    ts = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not bad
