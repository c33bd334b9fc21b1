"""Coverage accumulator and keep mask of velmora.photo.cressin."""
import affine
import numpy as np
import pytest

from velmora.photo import cressin


def ref_add(ref, y0, x0, tile, k):
    """Reference: adds a tile to {3, 2, 1, "n"} grids by explicit pixel-to-block indexing."""
    rows, cols = np.indices(tile.shape)
    idx = ((rows + y0) // k, (cols + x0) // k)
    for t in (3, 2, 1):
        np.add.at(ref[t], idx, (tile >= t).astype(np.float64))
    np.add.at(ref["n"], idx, 1.0)


@pytest.mark.parametrize("res,W,H,k,gw", [
    (0.04, 100, 80, 12, 9), (0.05, 100, 80, 10, 10), (0.1, 100, 80, 5, 20), (0.125, 10, 10, 4, 3),
    (0.2, 100, 80, 2, 50), (0.3, 100, 80, 2, 50), (1.0, 6000, 10, 1, 6000),
    (1.0, 6001, 10, 2, 3001), (0.1, 14 * 6000, 10, 14, 6000),
])
def test_block_side(res, W, H, k, gw):
    cov = cressin.Coverage(W, H, res, 0.0, 0.0)
    assert (cov.k, cov.gw, cov.gh) == (k, gw, -(-H // k))
    assert list(cov.sum) == [3, 2, 1]
    assert cov.n.shape == (cov.gh, cov.gw) and cov.n.dtype == np.float32


def test_add_matches_block_sums_over_random_tiles():
    rng = np.random.default_rng(7)
    H, W = 61, 83
    cnt = rng.integers(0, 5, (H, W)).astype(np.uint8)
    cov = cressin.Coverage(W, H, 0.125, 0.0, 0.0)  # k = 4, 21 x 16 blocks
    ref = {t: np.zeros((cov.gh, cov.gw)) for t in (3, 2, 1, "n")}
    # An irregular tiling (windows not aligned to blocks), then random windows on top.
    ys, xs = [0, 6, 13, 30, 61], [0, 5, 22, 23, 70, 83]
    wins = [(y0, y1, x0, x1) for y0, y1 in zip(ys, ys[1:]) for x0, x1 in zip(xs, xs[1:])]
    for _ in range(20):
        y0, x0 = rng.integers(0, H), rng.integers(0, W)
        wins.append((y0, rng.integers(y0 + 1, H + 1), x0, rng.integers(x0 + 1, W + 1)))
    for y0, y1, x0, x1 in wins:
        tile = cnt[y0:y1, x0:x1]  # non-contiguous slices, as tile writers may pass
        cov.add(int(y0), int(x0), tile)
        ref_add(ref, y0, x0, tile, cov.k)
    for t in (3, 2, 1):
        assert cov.sum[t].dtype == np.float32
        np.testing.assert_array_equal(cov.sum[t], ref[t])
    np.testing.assert_array_equal(cov.n, ref["n"])
    fr = cov.fracs()
    assert list(fr) == [3, 2, 1]
    np.testing.assert_array_equal(fr[2], (ref[2] / np.maximum(ref["n"], 1)).astype(np.float32))


def test_partial_blocks_and_counts_below_threshold():
    cov = cressin.Coverage(10, 10, 0.125, 0.0, 0.0)
    cnt = np.full((10, 10), 2, np.uint8)
    cnt[0, 0] = 0
    cov.add(0, 0, cnt)
    np.testing.assert_array_equal(cov.n, [[16, 16, 8], [16, 16, 8], [8, 8, 4]])
    assert cov.sum[3].sum() == 0
    assert cov.sum[2][0, 0] == 15 and cov.sum[1][0, 0] == 15
    # Rows 6..12 with k = 4 go 2 / 4 / 1 to block rows 1, 2, 3.
    c2 = cressin.Coverage(10, 13, 0.125, 0.0, 0.0)
    c2.add(6, 0, np.ones((7, 1), np.uint8))
    np.testing.assert_array_equal(c2.n[:, 0], [0, 2, 4, 1])


@pytest.mark.parametrize("y0,x0,shape", [(7, 0, (6, 3)), (0, 9, (2, 4)), (-1, 0, (2, 2)),
                                         (0, 0, (0, 3)), (0, 0, (3, 0))])
def test_add_outside_grid_or_empty_changes_nothing(y0, x0, shape):
    cov = cressin.Coverage(10, 10, 0.125, 0.0, 0.0)  # grid covers 12 x 12 pixels
    cov.add(0, 0, np.full((4, 4), 3, np.uint8))
    before = {t: a.copy() for t, a in cov.sum.items()}, cov.n.copy()
    with pytest.raises(IndexError):
        cov.add(y0, x0, np.full(shape, 3, np.uint8))
    for t in (3, 2, 1):
        np.testing.assert_array_equal(cov.sum[t], before[0][t])
    np.testing.assert_array_equal(cov.n, before[1])


def test_replaced_totals_keep_accumulating():
    cov = cressin.Coverage(8, 8, 0.125, 0.0, 0.0)
    n = np.full((2, 2), 5, np.float32)
    sums = {3: np.zeros((2, 2), np.float32), 2: np.ones((2, 2), np.float32), 1: np.ones((2, 2), np.float32)}
    cov.n, cov.sum = n, sums
    cov.add(0, 0, np.full((4, 4), 2, np.uint8))
    assert cov.n is n and cov.sum is sums
    assert n[0, 0] == 21 and sums[2][0, 0] == 17 and sums[3][0, 0] == 0
    cov.n = np.zeros((3, 3), np.float32)
    with pytest.raises(ValueError):
        cov.add(0, 0, np.ones((2, 2), np.uint8))


def test_fresh_shares_and_transform():
    cov = cressin.Coverage(7, 5, 0.25, 500.0, 900.0)
    assert cov.k == 2
    assert all((a == 0).all() for a in cov.fracs().values())
    T = cov.transform()
    assert isinstance(T, affine.Affine)
    assert (T.a, T.b, T.c, T.d, T.e, T.f) == (0.5, 0, 500.0, 0, -0.5, 900.0)
    assert T.c + T.a == 500.5 and T.f + T.e == 899.5  # block (0, 0) spans to (500.5, 899.5)


# ---------------------------------------------------------------- keep mask

def shares(f1, f2=None, f3=None):
    f1 = np.asarray(f1, np.float32)
    return {3: np.asarray(f3 if f3 is not None else np.zeros_like(f1), np.float32),
            2: np.asarray(f2 if f2 is not None else np.zeros_like(f1), np.float32), 1: f1}


def count_grid(n3, n2, shape=(40, 25)):
    """1000 covered blocks; the first n3 (raster order) at share 3, the first n2 at share 2."""
    f1 = np.ones(shape, np.float32)
    f2 = np.zeros(shape, np.float32).ravel()
    f3 = np.zeros(shape, np.float32).ravel()
    f2[:n2] = 1
    f3[:n3] = 1
    return shares(f1, f2.reshape(shape), f3.reshape(shape))


@pytest.mark.parametrize("n3,n2,min_cov,use", [
    (620, 620, 3, 3), (450, 900, 3, 2), (500, 500, 3, 3), (499, 499, 3, 1), (450, 900, 2, 2),
    (1000, 1000, 1, 1), (1000, 1000, 0, 1), (1000, 1000, 5, 3),
])
def test_threshold_used(n3, n2, min_cov, use):
    assert cressin.mask_from_frac(count_grid(n3, n2), 0.5, min_cov)[1] == use


def test_no_coverage_and_strict_without_data():
    z = np.zeros((6, 6), np.float32)
    mf, use, lost = cressin.mask_from_frac(shares(z), 0.5)
    assert (use, lost) == (1, 1.0) and mf.dtype == np.float32 and not mf.any()
    mf, use, lost = cressin.mask_from_frac(count_grid(0, 0), 0.5, 2, strict=True)
    assert (use, lost) == (2, 1.0) and not mf.any()
    with pytest.raises(ValueError):
        cressin.mask_from_frac({1: z, 2: np.zeros((3, 3), np.float32)}, 0.5, 2)
    with pytest.raises(KeyError):
        cressin.mask_from_frac({1: np.ones((6, 6), np.float32)}, 0.5, 2)


def test_islands_by_share_of_the_largest_and_corner_contact():
    def grid(island):
        f = np.zeros((60, 60), np.float32)
        f[0:40, 0:25] = 1  # 1000 blocks
        f[50:54, 40:45] = 1  # 20 blocks
        if island == 19:
            f[53, 44] = 0
        return f
    raw = dict(smooth_m=0.0, shrink_m=0.0)
    kept = cressin.mask_from_frac(shares(grid(20)), 1.0, 1, **raw)[0]
    assert kept[51, 42] > 0.5  # exactly 2 % stays
    gone = cressin.mask_from_frac(shares(grid(19)), 1.0, 1, **raw)[0]
    assert gone[51, 42] < 0.5
    # 19 blocks that touch the large region only at a corner belong to it.
    f = np.zeros((60, 60), np.float32)
    f[0:40, 0:25] = 1
    f[40:44, 25:30] = 1
    f[43, 29] = 0
    joined = cressin.mask_from_frac(shares(f), 1.0, 1, **raw)[0]
    assert joined[41, 27] > 0.5


def test_holes_filled_unless_they_reach_the_border():
    f = np.ones((30, 30), np.float32)
    f[12:15, 12:15] = 0
    raw = dict(smooth_m=0.0, shrink_m=0.0)
    mf, _, lost = cressin.mask_from_frac(shares(f), 1.0, 1, **raw)
    assert mf[13, 13] > 0.5
    assert lost < 0  # the filled blocks had no coverage: not counted among the covered
    g = f.copy()
    g[0:15, 13] = 0  # the same hole, now open to the grid's outer row
    mf, _, _ = cressin.mask_from_frac(shares(g), 1.0, 1, **raw)
    assert mf[13, 13] < 0.5


def test_full_cover_rim_and_radii_rounded_half_even():
    one = np.ones((20, 20), np.float32)
    mf, use, lost = cressin.mask_from_frac(shares(one, one, one), 0.5)
    assert use == 3
    keep = mf >= 0.5
    assert not keep[:2].any() and not keep[:, :2].any() and not keep[-2:].any() and not keep[:, -2:].any()
    assert keep[2, 10] and keep[10, 2] and not keep[2, 2]  # corners rounded by the opening
    assert lost == pytest.approx(1 - np.round(mf).sum() / 400)
    # A band 5 blocks wide survives an opening of radius 2.5 -> 2 (5 x 5), not 3.5 -> 4.
    band = np.zeros((30, 30), np.float32)
    band[:, 10:15] = 1
    assert cressin.mask_from_frac(shares(band), 1.0, 1, shrink_m=0.0, smooth_m=2.5)[0][15, 12] > 0.5
    assert cressin.mask_from_frac(shares(band), 1.0, 1, shrink_m=0.0, smooth_m=3.5)[0][15, 12] < 0.5
    # shrink 0.5 blocks -> no pull-in at all; 1.5 -> 2 blocks off the rim.
    assert cressin.mask_from_frac(shares(one), 1.0, 1, shrink_m=0.5, smooth_m=0.0)[2] == 0.0
    mf = cressin.mask_from_frac(shares(one), 1.0, 1, shrink_m=1.5, smooth_m=0.0)[0]
    assert mf[1, 10] < 0.5 and mf[2, 10] > 0.5


def test_share_exactly_half_is_kept():
    f = np.full((9, 9), 0.5, np.float32)
    mf, use, lost = cressin.mask_from_frac(shares(f), 1.0, 1, shrink_m=0.0, smooth_m=0.0)
    assert (mf > 0.99).all() and lost == 0.0
