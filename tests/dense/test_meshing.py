"""The mesh module's operations on small meshes: PLY files, simplification, normals,
colours, the open boundary and the smoothing memory check."""
import os
from types import SimpleNamespace

import numpy as np
import plyfile
import pytest
from scipy.spatial import cKDTree

from velmora.dense import meshing as M
from _mesh_check import uv_sphere


def grid_mesh(n, f=lambda x, y: 0.0 * x, step=1.0):
    """An n by n vertex grid over z = f(x, y), two counter-clockwise triangles per quad."""
    x, y = np.meshgrid(np.arange(n) * step, np.arange(n) * step)
    V = np.stack([x.ravel(), y.ravel(), f(x, y).ravel()], 1)
    i = np.arange(n * n).reshape(n, n)
    a, b, c, d = i[:-1, :-1].ravel(), i[:-1, 1:].ravel(), i[1:, :-1].ravel(), i[1:, 1:].ravel()
    F = np.concatenate([np.stack([a, b, c], 1), np.stack([b, d, c], 1)]).astype(np.int32)
    return V, F


def test_write_ply_reads_back_bit_equal(tmp_path):
    rng = np.random.default_rng(3)
    V = rng.random((50, 3)) * 100 + [612345.123456789, 5432109.987654321, 12.0]
    F = rng.integers(0, 50, (80, 3)).astype(np.int32)
    rgb = rng.integers(0, 256, (50, 3)).astype(np.uint8)
    N = rng.standard_normal((50, 3)).astype(np.float32)
    path = tmp_path / "m.ply"
    nbytes = M.write_ply(str(path), V, F, rgb, N)
    assert nbytes == path.stat().st_size
    ply = plyfile.PlyData.read(str(path))
    assert ply.text is False and ply.byte_order == "<"
    v = ply["vertex"].data
    assert v.dtype["x"] == np.float64 and v.dtype["nx"] == np.float32
    np.testing.assert_array_equal(np.stack([v["x"], v["y"], v["z"]], 1), V)
    np.testing.assert_array_equal(np.stack([v["red"], v["green"], v["blue"]], 1), rgb)
    np.testing.assert_array_equal(np.stack([v["nx"], v["ny"], v["nz"]], 1), N)
    np.testing.assert_array_equal(np.stack(ply["face"].data["vertex_indices"]), F)
    assert sorted(os.listdir(tmp_path)) == ["m.ply"]


def test_write_ply_errors_leave_no_file(tmp_path):
    V, F = grid_mesh(3)
    with pytest.raises(OSError):
        M.write_ply(str(tmp_path / "missing" / "m.ply"), V, F, np.zeros((9, 3), np.uint8), None)
    with pytest.raises(ValueError):
        M.write_ply(str(tmp_path / "m.ply"), V, F, np.zeros((8, 3), np.uint8), None)
    with pytest.raises(ValueError):
        M.write_ply(str(tmp_path / "m.ply"), V, F + 5, None, None)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "V, F, length",
    [
        # a unit square of two triangles
        ([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], [[0, 1, 2], [0, 2, 3]], 4.0),
        # a closed tetrahedron
        ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]], 0.0),
        # one triangle, sides 3, 4, 5
        ([[0, 0, 0], [3, 0, 0], [0, 4, 0]], [[0, 1, 2]], 12.0),
        # no triangle
        ([[0, 0, 0]], np.zeros((0, 3), np.int32), 0.0),
    ],
)
def test_boundary_length(V, F, length):
    assert M.boundary_length(np.array(V, float), np.array(F, np.int32)) == pytest.approx(length)


def test_vertex_normals_area_weighted_unit_and_zero_when_unused():
    # vertex 0 is shared by a big triangle in the xy plane and a small one in the xz plane
    V = np.array([[0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, -1], [1, 0, 0], [5, 5, 5]], float)
    F = np.array([[0, 1, 2], [0, 3, 4]], np.int32)
    N = M.vertex_normals(V, F)
    assert N.shape == (6, 3)
    np.testing.assert_allclose(np.linalg.norm(N[:5], axis=1), 1, atol=1e-6)
    n0 = np.array([0, -1, 100.0]) / np.linalg.norm([0, -1, 100.0])
    np.testing.assert_allclose(N[0], n0, atol=1e-6)
    np.testing.assert_allclose(N[1], [0, 0, 1], atol=1e-6)
    np.testing.assert_allclose(N[3], [0, -1, 0], atol=1e-6)
    np.testing.assert_array_equal(N[5], 0)


def test_vertex_colors_mean_of_nearest_points():
    xyz = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0], [0.1, 0.1, 0], [10, 10, 10]], float)
    rgb = np.array([[10, 0, 0], [20, 0, 0], [30, 0, 0], [41, 0, 0], [255, 255, 255]], np.uint8)
    out = M.vertex_colors(np.array([[0.05, 0.05, 0], [10, 10, 10.1]]), xyz, rgb)
    assert out.dtype == np.uint8 and out.shape == (2, 3)
    assert out[0, 0] == 25  # (10 + 20 + 30 + 41) / 4 = 25.25
    assert out[1, 0] > 60  # the far point is among its four
    np.testing.assert_array_equal(M.vertex_colors(np.zeros((3, 3)), np.zeros((0, 3)), np.zeros((0, 3), np.uint8)), 128)


def test_simplify_keeps_shape_within_bound():
    V, F = grid_mesh(200, lambda x, y: 2.0 * np.sin(x / 15.0) * np.cos(y / 20.0), step=0.25)
    target = len(F) // 10
    Vs, Fs = M.simplify(V, F, target, progress=lambda s: None)
    assert len(Fs) <= target * 1.05 and len(Fs) >= target * 0.5
    assert Fs.dtype == np.int32 and Fs.min() >= 0 and Fs.max() == len(Vs) - 1
    assert len(np.unique(Fs)) == len(Vs)  # no loose vertex
    # Hausdorff distance, both ways, on dense samples of both surfaces
    import _simflight
    a, b = _simflight.sample_mesh(V, F, 400000), _simflight.sample_mesh(Vs, Fs, 400000)
    h = max(cKDTree(b).query(a)[0].max(), cKDTree(a).query(b)[0].max())
    assert h <= 0.25
    # the outline stays where it was
    assert M.boundary_length(Vs, Fs) == pytest.approx(M.boundary_length(V, F), rel=1e-6)


def torus(n, m, R=10.0, r=3.0):
    u, v = np.meshgrid(np.arange(n) * 2 * np.pi / n, np.arange(m) * 2 * np.pi / m, indexing="ij")
    V = np.stack([(R + r * np.cos(v)) * np.cos(u), (R + r * np.cos(v)) * np.sin(u), r * np.sin(v)],
                 -1).reshape(-1, 3)
    i = np.arange(n * m).reshape(n, m)
    j, k = np.roll(i, -1, 0), np.roll(i, -1, 1)
    l = np.roll(j, -1, 1)
    F = np.concatenate([np.stack([i, j, l], -1).reshape(-1, 3), np.stack([i, l, k], -1).reshape(-1, 3)])
    return V, F.astype(np.int32)


@pytest.mark.parametrize("shape, chi", [("sphere", 2), ("torus", 0)])
@pytest.mark.parametrize("frac", [0.8, 0.1])
def test_simplify_keeps_a_closed_mesh_closed(shape, chi, frac):
    """Collapses next to the sphere's pole fans once pinched two fans into one edge (an edge in
    four faces, the surface open); the result stays a closed surface of the same genus."""
    import _simflight

    V, F = uv_sphere(200, 100) if shape == "sphere" else torus(120, 40)
    target = int(frac * len(F))
    Vs, Fs = M.simplify(V, F, target)
    assert abs(len(Fs) - target) <= 0.01 * target
    e = np.concatenate([Fs[:, [0, 1]], Fs[:, [1, 2]], Fs[:, [2, 0]]])
    assert len(np.unique(e, axis=0)) == len(e)  # each directed edge once ...
    und = np.unique(np.sort(e, 1), axis=0)
    assert 2 * len(und) == len(e)  # ... and its reverse there: every edge in two faces
    assert len(np.unique(Fs)) == len(Vs) and len(Vs) - len(und) + len(Fs) == chi
    vol = lambda V, F: np.einsum("ij,ij->i", V[F[:, 0]], np.cross(V[F[:, 1]], V[F[:, 2]])).sum() / 6
    assert vol(Vs, Fs) == pytest.approx(vol(V, F), rel=0.01)
    a, b = _simflight.sample_mesh(V, F, 100000), _simflight.sample_mesh(Vs, Fs, 100000)
    assert max(cKDTree(b).query(a)[0].max(), cKDTree(a).query(b)[0].max()) <= 0.4


def test_simplify_unchanged_when_target_not_below_faces():
    V, F = grid_mesh(4)
    out = M.simplify(V, F, len(F))
    assert out[0] is V and out[1] is F
    with pytest.raises(ValueError):
        M.simplify(V, F + 100, 3)


def test_smooth_fits_reads_setting_per_call(monkeypatch):
    devs = [SimpleNamespace(global_mem_size=2 << 30), SimpleNamespace(global_mem_size=10 << 30)]
    monkeypatch.setattr(M, "SMOOTH_GPU_BYTES", 6 << 30)
    assert M.smooth_fits(devs)  # 0.6 x 10 GiB = 6 GiB, just enough
    monkeypatch.setattr(M, "SMOOTH_GPU_BYTES", (6 << 30) + 1)
    assert not M.smooth_fits(devs)
    assert not M.smooth_fits([])
