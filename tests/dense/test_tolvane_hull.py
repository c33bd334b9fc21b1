"""The visual-hull steps of velmora.dense.tolvane on small synthetic inputs: floor plane,
silhouette clean-up, carving, the hull surface (against SciPy and scikit-image) and the
painter's depth."""

import numpy as np
import pytest
from scipy import ndimage

from velmora.dense import sorvil, tolvane

EMPTY = ("Khối hình bóng rỗng: tách vật thể khỏi thảm thất bại (không có voxel nào mọi ảnh "
         "đều coi là vật thể).")


def view(C, Rcw, w=64, h=48, f=50.0, cx=None, cy=None, bgr=None):
    v = sorvil.View()
    v.i = 0
    v.w, v.h = w, h
    v.fx = v.fy = float(f)
    v.cx = float((w - 1) / 2 if cx is None else cx)
    v.cy = float((h - 1) / 2 if cy is None else cy)
    v.Rcw = np.asarray(Rcw, float)
    v.C = np.asarray(C, float)
    v.bgr = np.zeros((h, w, 3), np.uint8) if bgr is None else bgr
    return v


# Looking straight down from above the origin (columns: right, down, viewing axis).
DOWN = np.array([[1.0, 0, 0], [0, -1, 0], [0, 0, -1]]).T


def look_at(C, target=(0, 0, 0)):
    """Rcw of a camera at C looking at target, image rows downwards along -z where possible."""
    C = np.asarray(C, float)
    zc = np.asarray(target, float) - C
    zc /= np.linalg.norm(zc)
    up = np.array([0, 0, 1.0]) if abs(zc[2]) < 0.99 else np.array([0, 1.0, 0])
    xc = np.cross(zc, up)
    xc /= np.linalg.norm(xc)
    yc = np.cross(zc, xc)
    return np.column_stack([xc, yc, zc])


# ---------------------------------------------------------------- floor plane

def floor_scene(z0=0.0, cams_below=False, seed=1):
    rng = np.random.default_rng(seed)
    floor = np.column_stack([rng.uniform(-50, 50, (1000, 2)), np.full(1000, z0)])
    floor[:, 2] += rng.normal(0, 0.02, 1000)
    obj = np.column_stack([rng.uniform(-5, 5, (200, 2)), z0 + rng.uniform(1, 30, 200)])
    X = np.vstack([floor, obj])
    ang = np.linspace(0, 2 * np.pi, 12, endpoint=False)
    C = np.column_stack([40 * np.cos(ang), 40 * np.sin(ang), z0 + np.linspace(20, 60, 12)])
    if cams_below:
        C[:, 2] = 2 * z0 - C[:, 2]
    return X, C


@pytest.mark.parametrize("z0,below,n_z,h", [(0.0, False, 1, 0.0), (0.0, True, -1, 0.0),
                                             (5.0, False, 1, 5.0), (5.0, True, -1, -5.0)])
def test_floor_plane_faces_the_cameras(z0, below, n_z, h):
    X, C = floor_scene(z0, below)
    n, hh, share = tolvane.fit_floor(X, C)
    assert n.dtype == np.float64 and abs(np.linalg.norm(n) - 1) < 1e-12
    assert n[2] * n_z > 0.9999
    assert hh == pytest.approx(h, abs=0.01)
    assert share == pytest.approx(1000 / 1200, abs=0.005)
    # Repeatable from the seed; another seed refits to the same floor.
    assert tolvane.fit_floor(X, C)[1] == hh
    n2, h2, _ = tolvane.fit_floor(X, C, seed=7)
    assert np.allclose(n2, n, atol=1e-3) and h2 == pytest.approx(hh, abs=0.01)


def test_floor_plane_edges():
    # A point exactly tol from the floor is not on it.
    g = np.stack(np.meshgrid(np.arange(5.0), np.arange(4.0)), -1).reshape(-1, 2)
    X = np.vstack([np.column_stack([g, np.zeros(20)]), [[2.0, 1.5, 0.5]]])
    n, h, share = tolvane.fit_floor(X, [[0, 0, 10.0]], tol=0.5)
    assert share == 20 / 21 and abs(n[2]) == pytest.approx(1.0) and h == pytest.approx(0.0, abs=1e-12)
    # Three points: the plane through them.
    P = np.array([[0, 0, 1.0], [1, 0, 1.0], [0, 1, 2.0]])
    n, h, share = tolvane.fit_floor(P, [[0, 0, 100.0]])
    assert share == 1.0 and np.allclose(P @ n, h)
    with pytest.raises(ValueError):
        tolvane.fit_floor(P[:2], [[0, 0, 1.0]])
    with pytest.raises(ValueError):
        tolvane.fit_floor(np.column_stack([np.arange(30.0), 2 * np.arange(30.0), np.zeros(30)]),
                          [[0, 0, 1.0]])


# ---------------------------------------------------------------- silhouette clean-up

def blob_view(w=200, h=150, u=100.0, t=75.0):
    # A camera above the origin whose principal point shows the origin at (u, t).
    return view((0, 0, 10.0), DOWN, w=w, h=h, f=100.0, cx=u, cy=t)


def disc(shape, cy, cx, r):
    yy, xx = np.mgrid[:shape[0], :shape[1]]
    return (yy - cy) ** 2 + (xx - cx) ** 2 <= r * r


def test_blob_keeps_the_piece_with_most_window_pixels():
    shape = (150, 200)
    near = disc(shape, 75, 100, 6)            # on the centre, small
    big = np.zeros(shape, bool)
    big[40:110, 112:190] = True               # off the centre, most window pixels
    speck = np.zeros(shape, bool)
    speck[10, 10] = True
    m = (near | big | speck).astype(np.uint8) * 255
    out = tolvane.object_blob(m, blob_view())
    assert out.dtype == bool and out.shape == shape
    assert out[75, 150] and out[45, 185] and not out[75, 100] and not out[10, 10]
    # Grown by the 7 x 7 dilation, 3 pixels.
    assert out[75, 109] and not out[75, 108]


def test_blob_fills_closed_holes_only():
    shape = (150, 200)
    ring = disc(shape, 75, 100, 40) & ~disc(shape, 75, 100, 25)
    out = tolvane.object_blob(ring, blob_view(u=100 + 32))
    assert out[75, 100]
    opened = ring.copy()
    opened[70:81, 50:80] = False              # a gap to the outside
    out = tolvane.object_blob(opened, blob_view(u=100 + 32))
    assert not out[75, 100] and out[75, 133]
    # A hole open to the border stays.
    edge = np.zeros(shape, bool)
    edge[:, :60] = True
    edge[70:80, 0:30] = False
    out = tolvane.object_blob(edge, blob_view(u=40))
    assert not out[75, 5] and out[50, 5]


@pytest.mark.parametrize("case", ["off image", "no piece in window", "no pixel"])
def test_blob_without_a_piece_is_empty(case):
    shape = (150, 200)
    m = disc(shape, 75, 100, 20)
    if case == "off image":
        v = blob_view(u=-0.6)
    elif case == "no piece in window":
        m = np.zeros(shape, bool)
        m[:, 141:] = True                     # starts 41 pixels right of the centre
        v = blob_view()
    else:
        v = view((0, 0, 0.0), DOWN, w=200, h=150)   # the origin at the camera centre
    assert not tolvane.object_blob(m, v).any()
    # -0.5 rounds to 0 and is inside.
    m2 = np.zeros(shape, bool)
    m2[60:90, 0:20] = True
    assert tolvane.object_blob(m2, blob_view(u=-0.5)).any()


# ---------------------------------------------------------------- carving

@pytest.mark.parametrize("rho,vox,na,nc", [(18.0, 18.0 / 110, 220, 121), (15.0, 15.0 / 110, 221, 122),
                                           (1.0, 1.0, 2, 2), (1.0, 0.4, 5, 3)])
def test_carve_grid_size_and_frame(rho, vox, na, nc):
    lines = []
    occ, fr = tolvane.carve({}, {}, np.array([0, 0, 1.0]), 0.0, rho, vox, min_views=0,
                            progress=lines.append)
    assert occ.shape == (na, na, nc) and occ.dtype == bool and occ.all()
    c0, ex, ey, n, r, vx = fr
    assert np.array_equal(c0, [0, 0, 0]) and np.array_equal(ex, [0, 1, 0]) and np.array_equal(ey, [-1, 0, 0])
    assert (r, vx) == (rho, vox)
    N = na * na * nc
    assert lines == [f"  Khối: {N:,}/{N:,} voxel còn lại ({na}×{na}×{nc}, ô {vox:.3f})"]
    assert not tolvane.carve({}, {}, n, 0.0, rho, vox, progress=None)[0].any()


def test_carve_axes_and_origin():
    for n0, ref in [(0.9, (0, 1, 0)), (0.8999, (1, 0, 0))]:
        n = np.array([n0, 0, np.sqrt(1 - n0 * n0)])
        _, (c0, ex, ey, nn, _, _) = tolvane.carve({}, {}, n, 2.0, 1.0, 1.0, progress=None)
        e = np.cross(n, ref)
        assert np.allclose(ex, e / np.linalg.norm(e)) and np.allclose(ey, np.cross(n, ex))
        assert np.allclose(np.cross(ex, ey), n) and np.allclose(c0, 2.0 * n)


@pytest.mark.parametrize("bad", [0.0, -0.5, np.nan, np.inf])
def test_carve_refuses_bad_sizes(bad):
    n = np.array([0, 0, 1.0])
    with pytest.raises(ValueError):
        tolvane.carve({}, {}, n, 0.0, bad, 0.1, progress=None)
    with pytest.raises(ValueError):
        tolvane.carve({}, {}, n, 0.0, 18.0, bad, progress=None)


def test_carve_refuses_a_grid_beyond_memory():
    # 36000 x 36000 x 19800 cells: refused before anything is allocated.
    with pytest.raises(MemoryError, match="vox"):
        tolvane.carve({}, {}, np.array([0, 0, 1.0]), 0.0, 18.0, 0.001, progress=None)


def ring_views(k, full=True):
    """Six cameras round the grid, each seeing every cell; the first k with empty masks."""
    views, masks = {}, {}
    for i in range(6):
        a = 2 * np.pi * i / 6
        C = (30 * np.cos(a), 30 * np.sin(a), 10.0)
        views[i] = view(C, look_at(C, (0, 0, 0.5)), w=80, h=60, f=200.0)
        masks[i] = np.zeros((60, 80), bool) if i < k else np.ones((60, 80), bool)
    return views, masks


@pytest.mark.parametrize("k,tol,min_views,kept", [(1, 1, 6, True), (2, 1, 6, False), (0, 0, 6, True),
                                                  (1, 0, 6, False), (0, 1, 7, False), (6, 6, 6, True)])
def test_carve_keep_rule(k, tol, min_views, kept):
    views, masks = ring_views(k)
    occ, _ = tolvane.carve(views, masks, np.array([0, 0, 1.0]), 0.0, 1.0, 1.0, tol_views=tol,
                           min_views=min_views, progress=None)
    assert occ.shape == (2, 2, 2) and (occ.all() if kept else not occ.any())


def test_carve_depth_limit_and_cameras_behind():
    # Straight up from the floor at z = 0: layer k = 0 lies exactly 0.5 deep, k = 1 1.5.
    up = np.array([[1.0, 0, 0], [0, 1, 0], [0, 0, 1]])
    v = view((0.0, 0.0, 0.0), up, w=400, h=400, f=100.0)
    one = dict(tol_views=0, min_views=1, progress=None)
    occ, _ = tolvane.carve({3: v}, {3: np.ones((400, 400), bool)}, np.array([0, 0, 1.0]), 0.0, 1.0,
                           1.0, **one)
    assert not occ[:, :, 0].any() and occ[:, :, 1].all()
    # Above the grid looking up: every cell is behind the camera, though u, v land inside.
    v.C = np.array([0.0, 0.0, 3.0])
    occ, _ = tolvane.carve({3: v}, {3: np.ones((400, 400), bool)}, np.array([0, 0, 1.0]), 0.0, 1.0,
                           1.0, **one)
    assert not occ.any()
    with pytest.raises(KeyError):
        tolvane.carve({3: v}, {}, np.array([0, 0, 1.0]), 0.0, 1.0, 1.0, **one)


# ---------------------------------------------------------------- hull surface

def reference_hull(occ):
    from skimage import measure
    lab, m = ndimage.label(occ)
    counts = np.bincount(lab.ravel())
    counts[0] = 0
    g = np.pad((lab == counts.argmax()).astype(np.float32), 2)
    g = ndimage.gaussian_filter(g, 1.0)
    V, F, _, _ = measure.marching_cubes(g, 0.5)
    return V, F


UNIT = (np.zeros(3), np.array([1.0, 0, 0]), np.array([0, 1.0, 0]), np.array([0, 0, 1.0]), 0.0, 1.0)


@pytest.mark.parametrize("seed,density", [(0, None), (1, None), (2, None), (3, None),
                                          (0, 0.45), (1, 0.45), (7, 0.3), (8, 0.6)])
def test_hull_mesh_matches_scikit_image(seed, density):
    # Smooth blobs, and speckled grids whose smoothed values cross 0.5 in saddles (faces
    # and cube interiors that need the ambiguity tests and centre vertices).
    rng = np.random.default_rng(seed)
    if density is None:
        occ = ndimage.gaussian_filter(rng.normal(size=(14, 14, 9)), 1.2) > 0.05
    else:
        occ = rng.random((16, 16, 12)) < density
    Vr, Fr = reference_hull(occ)
    V, F = tolvane.hull_mesh(occ, UNIT)
    assert V.dtype == np.float64 and F.dtype == np.int32
    assert V.shape == Vr.shape and F.shape == Fr.shape
    assert np.abs(V - (Vr - 1.5)).max() < 1e-6
    assert np.array_equal(F, Fr)


def test_hull_mesh_frame_and_flat_floor():
    occ = np.zeros((20, 20, 14), bool)
    occ[2:18, 3:17, 0:12] = True
    c0, ex, ey, n = np.array([1.0, 2, 3]), np.array([0, 1.0, 0]), np.array([-1.0, 0, 0]), np.array([0, 0, 1.0])
    rho, vox = 1.5, 0.25
    V, F = tolvane.hull_mesh(occ, (c0, ex, ey, n, rho, vox))
    Vr, Fr = reference_hull(occ)
    a = Vr - 2
    want = (c0 + ((a[:, :1] + 0.5) * vox - rho) * ex + ((a[:, 1:2] + 0.5) * vox - rho) * ey
            + ((a[:, 2:] + 0.5) * vox) * n)
    assert np.allclose(V, want, atol=1e-6) and np.array_equal(F, Fr)
    # The underside of a block on the bottom layer lies on the floor plane.
    assert abs((V - c0) @ n).min() < 1e-3 * vox


def test_hull_mesh_largest_piece():
    occ = np.zeros((14, 14, 8), bool)
    occ[1:5, 1:5, 1:5] = True                 # 64 cells, met first
    occ[8:13, 8:13, 1:6] = True               # 125 cells
    occ[5, 5, 5] = True                       # touches the first only at a corner
    V, _ = tolvane.hull_mesh(occ, UNIT)
    assert V[:, 0].min() > 6
    occ[8:13, 8:13, 1:6] = False
    occ[9:13, 9:13, 1:5] = True               # equal sizes: the first in scan order
    V, _ = tolvane.hull_mesh(occ, UNIT)
    assert V[:, 0].max() < 6


def test_hull_mesh_closed_at_the_border_and_failures():
    occ = np.ones((5, 5, 4), bool)
    V, F = tolvane.hull_mesh(occ, UNIT)
    e = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), axis=1)
    _, uses = np.unique(e, axis=0, return_counts=True)
    assert (uses == 2).all()
    with pytest.raises(RuntimeError) as err:
        tolvane.hull_mesh(np.zeros((4, 4, 4), bool), UNIT)
    assert str(err.value) == EMPTY
    small = np.zeros((6, 6, 6), bool)
    small[2:4, 2:4, 2:4] = True
    with pytest.raises(ValueError):
        tolvane.hull_mesh(small, UNIT)
    small[1:4, 1:4, 1:4] = True
    assert len(tolvane.hull_mesh(small, UNIT)[1]) > 0


# ---------------------------------------------------------------- painter's depth

def test_render_depth_far_to_near():
    v = view((0, 0, 0.0), np.eye(3), w=40, h=30, f=20.0)
    # A far face over the whole image and a nearer small one in the middle; a long face
    # whose mean depth is smaller although it is farther where it overlaps the small one.
    V = np.array([[-100, -100, 10.0], [100, -100, 10.0], [0, 100, 10.0],
                  [-1, -1, 5.0], [1, -1, 5.0], [0, 1, 5.0],
                  [-2, -0.5, 1.0], [2, -0.5, 1.0], [0.5, 0.5, 9.0]])
    F = np.array([[0, 1, 2], [3, 4, 5]])
    d = tolvane.render_depth(V, F, v)
    assert d.shape == (30, 40) and d.dtype == np.float32
    assert d[0, 0] == 10.0 and d[15, 20] == 5.0
    d2 = tolvane.render_depth(V, np.array([[6, 7, 8], [0, 1, 2], [3, 4, 5]]), v)
    mean = np.float32((1.0 + 1.0 + 9.0) / 3)
    assert d2[15, 21] == mean                 # drawn last though 5.0 lies nearer there
    assert set(np.unique(d2)) <= {np.float32(10.0), np.float32(5.0), mean}


def test_render_depth_drops_near_and_degenerate_faces():
    v = view((0, 0, 0.0), np.eye(3), w=40, h=30, f=20.0)
    V = np.array([[-1, -1, 2.0], [1, -1, 2.0], [0, 1, 0.5], [0, 1, 2.0], [0, 0, 0.0]])
    assert not tolvane.render_depth(V, np.array([[0, 1, 2]]), v).any()
    assert not tolvane.render_depth(V, np.array([[0, 1, 4]]), v).any()
    d = tolvane.render_depth(V, np.array([[0, 1, 3]]), v)
    assert (d[d > 0] == np.float32(2.0)).all() and (d > 0).sum() > 50
    assert not tolvane.render_depth(np.zeros((0, 3)), np.zeros((0, 3), int), v).any()
    # Partly outside: only the inside pixels.
    far = np.array([[-10, -10, 2.0], [10, -10, 2.0], [0, 10, 2.0]])
    assert (tolvane.render_depth(far, np.array([[0, 1, 2]]), v) == 2.0).all()


# ---------------------------------------------------------------- silhouettes

def ring_of(k, sizes):
    rng = np.random.default_rng(3)
    views = {}
    for j in range(k):
        a = 2 * np.pi * j / k
        C = (60 * np.cos(a), 60 * np.sin(a), 30.0)
        w, h = sizes[j % len(sizes)]
        views[10 + 3 * j] = view(C, look_at(C), w=w, h=h, f=0.8 * w,
                                 bgr=rng.integers(0, 256, (h, w, 3), dtype=np.uint8))
    return views


@pytest.mark.parametrize("k,reported", [(10, ["  Mặt nạ vật thể 4/10", "  Mặt nạ vật thể 8/10"]), (3, [])])
def test_floor_masks_keys_shapes_and_progress(k, reported):
    views = ring_of(k, [(48, 36), (40, 30)])
    lines = []
    masks = tolvane.floor_masks(views, None, np.array([0, 0, 1.0]), 0.0, progress=lines.append)
    assert lines == reported
    assert list(masks) == list(views)
    for key, m in masks.items():
        assert m.dtype == bool and m.shape == (views[key].h, views[key].w)


def test_floor_masks_need_a_source():
    with pytest.raises(ValueError, match="Ảnh 10 "):
        tolvane.floor_masks(ring_of(1, [(48, 36)]), None, np.array([0, 0, 1.0]), 0.0, progress=None)
