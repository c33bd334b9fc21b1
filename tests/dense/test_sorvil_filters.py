"""velmora.dense.sorvil after the depth engine: two-way check, geometric filter, fusion,
hole filling, occluder depth, water, run sizing, reduced views and grey release, on small
exact scenes seen by cameras looking straight down."""
import math

import numpy as np
import pytest

from velmora.dense import sorvil as S

DOWN = np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]])  # right = east, rows = south, view = down
H = W = 40
F = 40.0
STEP = 10.0  # metres between the cameras: 8 pixels of disparity on the ground


def view(i, cx_world, w=W, h=H, f=F, height=50.0, bgr=None, **extra):
    v = S.View()
    v.i = i
    v.w, v.h = w, h
    v.fx = v.fy = f
    v.cx, v.cy = (w - 1) / 2, (h - 1) / 2
    v.Rcw = DOWN.copy()
    v.C = np.array([cx_world, 0.0, height])
    v.bgr = np.full((h, w, 3), 100, np.uint8) if bgr is None else bgr
    for k, x in extra.items():
        setattr(v, k, x)
    return v


def ground_depth(v, z_of=lambda x, y: 0.0 * x):
    """Exact depth of the surface z_of (heights by local x, y) seen at the integer pixels of
    a downward view: solve on the ray through the pixel (a few fixed-point steps)."""
    jj, ii = np.meshgrid(np.arange(v.w), np.arange(v.h))
    dx, dy = (jj - v.cx) / v.fx, (ii - v.cy) / v.fy
    d = np.full(dx.shape, v.C[2])
    for _ in range(30):
        X, Y = v.C[0] + dx * d, v.C[1] - dy * d
        d = v.C[2] - z_of(X, Y)
    return d.astype(np.float32)


@pytest.fixture
def scene():
    views = {k: view(k, STEP * k) for k in range(3)}
    maps = {k: (ground_depth(v), None, np.full((H, W), 0.1, np.float32)) for k, v in views.items()}
    srcs = {0: [1, 2], 1: [0, 2], 2: [0, 1]}
    return maps, views, srcs


def _snapshot(maps):
    return {k: tuple(None if a is None else a.copy() for a in t) for k, t in maps.items()}


def _same(maps, snap):
    for k, t in maps.items():
        for a, b in zip(t, snap[k]):
            assert (a is None and b is None) or np.array_equal(a, b)


def test_exact_maps_kept_and_outliers_removed(scene):
    maps, views, srcs = scene
    snap = _snapshot(maps)
    d0 = maps[0][0].copy()
    d0[10:14, 24:28] *= 0.7  # a blob floating above the ground
    maps[0] = (d0, None, maps[0][2])
    checked = S.lr_check(maps, views, srcs)
    assert list(checked) == [0, 1, 2]
    assert checked[0][1] is None and checked[0][2] is maps[0][2]
    assert checked[0][0].dtype == np.float32 and checked[0][0] is not maps[0][0]
    assert np.all(checked[0][0][10:14, 24:28] == 0)
    assert np.array_equal(checked[1][0], maps[1][0])  # nothing contradicts the others
    masks = S.geometric_filter(checked, views, srcs)
    assert list(masks) == [0, 1, 2] and all(m.dtype == bool and m.shape == (H, W) for m in masks.values())
    # the middle view is confirmed by both neighbours over the whole overlap, but where view 0
    # lost its depth
    assert masks[1][16:H - 3, 10:29].all() and not masks[1][10:14, 17:20].any()
    assert not masks[0][10:14, 24:28].any()
    _same({k: v for k, v in maps.items() if k != 0}, {k: v for k, v in snap.items() if k != 0})


def test_lr_check_majority_and_ties(scene):
    maps, views, srcs = scene
    # view 1 agrees, view 2 disagrees at one block of view 0: a tie keeps it
    d2 = maps[2][0].copy()
    d2[:, :] *= 1.3
    mixed = dict(maps)
    mixed[2] = (d2, None, maps[2][2])
    out = S.lr_check(mixed, views, srcs)
    assert np.count_nonzero(out[0][0]) == np.count_nonzero(maps[0][0])
    # only the disagreeing source: removed where it speaks
    out = S.lr_check(mixed, views, {0: [2], 1: [], 2: []})
    assert np.count_nonzero(out[0][0]) < np.count_nonzero(maps[0][0]) // 2
    assert np.array_equal(out[1][0], maps[1][0])  # an empty source list changes nothing
    # a source with no depth map says nothing
    out = S.lr_check({0: maps[0]}, views, {0: [1, 2]})
    assert np.array_equal(out[0][0], maps[0][0])


def test_lr_check_copy_of_itself_agrees_and_nan_counts_neither_way(scene):
    maps, views, srcs = scene
    out = S.lr_check({0: maps[0], 5: maps[0]}, {0: views[0], 5: views[0]}, {0: [5], 5: [0]})
    assert np.array_equal(out[0][0], maps[0][0])
    # a NaN return trip (source depth NaN) neither removes nor confirms
    dn = maps[1][0].copy()
    dn[:] = np.nan
    out = S.lr_check({0: maps[0], 1: (dn, None, None)}, views, {0: [1], 1: []})
    assert np.array_equal(out[0][0], maps[0][0])


@pytest.mark.parametrize("cost, limit_kept", [(0.2, True), (0.95, False), (0.5, False)])
def test_cost_limit_from_the_percentile(scene, cost, limit_kept):
    maps, views, srcs = scene
    m = {k: (d, n, np.full((H, W), cost, np.float32)) for k, (d, n, c) in maps.items()}
    out = S.geometric_filter(m, views, srcs, min_consistent=0)
    # 0.2 -> limit 0.35 keeps all; 0.95 -> 0.8 keeps none; 0.5 -> 0.5 drops cost == limit
    assert out[0].all() == limit_kept and out[0].any() == limit_kept
    assert S.geometric_filter(m, views, srcs, max_cost=0.96, min_consistent=0)[0].all()


def test_one_nan_cost_does_not_drop_the_reference(scene):
    maps, views, srcs = scene
    c = maps[0][2].copy()
    c[5, 5] = np.nan
    m = dict(maps)
    m[0] = (maps[0][0], None, c)
    out = S.geometric_filter(m, views, srcs)
    assert out[0][2:H - 3, 10:29].sum() > 0.5 * (H - 5) * 19
    assert not out[0][5, 5]


def test_geometric_filter_sources_texture_and_bounds(scene):
    maps, views, srcs = scene
    # a source listed twice confirms twice; an empty list gives nothing; min 0 gives base
    assert S.geometric_filter(maps, views, {0: [1, 1], 1: [], 2: []})[0][:, : W - 6].any()
    assert not S.geometric_filter(maps, views, {0: [1], 1: [], 2: []})[0].any()
    assert S.geometric_filter(maps, views, {0: [], 1: [], 2: []}, min_consistent=0)[0].all()
    tex = np.ones((H, W), bool)
    tex[20:, :] = False
    vs = dict(views)
    vs[1] = view(1, STEP, tex_mask=tex)
    out = S.geometric_filter(maps, vs, srcs)
    assert out[1][:20].any() and not out[1][20:].any()
    # a source with depth 0 at the landing pixel never confirms
    m = dict(maps)
    m[2] = (np.zeros((H, W), np.float32), None, maps[2][2])
    m[0] = (maps[0][0], None, maps[0][2])
    assert not S.geometric_filter(m, views, srcs)[1].any()


def test_geometric_filter_missing_entries_raise(scene):
    maps, views, srcs = scene
    with pytest.raises(KeyError):
        S.geometric_filter(maps, views, {0: [1], 1: [0]})
    with pytest.raises(KeyError):
        S.lr_check(maps, {0: views[0]}, srcs)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        S.geometric_filter({0: (maps[0][0], None)}, views, srcs)
    # a source map smaller than its view would be read past its end
    small = dict(maps)
    small[1] = tuple(a[:5, :5].copy() for a in (maps[1][0], maps[1][2]))
    small[1] = (small[1][0], None, small[1][1])
    for check in (S.lr_check, S.geometric_filter):
        with pytest.raises(IndexError, match="source view"):
            check(small, views, srcs)
    # a cost map or texture mask of another shape than the depth map would be read past its end
    short = dict(maps)
    short[0] = (maps[0][0], None, maps[0][2][:5, :5].copy())
    tex = dict(views)
    tex[0] = view(0, 0.0, tex_mask=np.ones((5, 5), bool))
    for m, vs, what in ((short, views, "cost map"), (maps, tex, "texture mask")):
        with pytest.raises(ValueError, match=what):
            S.geometric_filter(m, vs, srcs)


# ---------------------------------------------------------------- fusion

def _fuse_views():
    bgr = np.zeros((2, 2, 3), np.uint8)
    v0 = view(0, 0.0, w=2, h=2, f=1.0, height=10.0, bgr=bgr.copy())
    v1 = view(1, 0.0, w=2, h=2, f=1.0, height=10.0, bgr=bgr.copy())
    v0.cx = v0.cy = v1.cx = v1.cy = 0.0
    return v0, v1


def test_fuse_merges_voxels_truncates_colour_and_orders_rows():
    v0, v1 = _fuse_views()
    v0.bgr[0, 0] = (0, 0, 255)
    v1.bgr[0, 0] = (0, 0, 254)
    v2 = view(2, 0.0, w=2, h=2, f=1.0, height=10.0, bgr=np.zeros((2, 2, 3), np.uint8))
    v2.cx = v2.cy = 0.0
    v2.bgr[0, 0] = (0, 0, 254)
    views = {0: v0, 1: v1, 2: v2}
    d = np.full((2, 2), 10.0, np.float32)  # pixel (0, 0) lands on (0, 0, 0) for each view
    one = np.zeros((2, 2), bool)
    one[0, 0] = True
    maps = {k: (d, None, None) for k in views}
    xyz, rgb, cnt = S.fuse(maps, {2: one, 0: one, 1: one}, views, voxel=0.5,
                           progress=lambda *_: pytest.fail("progress called"))
    assert xyz.dtype == np.float64 and rgb.dtype == np.uint8 and cnt.dtype == np.int32
    assert cnt.tolist() == [3] and rgb.tolist() == [[254, 0, 0]]
    assert np.allclose(xyz, [[0, 0, 0]])
    # rows in key order (x, then y, then z) whatever the image order
    full = np.ones((2, 2), bool)
    xyz, rgb, cnt = S.fuse({0: (d, None, None)}, {0: full}, {0: v0}, 0.5)
    assert xyz.tolist() == sorted(xyz.tolist())
    assert xyz.shape == (4, 3) and cnt.tolist() == [1, 1, 1, 1]


def test_fuse_batches_agree_and_empty_inputs():
    rng = np.random.default_rng(3)
    views = {k: view(k, 3.0 * k, bgr=rng.integers(0, 256, (H, W, 3), dtype=np.uint8)) for k in range(5)}
    maps = {k: (ground_depth(v, lambda x, y: 0.3 * np.sin(x)), None, None) for k, v in views.items()}
    masks = {k: rng.random((H, W)) < 0.7 for k in views}
    masks[3][:] = False  # still counts towards the merges
    a = S.fuse(maps, masks, views, 0.4, batch=1)
    b = S.fuse(maps, masks, views, 0.4)
    c = S.fuse(maps, masks, views, 0.4, batch=3)
    for x in (b, c):
        assert np.array_equal(a[1], x[1]) and np.array_equal(a[2], x[2])
        assert np.allclose(a[0], x[0], rtol=0, atol=1e-9)
    assert a[2].sum() == sum(m.sum() for m in masks.values())
    e = S.fuse({}, {}, {}, 0.5)
    assert [x.shape for x in e] == [(0, 3), (0, 3), (0,)]
    assert [x.dtype for x in e] == [np.float64, np.uint8, np.int32]


def test_fuse_compact_and_spread_images_sum_alike():
    """An image whose voxels fill a small box and the same image with one point far off (a
    box mostly empty) give the same rows for the shared voxels, sums bit for bit."""
    rng = np.random.default_rng(5)
    v0 = view(0, 0.0, bgr=rng.integers(0, 256, (H, W, 3), dtype=np.uint8))
    d = ground_depth(v0, lambda x, y: 3.0 * np.sin(0.2 * x) + 0.01 * x * y)
    m = np.ones((H, W), bool)
    m[0, 0] = False
    xyz, rgb, cnt = S.fuse({0: (d, None, None)}, {0: m}, {0: v0}, 5.0)
    assert len(cnt) < m.sum() / 4  # voxels shared by many pixels
    far = d.copy()
    far[0, 0] *= 50.0
    xyz2, rgb2, cnt2 = S.fuse({0: (far, None, None)}, {0: np.ones((H, W), bool)}, {0: v0}, 5.0)
    lone = np.flatnonzero(xyz2[:, 2] < -1000)
    assert len(lone) == 1 and cnt2[lone].tolist() == [1]
    keep = np.ones(len(cnt2), bool)
    keep[lone] = False
    assert np.array_equal(xyz2[keep], xyz) and np.array_equal(rgb2[keep], rgb) and np.array_equal(cnt2[keep], cnt)


def test_fuse_every_pixel_its_own_voxel_in_a_spread_image():
    """Voxels finer than the pixels, with one point far off (a box too sparse to tabulate):
    every pixel is its own row, in key order, however many distinct voxels the image has."""
    rng = np.random.default_rng(8)
    v0 = view(0, 0.0, w=120, h=90, bgr=rng.integers(0, 256, (90, 120, 3), dtype=np.uint8))
    with np.errstate(all="ignore"):  # rays near the horizon
        d = ground_depth(v0, lambda x, y: 3.0 * np.sin(0.2 * x) + 0.01 * x * y)
    m = np.isfinite(d) & (d > 0)
    assert m.sum() > 8000
    d[np.unravel_index(np.argmax(m), m.shape)] *= 50.0
    xyz, rgb, cnt = S.fuse({0: (d, None, None)}, {0: m}, {0: v0}, 0.001)
    # points beyond the key range (the far one, rays near the horizon) are left out
    assert (cnt == 1).all() and len(cnt) + S.fuse.dropped == m.sum() and len(cnt) > 8000
    q = np.floor(xyz / 0.001).astype(np.int64) + 1048576
    key = (q[:, 0] << 42) | (q[:, 1] << 21) | q[:, 2]
    assert (np.diff(key) > 0).all()
    ys, xs = np.nonzero(m)
    colours = set(map(tuple, v0.bgr[ys, xs][:, ::-1].tolist()))
    assert set(map(tuple, rgb.tolist())) <= colours


def test_fuse_boundaries_faults_and_errors():
    v0, _ = _fuse_views()
    d = np.array([[10.0, 10.0], [10.0, np.inf]], np.float32)
    m = np.ones((2, 2), bool)
    # pixel (0, 1) lands on x = 1.0 (voxel 2 at 0.5 m), (1, 0) on y = -1.0; the inf point is left out
    xyz, _, cnt = S.fuse({0: (d, None, None)}, {0: m}, {0: v0}, 0.5)
    assert cnt.sum() == 3 and np.isfinite(xyz).all() and S.fuse.dropped == 1
    far = np.array([[1e6, 10.0], [10.0, 10.0]], np.float32)  # z = 10 - 1e6: beyond the key range at 0.1 m
    xyz, _, cnt = S.fuse({0: (far, None, None)}, {0: m}, {0: v0}, 0.1)
    assert cnt.sum() == 3 and S.fuse.dropped == 1
    S.fuse({0: (d, None, None)}, {0: np.zeros((2, 2), bool)}, {0: v0}, 0.5)
    assert S.fuse.dropped == 0
    for bad in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError):
            S.fuse({0: (d, None, None)}, {0: m}, {0: v0}, bad)
    with pytest.raises(KeyError):
        S.fuse({}, {0: m}, {0: v0}, 0.5)


# ---------------------------------------------------------------- hole filling

def _box(x, y):
    return np.where((np.abs(x - 1.0) < 3) & (np.abs(y) < 3), 8.0, 0.0)


def test_fill_holes_ground_from_ground_with_roof_edges_kept():
    v = view(0, 0.0, w=80, h=80, f=60.0)
    d = ground_depth(v, _box)
    roof = d < 45
    guide = np.where(roof, 200, 60).astype(np.uint8)[::2, ::2].copy()
    v.guide = guide
    valid = np.ones_like(roof)
    hole = np.zeros_like(roof)
    hole[30:50, 40:62] = True  # half roof, half ground beside it
    valid &= ~hole
    cost = np.zeros(d.shape, np.float16)
    snap = valid.copy()
    fm, fk = S.fill_holes({0: (d, np.zeros(d.shape + (3,), np.float32), cost)}, {0: valid}, {0: v})
    full, normal, c = fm[0]
    assert normal is None and c is cost and full.dtype == np.float32
    assert np.array_equal(full[valid], d[valid]) and np.array_equal(valid, snap)
    new = fk[0]
    assert not (new & valid).any() and (full[new] > 0).all()
    g = new & ~roof
    g[:, 60:] = False
    assert g.sum() > 50
    assert np.median(np.abs(full[g] - d[g]) / d[g]) < 0.01
    # far_power 4 leaves fewer skirt points (ground pixels filled well above ground) than 0
    skirt = lambda p: np.count_nonzero(S.fill_holes({0: (d, None, cost)}, {0: valid}, {0: v}, far_power=p)[0][0][0][g] < d[g] - 1.0)
    assert skirt(4.0) <= skirt(0.0)


def test_fill_holes_left_out_references_and_odd_sizes():
    d = np.full((9, 7), 20.0, np.float32)
    v = view(0, 0.0, w=7, h=9)
    none = np.zeros((9, 7), bool)
    odd = np.zeros((9, 7), bool)
    odd[1::2, :] = True
    fm, fk = S.fill_holes({0: (d, None, None), 1: (d, None, None)}, {0: none, 1: odd}, {})
    assert fm == {} and fk == {}
    m = np.zeros((9, 7), bool)
    m[0:4, 0:4] = True
    fm, fk = S.fill_holes({0: (d, None, None)}, {0: m}, {0: v})  # no guide: grey 128 everywhere
    assert fm[0][0].shape == (9, 7) and fk[0].shape == (9, 7)
    assert np.array_equal(fm[0][0][m], d[m])
    assert (fm[0][0][~m & ~fk[0]] == 0).all()
    for kw in ({"sigmas": ()}, {"bins": 0}):
        fm, fk = S.fill_holes({0: (d, None, None)}, {0: m}, {0: v}, **kw)
        assert not fk[0].any() and (fm[0][0][~m] == 0).all()


def test_fill_holes_zero_median_depth_stays_finite():
    d = np.zeros((20, 20), np.float32)
    d[0, 0] = 5.0
    m = np.ones((20, 20), bool)
    m[8:12, 8:12] = False
    fm, fk = S.fill_holes({0: (d, None, None)}, {0: m}, {0: view(0, 0.0, w=20, h=20)})
    assert np.isfinite(fm[0][0]).all()


# ---------------------------------------------------------------- occluder depth

def test_occluder_depth_table():
    d = np.array([[12.5, 12.5, 12.5, 0.0, 7.0]], np.float32)
    c = np.array([[0.49, 0.5, 0.51, 0.1, 3.0]], np.float16)
    m = np.array([[False, False, False, False, True]])
    out = S.occluder_depth({4: (d, None, c)}, {4: m, 9: m})
    assert list(out) == [4] and out[4].dtype == np.float32
    assert out[4].tolist() == [[12.5, 0.0, 0.0, 0.0, 7.0]]
    assert S.occluder_depth({4: (d, None, c)}, {4: m}, max_cost=1.0)[4].tolist() == [[12.5, 12.5, 12.5, 0.0, 7.0]]
    assert S.occluder_depth({}, {}) == {}
    with pytest.raises(KeyError):
        S.occluder_depth({4: (d, None, c)}, {})


# ---------------------------------------------------------------- water

def test_level_at_half_open_cells():
    L = np.array([[1.0, np.nan], [2.0, 3.0]], np.float32)
    w = (10.0, 20.0, 1.0, L)
    X = np.array([10.0, 11.0, 10.5, 9.999, 12.0, 10.0, 11.5])
    Y = np.array([20.0, 20.0, 19.0, 20.0, 19.0, 18.0, 18.5])
    out = S._level_at(w, X, Y)
    assert out.dtype == np.float32
    assert np.array_equal(out, [1.0, np.nan, 2.0, np.nan, np.nan, np.nan, 3.0], equal_nan=True)
    with pytest.raises(ValueError):
        S._level_at((10.0, 20.0, L), X, Y)


def _pond_scene(level=-1.0):
    v = view(0, 0.0, w=40, h=40, f=40.0, height=50.0)
    L = np.full((40, 40), np.nan, np.float32)
    L[10:30, 10:30] = level  # a pond 20 m across centred under the camera (1 m cells from -20, 20)
    water = (-20.0, 20.0, 1.0, L)
    d = ground_depth(v)  # ground at 0
    return v, water, d


def test_water_surface_fills_lifts_and_keeps():
    v, water, d = _pond_scene()
    mask = np.ones(d.shape, bool)
    d = d.copy()
    t = 51.0  # the plane at -1 seen from 50 m
    d[20, 20] = 0.0                 # empty: filled
    d[20, 21] = t + 2.0             # reflection 2 m below: lifted
    d[20, 22] = t + 0.4             # 0.4 m below: kept
    d[20, 23] = 45.0                # above the water: kept
    mask[21, 20] = False            # untrusted: filled
    cost = np.full(d.shape, 0.7, np.float16)
    maps = {0: (d, None, cost), 1: (ground_depth(view(1, 500.0)), None, cost)}
    views = {0: v, 1: view(1, 500.0)}
    masks = {0: mask, 1: np.ones(d.shape, bool)}
    snap = (d.copy(), mask.copy())
    nm, nk, n = S.water_surface(maps, masks, views, water)
    assert nm[1] is maps[1] and nk[1] is masks[1]  # rays of view 1 meet no water
    nd, nn, nc = nm[0]
    assert nn is None and nd.dtype == np.float32 and nc.dtype == np.float16
    assert abs(nd[20, 20] - t) < 1e-4 and abs(nd[20, 21] - t) < 1e-3 and nc[20, 21] == 0
    assert nd[20, 22] == d[20, 22] and nd[20, 23] == 45.0 and nc[20, 22] == cost[20, 22]
    assert nk[0][21, 20] and nk[0][20, 20]
    # every pond pixel of the ground map lies 1 m below the plane: all lifted
    assert n == np.count_nonzero(np.abs(nd - t) < 1e-3)
    assert np.array_equal(d, snap[0]) and np.array_equal(mask, snap[1])
    import velmora.dense.sorvil as mod
    old = mod.WATER_UNDER_M
    try:
        mod.WATER_UNDER_M = 5.0
        assert S.water_surface(maps, masks, views, water)[2] == 1 + 1  # only the empty and untrusted pixel
    finally:
        mod.WATER_UNDER_M = old


def test_water_surface_lowest_level_and_no_levels():
    v, water, d = _pond_scene()
    L = water[3].copy()
    maps = {0: (d, None, np.zeros(d.shape, np.float16))}
    masks = {0: np.zeros(d.shape, bool)}
    nm, nk, n = S.water_surface(maps, masks, {0: v}, (-20.0, 20.0, 1.0, np.full_like(L, np.nan)))
    assert n == 0 and nm[0] is maps[0] and nk[0] is masks[0] and nm is not maps
    L2 = L.copy()
    L2[20:25, 10:30] = 2.0  # a second water body at 2 m, y from -5 to 0
    nm, nk, n = S.water_surface(maps, masks, {0: v}, (-20.0, 20.0, 1.0, L2))
    depth = nm[0][0]
    assert np.isclose(depth[21, 20], 48.0, atol=1e-3)  # meets only the 2 m water inside its area
    assert np.isclose(depth[23, 20], 51.0, atol=1e-3)  # meets both inside their areas: the lower
    assert np.isclose(depth[12, 20], 51.0, atol=1e-3) and depth[2, 20] == d[2, 20]
    with pytest.raises(IndexError):
        S.water_surface(maps, masks, {0: v}, (0.0, 0.0, 1.0))
    with pytest.raises(KeyError):
        S.water_surface(maps, {}, {0: v}, water)


def test_water_dsm_sets_exactly_its_cells():
    L = np.full((4, 4), np.nan, np.float32)
    L[1:3, 1:3] = 5.0
    water = (0.0, 4.0, 1.0, L)
    x0, y1, res = 0.0, 4.0, 0.5
    Z = np.full((8, 8), 9.0, np.float64)
    sup = np.zeros((8, 8), np.uint8)
    out = S.water_dsm((x0, y1, Z, res, sup), water)
    assert out[0] is x0 and out[1] is y1 and out[3] is res
    assert out[2].dtype == np.float32 and out[4].dtype == np.uint8
    wet = np.zeros((8, 8), bool)
    wet[2:6, 2:6] = True
    assert np.array_equal(out[2] == 5.0, wet) and np.array_equal(out[4] == 1, wet)
    assert (Z == 9.0).all() and (sup == 0).all()
    with pytest.raises(ValueError):
        S.water_dsm((x0, y1, Z, res), water)


# ---------------------------------------------------------------- sizing and views

@pytest.mark.parametrize("gpus, seconds", [(2, 510.0), (1, 930.0), (4, 300.0), (0, 930.0), (-3, 930.0)])
def test_estimate_dense(gpus, seconds):
    s, ram, disk = S.estimate_dense(100, 1368, 912, gpus)
    assert math.isclose(s, seconds) and math.isclose(ram, 2.9457088) and math.isclose(disk, 12.3513984)


def test_memory_ok_and_empty_runs():
    assert S.estimate_dense(0, 1368, 912) == (0.0, 0.7, 0.0)
    assert S.memory_ok(0, 10, 10, 0.875) and not S.memory_ok(0, 10, 10, 0.87)
    assert not S.memory_ok(5, 10, 10, 0)
    ram = S.estimate_dense(10, 100, 100)[1]
    assert S.memory_ok(10, 100, 100, ram / 0.8)
    with pytest.raises(TypeError):
        S.estimate_dense("3", 10, 10)


def test_downscale_views():
    v = view(3, 0.0, w=1001, h=751, f=1000.0)
    v.cx, v.cy = 500.5, 375.5
    v.gray = np.arange(751 * 1001, dtype=np.int64).reshape(751, 1001).astype(np.int16)
    v.tex_mask = np.ones((751, 1001), bool)
    u = view(4, 0.0)
    # Ramps along the columns and along the rows: a reduced pixel's value tells which point of
    # the full view it shows.
    u.gray = np.repeat((10 * np.arange(W, dtype=np.int16))[None], H, 0)
    t = view(5, 0.0)
    t.gray = np.ascontiguousarray(u.gray.T)
    out = S._downscale_views({3: v, 4: u, 5: t})
    assert list(out) == [3, 4, 5]
    d = out[3]
    # The principal point follows the pixel centres: reduced pixel a shows full pixels 2a, 2a + 1.
    assert (d.w, d.h, d.fx, d.fy, d.cx, d.cy) == (500, 375, 500.0, 500.0, 250.0, 187.5)
    a = np.arange(W // 2)
    seen = out[4].gray[0] / 10.0
    assert np.allclose((a - out[4].cx) / out[4].fx, (seen - u.cx) / u.fx)
    seen = out[5].gray[:, 0] / 10.0
    assert np.allclose((a - out[5].cy) / out[5].fy, (seen - t.cy) / t.fy)
    assert d.bgr is v.bgr and d.Rcw is v.Rcw and d.C is v.C
    assert d.gray.shape == (375, 500) and d.gray.dtype == np.int16
    assert d.tex_mask.shape == (375, 500) and d.tex_mask.dtype == bool and d.tex_mask.all()
    assert out[4].tex_mask is None
    for k in ("guide", "obl"):
        with pytest.raises(AttributeError):
            getattr(d, k)
    assert v.gray.shape == (751, 1001)
    v.gray = None
    with pytest.raises(Exception):
        S._downscale_views({3: v})


@pytest.mark.parametrize("g, guide", [(0, 128), (256, 148), (100, 135), (3000, 255), (-2000, 0)])
def test_release_gray_guide(g, guide):
    v = view(0, 0.0, w=1001, h=751)
    v.gray = np.full((751, 1001), g, np.int16)
    S._release_gray({0: v})
    assert v.gray is None and v.guide.dtype == np.uint8 and v.guide.shape == (375, 500)
    assert (v.guide == guide).all()
    kept = v.guide
    S._release_gray({0: v})
    assert v.guide is kept


def test_release_gray_needs_the_field():
    v = view(0, 0.0)
    with pytest.raises(AttributeError):
        S._release_gray({0: v})
