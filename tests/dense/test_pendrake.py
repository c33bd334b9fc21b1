"""The 2.5D mesh of a DSM: the grid mesh, the view-coverage test, vertex colours from the
best view and the builder, on small hand-made grids and cameras."""
import sys
import types

import numpy as np
import pytest

from velmora.dense import pendrake as P
from velmora.dense import sorvil as S


def dsm(Z, support=None, res=1.0, x0=100.0, y1=200.0):
    Z = np.asarray(Z, np.float32)
    return (x0, y1, Z, res, np.ones(Z.shape, bool) if support is None else np.asarray(support))


def nadir_view(C, f=100.0, w=100, h=100, bgr=None):
    """A camera looking straight down from C: image right is east, image down is south."""
    v = S.View()
    v.w, v.h, v.fx, v.fy, v.cx, v.cy = w, h, f, f, w / 2, h / 2
    v.Rcw = np.array([[1.0, 0, 0], [0, -1, 0], [0, 0, -1]])
    v.C = np.asarray(C, float)
    v.bgr = np.zeros((h, w, 3), np.uint8) if bgr is None else bgr
    return v


# ---------------------------------------------------------------- grid_mesh


def test_grid_mesh_two_by_two():
    V, F, vsup = P.grid_mesh(dsm([[1, 2], [3, 4]], res=0.5), 0.5)
    np.testing.assert_array_equal(V, [[100.25, 199.75, 1], [100.75, 199.75, 2], [100.25, 199.25, 3], [100.75, 199.25, 4]])
    assert V.dtype == np.float64 and F.dtype == np.int32 and vsup.dtype == np.float32
    np.testing.assert_array_equal(F, [[0, 2, 1], [2, 3, 1]])
    np.testing.assert_array_equal(vsup, [1, 1, 1, 1])


@pytest.mark.parametrize(
    "Z, support, target, keep_fn, message",
    [
        (np.ones((2, 2)), [[1, 1], [1, 0]], 1.0, None, "DSM khong co o nao ho tro"),
        (np.ones((2, 2)), np.zeros((2, 2)), 1.0, None, "DSM khong co o nao ho tro"),
        (np.ones((2, 2)), None, 1.0, lambda X, Y, Z: np.zeros(Z.shape, bool), "DSM khong co o nao ho tro"),
        (np.ones((7, 20)), None, 4.0, None, "DSM qua nho"),
        (np.ones((1, 20)), None, 1.0, None, "DSM khong co o nao ho tro"),
        # a 3 x 3 block grid whose centre block fails
        (np.ones((3, 3)), [[1, 1, 1], [1, 0, 1], [1, 1, 1]], 1.0, None, "DSM khong co o nao ho tro"),
    ],
)
def test_grid_mesh_errors(Z, support, target, keep_fn, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        P.grid_mesh(dsm(Z, support), target, keep_fn=keep_fn)


def test_grid_mesh_too_small_before_the_vertex_test():
    called = []
    with pytest.raises(ValueError, match="DSM qua nho"):
        P.grid_mesh(dsm(np.ones((7, 7))), 4.0, keep_fn=lambda *a: called.append(1))
    assert not called


def test_grid_mesh_block_means_and_support_shares():
    # k = 2 on 4 x 8 cells: a 2 x 4 block grid
    Z = np.arange(32, dtype=np.float32).reshape(4, 8)
    sup = np.ones((4, 8), bool)
    sup[0, 0] = False  # block (0, 0): 3 of 4 cells
    sup[0, 2] = sup[1, 3] = False  # block (0, 1): 2 of 4
    sup[0:2, 6:8] = [[1, 0], [0, 0]]  # block (0, 3): 1 of 4, does not qualify
    V, F, vsup = P.grid_mesh(dsm(Z, sup), 2.0)
    assert len(V) == 6 and len(F) == 4  # blocks (0..1, 0..2), two quads
    np.testing.assert_allclose(vsup, [0.75, 0.5, 1, 1, 1, 1])
    assert V[0, 2] == pytest.approx((Z[0, 1] + Z[1, 0] + Z[1, 1]) / 3, rel=1e-6)
    assert V[1, 2] == pytest.approx((Z[0, 3] + Z[1, 2]) / 2, rel=1e-6)
    np.testing.assert_allclose(V[:3, :2], [[101, 199], [103, 199], [105, 199]])


def test_grid_mesh_uneven_blocks_spread_all_cells():
    # 5 columns in 2 blocks of 2.5 cells: area weights 1, 1, 0.5 | 0.5, 1, 1
    Z = np.array([[0, 0, 10, 0, 0]] * 4, np.float32)
    V, F, vsup = P.grid_mesh(dsm(Z), 2.0)
    np.testing.assert_allclose(V[:, 2], 2.0, rtol=1e-6)  # 5 / 2.5 in every block
    np.testing.assert_allclose(V[:2, 0], [101, 103])  # spacing stays res x k


def test_grid_mesh_non_finite_height_is_a_hole_not_a_pit():
    Z = np.full((4, 4), 50.0, np.float32)
    Z[1, 1] = np.nan
    Z[2, 2] = np.inf
    V, F, _ = P.grid_mesh(dsm(Z), 1.0)
    np.testing.assert_array_equal(V[:, 2], 50.0)
    cells = {(int(199.5 - y), int(x - 100.5)) for x, y in np.round(V[:, :2], 6)}
    assert (1, 1) not in cells and (2, 2) not in cells and len(F) == 4  # the two quads left


def test_grid_mesh_factor_ties_and_spacing():
    Z = np.zeros((10, 10))
    for target, spacing in [(2.5, 2.0), (1.5, 2.0), (0.5, 1.0), (3.5, 4.0)]:
        V, F, _ = P.grid_mesh(dsm(Z), target)
        xs = np.unique(V[:, 0])
        assert xs[1] - xs[0] == spacing


def test_grid_mesh_loose_block_and_face_halves():
    sup = np.zeros((4, 6), bool)
    sup[0:2, 0:3] = True  # two quads
    sup[3, 5] = True  # a lone qualifying block
    V, F, _ = P.grid_mesh(dsm(np.zeros((4, 6)), sup), 1.0)
    assert len(V) == 6 and not np.any(np.all(V[:, :2] == [105.5, 196.5], axis=1))
    m = len(F)
    for q in range(m // 2):
        a, b, c = F[q]
        b2, d, c2 = F[q + m // 2]
        assert (b, c) == (b2, c2)
    # every face faces up
    e1, e2 = V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]]
    assert np.all(np.cross(e1, e2)[:, 2] > 0)


def test_grid_mesh_keep_fn_sees_every_block_once():
    calls = []

    def keep(X, Y, Z):
        calls.append((X.dtype, Y.dtype, Z.dtype, X.shape, X.copy(), Y.copy(), Z.copy()))
        return X < 104.5  # drops the east column of blocks

    Z = np.arange(36, dtype=np.float32).reshape(6, 6)
    sup = np.ones((6, 6), bool)
    sup[:, 0] = False
    V, F, _ = P.grid_mesh(dsm(Z, sup), 2.0, keep_fn=keep)
    (dx, dy, dz, shape, X, Y, Zs), = calls
    assert (dx, dy, dz, shape) == (np.float64, np.float64, np.float32, (3, 3))
    np.testing.assert_allclose(X[0], [101, 103, 105])
    np.testing.assert_allclose(Y[:, 0], [199, 197, 195])
    assert Zs[0, 0] == pytest.approx((1 + 7) / 2)  # mean of the supported cells
    assert V[:, 0].max() == 103
    with pytest.raises(ZeroDivisionError):
        P.grid_mesh(dsm(Z), 2.0, keep_fn=lambda X, Y, Z: 1 / 0)


def test_grid_mesh_min_block_support_read_per_call(monkeypatch):
    sup = np.ones((4, 4), bool)
    sup[0, 0] = sup[0, 1] = sup[1, 0] = False  # block (0, 0) 1 of 4
    with pytest.raises(ValueError):
        P.grid_mesh(dsm(np.zeros((4, 4)), sup), 2.0)
    monkeypatch.setattr(P, "MIN_BLOCK_SUPPORT", 0.25)
    assert len(P.grid_mesh(dsm(np.zeros((4, 4)), sup), 2.0)[0]) == 4


def rim_grid(step):
    """7 x 7 blocks, all qualifying, with a height step between rows 2 and 3 at column 3."""
    Z = np.zeros((7, 7), np.float32)
    Z[3, 3] = step
    return dsm(Z)


@pytest.mark.parametrize(
    "rim_m, step, removed",
    [
        (0.0, 100.0, set()),  # off: the slope has no effect
        (-1.0, 100.0, set()),
        (None, 100.0, set()),
        (1.0, 3.0, set()),  # a step of exactly rim_slope x cell survives
        # band of one cell: the outer ring; the step recorded at (3, 3) and at its south
        # and east neighbours spreads over 5 x 5 blocks around them, none in the ring
        (1.0, 3.01, set()),
        # a wider band reaches the blocks around the step (checked below)
        (3.0, 3.01, None),
    ],
)
def test_grid_mesh_rim_cut(rim_m, step, removed):
    V, F, _ = P.grid_mesh(rim_grid(step), 1.0, rim_m=rim_m, rim_slope=3.0)
    kept = {(int(round(199.5 - y)), int(round(x - 100.5))) for x, y in V[:, :2]}
    gone = {(i, j) for i in range(7) for j in range(7)} - kept
    if rim_m == 3.0:
        # inside the band (distance <= 3 blocks) every block whose 3 x 3 neighbourhood
        # holds a recorded step goes; the outer ring stays
        assert {(2, 2), (4, 4), (5, 3), (2, 5)} <= gone and (0, 0) not in gone and (6, 6) not in gone
    else:
        assert gone == removed


def test_grid_mesh_rim_band_of_one_cell():
    # 5 x 5 blocks; the blocks of the outer ring are in a band of one cell, the others not
    Z = np.zeros((5, 5), np.float32)
    Z[1, 1] = 10.0  # a step recorded at (1, 1), (2, 1) and (1, 2)
    V, F, _ = P.grid_mesh(dsm(Z), 1.0, rim_m=1.0, rim_slope=3.0)
    kept = {(int(round(199.5 - y)), int(round(x - 100.5))) for x, y in V[:, :2]}
    gone = {(i, j) for i in range(5) for j in range(5)} - kept
    # ring blocks whose neighbourhood meets a recorded step, and the two corners left
    # without a quad
    assert gone == {(0, 0), (0, 1), (0, 2), (0, 3), (1, 0), (2, 0), (3, 0), (0, 4), (4, 0)}


# ---------------------------------------------------------------- coverage_fn


def cam(C=(0.0, 0.0, 100.0)):
    return nadir_view(C, f=100.0, w=100, h=100)


@pytest.mark.parametrize(
    "point, seen",
    [
        ((0, 0, 99.0), False),  # exactly 1 m in front
        ((0, 0, 98.999), True),
        ((0, 0, 110.0), False),  # behind, projecting onto the centre
        ((0, 0, 100.0), False),  # on the camera's plane: no warning, not seen
        ((-48.0, 0, 0), True),  # u = 2.0
        ((-48.001, 0, 0), False),  # u = 1.999
        ((46.999, 0, 0), True),  # u = 96.999
        ((47.0, 0, 0), False),  # u = 97.0
        ((0, 48.0, 0), True),  # v = 2.0
        ((0, -47.0, 0), False),  # v = 97.0
        ((np.nan, 0, 0), False),
    ],
)
def test_coverage_frame_and_depth(point, seen):
    fn = P.coverage_fn({7: cam()}, 1)
    with np.errstate(all="raise"):
        out = fn(np.array([point[0]]), np.array([point[1]]), np.array([point[2]]))
    assert out.dtype == np.bool_ and out.tolist() == [seen]


def test_coverage_counts_views_and_reads_them_when_called():
    views = {i: cam((0.0, 0.0, 100.0 + i)) for i in range(3)}
    views.update({i: cam((1000.0, 0.0, 100.0)) for i in (3, 4)})  # see nothing here
    X, Y, Z = np.zeros((2, 3)), np.zeros((2, 3)), np.zeros(6, np.float32).reshape(3, 2)
    for mc, expect in [(3, True), (4, False), (0, True), (-1, True)]:
        out = P.coverage_fn(views, mc)(X, Y, Z)
        assert out.shape == (3, 2) and out.all() == expect
    empty = {}
    fn = P.coverage_fn(empty)  # default min_cover 2
    assert not fn(X, Y, Z).any()
    assert P.coverage_fn({}, 0)(X, Y, Z).all()
    empty.update({0: cam(), 1: cam()})  # the test holds the dictionary, not a copy
    assert fn(X, Y, Z).all()
    views[0].C = np.array([1000.0, 0, 100])
    assert not P.coverage_fn(views, 3)(X, Y, Z).any()
    with pytest.raises(Exception):
        P.coverage_fn({0: object()}, 1)(X, Y, Z)


# ---------------------------------------------------------------- vertex_colors


@pytest.fixture
def texturing(monkeypatch):
    """A stand-in texturing module whose scoring gives each face the best view the test
    sets in `best` (default: none); it records its calls."""
    tex = types.ModuleType("velmora.dense.texturing")
    tex.best = None
    tex.calls = []

    def valid_masks(views, erode_px=4):
        tex.calls.append(("valid_masks", views))
        return {i: np.ones((v.h, v.w), bool) for i, v in views.items()}

    def score_views(V, F, views, depth, ids, tol=1.5, min_cos=0.15, progress=print, valid=None):
        tex.calls.append(("score_views", V, F, views, depth, ids, progress, valid))
        m = len(F)
        lab = np.full((m, 4), -1, np.int32)
        if tex.best is not None:
            lab[:, 0] = tex.best
        return np.where(lab >= 0, 1.0, -1.0).astype(np.float32), lab

    tex.valid_masks, tex.score_views = valid_masks, score_views
    monkeypatch.setitem(sys.modules, "velmora.dense.texturing", tex)
    return tex


def strip(n):
    """A strip of 2 n triangles along x: vertices 0..n on y = 0, n+1..2n+1 on y = 1."""
    V = np.array([[x, y, 0.0] for y in (0, 1) for x in range(n + 1)])
    F = []
    for i in range(n):
        a, b, c, d = i, i + 1, n + 1 + i, n + 2 + i
        F += [[a, b, c], [b, d, c]]
    return V, np.array(F, np.int32)


def test_vertex_colors_samples_face_centre_and_reverses_channels(texturing):
    V = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0]], float)
    F = np.array([[0, 1, 2]], np.int32)
    bgr = np.zeros((100, 100, 3), np.uint8)
    # centre (2/3, 2/3, 0) seen from 100 m: u = 50.67 -> 51, v = 49.33 -> 49
    bgr[49, 51] = (10, 20, 30)
    views = {5: nadir_view((0, 0, 100.0), bgr=bgr), 6: nadir_view((0, 0, 100.0), w=80, h=60)}
    texturing.best = [5]
    sink = []
    rgb, n = P.vertex_colors(V, F, views, sink.append)
    assert n == 1 and rgb.dtype == np.uint8
    np.testing.assert_array_equal(rgb, [[30, 20, 10]] * 3)
    (_, valid_views), (_, V2, F2, views2, depth, ids, progress, valid) = texturing.calls
    assert valid_views is views and views2 is views and ids == [5, 6] and progress == sink.append
    assert depth[5].shape == (100, 100) and depth[6].shape == (60, 80) and depth[5].dtype == np.float32
    assert not depth[5].any() and sorted(valid) == [5, 6]


def test_vertex_colors_shares_zero_maps_by_size(texturing):
    views = {i: nadir_view((0, 0, 100.0)) for i in range(3)}
    P.vertex_colors(*strip(1), views)
    depth = texturing.calls[1][4]
    assert depth[0] is depth[1] is depth[2]


def test_vertex_colors_means_fill_and_grey(texturing):
    # a strip of 30 quads: only the first face is coloured (red 10 at every pixel)
    V, F = strip(30)
    V = np.vstack([V, [[100, 100, 0]]])  # an isolated vertex
    bgr = np.zeros((100, 100, 3), np.uint8)
    bgr[..., 2] = 10
    views = {0: nadir_view((0, 0, 100.0), bgr=bgr)}
    best = np.full(len(F), -1)
    best[0] = 0
    texturing.best = best
    rgb, n = P.vertex_colors(V, F, views)
    assert n == 1
    r = rgb[:, 0].astype(int)
    assert r[0] == r[1] == r[31] == 10  # the coloured face's corners
    # fills spread one ring per pass, at most 20 passes; further vertices stay grey
    assert r[20] == 10 and r[21] == 10 and r[23] == 128 and r[30] == 128
    assert r[62] == 128  # the isolated vertex


def test_vertex_colors_truncates_means(texturing):
    # three faces around vertex 0 with red 10, 11 and 11
    V = np.array([[0, 0, 0], [10, 0, 0], [0, 10, 0], [-10, 0, 0], [0, -10, 0]], float)
    F = np.array([[0, 1, 2], [0, 2, 3], [0, 3, 4]], np.int32)
    views = {}
    for i, red in enumerate([10, 11, 11]):
        bgr = np.zeros((100, 100, 3), np.uint8)
        bgr[..., 2] = red
        views[i] = nadir_view((0, 0, 100.0), bgr=bgr)
    texturing.best = [0, 1, 2]
    rgb, n = P.vertex_colors(V, F, views)
    assert n == 3 and rgb[0, 0] == 10 and rgb[2, 0] == 10  # 10.5 -> 10


def test_vertex_colors_without_views(texturing):
    rgb, n = P.vertex_colors(*strip(2), {})
    assert n == 0 and (rgb == 128).all()
    with pytest.raises(AttributeError):
        P.vertex_colors(*strip(2), None)


# ---------------------------------------------------------------- build


def test_build_result_and_order_of_steps(texturing, monkeypatch):
    views = {0: nadir_view((105.0, 195.0, 100.0)), 1: nadir_view((106.0, 195.0, 100.0))}
    got, lines = {}, []
    grid0, colors0 = P.grid_mesh, P.vertex_colors

    def grid(dsm, target_res, keep_fn=None):
        lines.append("grid")
        got["grid"] = grid0(dsm, target_res, keep_fn=keep_fn)
        return got["grid"]

    def colors(V, F, views, progress=None):
        lines.append("colors")
        progress("hidden")
        got["colors"] = colors0(V, F, views, progress=progress)
        return got["colors"]

    monkeypatch.setattr(P, "grid_mesh", grid)
    monkeypatch.setattr(P, "vertex_colors", colors)
    texturing.best = 1
    out = P.build(dsm(np.full((10, 10), 3.0), res=0.3), views, progress=lines.append)
    assert list(out) == ["V", "F", "rgb", "normals", "seconds", "tiles", "textured_faces"]
    assert out["V"] is got["grid"][0] and out["F"] is got["grid"][1] and out["rgb"] is got["colors"][0]
    assert out["tiles"] == 1 and out["textured_faces"] == len(out["F"]) and out["seconds"] >= 0
    # target 1.0 on 0.3 m cells: blocks of 3 cells (0.9 m), reported as the 1 m asked for
    assert lines == ["grid", "  Lưới 2,5D từ DSM: ô 1 m, 9 đỉnh, 8 tam giác", "colors"]
    np.testing.assert_allclose(out["normals"], np.tile([0, 0, 1], (9, 1)), atol=1e-6)


@pytest.mark.parametrize("V, F, error", [
    (None, [[0, 1, 2]], ValueError),
    (np.zeros((3, 2)), [[0, 1, 2]], ValueError),
    (np.zeros((3, 3)), [0, 1, 2], ValueError),
    (np.zeros((3, 3)), None, TypeError),  # numpy has no int32 of None
])
def test_build_refuses_a_replaced_grid_mesh_without_rows_of_three(texturing, monkeypatch, V, F, error):
    monkeypatch.setattr(P, "grid_mesh", lambda dsm, target_res, keep_fn=None: (V, F, np.ones(3, bool)))
    with pytest.raises(error, match=r"^[VF] must have shape \(n, 3\)" if error is ValueError else "int"):
        P.build(dsm(np.zeros((4, 4))), {}, progress=lambda s: None, min_cover=0)


def test_build_coverage_switch(texturing, monkeypatch):
    Z = dsm(np.zeros((6, 6)))
    plain = P.grid_mesh(Z, 1.0)
    lines = []
    with pytest.raises(ValueError, match="DSM khong co o nao ho tro"):
        P.build(Z, {}, progress=lines.append)  # min_cover 2, nothing sees the DSM
    assert lines == []
    calls = []
    monkeypatch.setattr(P, "coverage_fn", lambda *a: calls.append(a) or (lambda X, Y, Z: X == X))
    for mc in (0, None):
        out = P.build(Z, {}, progress=lines.append, min_cover=mc)
        np.testing.assert_array_equal(out["V"], plain[0])
        np.testing.assert_array_equal(out["F"], plain[1])
    assert calls == []
    monkeypatch.undo()
    monkeypatch.setitem(sys.modules, "velmora.dense.texturing", texturing)
    out = P.build(Z, {}, progress=lines.append, min_cover=-1)  # on, but accepts everything
    np.testing.assert_array_equal(out["F"], plain[1])
    assert out["textured_faces"] == 0 and (out["rgb"] == 128).all()


def test_build_counts_with_comma_groups(texturing):
    lines = []
    out = P.build(dsm(np.zeros((1000, 1000))), {}, progress=lines.append, min_cover=0)
    assert lines == ["  Lưới 2,5D từ DSM: ô 1 m, 1,000,000 đỉnh, 1,996,002 tam giác"]
    assert out["normals"].shape == (1000000, 3)


def test_build_binds_the_mesh_module_at_every_call(texturing, monkeypatch):
    fake = types.ModuleType("velmora.dense.meshing")
    fake.vertex_normals = lambda V, F: "normals of %d" % len(V)
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", fake)
    out = P.build(dsm(np.zeros((2, 2))), {}, progress=lambda s: None, min_cover=0)
    assert out["normals"] == "normals of 4"
    monkeypatch.setitem(sys.modules, "velmora.dense.meshing", None)
    with pytest.raises(ImportError):
        P.build(dsm(np.zeros((2, 2))), {}, progress=lambda s: None, min_cover=0)


def test_vertex_colors_through_texturing_engine_and_python_agree(monkeypatch):
    import velmora.dense.texturing as T
    x, y = np.meshgrid(np.arange(0, 20.0, 0.5), np.arange(0, 20.0, 0.5))
    Z = np.zeros_like(x, np.float32)
    V, F, _ = P.grid_mesh((0.0, 20.0, Z, 0.5, np.ones(Z.shape, bool)), 0.5)
    rng = np.random.default_rng(4)
    views = {3: nadir_view((8.0, 10.0, 30.0), f=60.0, bgr=rng.integers(1, 255, (100, 100, 3)).astype(np.uint8)),
             9: nadir_view((12.0, 10.0, 40.0), f=60.0, bgr=rng.integers(1, 255, (100, 100, 3)).astype(np.uint8))}
    rgb1, n1 = P.vertex_colors(V, F, views)
    score = T.score_views
    monkeypatch.setattr(T, "score_views", lambda *a, **k: score(*a, **k))  # the interpreter's road
    rgb2, n2 = P.vertex_colors(V, F, views)
    assert n1 == n2 == len(F)
    np.testing.assert_array_equal(rgb1, rgb2)


def test_build_enters_the_interpreter_only_for_replaced_steps(monkeypatch):
    from velmora.core import _glue
    from velmora.dense import meshing as M
    bgr = np.full((100, 100, 3), 60, np.uint8)
    views = {0: nadir_view((3.0, 3.0, 100.0), bgr=bgr), 1: nadir_view((3.5, 3.0, 100.0), bgr=bgr)}
    Z = dsm(np.zeros((6, 6)), x0=0.0, y1=6.0)
    before = _glue.service_calls()
    plain = P.build(Z, views, progress=lambda s: None)
    assert _glue.service_calls() == before
    assert plain["textured_faces"] == len(plain["F"]) == 50 and (plain["rgb"] == 60).all()
    monkeypatch.setattr(P, "coverage_fn", lambda views, mc: lambda X, Y, Z: X < 4.0)
    monkeypatch.setattr(M, "vertex_normals", lambda V, F: "normals")
    before = _glue.service_calls()
    out = P.build(Z, views, progress=lambda s: None)
    assert _glue.service_calls() - before == 3  # the test's maker, the test, the normals
    assert out["normals"] == "normals" and out["V"][:, 0].max() < 4.0


def test_replaced_ranking_is_obeyed_and_counted(monkeypatch):
    from velmora.core import _glue
    import velmora.dense.texturing as T
    V, F = strip(2)
    dark, light = np.full((100, 100, 3), 20, np.uint8), np.full((100, 100, 3), 200, np.uint8)
    views = {3: nadir_view((1.0, 0.5, 100.0), bgr=dark), 8: nadir_view((1.0, 0.5, 100.0), bgr=light)}
    before = _glue.service_calls()
    rgb, n = P.vertex_colors(V, F, views)
    assert _glue.service_calls() == before and n == len(F)
    seen = []

    def score_views(V, F, views, depth, ids, progress=print, valid=None, **kw):
        seen.append((ids, sorted(valid), progress))
        lab = np.full((len(F), 4), -1, np.int32)
        lab[:, 0] = 8
        return np.ones(lab.shape, np.float32), lab

    monkeypatch.setattr(T, "score_views", score_views)
    for run in (lambda: P.vertex_colors(V, F, views), lambda: P.build(dsm(np.zeros((6, 6)), x0=0.0, y1=6.0),
                                                                       views, progress=lambda s: None)):
        before = _glue.service_calls()
        out = run()
        assert _glue.service_calls() - before == 2  # texturing's own valid_masks, the host's score_views
        rgb = out[0] if isinstance(out, tuple) else out["rgb"]
        assert (rgb == 200).all()
    assert [s[:2] for s in seen] == [([3, 8], [3, 8])] * 2
