"""The closed mesher velmora.dense.kelvash on simflight's object scene with true depth maps:
closure, accuracy and completeness against the true object, robustness to stray depths, a face
no map saw, a small memory budget, and its argument errors."""

import numpy as np
import pytest
from scipy.spatial import cKDTree

import _simflight
from velmora.dense import kelvash, sorvil


@pytest.fixture(scope="module")
def scene(simflight_factory):
    """Pinhole photos of 800 x 600 all round the object, with their true depth."""
    return simflight_factory(photos=0, object=True, object_depth=True, object_lens="0,0",
                             width=800, height=600, object_rings="15:8,35:8,60:4")


def make_views(f):
    """Views from the photos and the true cameras; depth maps cut to a sphere about the object
    (as the object mode cuts them to its region)."""
    o = f.object
    c = np.array(o["centre"], float)
    rad = 1.6 * o["bounding_radius"]
    views, dmaps = [], {}
    for k, e in enumerate(o["photos"]):
        K, R, C = f.object_K(k), f.object_R(k), f.object_C(k)
        v = sorvil.View()
        v.i, v.w, v.h = k, e["w"], e["h"]
        v.fx, v.fy, v.cx, v.cy = K[0, 0], K[1, 1], K[0, 2], K[1, 2]
        v.Rcw, v.C = R, C
        v.bgr = np.ascontiguousarray(f.object_image(k)[..., ::-1])
        views.append(v)
        d = f.true_depth(k)
        u, y = np.meshgrid(np.arange(v.w, dtype=float), np.arange(v.h, dtype=float))
        P = np.stack([(u - v.cx) / v.fx * d, (y - v.cy) / v.fy * d, d], -1) @ R.T + C
        dmaps[k] = np.where(np.linalg.norm(P - c, axis=-1) <= rad, d, 0).astype(np.float32)
    return views, dmaps


@pytest.fixture(scope="module")
def maps(scene):
    # two working pixels a merge voxel keeps each build under a minute
    old = kelvash.MERGE_PX
    kelvash.MERGE_PX = 2.0
    yield make_views(scene)
    kelvash.MERGE_PX = old


@pytest.fixture(scope="module")
def clean(maps):
    views, dmaps = maps
    lines = []
    return kelvash.build(views, dmaps, progress=lines.append), lines


def closure(V, F):
    """(every edge in exactly two faces, each directed edge once, signed volume)."""
    e = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]])
    und = np.sort(e, 1)
    _, cnt = np.unique(und, axis=0, return_counts=True)
    _, dcnt = np.unique(e, axis=0, return_counts=True)
    vol = np.einsum("ij,ij->i", V[F[:, 0]], np.cross(V[F[:, 1]], V[F[:, 2]])).sum() / 6
    return bool((cnt == 2).all()), bool((dcnt == 1).all()), vol


def pieces(F):
    """Face counts of the edge-connected pieces, largest first."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    e = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]])
    key = np.sort(e, 1)
    _, inv = np.unique(key, axis=0, return_inverse=True)
    m = len(F)
    face = np.tile(np.arange(m), 3)
    g = coo_matrix((np.ones(len(face)), (face, inv.ravel() + m)), shape=(m + inv.max() + 1,) * 2)
    _, lab = connected_components(g, directed=False)
    return np.sort(np.bincount(lab[:m]))[::-1]


def accuracy(f, mesh):
    """Distances of evenly spread mesh samples to the true object (point to tangent plane of the
    nearest true sample) or the mat, whichever is nearer."""
    X, N, _ = f.surface()
    P = _simflight.sample_mesh(mesh["V"], mesh["F"], 100000)
    _, j = cKDTree(X).query(P)
    d_obj = np.abs(np.einsum("ij,ij->i", P - X[j], N[j]))
    d_obj = np.maximum(d_obj, np.linalg.norm(P - X[j], axis=1) - 0.01 * f.object["L"])
    mat = f.object["mat"]
    inside = (np.abs(P[:, :2] - mat["centre"]) <= mat["half_size"]).all(1)
    d_mat = np.where(inside, np.abs(P[:, 2]), np.inf)
    return np.minimum(d_obj, d_mat)


def test_clean_maps_give_a_closed_accurate_complete_mesh(scene, clean):
    mesh, lines = clean
    L = scene.object["L"]
    V, F = mesh["V"], mesh["F"]
    assert V.dtype == np.float64 and F.dtype == np.int32 and V.shape[1] == F.shape[1] == 3
    assert mesh["rgb"].dtype == np.uint8 and mesh["rgb"].shape == V.shape
    assert mesh["normals"].dtype == np.float32
    assert np.allclose(np.linalg.norm(mesh["normals"], axis=1), 1, atol=1e-5)
    two, oriented, vol = closure(V, F)
    assert two and oriented and vol > 0
    assert len(lines) >= 3 and all(l.startswith("  ") for l in lines)
    d = accuracy(scene, mesh)
    assert np.median(d) <= 0.0015 * L, np.median(d) / L
    assert np.percentile(d, 95) <= 0.006 * L, np.percentile(d, 95) / L
    assert scene.completeness((V, F), 0.01 * L) >= 0.97
    # the contact with the mat is closed: the piece holding the object is one piece
    assert pieces(F)[0] == len(F)
    # colours come from the photos: the mesh is not grey
    assert mesh["rgb"].std() > 10


def test_stray_depths_and_noise(scene, maps, clean):
    views, dmaps = maps
    rng = np.random.default_rng(1)
    bad = {}
    for k, d in dmaps.items():
        d = d.copy()
        ok = d > 0
        lo, hi = d[ok].min(), d[ok].max()
        d[ok] *= 1 + 0.003 * rng.standard_normal(ok.sum()).astype(np.float32)
        stray = ok & (rng.random(d.shape) < 0.05)
        d[stray] = rng.uniform(lo, hi, stray.sum())
        bad[k] = d.astype(np.float32)
    mesh = kelvash.build(views, bad, progress=lambda s: None)
    two, oriented, vol = closure(mesh["V"], mesh["F"])
    assert two and oriented and vol > 0
    p = pieces(mesh["F"])
    assert len(p) == 1 or p[1] <= 0.01 * len(mesh["F"])
    # true depth makes the clean run exact; its bound (0.15 % L) stands for it
    d_bad = np.median(accuracy(scene, mesh))
    d_clean = max(np.median(accuracy(scene, clean[0])), 0.0015 * scene.object["L"])
    assert d_bad <= 1.5 * d_clean, (d_bad, d_clean)
    # the stray depths behind the mat leave nothing below it
    assert mesh["V"][:, 2].min() > -0.05 * scene.object["L"]


def test_a_face_no_map_saw_is_closed(scene, maps):
    views, dmaps = maps
    o = scene.object
    lo, hi = np.array(o["bbox"]["min"]), np.array(o["bbox"]["max"])
    cut = {}
    for k, d in dmaps.items():
        v = views[k]
        u, y = np.meshgrid(np.arange(v.w, dtype=float), np.arange(v.h, dtype=float))
        P = np.stack([(u - v.cx) / v.fx * d, (y - v.cy) / v.fy * d, d], -1) @ v.Rcw.T + v.C
        # the object's +x face: everything within 2 % L of the box's +x side
        gone = (P[..., 0] > hi[0] - 0.02 * o["L"]) & (P[..., 2] > 0.01 * o["L"])
        cut[k] = np.where(gone, 0, d).astype(np.float32)
    mesh = kelvash.build(views, cut, progress=lambda s: None)
    two, oriented, vol = closure(mesh["V"], mesh["F"])
    assert two and oriented and vol > 0


def test_a_small_budget_coarsens_or_refuses(maps, clean):
    views, dmaps = maps
    full = clean[0]
    old = kelvash.MEM_BUDGET
    try:
        kelvash.MEM_BUDGET = int(len(full["V"]) * 1024 * 0.5)
        lines = []
        mesh = kelvash.build(views, dmaps, progress=lines.append)
        assert len(mesh["V"]) < 0.8 * len(full["V"])
        two, oriented, vol = closure(mesh["V"], mesh["F"])
        assert two and oriented and vol > 0
        assert "voxels x" in lines[0]
        kelvash.MEM_BUDGET = 100000
        with pytest.raises(MemoryError, match="MEM_BUDGET"):
            kelvash.build(views, dmaps, progress=lambda s: None)
    finally:
        kelvash.MEM_BUDGET = old


def test_argument_errors(maps):
    views, dmaps = maps
    k0 = next(iter(dmaps))
    with pytest.raises(ValueError, match="no depth"):
        kelvash.build(views, {k: np.zeros_like(d) for k, d in dmaps.items()}, progress=None)
    with pytest.raises(ValueError, match=r"depth map 3 .*shape"):
        kelvash.build(views, {3: np.ones((10, 10), np.float32)}, progress=None)
    with pytest.raises(ValueError, match=r"depth map 999 has no view"):
        kelvash.build(views, {999: dmaps[k0]}, progress=None)
    with pytest.raises(ValueError, match=r"depth map 'a' has no view"):
        kelvash.build({0: views[0]}, {"a": dmaps[k0]}, progress=None)


def test_the_object_modes_meshing_calls(clean, tmp_path):
    """simplify with and without progress reaches its target; write_ply reads back with plyfile."""
    plyfile = pytest.importorskip("plyfile")
    from velmora.dense import meshing

    mesh = clean[0]
    V, F = mesh["V"], mesh["F"]
    for target, kw in ((int(0.8 * len(F)), {"progress": lambda s: None}), (int(0.06 * len(F)), {})):
        V2, F2 = meshing.simplify(V, F, target, **kw)
        assert abs(len(F2) - target) <= 0.01 * target
        two, oriented, vol = closure(V2, F2)
        assert two and oriented and vol > 0
    path = tmp_path / "luoi.ply"
    meshing.write_ply(str(path), V, F, mesh["rgb"], mesh["normals"])
    ply = plyfile.PlyData.read(str(path))
    v = ply["vertex"]
    assert np.array_equal(np.stack([v["x"], v["y"], v["z"]], 1).astype(np.float64), V)
    assert np.array_equal(np.stack([v["red"], v["green"], v["blue"]], 1), mesh["rgb"])
    assert np.array_equal(np.stack([v["nx"], v["ny"], v["nz"]], 1).astype(np.float32), mesh["normals"])
    assert np.array_equal(np.stack(ply["face"]["vertex_indices"]), F)


def test_a_mild_simplify_keeps_the_shape(maps, clean):
    from velmora.dense import meshing

    views, dmaps = maps
    V, F = clean[0]["V"], clean[0]["F"]
    px = np.median([np.median(d[d > 0]) / views[k].fx for k, d in dmaps.items()])
    V2, F2 = meshing.simplify(V, F, int(0.8 * len(F)))
    a, b = _simflight.sample_mesh(V, F, 50000), _simflight.sample_mesh(V2, F2, 50000)
    spacing = np.sqrt(_area(V, F) / 50000)  # the samples' own spacing
    h = max(cKDTree(a).query(b)[0].max(), cKDTree(b).query(a)[0].max())
    assert h <= 0.5 * px + 2 * spacing, (h, px)


def _area(V, F):
    return np.linalg.norm(np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]]), axis=1).sum() / 2
