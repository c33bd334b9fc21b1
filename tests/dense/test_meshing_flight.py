"""build_mesh on the true depth maps of a synthetic flight without lens distortion (each
map a pinhole depth map at a quarter of the photo's size), held against the true DSM:
accuracy from the mesh, completeness from the true cell centres that two views see."""
import numpy as np
import pytest
from scipy.spatial import cKDTree

import _simflight
from velmora.core import gpu
from velmora.dense import meshing as M
from velmora.dense import sorvil as S

VOX = 0.25


def dsm_mesh(x0, y1, Z, res):
    """The true DSM as a grid mesh through its cell centres (walls between cells included)."""
    h, w = Z.shape
    X, Y = np.meshgrid(x0 + (np.arange(w) + 0.5) * res, y1 - (np.arange(h) + 0.5) * res)
    V = np.stack([X.ravel(), Y.ravel(), Z.ravel().astype(float)], 1)
    i = np.arange(h * w).reshape(h, w)
    a, b, c, d = i[:-1, :-1].ravel(), i[1:, :-1].ravel(), i[:-1, 1:].ravel(), i[1:, 1:].ravel()
    return V, np.concatenate([np.stack([a, b, c], 1), np.stack([b, d, c], 1)])


def samples(V, F, step=0.1):
    V, F = np.asarray(V, float), np.asarray(F, int)
    a, b, c = V[F[:, 0]], V[F[:, 1]], V[F[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum()
    return _simflight.sample_mesh(V, F, n=max(1000, int(area / step**2)))


@pytest.fixture(scope="module")
def flight(simflight_factory):
    fl = simflight_factory(dist=(0, 0, 0, 0, 0), depth_maps=True, photos=12, width=800, height=600)
    views, exact = {}, {}
    for i, ph in enumerate(fl.photos):
        e = fl.entry(ph)
        K = np.array(e["K"], float)
        d = fl.depth(ph).astype(np.float32)
        h, w = d.shape
        v = S.View()
        v.i, v.w, v.h = i, w, h
        v.fx = v.fy = K[0, 0] / 4
        v.cx, v.cy = (K[0, 2] - 1.5) / 4, (K[1, 2] - 1.5) / 4
        v.Rcw = np.array(e["R"], float)
        v.C = np.array(e["C"], float)
        v.bgr = np.ascontiguousarray(fl.image(ph)[1::4, 1::4][:h, :w, ::-1])
        views[i], exact[i] = v, d
    x0, y1, Z, res = fl.true_dsm()
    # true cell centres that two views see (inside the frame, not hidden)
    h, w = Z.shape
    GX, GY = np.meshgrid(x0 + (np.arange(w) + 0.5) * res, y1 - (np.arange(h) + 0.5) * res)
    P = np.stack([GX.ravel(), GY.ravel(), Z.ravel().astype(float)], 1)
    seen = np.zeros(len(P), int)
    for i, v in views.items():
        y = (P - v.C) @ v.Rcw
        with np.errstate(all="ignore"):
            u, r = v.fx * y[:, 0] / y[:, 2] + v.cx, v.fy * y[:, 1] / y[:, 2] + v.cy
        ok = (y[:, 2] > 0) & (u >= 0) & (r >= 0) & (u < v.w - 1) & (r < v.h - 1)
        k = np.flatnonzero(ok)
        D = exact[i][np.round(r[k]).astype(int), np.round(u[k]).astype(int)]
        vis = np.abs(D - y[k, 2]) < 0.02 * y[k, 2]
        seen[k[vis]] += 1
    truth = samples(*dsm_mesh(x0, y1, Z, res))
    # points of the fused cloud for the colours: the true cell centres with the ortho's
    # colour stand in for it
    return dict(fl=fl, views=views, exact=exact, dsm=(x0, y1, Z, res), cells=P[seen >= 2],
                tree=cKDTree(truth))


def figures(flight, mesh, vox=VOX):
    s = samples(mesh["V"], mesh["F"])
    acc = flight["tree"].query(s)[0]
    comp = cKDTree(s).query(flight["cells"], distance_upper_bound=2 * vox)[0]
    return np.median(acc), np.mean(acc <= 2 * vox), np.mean(comp <= 2 * vox)


def cloud(flight):
    P = flight["cells"]
    return P, np.full((len(P), 3), 90, np.uint8)


def test_true_maps(flight):
    xyz, rgb = cloud(flight)
    lines = []
    mesh = M.build_mesh(flight["views"], flight["exact"], xyz, rgb, VOX, progress=lines.append)
    assert list(mesh) == ["V", "F", "rgb", "normals", "seconds"]
    assert mesh["V"].dtype == np.float64 and mesh["F"].dtype == np.int32 and mesh["rgb"].dtype == np.uint8
    med, share, comp = figures(flight, mesh)
    assert med <= VOX / 4 and share >= 0.98 and comp >= 0.95, (med, share, comp)
    assert len(lines) == 1 and lines[0].startswith("  Lưới 3D (TSDF")
    # normals face the cameras (up, mostly)
    assert np.median(mesh["normals"][:, 2]) > 0.9


def test_noisy_maps_with_outliers(flight):
    rng = np.random.default_rng(1)
    maps = {}
    for i, d in flight["exact"].items():
        n = d * (1 + 0.003 * rng.standard_normal(d.shape))
        o = (rng.random(d.shape) < 0.05) & (d > 0)
        f = np.where(rng.random(d.shape) < 0.5, rng.uniform(0.7, 0.9, d.shape), rng.uniform(1.1, 1.3, d.shape))
        maps[i] = np.where(o, n * f, n).astype(np.float32)
    med, share, comp = figures(flight, M.build_mesh(flight["views"], maps, *cloud(flight), VOX, progress=lambda s: None))
    assert med <= VOX / 2 and share >= 0.95 and comp >= 0.90, (med, share, comp)


def test_low_weight_map_barely_moves_the_surface(flight):
    quiet = lambda s: None
    base = M.build_mesh(flight["views"], flight["exact"], *cloud(flight), VOX, progress=quiet)
    maps = dict(flight["exact"])
    maps[5] = np.where(maps[5] > 0, maps[5] + 2.0, 0).astype(np.float32)
    weights = {5: np.full(maps[5].shape, 0.1, np.float32)}
    off = M.build_mesh(flight["views"], maps, *cloud(flight), VOX, progress=quiet, weight_maps=weights)
    d = cKDTree(samples(base["V"], base["F"])).query(samples(off["V"], off["F"]))[0]
    assert np.percentile(d, 90) < VOX / 4


def flat_spot(flight):
    """A spot of flat open ground in the middle of the covered area."""
    x0, y1, Z, res = flight["dsm"]
    P = flight["cells"]
    c = P[:, :2].mean(0)
    best = None
    for p in P[np.argsort(np.linalg.norm(P[:, :2] - c, axis=1))][:20000:50]:
        near = np.linalg.norm(P[:, :2] - p[:2], axis=1) < 4.0
        if np.ptp(P[near, 2]) < 0.1:
            best = p
            break
    assert best is not None
    return best


def open_length_near(V, F, spot, rad):
    e = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), axis=1)
    u, n = np.unique(e, axis=0, return_counts=True)
    b = u[n == 1]
    mid = 0.5 * (V[b[:, 0]] + V[b[:, 1]])
    near = np.linalg.norm(mid[:, :2] - spot[:2], axis=1) < rad
    return np.linalg.norm(V[b[near, 0]] - V[b[near, 1]], axis=1).sum()


def test_holes_closed_by_smoothing_or_dsm(flight):
    spot = flat_spot(flight)
    maps = {}
    for i, d in flight["exact"].items():
        v = flight["views"][i]
        h, w = d.shape
        jj, ii = np.meshgrid(np.arange(w), np.arange(h))
        ray = np.stack([(jj - v.cx) / v.fx * d, (ii - v.cy) / v.fy * d, d], -1)
        P = v.C + ray @ v.Rcw.T
        hole = (np.abs(P[..., 0] - spot[0]) < 1.5) & (np.abs(P[..., 1] - spot[1]) < 1.5)
        maps[i] = np.where(hole, 0, d).astype(np.float32)
    quiet = lambda s: None
    xyz, rgb = cloud(flight)
    plain = M.build_mesh(flight["views"], maps, xyz, rgb, VOX, progress=quiet)
    smooth = M.build_mesh(flight["views"], maps, xyz, rgb, VOX, progress=quiet, smooth=True)
    x0, y1, Z, res = flight["dsm"]
    dsm = M.build_mesh(flight["views"], maps, xyz, rgb, VOX, progress=quiet, dsm=(x0, y1, Z, res, np.ones(Z.shape, bool)))
    before = open_length_near(plain["V"], plain["F"], spot, 3.0)
    assert before > 8.0  # the hole stays without smoothing
    assert open_length_near(smooth["V"], smooth["F"], spot, 3.0) <= 0.2 * before
    assert open_length_near(dsm["V"], dsm["F"], spot, 3.0) <= 0.2 * before
    V = smooth["V"]
    patch = np.linalg.norm(V[:, :2] - spot[:2], axis=1) < 1.5
    assert patch.sum() > 20 and np.abs(V[patch, 2] - spot[2]).max() < 0.2


@pytest.mark.parametrize("vox", [0.0, -1.0, float("nan")])
def test_bad_voxel(flight, vox):
    asked = []
    with pytest.raises(ValueError):
        M.build_mesh(flight["views"], flight["exact"], *cloud(flight), vox, cancel=lambda: asked.append(1))
    assert asked == []


def test_weight_map_of_another_shape(flight):
    asked = []
    with pytest.raises(ValueError):
        M.build_mesh(flight["views"], flight["exact"], *cloud(flight), VOX, cancel=lambda: asked.append(1),
                     weight_maps={0: np.ones((3, 3), np.float32)})
    assert asked == []


def test_cancel_per_view(flight):
    from velmora.photo import brasken
    asked = []
    with pytest.raises(brasken.Cancelled):
        M.build_mesh(flight["views"], flight["exact"], *cloud(flight), VOX, progress=lambda s: None,
                     cancel=lambda: asked.append(1) or len(asked) == 3)
    assert len(asked) == 3


def test_smoothing_skipped_without_device_memory(flight, monkeypatch):
    devs = gpu.available()
    assert devs, "PoCL gives a CPU device here"
    monkeypatch.setattr(M, "SMOOTH_GPU_BYTES", int(max(d.global_mem_size for d in devs)))
    lines = []
    depth = {i: flight["exact"][i] for i in (0, 1)}
    mesh, done, reason = S.mesh_with_fallback(flight["views"], depth, *cloud(flight), 1.0, True, devs, lines.append)
    assert done is False and reason.startswith("không GPU nào có từ ")
    assert lines[0].startswith("  Bỏ qua làm mịn và lấp lỗ: ") and len(mesh["F"]) > 0
    monkeypatch.setattr(M, "SMOOTH_GPU_BYTES", 1 << 20)
    mesh, done, reason = S.mesh_with_fallback(flight["views"], depth, *cloud(flight), 1.0, True, devs, lines.append)
    assert done is True and reason is None
