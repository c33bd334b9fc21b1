"""Consensus penalty and soft label weights."""

import types

import numpy as np
import pytest

from velmora.photo import seams


def grey(r0, c0, h, wd, colour=100.0):
    return seams.Layer(r0, c0, np.full((h, wd, 3), colour, np.float32), np.ones((h, wd), np.float32))


def test_penalty_of_the_odd_photograph_on_a_patch():
    layers = [grey(0, 0, 20, 20, 50.0) for _ in range(3)]
    for L, c in zip(layers, [(100, 100, 100), (102, 98, 100), (200, 200, 200)]):
        L.rgb[6:11, 6:11] = c
    share = seams.consensus_penalty(layers, 20, 20)
    assert share == 1.0
    assert all(L.pen.dtype == np.float32 and L.pen.shape == (20, 20) for L in layers)
    assert not layers[0].pen.any() and not layers[1].pen.any()
    want = np.zeros((20, 20), np.float32)
    want[6:11, 6:11] = 1.0
    assert (layers[2].pen == want).all()
    first = [L.pen.copy() for L in layers]
    seams.consensus_penalty(layers, 20, 20)  # replaces, never adds
    assert all((L.pen == f).all() for L, f in zip(layers, first))


@pytest.mark.parametrize("dev, want", [(25, 0.0), (45, 0.5), (65, 1.0), (120, 1.0)])
def test_penalty_ramp(dev, want):
    layers = [grey(0, 0, 8, 8), grey(0, 0, 8, 8), grey(0, 0, 8, 8, 100.0 + dev)]
    seams.consensus_penalty(layers, 8, 8)
    assert np.allclose(layers[2].pen, want)


def test_opening_clears_thin_shapes_but_not_patches_or_edge_pieces():
    odd = grey(0, 0, 20, 20)
    keep = np.zeros((20, 20), bool)
    shapes = [
        ((5, 5), (6, 6), False),  # a single cell
        ((5, 12), (7, 18), False),  # a strip two wide
        ((10, 3), (11, 9), False),  # a strip one wide
        ((3, 0), (9, 1), False),  # a strip one wide along the box edge
        ((14, 10), (17, 13), True),  # a 3 x 3 patch
        ((0, 18), (2, 20), True),  # a 2 x 2 patch in the box corner
        ((18, 3), (20, 9), True),  # a strip two wide along the box edge
    ]
    for (y0, x0), (y1, x1), stays in shapes:
        odd.rgb[y0:y1, x0:x1] = 200.0
        keep[y0:y1, x0:x1] = stays
    layers = [grey(0, 0, 20, 20), grey(0, 0, 20, 20), odd]
    seams.consensus_penalty(layers, 20, 20)
    assert (odd.pen == keep.astype(np.float32)).all()


def test_views_ground_and_placeholders():
    layers = [grey(0, 0, 20, 30), grey(0, 0, 20, 30), grey(0, 0, 20, 20), grey(0, 0, 1, 1)]
    layers[1].rgb[:, 22:28] = 250.0  # seen only twice there: never judged
    layers[1].rgb[0:13, 2:11] = 250.0
    ground = np.ones((20, 30), bool)
    ground[5:7] = False
    share = seams.consensus_penalty(layers, 20, 30, ground=ground)
    assert share == pytest.approx(400 / 600)
    assert layers[3].pen is None
    pen = layers[1].pen
    assert not pen[:, 20:].any()
    assert pen[0:5, 2:11].all() and pen[7:13, 2:11].all() and not pen[5:7].any()
    # a block overlapped by fewer boxes than needed adds to neither count
    assert seams.consensus_penalty(layers[:2], 20, 30) == 0.0
    assert seams.consensus_penalty([], 0, 0) == 0.0
    # min_views and scale by argument; the module constants are read at call time
    assert seams.consensus_penalty(layers, 20, 30, min_views=2, block=7) == 1.0
    old = seams.CONS_DEAD
    try:
        seams.CONS_DEAD = 200.0
        seams.consensus_penalty(layers, 20, 30)
        assert not layers[1].pen.any()
    finally:
        seams.CONS_DEAD = old


def box(r0, c0, h, wd):
    return types.SimpleNamespace(r0=r0, c0=c0, h=h, wd=wd)


def test_label_weights_windows():
    lab = np.zeros((100, 100), np.int32)
    (r0, c0, w), = seams.label_weights(lab, [box(10, 95, 20, 5)], 0.6)
    assert (r0, c0, w.shape, w.dtype) == (7, 92, (26, 8), np.float32)
    (r0, c0, w), = seams.label_weights(lab, [box(0, 0, 5, 5)], 2.5)
    assert (r0, c0, w.shape) == (0, 0, (14, 14))
    # sigma 0: the hard indicator over the box grown by one
    lab[:, 50:] = 1
    out = seams.label_weights(lab, [box(40, 45, 10, 10), box(0, 0, 3, 3), box(200, 200, 4, 4)], 0)
    (r0, c0, w), (_, _, w1), (_, _, w2) = out
    assert (r0, c0, w.shape) == (39, 44, (12, 12))
    assert set(np.unique(w)) == {0.0, 1.0} and w[:, :6].all() and not w[:, 6:].any()
    assert w1.shape == (4, 4) and not w1.any()  # label 1 is nowhere there
    assert w2.size == 0  # a box off the grid: an empty window
    with pytest.raises(ValueError):
        seams.label_weights(np.zeros((2, 2, 2), np.int32), [box(0, 0, 1, 1)], 1.0)


def test_label_weights_cross_over_at_the_seam():
    lab = np.zeros((20, 20), np.int32)
    lab[:, 10:] = 1
    (_, _, a), (_, _, b) = seams.label_weights(lab, [grey(0, 0, 20, 20), grey(0, 0, 20, 20)], 1.0)
    assert np.allclose(a + b, 1.0, atol=1e-6)
    assert a[5, 9] == pytest.approx(0.70, abs=0.01) and b[5, 9] == pytest.approx(0.30, abs=0.01)
    assert a[5, 10] == pytest.approx(0.30, abs=0.01)
