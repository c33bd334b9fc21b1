"""The engine's grid filters against scipy.ndimage on random grids."""
import numpy as np
import pytest
from scipy import ndimage as ndi

from velmora.core import _grid


def grids(n=50, seed=0):
    rng = np.random.default_rng(seed)
    for _ in range(n):
        shape = tuple(int(s) for s in rng.integers(1, 40, 2))
        yield rng, shape, rng.random(shape) < rng.uniform(0.2, 0.8)


def test_labels_boxes_and_edt_match_scipy():
    for rng, shape, m in grids():
        lab, n, boxes = _grid.label(m)
        ref, rn = ndi.label(m)
        assert n == rn and np.array_equal(lab, ref)
        want = [(s[0].start, s[0].stop, s[1].start, s[1].stop) for s in ndi.find_objects(ref)]
        assert boxes == want
        if m.all():
            continue
        d, r, c = _grid.edt(m)
        rd = ndi.distance_transform_edt(m)
        assert np.array_equal(d, rd)
        # Ties may pick another zero cell; it must be a zero cell at that distance.
        assert not m[r, c].any()
        rows, cols = np.indices(shape)
        assert np.array_equal(np.hypot(r - rows, c - cols), rd)


def test_binary_morphology_matches_scipy():
    for rng, shape, m in grids(seed=1):
        it = int(rng.integers(0, 4))
        for conn in (1, 2):
            st = ndi.generate_binary_structure(2, conn)
            assert np.array_equal(_grid.binary_dilation(m, it, conn),
                                  ndi.binary_dilation(m, st, iterations=it))
            assert np.array_equal(_grid.binary_opening(m, it, conn),
                                  ndi.binary_opening(m, st, iterations=it))


@pytest.mark.parametrize("mode", ["reflect", "nearest"])
def test_grey_filters_match_scipy(mode):
    rng = np.random.default_rng(2)
    for shape, k in [((1, 1), 3), ((5, 3), 7), ((30, 41), 5), ((17, 9), 21), ((64, 64), 31)]:
        a = rng.normal(0, 10, shape).astype(np.float32)
        if mode == "reflect":
            assert np.array_equal(_grid.grey_opening(a, k), ndi.grey_opening(a, size=(k, k)))
        assert np.array_equal(_grid.uniform_filter(a, k, mode), ndi.uniform_filter(a, k, mode=mode))
        assert np.array_equal(_grid.median_filter(a, k, mode), ndi.median_filter(a, k, mode=mode))
