"""Hole pre-fill and multiband blending of velmora.photo.radiometry, and their use from many threads."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from velmora.photo import radiometry as R


def smooth(h, w, seed=0):
    g = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = 100 + 40 * np.sin(x / 37.0 + seed) + 30 * np.cos(y / 23.0)
    img = np.stack([base, base * 0.8 + 20, base * 1.1], axis=2).astype(np.float32)
    return img + g.normal(0, 3, img.shape).astype(np.float32)


def test_fill_keeps_valid_and_fills_the_rest():
    img = smooth(64, 80)
    full = R._fill(img, np.ones((64, 80), bool))
    assert np.array_equal(full, img) and full is not img
    assert np.array_equal(R._fill(img, np.zeros((64, 80), bool)), np.zeros_like(img))
    valid = np.zeros((64, 80), bool)
    valid[:, :40] = True
    out = R._fill(img, valid)
    assert out.dtype == np.float32 and np.array_equal(out[valid], img[valid])
    # next to the data the fill follows the local colour; far away it is the mean colour
    np.testing.assert_allclose(out[:, 41], img[:, 38], atol=25)
    np.testing.assert_allclose(out[32, 79], img[valid].mean(0), atol=0.5)


@pytest.mark.parametrize("shape, k", [((31, 500), 4), ((32, 500), 4), ((40, 40), 1), ((1121, 1121), 4)])
def test_fill_paths_return_the_block_size(shape, k):
    img = smooth(*shape)
    valid = np.zeros(shape, bool)
    valid[: shape[0] // 2] = True
    out = R._fill(img, valid, k=k)
    assert out.shape == img.shape and np.array_equal(out[valid], img[valid])
    assert np.isfinite(out).all()


def test_fill_reduced_and_full_paths_differ_only_off_data():
    img = smooth(64, 64)
    valid = np.ones((64, 64), bool)
    valid[20:40, 20:40] = False
    a, b = R._fill(img, valid, k=4), R._fill(img, valid, k=1)
    assert np.array_equal(a[valid], b[valid])
    np.testing.assert_allclose(a[~valid], b[~valid], atol=8)


def test_multiband_single_block_and_mean():
    img = smooth(97, 130)
    out, has = R.multiband([img], [np.full((97, 130), 0.5, np.float32)])
    np.testing.assert_allclose(out, img, atol=1e-3)
    assert has.dtype == bool and has.all()
    a = np.full((64, 64, 3), 40, np.float32)
    b = np.full((64, 64, 3), 100, np.float32)
    w = np.ones((64, 64), np.float32)
    out, has = R.multiband([a, b], [w, w])
    np.testing.assert_allclose(out, 70, atol=1e-3)
    out0, _ = R.multiband([a, b], [w, 3 * w], levels=0)
    np.testing.assert_allclose(out0, 85, atol=1e-4)


def test_multiband_weights_and_empty():
    img = smooth(50, 60)
    zero = np.zeros((50, 60), np.float32)
    out, has = R.multiband([img], [zero])
    assert not out.any() and not has.any() and out.shape == (50, 60, 3)
    w = np.zeros((50, 60), np.float32)
    w[:, :30] = 1.0
    base, has = R.multiband([img], [w])
    assert np.array_equal(has, w > 0)
    # a block with no weight anywhere changes nothing
    again, has2 = R.multiband([img, smooth(50, 60, 5)], [w, zero])
    assert np.array_equal(again, base) and np.array_equal(has, has2)
    # pairs end with the shorter list
    again, _ = R.multiband([img, smooth(50, 60, 5)], [w])
    assert np.array_equal(again, base)


def test_multiband_odd_sizes_come_back_exactly():
    img = smooth(1121, 1121)
    w = np.ones((1121, 1121), np.float32)
    w[:, 600:] = 0.0
    out, has = R.multiband([img], [w], levels=4)
    assert out.shape == (1121, 1121, 3) and has.shape == (1121, 1121)
    np.testing.assert_allclose(out[:, :590], img[:, :590], atol=1e-2)
    tiny, _ = R.multiband([smooth(3, 2)], [np.ones((3, 2), np.float32)], levels=4)
    assert tiny.shape == (3, 2, 3)


def test_apply_and_multiband_from_threads_equal_serial():
    tiles = [smooth(200, 220, s) for s in range(8)]
    rr = np.random.default_rng(1).uniform(0, 1, (200, 220, 3)).astype(np.float32)
    wts = [np.clip(np.random.default_rng(s).normal(0.5, 0.3, (200, 220)), 0, None).astype(np.float32)
           for s in range(8)]

    def work(s):
        a = R.apply(tiles[s], (1.1, 0.9, 1.05), rr, -0.3, -0.05, plane=(0.05, -0.02), gamma=0.9)
        b, has = R.multiband([tiles[s], tiles[(s + 1) % 8]], [wts[s], wts[(s + 3) % 8]])
        return a, b, has

    serial = [work(s) for s in range(8)]
    with ThreadPoolExecutor(8) as ex:
        parallel = list(ex.map(work, range(8)))
    for x, y in zip(serial, parallel):
        for u, v in zip(x, y):
            assert np.array_equal(u, v)
