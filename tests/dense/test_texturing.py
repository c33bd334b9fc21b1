"""velmora.dense.texturing as a host calls it: view scoring and masks, label smoothing,
layout, colour factors, atlas pages, the texture result and the two writers."""
from types import SimpleNamespace

import numpy as np
import pytest

from velmora.dense import sorvil
from velmora.dense import texturing as T

# A camera 10 above the plane z = 0 looking straight down: image columns run east, rows
# south; with fx = 10 and cx = 50 a point (X, Y, 0) lands on column X + 50.
DOWN = np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]])


def view(C=(0.0, 0.0, 10.0), fx=10.0, fy=10.0, cx=50.0, cy=50.0, w=100, h=100, R=DOWN, bgr=None, cls=None):
    v = (cls or SimpleNamespace)()
    v.bgr = np.full((h, w, 3), 100, np.uint8) if bgr is None else bgr
    v.w, v.h, v.fx, v.fy, v.cx, v.cy = w, h, fx, fy, cx, cy
    v.Rcw, v.C = np.asarray(R, float), np.asarray(C, float)
    return v


def tri_at(x, y, z=0.0, r=0.5):
    """One face whose centre is exactly (x, y, z), counter-clockwise seen from above."""
    return np.array([[x - r, y - r, z], [x + r, y - r, z], [x, y + 2 * r, z]])


def mesh_of(centres, z=0.0):
    V = np.concatenate([tri_at(x, y, zz if zz is not None else z) for x, y, zz in centres])
    F = np.arange(len(V)).reshape(-1, 3)
    return V, F


def numpy_scores(V, F, views, depth, ids, tol=1.5, min_cos=0.15, valid=None, k_top=4):
    """The scoring written out with numpy, as the oracle on random scenes."""
    tri = V[F]
    cen = tri.mean(1)
    nrm = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    nrm = nrm / np.maximum(np.linalg.norm(nrm, axis=1, keepdims=True), 1e-12)
    top_s = np.full((len(F), k_top), -1.0, np.float32)
    top_l = np.full((len(F), k_top), -1, np.int32)
    mean_fx = float(np.mean([views[i].fx for i in ids])) if len(ids) else 0.0
    for i in ids:
        v = views[i]
        d = cen - v.C
        Xc = d @ v.Rcw
        zc = Xc[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            u = v.fx * Xc[:, 0] / zc + v.cx
            w_ = v.fy * Xc[:, 1] / zc + v.cy
            cos = np.abs((nrm * d).sum(1)) / np.maximum(np.linalg.norm(d, axis=1), 1e-9)
        ok = (zc > 1.0) & (u >= 2) & (w_ >= 2) & (u < v.w - 3) & (w_ < v.h - 3) & (cos > min_cos)
        idx = np.flatnonzero(ok)
        if not len(idx):
            continue
        r, c = np.round(w_[idx]).astype(int), np.round(u[idx]).astype(int)
        dz = depth[i][r, c]
        occl = (dz > 0) & (zc[idx] > dz + tol)
        if valid is not None:
            occl |= ~valid[i][r, c]
        sc = np.zeros(len(F), np.float32)
        sc[idx] = np.where(occl, 0, cos[idx] ** 1.5 * (v.fx / zc[idx]) / mean_fx)
        good = sc > 0
        mins = top_s.argmin(1)
        upd = good & (sc > top_s[np.arange(len(F)), mins])
        top_s[upd, mins[upd]] = sc[upd]
        top_l[upd, mins[upd]] = i
    o = np.argsort(-top_s, axis=1, kind="stable")
    return np.take_along_axis(top_s, o, 1), np.take_along_axis(top_l, o, 1)


# ---------------------------------------------------------------- valid masks and scoring

def test_valid_masks_erode_only_at_black_pixels():
    bgr = np.full((20, 30, 3), 50, np.uint8)
    bgr[10, 15] = 0           # one black pixel inside
    bgr[0, 0] = (0, 0, 9)     # one non-zero channel holds data
    views = {7: view(bgr=bgr, w=30, h=20), 3: view(bgr=np.zeros((5, 6, 3), np.uint8), w=6, h=5)}
    out = T.valid_masks(views)
    assert list(out) == [7, 3]
    m = out[7]
    assert m.dtype == bool and m.shape == (20, 30)
    want = np.ones((20, 30), bool)
    want[6:15, 11:20] = False  # the 9 x 9 square round the black pixel; the frame never shrinks it
    assert (m == want).all()
    assert not out[3].any()
    raw = T.valid_masks(views, erode_px=0)[7]
    assert raw.sum() == 20 * 30 - 1 and not raw[10, 15]
    assert T.valid_masks(views, 1)[7].sum() == 20 * 30 - 9
    with pytest.raises(ValueError):
        T.valid_masks(views, -1)


def test_score_views_matches_numpy_on_a_random_scene():
    rng = np.random.default_rng(5)
    n = 400
    V = np.column_stack([rng.uniform(-40, 40, n), rng.uniform(-40, 40, n), rng.uniform(-3, 3, n)])
    F = rng.integers(0, n, (600, 3))
    views, depth, valid = {}, {}, {}
    for k, i in enumerate([9, 2, 5, 11, 4, 7]):
        ang = 0.3 * k
        R = np.array([[np.cos(ang), np.sin(ang), 0], [np.sin(ang), -np.cos(ang), 0], [0, 0, -1.0]])
        views[i] = view(C=(rng.uniform(-10, 10), rng.uniform(-10, 10), 30 + k), fx=40.0 + 5 * k, R=R)
        depth[i] = rng.uniform(0, 40, (100, 100)).astype(np.float32)
        depth[i][rng.random((100, 100)) < 0.3] = np.nan
        valid[i] = rng.random((100, 100)) > 0.1
    ids = [5, 9, 2, 11, 4, 7]
    for kw in [{}, {"valid": valid, "tol": 0.5, "min_cos": 0.3}]:
        s, l = T.score_views(V, F, views, depth, ids, progress=lambda t: None, **kw)
        ws, wl = numpy_scores(V, F, views, depth, ids, **kw)
        assert s.dtype == np.float32 and l.dtype == np.int32 and s.shape == (600, 4)
        np.testing.assert_allclose(s, ws, rtol=1e-6)
        assert (l == wl).all()
        assert (s[:, 0] > 0).sum() > 100 and (s[:, 3] > 0).sum() > 10


def test_score_views_of_a_large_mesh_equal_its_pieces_scored_alone():
    # a mesh large enough to be scored in chunks on the workers against slices scored inline
    rng = np.random.default_rng(8)
    n = 500
    V = np.column_stack([rng.uniform(-40, 40, n), rng.uniform(-40, 40, n), rng.uniform(-3, 3, n)])
    F = rng.integers(0, n, (300_000, 3))
    views, depth, valid = {}, {}, {}
    for k in range(25):  # more than 20, so that the progress line comes once
        views[k] = view(C=(rng.uniform(-10, 10), rng.uniform(-10, 10), 30 + 0.4 * k), fx=40.0 + k)
        depth[k] = rng.uniform(0, 40, (100, 100)).astype(np.float32)
        valid[k] = rng.random((100, 100)) > 0.1
    ids = list(range(25))
    lines = []
    s, l = T.score_views(V, F, views, depth, ids, progress=lines.append, valid=valid)
    assert lines == ["  Chấm điểm ảnh cho từng mặt 20/25"]
    for a in (0, 16_383, 150_000, 299_000):
        ps, pl = T.score_views(V, F[a:a + 1000], views, depth, ids, progress=lambda t: None, valid=valid)
        assert np.array_equal(s[a:a + 1000], ps) and np.array_equal(l[a:a + 1000], pl)
    # a map smaller than its view: the lookup reported is the first face's to miss it
    for maps in ({**depth, 3: depth[3][:40, :70]}, depth):
        masks = valid if maps is not depth else {**valid, 7: valid[7][:30]}
        with pytest.raises(IndexError) as full:
            T.score_views(V, F, views, maps, ids, progress=lambda t: None, valid=masks)
        with pytest.raises(IndexError) as head:
            T.score_views(V, F[:3000], views, maps, ids, progress=lambda t: None, valid=masks)
        assert str(full.value) == str(head.value)


@pytest.mark.parametrize("centre, depth_value, scored", [
    ((-48.0, 0.0, 0.0), 0.0, True),     # column 2.0 is inside
    ((47.0, 0.0, 0.0), 0.0, False),     # column w - 3 is outside
    ((0.0, 48.0, 0.0), 0.0, True),      # row 2.0
    ((0.0, -47.0, 0.0), 0.0, False),    # row h - 3
    ((0.0, 0.0, 9.0), 0.0, False),      # exactly 1.0 in front
    ((0.0, 0.0, 8.99), 0.0, True),
    ((0.0, 0.0, 0.0), 8.5, True),       # exactly tol behind the stored depth
    ((0.0, 0.0, 0.0), 8.4, False),      # farther behind
    ((0.0, 0.0, 0.0), -3.0, True),      # no depth never occludes
    ((0.0, 0.0, 0.0), np.nan, True),
    ((0.0, 0.0, 0.0), 0.0, True),
])
def test_score_views_limits(centre, depth_value, scored):
    V, F = mesh_of([centre])
    views = {0: view()}
    s, l = T.score_views(V, F, views, {0: np.full((100, 100), depth_value, np.float32)}, [0],
                         progress=lambda t: None)
    assert (l[0, 0] == 0) == scored
    assert (s[0, 0] > 0) == scored
    if scored and centre == (0.0, 0.0, 0.0):
        assert s[0, 0] == np.float32(0.1)  # head-on, average focal length: 1 / z


def test_score_views_keeps_the_best_and_the_earliest_of_equals():
    V, F = mesh_of([(0.0, 0.0, 0.0)])
    # Views straight above at heights giving scores 1/8, 1/10, 1/9, 1/11, 1/11 and 1/7.
    heights = {1: 8, 2: 10, 3: 9, 4: 11, 5: 11, 6: 7}
    views = {i: view(C=(0, 0, z)) for i, z in heights.items()}
    depth = {i: np.zeros((100, 100), np.float32) for i in views}
    s, l = T.score_views(V, F, views, depth, [1, 2, 3, 4, 5], progress=lambda t: None)
    assert list(l[0]) == [1, 3, 2, 4]  # view 5 ties view 4 and does not displace it
    s, l = T.score_views(V, F, views, depth, [1, 2, 3, 4, 5, 6], progress=lambda t: None)
    assert list(l[0]) == [6, 1, 3, 2]
    np.testing.assert_allclose(s[0], np.float32([1 / 7, 1 / 8, 1 / 9, 1 / 10]), rtol=1e-6)
    # Fewer views than slots: the empty ones come last.
    s, l = T.score_views(V, F, views, depth, [4, 1], progress=lambda t: None)
    assert list(l[0]) == [1, 4, -1, -1] and list(s[0, 2:]) == [-1.0, -1.0]
    # No ids: empty tables, no progress.
    lines = []
    s, l = T.score_views(V, F, views, depth, [], progress=lines.append)
    assert (s == -1).all() and (l == -1).all() and lines == []


def test_score_views_back_faces_degenerate_faces_and_masks():
    V, F = mesh_of([(0.0, 0.0, 0.0), (0.0, 0.0, 0.0), (-5.0, 0.0, 0.0), (-20.0, 10.0, 0.0)])
    F = F.copy()
    F[1] = F[1][::-1]          # the same face seen from its back
    F[2, 1] = F[2, 0]          # two equal corners
    views = {0: view()}
    depth = {0: np.zeros((100, 100), np.float32)}
    s, l = T.score_views(V, F, views, depth, [0], progress=lambda t: None)
    assert l[0, 0] == 0 and l[1, 0] == 0 and s[0, 0] == s[1, 0] and l[2, 0] == -1
    bgr = np.full((100, 100, 3), 90, np.uint8)
    bgr[50, 53] = 0            # black pixel three columns from face 0's centre pixel (50, 50)
    masks = T.valid_masks({0: view(bgr=bgr)})
    s, l = T.score_views(V, F, views, depth, [0], progress=lambda t: None, valid=masks)
    assert l[0, 0] == -1 and l[1, 0] == -1 and l[3, 0] == 0
    # A missing mask or depth map is read only for a view that has a face to look up.
    with pytest.raises(KeyError):
        T.score_views(V, F, views, {}, [0], progress=lambda t: None)
    far = {1: view(C=(500.0, 0.0, 10.0))}
    s, l = T.score_views(V, F, far, {}, [1], progress=lambda t: None, valid={})
    assert (l == -1).all()
    with pytest.raises(KeyError):
        T.score_views(V, F, views, depth, [0, 3], progress=lambda t: None)
    with pytest.raises(TypeError):
        T.score_views(V, F, views, depth, None)


def test_score_views_progress_every_twentieth_scoring_view():
    V, F = mesh_of([(0.0, 0.0, 0.0)])
    views = {i: view(C=(0.0, 0.0, 10.0 + i)) for i in range(45)}
    views[19] = view(C=(900.0, 0.0, 10.0))  # the 20th sees nothing
    depth = {i: np.zeros((100, 100), np.float32) for i in views}
    lines = []
    T.score_views(V, F, views, depth, list(range(45)), progress=lines.append)
    assert lines == ["  Chấm điểm ảnh cho từng mặt 40/45"]
    views[19] = view(C=(0.0, 0.0, 5.0))
    lines = []
    T.score_views(V, F, views, depth, list(range(45)), progress=lines.append)
    assert lines == ["  Chấm điểm ảnh cho từng mặt 20/45", "  Chấm điểm ảnh cho từng mặt 40/45"]


def test_k_top_is_read_per_call_and_sorvil_views_are_taken():
    V, F = mesh_of([(0.0, 0.0, 0.0)])
    views = {i: view(C=(0.0, 0.0, 10.0 + i), cls=sorvil.View) for i in range(3)}
    depth = {i: np.zeros((100, 100), np.float32) for i in views}
    old = T.K_TOP
    try:
        T.K_TOP = 2
        s, l = T.score_views(V, F, views, depth, [0, 1, 2], progress=lambda t: None)
        assert s.shape == (1, 2) and list(l[0]) == [0, 1]
    finally:
        T.K_TOP = old
    s, l = T.score_views(V, F, views, depth, [0, 1, 2], progress=lambda t: None)
    assert s.shape == (1, 4)


def test_face_geometry_keeps_the_vertex_type():
    V = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0], [1, 1, 1]], np.float32)
    F = np.array([[0, 1, 2], [0, 0, 3]])
    cen, nrm, area = T._face_geometry(V, F)
    assert cen.dtype == nrm.dtype == area.dtype == np.float32
    np.testing.assert_allclose(cen[0], [2 / 3, 2 / 3, 0], rtol=1e-6)
    assert list(nrm[0]) == [0, 0, 1] and area[0] == 2.0
    assert list(nrm[1]) == [0, 0, 0] and area[1] == 0.0
    cen, nrm, area = T._face_geometry(V.astype(float), F)
    assert cen.dtype == np.float64


# ---------------------------------------------------------------- adjacency and labels

@pytest.mark.parametrize("F, want", [
    ([[0, 1, 2]], [[-1, -1, -1]]),
    ([[0, 1, 2], [2, 1, 3]], [[-1, 1, -1], [0, -1, -1]]),
    ([[1, 5, 0], [0, 1, 2], [6, 0, 1]], [[-1, -1, 2], [2, -1, -1], [-1, 1, -1]]),
    ([[0, 1, 2], [0, 1, 3], [1, 0, 4], [0, 1, 5]], [[1, -1, -1], [0, -1, -1], [1, -1, -1], [2, -1, -1]]),
    ([[0, 0, 1]], [[-1, 0, 0]]),
])
def test_adjacency(F, want):
    nb = T.adjacency(np.array(F))
    assert nb.dtype == np.int32 and nb.tolist() == want


def test_adjacency_without_faces_fails():
    with pytest.raises(ValueError):
        T.adjacency(np.zeros((0, 3), int))


def _cands(rows):
    s = np.full((len(rows), 4), -1.0, np.float32)
    l = np.full((len(rows), 4), -1, np.int32)
    for f, row in enumerate(rows):
        for j, (view_id, score) in enumerate(row):
            l[f, j], s[f, j] = view_id, score
    return s, l


STRIP = [[0, 1, 2], [2, 1, 3], [2, 3, 4]]


@pytest.mark.parametrize("F, rows, iters, want", [
    (STRIP, [[(5, 1.0), (8, 0.95)], [(8, 1.0), (5, 0.9)], [(5, 1.0), (8, 0.5)]], 12, [8, 8, 5]),
    (STRIP, [[(5, 1.0), (8, 0.95)], [], [(5, 1.0), (8, 0.5)]], 12, [5, -1, 5]),
    (STRIP, [[(5, 1.0), (8, 0.95)], [(8, 1.0), (5, 0.9)], [(5, 1.0), (8, 0.5)]], 0, [5, 8, 5]),
    ([[0, 1, 2]], [[]], 12, [-1]),
    # Faces 0 and 2 share an edge and swap labels at every even step.
    ([[0, 1, 2], [5, 6, 7], [2, 1, 3]], [[(5, 1.0), (8, 0.95)], [(3, 1.0)], [(8, 1.0), (5, 0.95)]], 1, [8, 3, 5]),
    ([[0, 1, 2], [5, 6, 7], [2, 1, 3]], [[(5, 1.0), (8, 0.95)], [(3, 1.0)], [(8, 1.0), (5, 0.95)]], 2, [8, 3, 5]),
    ([[0, 1, 2], [5, 6, 7], [2, 1, 3]], [[(5, 1.0), (8, 0.95)], [(3, 1.0)], [(8, 1.0), (5, 0.95)]], 3, [5, 3, 8]),
    ([[0, 1, 2], [5, 6, 7], [2, 1, 3]], [[(5, 1.0), (8, 0.95)], [(3, 1.0)], [(8, 1.0), (5, 0.95)]], 12, [5, 3, 8]),
])
def test_smooth_labels(F, rows, iters, want):
    s, l = _cands(rows)
    nb = T.adjacency(np.array(F))
    lab = T.smooth_labels(s, l, nb, iters=iters)
    assert lab.dtype == np.int32 and lab.tolist() == want
    assert (s == _cands(rows)[0]).all()


def test_smooth_labels_single_candidates_stay():
    s, l = _cands([[(4, 0.2)], [(9, 1.0)], [(4, 0.7)]])
    assert T.smooth_labels(s, l, T.adjacency(np.array(STRIP))).tolist() == [4, 9, 4]
    # Equal costs (0 + 0.5 x one neighbour against 0.5 + 0): the lower column wins.
    s, l = _cands([[(5, 1.0), (8, 0.5)], [(8, 1.0)]])
    assert T.smooth_labels(s, l, T.adjacency(np.array(STRIP[:2])), lam=0.5).tolist() == [5, 8]
    assert T.smooth_labels(s, l, T.adjacency(np.array(STRIP[:2])), lam=0.6).tolist() == [8, 8]
    assert T.smooth_labels(np.zeros((0, 4), np.float32), np.zeros((0, 4), np.int32),
                           np.zeros((0, 3), np.int32)).shape == (0,)


# ---------------------------------------------------------------- projection, charts, packing

def test_project_faces_floors_the_depth():
    V = np.array([[1.0, 2.0, 9.95], [1.0, 2.0, 10.0], [1.0, 2.0, 12.0], [3.0, 0.0, 0.0]])
    F = np.array([[0, 1, 2], [3, 3, 3], [0, 1, 3]])
    uv = T._project_faces(V, F, {4: view()}, np.array([4, -1, 4]))
    assert uv.dtype == np.float32 and uv.shape == (3, 3, 2)
    # x = 1, y = -2 at depth 0.1: u = 10 * 1 / 0.1 + 50, v = 10 * -2 / 0.1 + 50.
    assert uv[0].tolist() == [[150.0, -150.0]] * 3
    assert np.isnan(uv[1]).all()
    assert uv[2, 2].tolist() == [53.0, 50.0]
    assert T._project_faces(V, np.zeros((0, 3), int), {}, np.zeros(0, int)).shape == (0, 3, 2)
    with pytest.raises(KeyError):
        T._project_faces(V, F, {4: view()}, np.array([4, 7, 4]))


CHAIN = np.array([[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5]])


@pytest.mark.parametrize("lab, cq, want", [
    ([5, 5, -1, 5], [(0, 0, 0)] * 4, [0, 0, -1, 2]),
    ([5, 5, 5, 5], [(0, 0, 0), (0, 0, 0), (1, 0, 0), (1, 0, 0)], [0, 0, 1, 1]),
    ([-1] * 4, [(0, 0, 0)] * 4, [-1] * 4),
    ([5, 6, 5, 5], [(0, 0, 0)] * 4, [0, 1, 2, 2]),
])
def test_chart_ids(lab, cq, want):
    nb = T.adjacency(CHAIN)
    out = T.chart_ids(CHAIN, nb, np.array(lab), np.array(cq))
    assert out.dtype == np.int64 and out.tolist() == want


def test_chart_ids_vertex_contact_is_no_edge():
    F = np.array([[0, 1, 2], [2, 3, 4]])
    assert T.chart_ids(F, T.adjacency(F), np.array([1, 1]), np.zeros((2, 3), int)).tolist() == [0, 1]


@pytest.mark.parametrize("page, sizes, pos, npages, used", [
    (10, [(6, 4), (4, 4)], [(0, 0, 0), (0, 6, 0)], 1, [4]),
    (10, [(4, 3), (4, 5), (4, 5), (3, 2), (8, 4)],
     [(1, 0, 0), (0, 0, 0), (0, 4, 0), (1, 4, 0), (0, 0, 5)], 2, [9, 3]),
    (10, [(3, 3)] * 12,
     [(0, x, y) for y in (0, 3, 6) for x in (0, 3, 6)] + [(1, x, 0) for x in (0, 3, 6)], 2, [9, 3]),
    (10, [(10, 10), (1, 1)], [(0, 0, 0), (1, 0, 0)], 2, [10, 1]),
    (10, [], [], 1, [0]),
])
def test_pack_shelf(page, sizes, pos, npages, used):
    p, n, u = T.pack_shelf(np.array(sizes, dtype=int).reshape(-1, 2), page)
    assert p.dtype == np.int32 and p.shape == (len(sizes), 3)
    assert p.tolist() == [list(r) for r in pos] and n == npages and u == used


@pytest.mark.parametrize("sizes", [[(11, 2), (3, 3)], [(3, 3), (2, 11)]])
def test_pack_shelf_refuses_a_box_larger_than_the_page(sizes):
    with pytest.raises(ValueError, match="^Mot mieng ket cau lon hon trang atlas.$"):
        T.pack_shelf(np.array(sizes), 10)


@pytest.mark.parametrize("avail, want", [(0, 256000000.0), (6_000_000_000, 500000000.0),
                                         (24_000_000_000, 1024000000.0)])
def test_atlas_max_px(avail, want):
    got = T.atlas_max_px(avail)
    assert type(got) is float and got == want


def test_atlas_max_px_from_the_free_memory(monkeypatch):
    from velmora.core import paths
    monkeypatch.setattr(paths, "total_ram", lambda: (8_000_000_000, None))
    assert T.atlas_max_px() == 256000000.0
    monkeypatch.setattr(paths, "total_ram", lambda: (8_000_000_000, 7_200_000_000))
    assert T.atlas_max_px() == 600000000.0


# ---------------------------------------------------------------- colour factors

def _seam_scene(n_edges, ca, cb, faces_a=None, faces_b=None):
    """Strips of face pairs across a seam: pair k holds face 2k (view 3) and 2k + 1
    (view 7), each naming the other; the images read ca and cb everywhere."""
    m = 2 * n_edges
    nb = np.full((m, 3), -1, np.int32)
    for k in range(n_edges):
        nb[2 * k, 0], nb[2 * k + 1, 0] = 2 * k + 1, 2 * k
    lab = np.array([3, 7] * n_edges, np.int32)
    extra_a, extra_b = (faces_a or 0), (faces_b or 0)
    lab = np.concatenate([lab, np.full(extra_a, 3, np.int32), np.full(extra_b, 7, np.int32)])
    nb = np.concatenate([nb, np.full((extra_a + extra_b, 3), -1, np.int32)])
    uvp = np.full((len(lab), 3, 2), 10.0, np.float32)
    views = {3: view(bgr=np.full((100, 100, 3), ca, np.uint8)), 7: view(bgr=np.full((100, 100, 3), cb, np.uint8))}
    return np.zeros((len(lab), 3), int), nb, lab, uvp, views


@pytest.mark.parametrize("edges, extra_a, ca, cb, want", [
    (3, 0, 99, 119, (1.0954, 0.9129)),
    (3, 6, 99, 119, (1.0466, 0.8722)),   # view 3 labels three times as many faces
    (3, 0, 0, 255, (1.43, 0.7)),
    (2, 0, 99, 119, None),                 # four samples: no pair
])
def test_seam_gains(edges, extra_a, ca, cb, want):
    g = T._seam_gains(*_seam_scene(edges, ca, cb, faces_a=extra_a))
    if want is None:
        assert g == {}
        return
    assert list(g) == [3, 7] and all(type(k) is int for k in g)
    for k, w in zip(g, want):
        assert g[k].dtype == np.float32 and g[k].shape == (3,)
        np.testing.assert_allclose(g[k], w, atol=1e-4)


def test_seam_gains_sample_bounds_and_medians():
    F, nb, lab, uvp, views = _seam_scene(3, 99, 119)
    # A centre at column w - 0.4 rounds to w: that edge's two samples go.
    uvp[0, :, 0] = 99.6
    assert T._seam_gains(F, nb, lab, uvp, views) == {}
    uvp[0, :, 0] = -0.5      # rounds to 0 and stays
    assert list(T._seam_gains(F, nb, lab, uvp, views)) == [3, 7]
    uvp[0, :, 0] = np.nan
    assert T._seam_gains(F, nb, lab, uvp, views) == {}
    # One view only: nothing to fit.
    assert T._seam_gains(F, nb, np.full_like(lab, 3), uvp, views) == {}


@pytest.mark.parametrize("gain, glabel, want", [
    ({4: [0.8] * 3, 9: [1.25] * 3}, [4, 9], {4: 1.0, 9: 1.43}),
    ({1: [1.2] * 3, 2: [0.9] * 3}, [1, 1, 1, 2], {1: 1.0, 2: 0.75}),
    ({5: [3.0] * 3}, [], {5: 1.0}),
    ({1: [0.0] * 3, 2: [1.0] * 3, 3: [1.1] * 3}, [], {1: 0.7, 2: 1.0, 3: 1.1}),
    ({1: [2.0] * 3, 2: [1.0] * 3, 3: [1.1] * 3}, [2, 3, 3, 3], {1: 1.43, 2: 0.9091, 3: 1.0}),
])
def test_keep_level(gain, glabel, want):
    out = T._keep_level(gain, np.array(glabel, np.int64))
    assert list(out) == list(gain)
    for k, w in want.items():
        assert out[k].dtype == np.float32
        np.testing.assert_allclose(out[k], w, atol=1e-4)


def test_keep_level_channels_apart_and_the_empty_gain():
    out = T._keep_level({1: np.array([1.0, 2.0, 1.0]), 2: np.array([1.2, 1.0, 0.8])}, [1, 2])
    # Per channel the lower median of (1.0, 1.2), (2.0, 1.0) and (1.0, 0.8).
    np.testing.assert_allclose(out[1], [1.0, 1.43, 1.25], rtol=1e-6)
    np.testing.assert_allclose(out[2], [1.2, 1.0, 1.0], rtol=1e-6)
    empty = {}
    assert T._keep_level(empty, [1]) is empty
    with pytest.raises(ValueError):
        T._keep_level({1: [1.0] * 3}, [-1])


# ---------------------------------------------------------------- pages

def test_crop_repeats_the_edges():
    img = np.arange(20 * 10 * 3, dtype=np.uint8).reshape(20, 10, 3)
    out = T._crop(img, -3, 18, 5, 4)
    assert out.shape == (4, 5, 3)
    assert (out[:, :4] == out[:, :1]).all() and (out[:, 4] == img[np.r_[18, 19, 19, 19], 1]).all()
    assert (out[0] == img[18, [0, 0, 0, 0, 1]]).all()
    assert T._crop(img, 2, 2, 0, 3).shape == (3, 0, 3)
    grey = np.arange(12, dtype=np.float32).reshape(3, 4)
    assert T._crop(grey, 1, 1, 2, 2).tolist() == [[5.0, 6.0], [9.0, 10.0]]


def test_feather_weights_across_a_seam():
    from scipy import ndimage
    rng = np.random.default_rng(1)
    page = rng.integers(30, 220, (40, 40, 3)).astype(np.uint8)
    same = np.full((40, 40, 3), 90, np.uint8)
    lone = np.zeros((8, 8, 3), np.uint8)
    pages = [page, same, lone]
    before = page.copy()
    # Page 0: views 1 and 2 side by side over rows 0-29 (columns 0-19 and 20-39), then
    # background; page 1: two charts of one view; page 2: none; a chart of page 5 is ignored.
    pos = np.array([[0, 0, 0], [0, 20, 0], [1, 0, 0], [1, 20, 0], [5, 0, 0]], np.int32)
    gw, gh = np.array([20, 20, 20, 20, 4]), np.array([30, 30, 40, 40, 4])
    glabel = np.array([1, 2, 3, 3, 2])
    T._feather_seams_atlas(pages, pos, gw, gh, glabel, 5, feather_px=4)
    assert pages[1] is same and pages[2] is lone
    assert (page == before).all(), "the caller's page is not written"
    new = pages[0]
    assert new is not page and new.dtype == np.uint8 and new.shape == page.shape
    blurred = ndimage.gaussian_filter(page.astype(np.float32), sigma=(2, 2, 0), mode="mirror", truncate=4.0)
    col = np.arange(40)
    d = np.where(col <= 19, 19 - col, col - 20).astype(np.float32)
    w = np.clip(1 - d / 4, 0, 1)[None, :, None] * np.ones((40, 1, 1), np.float32)
    w[30:] = 0  # background keeps its values
    want = np.clip(page * (1 - w) + blurred * w, 0, 255)
    assert np.abs(new.astype(float) - want).max() <= 1.0
    assert (new[:, :16] == page[:, :16]).all() and (new[:, 24:] == page[:, 24:]).all()
    assert (new[30:] == page[30:]).all()
    assert not (new[:30, 16:24] == page[:30, 16:24]).all()
    empty = []
    T._feather_seams_atlas(empty, pos, gw, gh, glabel, 0)
    assert empty == []


# ---------------------------------------------------------------- texture_mesh

def world_colour(X, Y):
    """A smooth B, G, R pattern on the ground."""
    return np.stack([120 + 50 * np.sin(X / 4.0), 110 + 40 * np.cos(Y / 5.0), 130 + 30 * np.sin((X + Y) / 6.0)], -1)


def ground_view(Cx, Cy, H=30.0, f=100.0, size=120, gain=1.0):
    """A down-looking photograph of the pattern: pixel (r, c) sees X = Cx + (c - cx) H / f."""
    cx = cy = (size - 1) / 2.0
    c, r = np.meshgrid(np.arange(size), np.arange(size))
    X = Cx + (c - cx) * H / f
    Y = Cy - (r - cy) * H / f
    bgr = np.clip(np.round(world_colour(X, Y) * gain), 0, 255).astype(np.uint8)
    return view(C=(Cx, Cy, H), fx=f, fy=f, cx=cx, cy=cy, w=size, h=size, bgr=bgr)


def grid_mesh(n=20, step=2.0, x0=-20.0, y0=-20.0):
    xs = x0 + step * np.arange(n + 1)
    X, Y = np.meshgrid(xs, y0 + step * np.arange(n + 1))
    V = np.column_stack([X.ravel(), Y.ravel(), np.zeros(X.size)])
    F = []
    for i in range(n):
        for j in range(n):
            a = i * (n + 1) + j
            F += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    return V, np.array(F)


def sample_page(tex, corner_rows):
    """Page colour at the texture coordinates of result rows (nearest pixel)."""
    out = []
    for r in corner_rows:
        p = tex["pages"][tex["page_of_face"][r // 3]]
        u, v = tex["uv"][r]
        out.append(p[min(int(v * p.shape[0]), p.shape[0] - 1), min(int(u * p.shape[1]), p.shape[1] - 1)])
    return np.array(out, float)


@pytest.fixture(scope="module")
def ground():
    V, F = grid_mesh()
    views = {2: ground_view(-8.0, 0.0), 6: ground_view(8.0, 0.0, gain=0.9), 4: ground_view(0.0, 9.0)}
    depth = {k: np.zeros((120, 120), np.float32) for k in (6, 2, 4)}
    return V, F, views, depth


def test_texture_mesh_result(ground):
    V, F, views, depth = ground
    lines = []
    tex = T.texture_mesh(V, F, views, depth, progress=lines.append, page=512, cell=8.0)
    assert list(tex) == ["pos", "uv", "page_of_face", "pages", "n_untextured", "n_patched", "seconds",
                         "labels_used", "face_order", "scale"]
    m = len(F)
    assert tex["pos"].shape == (3 * m, 3) and tex["pos"].dtype == np.float64
    assert tex["uv"].shape == (3 * m, 2) and tex["uv"].dtype == np.float32
    assert tex["page_of_face"].dtype == np.int32 and (np.diff(tex["page_of_face"]) >= 0).all()
    order = tex["face_order"]
    assert order.dtype == np.int64 and sorted(order) == list(range(m))
    for p in set(tex["page_of_face"]):
        sel = order[tex["page_of_face"] == p]
        assert (np.diff(sel) > 0).all()
    assert (tex["pos"] == V[F[order]].reshape(-1, 3)).all()
    assert all(p.dtype == np.uint8 and p.shape[1] == 512 and p.shape[0] % 256 == 0 for p in tex["pages"])
    assert tex["scale"] == 1.0 and tex["n_patched"] == 0 and tex["labels_used"] == 3
    assert type(tex["seconds"]) is float and tex["seconds"] >= 0
    # Every face the views see is textured; the corner faces outside all images are not.
    nt = tex["n_untextured"]
    assert 0 < nt < m // 4
    fill = tex["uv"].reshape(m, 3, 2)
    same = (fill == fill[:, :1]).all(axis=(1, 2))
    assert same.sum() == nt
    assert lines[0].startswith("  Chọn ảnh cho ") and lines[0].endswith(" ảnh được dùng")
    assert lines[0] == f"  Chọn ảnh cho {m - nt:,}/{m:,} mặt; 3 ảnh được dùng"
    assert lines[-1].startswith("  Hệ số sáng kết cấu: trước chuẩn hóa p5/p50/p95 ") and ", sau " in lines[-1]
    # What a viewer sees: the ground's colour at the corners of textured faces, with the
    # darker photograph brought to the others' level.
    rows = np.flatnonzero(np.repeat(~same, 3))
    got = sample_page(tex, rows)
    want = world_colour(tex["pos"][rows, 0], tex["pos"][rows, 1])
    assert np.median(np.abs(got - want)) <= 6
    # The untextured faces show the grey fill block.
    rows = np.flatnonzero(np.repeat(same, 3))
    assert (sample_page(tex, rows) == 128).all()


def test_texture_mesh_patch_and_vertex_colours(ground):
    V, F, views, depth = ground
    m = len(F)
    mask = np.zeros(m, bool)
    mask[[300, 410, 400]] = True
    rgb = np.zeros((m, 3), np.uint8)
    rgb[300], rgb[410], rgb[400] = (255, 0, 0), (0, 255, 0), (1, 2, 3)
    vrgb = np.tile([[10.0, 20.0, 30.9]], (len(V), 1))
    lines = []
    tex = T.texture_mesh(V, F, views, depth, vrgb, page=512, cell=8.0, progress=lines.append,
                         patch={"mask": mask, "rgb": rgb})
    assert tex["n_patched"] == 3
    order = list(tex["face_order"])
    for f, want in [(300, (0, 0, 255)), (410, (0, 255, 0)), (400, (3, 2, 1))]:
        j = order.index(f)
        assert sample_page(tex, [3 * j, 3 * j + 1, 3 * j + 2]).tolist() == [list(want)] * 3
    plain = T.texture_mesh(V, F, views, depth, page=512, cell=8.0, progress=lambda t: None)
    assert tex["n_untextured"] == plain["n_untextured"]
    uv = tex["uv"].reshape(m, 3, 2)
    untextured = [j for j in range(m) if (uv[j] == uv[j, :1]).all() and order[j] not in (300, 410, 400)]
    assert len(untextured) == tex["n_untextured"]
    j = untextured[0]
    assert sample_page(tex, [3 * j]).tolist() == [[30, 20, 10]]
    n_lab = m - tex["n_untextured"]
    assert lines[0].startswith(f"  Chọn ảnh cho {n_lab:,}/{m:,} mặt; ")


def test_texture_mesh_cancel_and_hires(ground):
    V, F, views, depth = ground
    calls = []

    def hires(i):
        calls.append(i)
        return None

    with pytest.raises(RuntimeError, match="^Da huy dan ket cau.$"):
        T.texture_mesh(V, F, views, depth, progress=lambda t: None, cancel=lambda: True, hires=hires,
                       hires_scale=2.0)
    assert calls == []
    lines = []
    tex = T.texture_mesh(V, F, views, depth, progress=lines.append, hires=hires, hires_scale=2.0, page=1024,
                         cell=8.0)
    assert tex["scale"] == 2.0 and sorted(calls) == [2, 4, 6]
    assert not any("Giới hạn" in t for t in lines)
    same = (tex["uv"].reshape(-1, 3, 2) == tex["uv"].reshape(-1, 3, 2)[:, :1]).all(axis=(1, 2))
    rows = np.flatnonzero(np.repeat(~same, 3))
    got = sample_page(tex, rows)
    assert np.median(np.abs(got - world_colour(tex["pos"][rows, 0], tex["pos"][rows, 1]))) <= 6
    # Full-size photographs twice the view size, the atlas budget too small for them.
    big = {i: np.repeat(np.repeat(views[i].bgr, 2, 0), 2, 1) for i in views}
    lines = []
    tex = T.texture_mesh(V, F, views, depth, progress=lines.append, hires=big.__getitem__, hires_scale=2.0,
                         page=1024, cell=8.0, max_atlas_px=20000.0)
    assert 1.0 <= tex["scale"] < 2.0
    assert any(t.startswith("  Giới hạn kết cấu: phóng ") and t.endswith(" lần thay vì 2.0 để atlas không quá 0 triệu điểm ảnh")
               for t in lines)
    with pytest.raises(ValueError, match="view 2"):
        T.texture_mesh(V, F, views, depth, progress=lambda t: None, hires=lambda i: np.zeros((240, 240), np.uint8),
                       hires_scale=2.0)


def test_texture_mesh_candidates_follow_depth(ground):
    V, F, views, depth = ground
    tex = T.texture_mesh(V, F, views, {6: depth[6]}, progress=lambda t: None, page=512)
    assert tex["labels_used"] == 1
    with pytest.raises(KeyError):
        T.texture_mesh(V, F, views, {9: depth[6]}, progress=lambda t: None)
    with pytest.raises(ValueError, match="^Mot mieng ket cau lon hon trang atlas.$"):
        T.texture_mesh(V, F, views, depth, progress=lambda t: None, page=16, cell=100.0)


# ---------------------------------------------------------------- writers

def one_face_result(pages=None):
    return {"pos": np.array([[2.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 1.0, 0.0]]),
            "uv": np.array([[0.5, 0.5], [0.25, 0.75], [0.25, 0.5]], np.float32),
            "page_of_face": np.array([0], np.int32),
            "pages": [np.full((256, 256, 3), 77, np.uint8)] if pages is None else pages,
            "n_untextured": 0}


def test_write_obj_worked_example(tmp_path):
    out = T.write_obj(tmp_path / "a" / "b", one_face_result(), origin=(300.0, 700.0, 0.0))
    d = tmp_path / "a" / "b"
    assert out == {"obj": str(d / "luoi.obj"), "mtl": str(d / "luoi.mtl"), "pages": ["luoi_kc0.jpg"]}
    assert (d / "luoi.obj").read_text() == (
        "# Velmora luoi 3D co ket cau; toa do he UTM (m), truc z len\nmtllib luoi.mtl\n"
        "v 300.000 700.000 0.000\nv 300.000 701.000 0.000\nv 302.000 700.000 0.000\n"
        "vt 0.250000 0.250000\nvt 0.250000 0.500000\nvt 0.500000 0.500000\n"
        "usemtl kc0\nf 3/3 1/1 2/2\n")
    assert (d / "luoi.mtl").read_text() == "newmtl kc0\nKa 1 1 1\nKd 1 1 1\nmap_Kd luoi_kc0.jpg\n\n"
    assert (d / "luoi_kc0.jpg").read_bytes()[:2] == b"\xff\xd8"
    assert sorted(p.name for p in d.iterdir()) == ["luoi.mtl", "luoi.obj", "luoi_kc0.jpg"]


def test_write_obj_merging_pages_and_signs(tmp_path):
    tex = {"pos": np.array([[0.0, 0, 0], [0.00004, 0, 0], [0.00006, 0, 0],
                            [-0.0001, 1, 1], [0.00004, 0, 0], [5, 5, 5]]),
           "uv": np.array([[0.1, 0.2], [0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.1, 0.2], [0.9, 0.9]], np.float32),
           "page_of_face": np.array([0, 2], np.int32),
           "pages": [np.zeros((8, 8, 3), np.uint8)] * 3, "n_untextured": 0}
    out = T.write_obj(tmp_path, tex, name="m", jpg_quality=50)
    lines = (tmp_path / "m.obj").read_text().splitlines()
    v = [l for l in lines if l.startswith("v ")]
    # 0.0 and 0.00004 share a key (and the first corner's coordinates), 0.00006 does not.
    assert v == ["v -0.000 1.000 1.000", "v 0.000 0.000 0.000", "v 0.000 0.000 0.000", "v 5.000 5.000 5.000"]
    assert [l for l in lines if l.startswith(("usemtl", "f "))] == [
        "usemtl kc0", "f 2/1 2/1 3/2", "usemtl kc2", "f 1/3 2/1 4/4"]
    assert out["pages"] == ["m_kc0.jpg", "m_kc1.jpg", "m_kc2.jpg"]
    assert (tmp_path / "m.mtl").read_text().count("newmtl") == 3
    # No pages: an empty MTL and no face lines.
    tex["pages"] = []
    T.write_obj(tmp_path / "e", tex)
    assert (tmp_path / "e" / "luoi.mtl").read_text() == ""
    assert not [l for l in (tmp_path / "e" / "luoi.obj").read_text().splitlines() if l.startswith("f ")]


@pytest.mark.parametrize("bad", [
    {"pos": np.zeros((2, 3))},                              # short pos
    {"uv": np.zeros((4, 2), np.float32)},                   # uv of another length
    {"pages": [np.zeros((8, 8), np.uint8)]},                # not a BGR page
    {"pages": [np.zeros((8, 8, 3), np.float32)]},
])
def test_writers_check_the_result_first(tmp_path, bad):
    tex = dict(one_face_result(), **bad)
    with pytest.raises(ValueError):
        T.write_obj(tmp_path / "o", tex)
    with pytest.raises(ValueError):
        T.viewer_pack(tmp_path / "o", tex)
    assert not (tmp_path / "o").exists() or not list((tmp_path / "o").iterdir())


def test_writers_leave_nothing_in_an_unwritable_folder(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        T.write_obj(blocker / "sub", one_face_result())
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o500)
    try:
        import os
        if os.access(ro, os.W_OK):
            pytest.skip("running as a user who may write anywhere")
        with pytest.raises(OSError):
            T.write_obj(ro, one_face_result())
        with pytest.raises(OSError):
            T.viewer_pack(ro, one_face_result())
        assert list(ro.iterdir()) == []
    finally:
        ro.chmod(0o700)


def test_viewer_pack(tmp_path):
    import json
    tex = one_face_result(pages=[np.full((256, 512, 3), 9, np.uint8), np.zeros((5000, 3000, 3), np.uint8)])
    tex["page_of_face"] = np.array([1], np.int32)
    tex["n_untextured"] = 4
    path = T.viewer_pack(tmp_path, tex, name="wé")
    assert path == str(tmp_path / "wé.json")
    text = (tmp_path / "wé.json").read_text()
    want = {"verts": 3, "tris": 1, "faces_per_page": [0, 1], "pages": ["wé_0.jpg", "wé_1.jpg"],
            "extent": [2.0, 1.0, 0.0], "center": [1.0, 0.5, 0.0], "untextured": 4, "textured": True}
    assert text == json.dumps(want)
    buf = np.fromfile(tmp_path / "wé.bin", "<f4")
    assert buf.size == 15
    c = np.array([1.0, 0.5, 0.0])
    p = tex["pos"] - c
    np.testing.assert_array_equal(buf[:9].reshape(3, 3), np.column_stack([p[:, 0], p[:, 2], -p[:, 1]]).astype(np.float32))
    np.testing.assert_array_equal(buf[9:].reshape(3, 2), tex["uv"])
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from _simflight import decode_photo
    assert decode_photo(tmp_path / "wé_0.jpg").shape == (256, 512, 3)
    assert decode_photo(tmp_path / "wé_1.jpg").shape == (4096, 2458, 3)   # 4096 / 5000 a side
    with pytest.raises(ValueError):
        T.viewer_pack(tmp_path / "z", dict(tex, pos=np.zeros((0, 3)), uv=np.zeros((0, 2), np.float32),
                                           page_of_face=np.zeros(0, np.int32)))


def test_viewer_pack_budget_is_read_per_call(tmp_path):
    tex = one_face_result(pages=[np.zeros((1000, 1000, 3), np.uint8)] * 2)
    old = T.VIEW_MAX_PX
    try:
        T.VIEW_MAX_PX = 500000.0
        T.viewer_pack(tmp_path, tex)
    finally:
        T.VIEW_MAX_PX = old
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from _simflight import decode_photo
    assert decode_photo(tmp_path / "luoi_view_0.jpg").shape == (500, 500, 3)


def test_obj_as_a_mesh_library_reads_it(ground, tmp_path):
    trimesh = pytest.importorskip("trimesh")
    V, F, views, depth = ground
    tex = T.texture_mesh(V, F, views, depth, progress=lambda t: None, page=256, cell=8.0)
    origin = (500000.0, 2000000.0, 12.5)
    out = T.write_obj(tmp_path, tex, origin=origin)
    scene = trimesh.load(out["obj"], force="scene", process=False, maintain_order=True)
    geoms = list(scene.geometry.values())
    per_page = np.bincount(tex["page_of_face"], minlength=len(tex["pages"]))
    assert sorted(len(g.faces) for g in geoms) == sorted(int(c) for c in per_page if c)
    got = np.concatenate([g.vertices for g in geoms])
    want = np.unique(np.round(tex["pos"] / 0.0001).astype(np.int64), axis=0) * 0.0001 + origin
    # Every vertex read back is a corner plus the origin, to the millimetre.
    from scipy.spatial import cKDTree
    d, _ = cKDTree(tex["pos"] + origin).query(got)
    assert d.max() <= 0.001 and len(np.unique(np.round(got, 3), axis=0)) <= len(want)
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from _simflight import decode_photo
    for k, name in enumerate(out["pages"]):
        img = decode_photo(tmp_path / name)[:, :, ::-1]
        assert img.shape == tex["pages"][k].shape
        assert np.abs(img.astype(int) - tex["pages"][k]).mean() < 3


def test_texture_scale_lowered_until_the_boxes_fit():
    # One face over columns 0 to 2999 of a wide view: at scale 1.6 its box is 4804 wide
    # (from -2), so the scale drops to 1.28 and the box to 3844.
    v = view(C=(0.0, 0.0, 10.0), fx=10.0, fy=10.0, cx=1500.0, cy=20.0, w=3010, h=40)
    V = np.array([[-1500.0, 0.0, 0.0], [1499.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    F = np.array([[0, 1, 2]])
    area1 = (2999 + 5) * (1 + 5)
    lines, asked = [], []
    from velmora.core import _glue
    calls = _glue.service_calls()
    tex = T.texture_mesh(V, F, {0: v}, {0: np.zeros((40, 3010), np.float32)}, progress=lines.append,
                         hires=lambda i: asked.append(i), hires_scale=4.0, max_atlas_px=2.56 * area1)
    assert tex["scale"] == pytest.approx(1.28) and asked == [0]
    assert "  Giới hạn kết cấu: phóng 1.6 lần thay vì 4.0 để atlas không quá 0 triệu điểm ảnh" in lines
    u = tex["uv"][:, 0] * 4096
    # Corner columns 0 and 2999 at scale 1.28 lie at 0.14 and 3838.7, plus 2 from the box
    # edge; the box follows the 8-row fill block on its shelf.
    np.testing.assert_allclose(sorted(u)[::2], [8 + 0.14 + 2, 8 + (2999 + 0.5) * 1.28 - 0.5 + 2], atol=1e-3)
    assert _glue.service_calls() == calls
