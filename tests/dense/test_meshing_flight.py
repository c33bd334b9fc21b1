"""build_mesh on the true depth maps of a synthetic flight without lens distortion (each
map a pinhole depth map at a quarter of the photo's size), held against the true DSM:
accuracy from the mesh, completeness from the true cell centres that two views see."""
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial import cKDTree

import _simflight
from velmora.core import gpu
from velmora.dense import meshing as M
from velmora.dense import sorvil as S

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _flight_maps import FLIGHT, true_views  # noqa: E402

VOX = 0.25
HALF = 40.0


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
    fl = simflight_factory(**FLIGHT)
    views, exact = true_views(fl)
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
    # the figures are taken in a window of 80 m around the middle of the flight
    mid = np.array([v.C[:2] for v in views.values()]).mean(0)
    inside = lambda Q, pad=0.0: np.all(np.abs(Q[:, :2] - mid) < HALF + pad, axis=1)
    truth = samples(*dsm_mesh(x0, y1, Z, res))
    truth = truth[inside(truth, 2.0)]
    cells = P[(seen >= 2) & inside(P)]
    return dict(fl=fl, views=views, exact=exact, dsm=(x0, y1, Z, res), cells=cells,
                tree=cKDTree(truth), inside=inside)


def figures(flight, mesh, vox=VOX):
    s = samples(mesh["V"], mesh["F"])
    s = s[flight["inside"](s)]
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
    # simplified to a tenth, the surface stays within a voxel of the mesh; the other way a
    # few collapses across roof edges and walls leave parts farther off
    n = len(mesh["F"]) // 10
    Vs, Fs = M.simplify(mesh["V"], mesh["F"], n)
    mid = np.median(mesh["V"][:, :2], axis=0)

    def near(V, F):  # fine samples of a 30 m window in the middle
        keep = np.all(np.abs(V[F].mean(1)[:, :2] - mid) < 15, axis=1)
        return samples(V, F[keep], 0.04)

    inner = lambda Q: Q[np.all(np.abs(Q[:, :2] - mid) < 14, axis=1)]
    a, b = near(mesh["V"], mesh["F"]), near(Vs, Fs)
    d1, d2 = cKDTree(b).query(inner(a))[0], cKDTree(a).query(inner(b))[0]
    assert len(Fs) <= n * 1.05 and np.percentile(d2, 99.5) <= VOX and np.percentile(d1, 95) <= VOX


def test_noisy_maps_with_outliers(flight):
    # depth noise of 0.3 % and 5 % of the pixels 10-30 % off, in front or behind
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
    # one map 2 m too deep at weight 0.1: where it alone reaches it must leave no surface
    quiet = lambda s: None
    base = M.build_mesh(flight["views"], flight["exact"], *cloud(flight), VOX, progress=quiet)
    maps = dict(flight["exact"])
    maps[5] = np.where(maps[5] > 0, maps[5] + 2.0, 0).astype(np.float32)
    weights = {5: np.full(maps[5].shape, 0.1, np.float32)}
    off = M.build_mesh(flight["views"], maps, *cloud(flight), VOX, progress=quiet, weight_maps=weights)
    # under the map's middle: the plain mesh sampled finely enough to stand for its surface
    c = flight["views"][5].C[:2]

    def window(mesh, half, step):
        V, F = mesh["V"], mesh["F"]
        return samples(V, F[np.all(np.abs(V[F].mean(1)[:, :2] - c) < half, axis=1)], step)

    d = cKDTree(window(base, 13.0, 0.02)).query(window(off, 12.0, 0.1))[0]
    assert np.percentile(d, 90) < VOX / 4, np.percentile(d, 90)
    assert np.percentile(d, 99.5) < 2 * VOX, np.percentile(d, 99.5)


def flat_spot(flight):
    """A spot of flat open ground near the middle of the covered area."""
    P = flight["cells"]
    c = P[:, :2].mean(0)
    for p in P[np.argsort(np.linalg.norm(P[:, :2] - c, axis=1))][:20000:50]:
        near = np.linalg.norm(P[:, :2] - p[:2], axis=1) < 4.0
        if np.ptp(P[near, 2]) < 0.1:
            return p
    raise AssertionError("no flat ground near the middle")


def open_length_near(V, F, spot, rad):
    """Length of the open boundary whose edges' midpoints lie within rad of the spot (in plan)."""
    e = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), axis=1)
    u, n = np.unique(e, axis=0, return_counts=True)
    b = u[n == 1]
    mid = 0.5 * (V[b[:, 0]] + V[b[:, 1]])
    near = np.linalg.norm(mid[:, :2] - spot[:2], axis=1) < rad
    return np.linalg.norm(V[b[near, 0]] - V[b[near, 1]], axis=1).sum()


def test_holes_closed_by_smoothing_or_dsm(flight):
    # a 3 m square of ground that no map measures, in the middle of a 20 m square that the
    # maps keep (the rest of the flight is left out: its surface is far from the hole)
    spot = flat_spot(flight)
    maps = {}
    for i, d in flight["exact"].items():
        v = flight["views"][i]
        h, w = d.shape
        jj, ii = np.meshgrid(np.arange(w), np.arange(h))
        ray = np.stack([(jj - v.cx) / v.fx * d, (ii - v.cy) / v.fy * d, d], -1)
        P = v.C + ray @ v.Rcw.T
        off = np.maximum(np.abs(P[..., 0] - spot[0]), np.abs(P[..., 1] - spot[1]))
        maps[i] = np.where((off < 1.5) | (off > 10.0), 0, d).astype(np.float32)
    quiet = lambda s: None
    xyz, rgb = cloud(flight)
    near = np.max(np.abs(xyz[:, :2] - spot[:2]), axis=1) <= 12.0
    xyz, rgb = xyz[near], rgb[near]
    plain = M.build_mesh(flight["views"], maps, xyz, rgb, VOX, progress=quiet)
    smooth = M.build_mesh(flight["views"], maps, xyz, rgb, VOX, progress=quiet, smooth=True)
    x0, y1, Z, res = flight["dsm"]
    h, w = Z.shape
    GX, GY = np.meshgrid(x0 + (np.arange(w) + 0.5) * res, y1 - (np.arange(h) + 0.5) * res)
    window = np.maximum(np.abs(GX - spot[0]), np.abs(GY - spot[1])) <= 10.0
    dsm = M.build_mesh(flight["views"], maps, xyz, rgb, VOX, progress=quiet,
                       dsm=(x0, y1, Z, res, window))
    before = open_length_near(plain["V"], plain["F"], spot, 3.0)
    assert before > 8.0  # without smoothing the hole stays
    after = open_length_near(smooth["V"], smooth["F"], spot, 3.0)
    assert after <= 0.2 * before, (before, after)
    assert open_length_near(dsm["V"], dsm["F"], spot, 3.0) <= 0.2 * before
    V = smooth["V"]
    patch = np.linalg.norm(V[:, :2] - spot[:2], axis=1) < 1.5
    assert patch.sum() > 20 and np.abs(V[patch, 2] - spot[2]).max() < 0.2, np.abs(V[patch, 2] - spot[2]).max()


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


def test_25d_mesh_of_the_true_dsm(flight):
    from velmora.dense import pendrake as P
    x0, y1, Z, res = flight["dsm"]
    out = P.build((x0, y1, Z, res, np.ones(Z.shape, bool)), flight["views"], 1.0, progress=lambda s: None)
    V, F = out["V"], out["F"]
    assert (out["normals"][:, 2] > 0).all()
    assert P.coverage_fn(flight["views"], 2)(V[:, 0], V[:, 1], V[:, 2]).all()  # two frames each
    assert out["textured_faces"] > 0.9 * len(F)
    # height error at samples of the mesh against the true cell under them
    s = samples(V, F)
    s = s[flight["inside"](s)]
    r, c = ((y1 - s[:, 1]) / res).astype(int), ((s[:, 0] - x0) / res).astype(int)
    err = np.abs(s[:, 2] - Z[r, c])
    assert np.median(err) <= 0.05, np.median(err)
    # a cell whose height is not a number leaves a hole, not a pit
    Zn = Z.copy()
    Zn[400:420, 300:320] = np.nan
    hole = P.build((x0, y1, Zn, res, np.ones(Z.shape, bool)), flight["views"], 1.0, progress=lambda s: None)
    assert hole["V"][:, 2].min() >= V[:, 2].min() - 1e-3
    assert M.boundary_length(hole["V"], hole["F"]) > M.boundary_length(V, F) + 10
