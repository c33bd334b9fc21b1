"""Triangulation, point and observation filters, the ground-plane start, the two-view
test and the exact Schur-complement solver of fennik."""
import io
import math
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import least_squares
from scipy.optimize._numdiff import approx_derivative
from scipy.spatial import cKDTree

from velmora.photo import fennik as fk


# ---------------------------------------------------------------- synthetic survey

NADIR = np.array([[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, -1.0]])  # right, down, forward


def rot(w):
    w = np.asarray(w, float)
    th = np.linalg.norm(w)
    if th < 1e-9:
        return np.eye(3)
    u = w / th
    A = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
    return np.eye(3) + math.sin(th) * A + (1 - math.cos(th)) * A @ A


def make_K(fx=3000.0, fy=None, cx=2000.0, cy=1500.0):
    return np.array([[fx, 0, cx], [0, fy if fy is not None else fx, cy], [0, 0, 1.0]])


def scaled(K, sf):
    K = K.copy()
    K[0, 0] *= 1 + sf
    K[1, 1] *= 1 + sf
    return K


def project(K, R, C, X):
    xc = (X - C) @ R  # rows of R^T (X - C)
    return np.c_[K[0, 0] * xc[:, 0] / xc[:, 2] + K[0, 2], K[1, 1] * xc[:, 1] / xc[:, 2] + K[1, 2]], xc[:, 2]


def survey(nx=4, ny=3, npts=80, seed=1, fy=None, height=100.0, ground=0.0, tilt=0.02):
    """Cameras on a grid looking down, ground points, exact keypoints and tracks."""
    rs = np.random.default_rng(seed)
    cams, pose = [], []
    for j in range(ny):
        for i in range(nx):
            R = rot(rs.normal(0, tilt, 3)) @ NADIR
            C = np.array([i * 30.0, j * 40.0, height + rs.normal(0, 1)])
            K = make_K(fy=fy)
            cams.append(SimpleNamespace(K=K, R0=R, C0=C, sig=1.0, path=f"img{j}{i}.jpg"))
            pose.append((R, C))
    X = np.c_[rs.uniform(0, (nx - 1) * 30, npts), rs.uniform(0, (ny - 1) * 40, npts),
              ground + rs.uniform(-5, 5, npts)]
    kps = [[] for _ in cams]
    tracks = []
    for p in range(npts):
        tr = []
        for i, c in enumerate(cams):
            uv, z = project(c.K, *pose[i], X[p:p + 1])
            if z[0] > 0 and 0 <= uv[0, 0] < 4000 and 0 <= uv[0, 1] < 3000:
                tr.append((i, len(kps[i])))
                kps[i].append(uv[0])
        tracks.append(tr)
    feats = [(np.array(k, float).reshape(-1, 2), None) for k in kps]
    return SimpleNamespace(cams=cams, pose=pose, X=X, feats=feats, tracks=tracks)


# ---------------------------------------------------------------- triangulation


@pytest.mark.parametrize("fy", [None, 3030.0])
@pytest.mark.parametrize("sf", [0.0, 0.01])
def test_noise_free_tracks_recover_points(fy, sf):
    s = survey(fy=fy)
    # Keypoints made at the scaled focal lengths: (1 + sf) applies to both axes.
    kps = [[] for _ in s.cams]
    for p, tr in enumerate(s.tracks):
        for i, _k in tr:
            Ks = scaled(s.cams[i].K, sf)
            kps[i].append(project(Ks, *s.pose[i], s.X[p:p + 1])[0][0])
    feats = [(np.array(k, float).reshape(-1, 2), None) for k in kps]
    assert min(len(t) for t in s.tracks) >= 2
    X, ok = fk.triangulate_tracks(s.tracks, feats, s.cams, s.pose, sf)
    assert X.dtype == np.float64 and ok.dtype == np.bool_ and X.shape == (len(s.tracks), 3)
    assert ok.all()
    np.testing.assert_allclose(X, s.X, rtol=0, atol=1e-9)
    # The same camera model measures these observations as exact, with fx != fy too.
    err, oi, ot = fk.obs_errors(s.tracks, X, feats, s.cams, s.pose, sf)
    assert err.max() < 1e-6


def test_float32_keypoints_and_keywords():
    s = survey()
    feats = [(k.astype(np.float32), None) for k, _ in s.feats]
    X, ok = fk.triangulate_tracks(tracks=s.tracks, feats=feats, cams=s.cams, pose=s.pose)
    assert ok.all()
    np.testing.assert_allclose(X, s.X, atol=0.05)


def test_degenerate_tracks():
    K = make_K()
    R = NADIR
    cams = [SimpleNamespace(K=K, R0=R, C0=np.zeros(3)) for _ in range(3)]
    pose = [(R, np.array([0.0, 0, 100])), (R, np.array([10.0, 0, 100])), (R, np.array([0.0, 0, 100]))]
    feats = [(np.array([[2000.0, 1500.0]]), None)] * 3
    X, ok = fk.triangulate_tracks([[(0, 0), (1, 0)], [], [(0, 0)]], feats, cams, pose)
    # Parallel rays meet at infinity: zero row, not ok. No observation: the same.
    assert X[0].tolist() == [0.0, 0.0, 0.0] and not ok[0]
    assert X[1].tolist() == [0.0, 0.0, 0.0] and not ok[1]
    # A single ray fixes no depth; whatever comes back lies on that ray.
    if ok[2]:
        assert abs(X[2, 0]) < 1e-6 and abs(X[2, 1]) < 1e-6
    # No tracks at all.
    X, ok = fk.triangulate_tracks([], feats, cams, pose)
    assert X.shape == (0, 3) and ok.shape == (0,)
    with pytest.raises(IndexError):
        fk.triangulate_tracks([[(0, 0), (1, 5)]], feats, cams, pose)
    with pytest.raises(IndexError):
        fk.triangulate_tracks([[(0, 0), (7, 0)]], feats, cams, pose)


def _box_points(n, z=0.0):
    return np.c_[np.linspace(0, 10, n), np.zeros(n), np.full(n, z)]


@pytest.mark.parametrize(
    "extra, keep",
    [
        ([0.0 - 400.0, 0.0, 0.0], True),  # on the west bound
        ([10.0 + 400.0 + 1e-6, 0.0, 0.0], False),
        ([0.0, 0.0, -400.0], True),  # on the floor
        ([0.0, 0.0, -400.001], False),
        ([0.0, 0.0, 205.0], True),  # on the ceiling: highest camera 105 + H
        ([0.0, 0.0, 205.01], False),
        ([np.nan, 0.0, 0.0], False),
        ([0.0, np.inf, 0.0], False),
    ],
)
def test_sane_points_box(extra, keep):
    C = np.array([[0.0, 0.0, 95.0], [10.0, 0.0, 100.0], [5.0, 0.0, 105.0]])
    X = np.vstack([_box_points(11), extra])
    ok = fk.sane_points(X, C)
    assert ok[:11].all() and bool(ok[11]) is keep


def test_sane_points_counts_valid_and_floor():
    C = np.array([[0.0, 0.0, 100.0]])
    far = np.array([[1e6, 0, 0]])
    # Nine finite valid points: only finiteness counts, even a point a thousand km away.
    X9 = np.vstack([_box_points(8), far])
    assert fk.sane_points(X9, C).all()
    X10 = np.vstack([_box_points(9), far])
    assert fk.sane_points(X10, C).tolist() == [True] * 9 + [False]
    # Points marked invalid neither count nor pass; the caller's array is not changed.
    valid = np.array([True] * 8 + [False, True])
    X = np.vstack([_box_points(9), far])
    before = valid.copy()
    assert fk.sane_points(X, C, valid).tolist() == [True] * 8 + [False, True]
    assert (valid == before).all()
    # Cameras below the points: H = 1, the ceiling at highest camera + 1.
    Xl = np.vstack([np.c_[np.linspace(0, 4, 10), np.zeros(10), np.full(10, 100.0)],
                    [[0, 0, 101.0], [0, 0, 101.5], [0, 0, 96.0], [0, 0, 95.9], [4.0, 0, 100], [4.01, 0, 100]]])
    assert fk.sane_points(Xl, C).tolist() == [True] * 10 + [True, False, True, False, True, False]
    # far is a parameter, its default the load-time SANE_FAR (4.0).
    Xf = np.vstack([_box_points(10), [[10 + 150.0, 0, 0]]])
    assert not fk.sane_points(Xf, C, far=1.0)[-1] and fk.sane_points(Xf, C)[-1]


# ---------------------------------------------------------------- observation errors


def _one_cam(K=None):
    K = make_K() if K is None else K
    return [SimpleNamespace(K=K, R0=NADIR, C0=np.array([0.0, 0, 100]))], [(NADIR, np.array([0.0, 0, 100]))]


def test_obs_errors_projection_cases():
    cams, pose = _one_cam(make_K(fx=3000.0, fy=2900.0))
    X = np.array([[10.0, 5.0, 0.0], [0.0, 0.0, 200.0], [0.0, 0.0, 100.0], [np.nan, 0, 0], [1.0, 2.0, 0.0]])
    uv, _ = project(cams[0].K, *pose[0], X[[0]])
    kp = np.array([uv[0], [2000.0, 1500.0], [2000.0, 1500.0], [0.0, 0.0],
                   project(scaled(cams[0].K, 0.01), *pose[0], X[[4]])[0][0]])
    feats = [(kp, None)]
    tracks = [[(0, 0)], [(0, 1)], [(0, 2)], [(0, 3)], [(0, 4)]]
    err, oi, ot = fk.obs_errors(tracks, X, feats, cams, pose)
    assert err[0] == pytest.approx(0.0, abs=1e-9)  # on its keypoint, fy != fx
    assert err[1] == 1e9 and err[2] == 1e9 and err[3] == 1e9  # behind, on the plane, NaN
    err_s, _, _ = fk.obs_errors(tracks, X, feats, cams, pose, sf=0.01)
    assert err_s[4] == pytest.approx(0.0, abs=1e-8)
    assert err.dtype == np.float64


def test_obs_errors_traversal_order():
    cams, pose = _one_cam()
    cams, pose = cams * 3, pose * 3
    feats = [(np.zeros((10, 2)), None)] * 3
    X = np.array([[0, 0, 0.0], [1, 1, 0.0]])
    err, oi, ot = fk.obs_errors([[(0, 5), (2, 7)], [(1, 3), (0, 9), (2, 1)]], X, feats, cams, pose)
    assert oi.tolist() == [0, 2, 1, 0, 2] and ot.tolist() == [0, 0, 1, 1, 1]
    err, oi, ot = fk.obs_errors([], np.zeros((0, 3)), feats, cams, pose)
    assert err.size == oi.size == ot.size == 0


def test_filter_tracks_rules():
    obs = [(0, 0), (1, 0), (2, 0)]
    tracks = [list(obs), [(0, 1), (1, 1)], [(0, 2), (1, 2), (2, 2)], [(0, 3), (2, 3)]]
    X = np.arange(12, dtype=float).reshape(4, 3)
    ok = np.array([True, False, True, True])
    #            t0: keeps 2 of 3 | t1: ok false | t2: image 1 dropped at thr | t3: left with one
    err = np.array([1.0, 3.0, 9.0, 0.1, 0.1, 3.0, 5.0, 3.0, 0.0, 1e9])
    ot = np.array([0, 0, 0, 1, 1, 2, 2, 2, 3, 3])
    oi = np.array([0, 1, 2, 0, 1, 0, 1, 2, 0, 2])
    nt, nX = fk.filter_tracks(tracks, X, ok, err, ot, oi, 3.0)
    assert nt == [[(0, 0), (1, 0)], [(0, 2), (2, 2)]]
    assert nt[0][0] is tracks[0][0] and nt[0] is not tracks[0]
    np.testing.assert_array_equal(nX, X[[0, 2]])
    # Dropping image 1 from track 2 leaves image 1 of track 0 alone (checked above), and
    # the result is renumbered for the next round.
    cams, pose = _one_cam()
    e2, _, ot2 = fk.obs_errors(nt, nX, [(np.zeros((4, 2)), None)] * 3, cams * 3, pose * 3)
    assert ot2.tolist() == [0, 0, 1, 1]
    nt, nX = fk.filter_tracks(tracks, X, np.zeros(4, bool), err, ot, oi, 3.0)
    assert nt == [] and nX.shape == (0, 3)
    with pytest.raises(IndexError):
        fk.filter_tracks(tracks, X, ok[:2], err, ot, oi, 3.0)


# ---------------------------------------------------------------- ground plane


def _nadir_block(h, n_side=5, height=150.0, npts=120, seed=3):
    rs = np.random.default_rng(seed)
    cams = [SimpleNamespace(K=make_K(), R0=NADIR, C0=np.array([i * 25.0, j * 25.0, height]))
            for j in range(n_side) for i in range(n_side)]
    X = np.c_[rs.uniform(0, 100, npts), rs.uniform(0, 100, npts), np.full(npts, h)]
    kps = [[] for _ in cams]
    tracks = []
    for p in range(npts):
        tr = []
        for i, c in enumerate(cams):
            uv, z = project(c.K, c.R0, c.C0, X[p:p + 1])
            if z[0] > 0 and 0 <= uv[0, 0] < 4000 and 0 <= uv[0, 1] < 3000:
                tr.append((i, len(kps[i])))
                kps[i].append(uv[0])
        tracks.append(tr)
    return cams, [(np.array(k).reshape(-1, 2), None) for k in kps], tracks, X


@pytest.mark.parametrize("h", [-12.5, 0.0, 37.0])
def test_plane_height_flat_ground(h):
    cams, feats, tracks, X = _nadir_block(h)
    rng = np.random.default_rng(7)
    twin = np.random.default_rng(7)
    lines = []
    zg = fk.estimate_plane_height(tracks, feats, cams, rng, lines.append)
    assert zg == h and isinstance(zg, float)
    assert lines == [f"  do cao mat dat uoc luong zg = {h:.1f} m (so voi muc cat canh); "
                     f"do lech tia trung vi {0.0:.2f} m"]
    # Exactly one draw, the one numpy would make.
    twin.choice(len(tracks), size=min(len(tracks), 3000), replace=False)
    assert rng.integers(1 << 30) == twin.integers(1 << 30)
    X0, ok = fk.plane_init(tracks, feats, cams, zg)
    many = np.array([len(t) >= 2 for t in tracks])
    assert (ok == many).all()
    np.testing.assert_allclose(X0[ok], X[ok], atol=1e-6)


def test_plane_height_too_few_observations_falls_back():
    cams, feats, tracks, X = _nadir_block(0.0, npts=3)
    out = io.StringIO()
    import contextlib

    with contextlib.redirect_stdout(out):
        zg = fk.estimate_plane_height(tracks, feats, cams, np.random.default_rng(0))
    assert zg == 0.0
    line = out.getvalue()
    assert "mac dinh" in line and "1000000000" not in line and "do lech" not in line


def test_plane_rays_and_init_edge_cases():
    K = make_K()
    cams = [SimpleNamespace(K=K, R0=NADIR, C0=np.array([0.0, 0, 50])),
            SimpleNamespace(K=K, R0=NADIR, C0=np.array([0.0, 0, 10])),  # on the plane
            SimpleNamespace(K=K, R0=NADIR, C0=np.array([0.0, 0, 5]))]   # below the plane
    feats = [(np.array([[2000.0, 1500.0], [2300.0, 1500.0]]), None)] * 3
    tracks = [[(0, 0), (1, 0), (2, 0)], [(0, 1)], [(1, 1), (2, 1)], [(0, 0), (0, 1)]]
    xy, ot = fk.plane_rays(tracks, feats, cams, 10.0)
    assert ot.tolist() == [0, 0, 0, 1, 2, 2, 3, 3]
    np.testing.assert_allclose(xy[0], [0.0, 0.0], atol=1e-12)
    assert np.isnan(xy[1:3]).all() and np.isnan(xy[4:6]).all()
    np.testing.assert_allclose(xy[3], [4.0, 0.0])
    xy_s, ot_s = fk.plane_rays(tracks, feats, cams, 10.0, sample=[3, 1])
    assert ot_s.tolist() == [3, 3, 1]
    X, ok = fk.plane_init(tracks, feats, cams, 10.0)
    assert ok.tolist() == [False, False, False, True]
    np.testing.assert_allclose(X, [[0, 0, 10], [4, 0, 10], [0, 0, 10], [2, 0, 10]], atol=1e-12)


# ---------------------------------------------------------------- ray angles, two-view points


def test_ray_angles_and_depth_uncert_cases():
    C = np.array([[0.0, 0, 10], [10.0, 0, 0], [0.0, 0, 10], [-10.0, 0, 0.001], [0.0, 10, 0]])
    X = np.zeros((1, 3))
    f = np.array([1000.0, 2000.0, 1000.0, 1000.0, 1000.0])
    cases = [
        ([(0, 0)], 0.0, math.inf),  # one observation
        ([(0, 0), (2, 0)], 0.0, math.inf),  # same centre
        ([(0, 0), (1, 0)], 90.0, 10.0 / 1500.0),  # right angle: mean distance / mean focal
    ]
    for tr, ang, unc in cases:
        a = fk.ray_angles([tr], X, C)
        u = fk.depth_uncert([tr], X, C, f)
        assert a[0] == pytest.approx(ang, abs=1e-6)
        assert u[0] == pytest.approx(unc) if math.isfinite(unc) else u[0] == math.inf
    # Most divergent pair, not consecutive observations: (1) and (3) are nearly opposite.
    a = fk.ray_angles([[(0, 0), (1, 0), (3, 0)]], X, C)
    assert a[0] > 179.9
    assert fk.depth_uncert([[(1, 0), (3, 0)]], X, C, f)[0] > 1e3 * (10.0 / 1500.0)
    # A point on a camera centre: a zero ray, so the angle is at least 90 degrees.
    assert fk.ray_angles([[(0, 0), (1, 0)]], np.array([[0.0, 0, 10]]), C)[0] >= 90.0
    # Not a number: NaN angle, infinite uncertainty. Empty lists: empty float arrays.
    nanX = np.array([[np.nan, 0, 0]])
    assert np.isnan(fk.ray_angles([[(0, 0), (1, 0)]], nanX, C)[0])
    assert fk.depth_uncert([[(0, 0), (1, 0)]], nanX, C, f)[0] == math.inf
    for r in (fk.ray_angles([], np.zeros((0, 3)), C), fk.depth_uncert([], np.zeros((0, 3)), C, f)):
        assert r.dtype == np.float64 and r.shape == (0,)


def _ref_depth_uncert(tracks, X, C, f):
    out = np.full(len(tracks), np.inf)
    for t, tr in enumerate(tracks):
        ii = [o[0] for o in tr]
        d = C[ii] - X[t]
        dist = np.linalg.norm(d, axis=1)
        u = d / np.maximum(dist, 1e-9)[:, None]
        s = math.sin(math.acos(float(np.clip((u @ u.T).min(), -1, 1))))
        if s > 1e-6:
            out[t] = dist.mean() / (f[ii].mean() * s)
    return out


def _ref_two_view_keep(tr2, X2, tracks_ba, pts_ba, C, f, rng):
    if len(tr2) == 0 or len(pts_ba) < 50:
        return np.zeros(len(tr2), bool)
    samp = rng.choice(len(tracks_ba), size=min(len(tracks_ba), 5000), replace=False)
    u_ba = _ref_depth_uncert([tracks_ba[i] for i in samp], pts_ba[samp], C, f)
    u_ref = float(np.percentile(u_ba[np.isfinite(u_ba)], 90))
    u2 = _ref_depth_uncert(tr2, X2, C, f)
    keep = u2 <= u_ref
    _, nb = cKDTree(pts_ba[:, :2]).query(X2[:, :2], k=min(len(pts_ba), 12))
    zn = pts_ba[:, 2][nb]
    zmed = np.median(zn, axis=1)
    mad = 1.4826 * np.median(np.abs(zn - zmed[:, None]), axis=1)
    return keep & (np.abs(X2[:, 2] - zmed) <= 3.0 * mad + 3.0 * u2)


def test_two_view_keep_against_reference():
    rs = np.random.default_rng(5)
    C = np.c_[rs.uniform(0, 200, 30), rs.uniform(0, 200, 30), rs.uniform(95, 105, 30)]
    f = rs.uniform(2900, 3100, 30)
    nba = 400
    pts_ba = np.c_[rs.uniform(0, 200, nba), rs.uniform(0, 200, nba), rs.normal(0, 1.0, nba)]
    tracks_ba = [[(int(a), 0) for a in rs.choice(30, size=rs.integers(2, 6), replace=False)] for _ in range(nba)]
    X2 = np.c_[rs.uniform(0, 200, 300), rs.uniform(0, 200, 300), rs.normal(0, 3.0, 300)]
    tr2 = [[(int(a), 0) for a in rs.choice(30, size=2, replace=False)] for _ in range(300)]
    got = fk.two_view_keep(tr2, X2, tracks_ba, pts_ba, C, f, np.random.default_rng(11))
    want = _ref_two_view_keep(tr2, X2, tracks_ba, pts_ba, C, f, np.random.default_rng(11))
    assert got.dtype == np.bool_
    assert 0 < want.sum() < len(want)
    assert (got == want).all()
    np.testing.assert_allclose(fk.depth_uncert(tracks_ba, pts_ba, C, f),
                               _ref_depth_uncert(tracks_ba, pts_ba, C, f), rtol=1e-13)


def test_two_view_keep_edges():
    C = np.array([[0.0, 0, 100], [50.0, 0, 100], [0.0, 0, 100]])
    f = np.full(3, 1000.0)
    pts = np.c_[np.linspace(0, 50, 50), np.zeros(50), np.zeros(50)]
    tr_ba = [[(0, 0), (1, 0)]] * 50
    X2 = np.array([[25.0, 0.0, 0.0], [25.0, 0.0, 9.0], [25.0, 0.0, np.nan]])
    tr2 = [[(0, 0), (1, 0)]] * 3
    rng = np.random.default_rng(2)
    state = rng.bit_generator.state
    # Early rejection: no candidates, or 49 adjusted points; nothing is drawn.
    assert fk.two_view_keep([], np.zeros((0, 3)), tr_ba, pts, C, f, rng).shape == (0,)
    r = fk.two_view_keep(tr2, X2, tr_ba[:49], pts[:49], C, f, rng)
    assert r.dtype == np.bool_ and not r.any()
    assert rng.bit_generator.state == state
    # Fifty points with zero height spread: within 3 own uncertainties of that height only.
    keep = fk.two_view_keep(tr2, X2, tr_ba, pts, C, f, rng)
    assert keep.tolist() == [True, False, False]
    assert rng.bit_generator.state != state
    # No finite sampled uncertainty (every adjusted track seen from one centre): keep none.
    same = [[(0, 0), (2, 0)]] * 50
    assert not fk.two_view_keep(tr2, X2, same, pts, C, f, rng).any()
    # Non-finite adjusted points stay out of the neighbour search.
    pts_nan = pts.copy()
    pts_nan[::7, 2] = np.nan
    assert fk.two_view_keep(tr2, X2, tr_ba, pts_nan, C, f, rng).tolist() == [True, False, False]


# ---------------------------------------------------------------- lm_schur


def _ref_lm_schur(fun, x0, S, nb, npts, max_iter=25, ftol=1e-10, xtol=1e-10, lam0=1e-4):
    """The solver's steps written with SciPy's own pieces, as the oracle."""
    x = np.asarray(x0, float).copy()
    f = fun(x)
    cost = float(f @ f)
    lam = lam0
    nf = 1
    for _ in range(max_iter):
        J = sp.csc_matrix(approx_derivative(fun, x, method="2-point", f0=f, sparsity=S))
        nf += 10
        J = J.toarray()
        H = J.T @ J
        g = J.T @ f
        D = np.maximum(np.diag(H), 1e-12)
        improved = False
        for _try in range(12):
            try:
                dx = np.linalg.solve(H + lam * np.diag(D), -g)
            except np.linalg.LinAlgError:
                lam *= 4.0
                continue
            xn = x + dx
            fn = fun(xn)
            nf += 1
            cn = float(fn @ fn)
            if np.isfinite(cn) and cn < cost:
                rel = (cost - cn) / max(cost, 1e-30)
                x, f, cost = xn, fn, cn
                lam = max(lam / 3.0, 1e-10)
                improved = True
                break
            lam *= 4.0
        if not improved:
            break
        if rel < ftol or np.linalg.norm(dx) < xtol * (np.linalg.norm(x) + xtol):
            break
    return x, nf


def small_ba(ncam=4, npts=12, seed=0, noise=0.0):
    """A small bundle problem: per camera a rotation vector and centre, a shared focal
    factor, points; residuals in pixels plus weak priors on the first camera."""
    rs = np.random.default_rng(seed)
    f0 = 1000.0
    R0 = [rot(rs.normal(0, 0.05, 3)) @ NADIR for _ in range(ncam)]
    C0 = np.c_[np.arange(ncam) * 10.0, rs.normal(0, 2, ncam), 50 + rs.normal(0, 1, ncam)]
    Xt = np.c_[rs.uniform(0, 10 * (ncam - 1), npts), rs.uniform(-10, 10, npts), rs.uniform(-3, 3, npts)]
    obs = []
    for p in range(npts):
        for c in range(ncam):
            xc = R0[c].T @ (Xt[p] - C0[c])
            obs.append((c, p, f0 * xc[0] / xc[2] + rs.normal(0, noise), f0 * xc[1] / xc[2] + rs.normal(0, noise)))
    nb = 6 * ncam + 1
    ci = np.array([o[0] for o in obs])
    pi = np.array([o[1] for o in obs])
    uv = np.array([o[2:] for o in obs])
    truth = np.r_[np.zeros(6 * ncam), 0.0, Xt.ravel()]

    def fun(x):
        cam = x[:6 * ncam].reshape(ncam, 6)
        sf = x[6 * ncam]
        P = x[nb:].reshape(npts, 3)
        out = np.empty(2 * len(obs) + 4 + 3 * ncam)
        for k, (c, p) in enumerate(zip(ci, pi)):
            R = rot(cam[c, :3]) @ R0[c]
            xc = R.T @ (P[p] - (C0[c] + cam[c, 3:]))
            out[2 * k] = f0 * (1 + sf) * xc[0] / xc[2] - uv[k, 0]
            out[2 * k + 1] = f0 * (1 + sf) * xc[1] / xc[2] - uv[k, 1]
        out[2 * len(obs):2 * len(obs) + 3] = cam[0, :3] * 100.0  # position priors fix the datum
        out[2 * len(obs) + 3:-1] = cam[:, 3:].ravel() * 10.0
        out[-1] = sf * 1000.0  # focal prior
        return out

    rows, cols = [], []
    for k, (c, p) in enumerate(zip(ci, pi)):
        for r in (2 * k, 2 * k + 1):
            for j in list(range(6 * c, 6 * c + 6)) + [6 * ncam] + [nb + 3 * p + q for q in range(3)]:
                rows.append(r)
                cols.append(j)
    for q in range(3):
        rows.append(2 * len(obs) + q)
        cols.append(q)
    for c in range(ncam):
        for q in range(3):
            rows.append(2 * len(obs) + 3 + 3 * c + q)
            cols.append(6 * c + 3 + q)
    rows.append(2 * len(obs) + 3 + 3 * ncam)
    cols.append(6 * ncam)
    m = 2 * len(obs) + 4 + 3 * ncam
    S = sp.coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(m, nb + 3 * npts)).tocsr()
    return SimpleNamespace(fun=fun, S=S, nb=nb, npts=npts, truth=truth)


def test_lm_schur_matches_reference_steps():
    p = small_ba(ncam=3, npts=6, noise=0.5)
    rs = np.random.default_rng(1)
    x0 = p.truth + np.r_[rs.normal(0, 1e-3, p.nb), rs.normal(0, 0.3, 3 * p.npts)]
    # One step: the same exact damped solve (the elimination changes only the rounding).
    x, nfev = fk.lm_schur(p.fun, x0, p.S, p.nb, p.npts, max_iter=1)
    xr, nfr = _ref_lm_schur(p.fun, x0, p.S, p.nb, p.npts, max_iter=1)
    assert nfev == nfr == 12 and isinstance(nfev, int)
    np.testing.assert_allclose(x, xr, rtol=0, atol=1e-10)
    # Several steps: the same path of accepted and rejected tries, the same minimum.
    x, nfev = fk.lm_schur(p.fun, x0, p.S, p.nb, p.npts, lam0=10.0)
    xr, nfr = _ref_lm_schur(p.fun, x0, p.S, p.nb, p.npts, lam0=10.0)
    assert nfev == nfr
    assert float(p.fun(x) @ p.fun(x)) == pytest.approx(float(p.fun(xr) @ p.fun(xr)), rel=1e-9)
    np.testing.assert_allclose(x, xr, rtol=0, atol=1e-4)


def test_lm_schur_converges_and_agrees_with_least_squares():
    p = small_ba(noise=0.0)
    rs = np.random.default_rng(2)
    x0 = p.truth + np.r_[rs.normal(0, 2e-3, p.nb), rs.normal(0, 0.5, 3 * p.npts)]
    x0_copy = x0.copy()
    x, nfev = fk.lm_schur(p.fun, x0, p.S, p.nb, p.npts, max_iter=50)
    assert (x0 == x0_copy).all() and x.dtype == np.float64
    np.testing.assert_allclose(x, p.truth, atol=1e-6)
    # With noise, the same minimum as SciPy's own least squares.
    q = small_ba(noise=0.7, seed=4)
    x0 = q.truth + np.r_[rs.normal(0, 1e-3, q.nb), rs.normal(0, 0.3, 3 * q.npts)]
    x, _ = fk.lm_schur(q.fun, x0, q.S, q.nb, q.npts, max_iter=50)
    ref = least_squares(q.fun, x0, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15)
    cost = float(q.fun(x) @ q.fun(x))
    assert cost <= float(ref.fun @ ref.fun) * (1 + 1e-8)
    np.testing.assert_allclose(x, ref.x, atol=1e-3)


def test_lm_schur_counting_and_edges():
    p = small_ba(ncam=2, npts=4)
    # max_iter 0: the copy of x0 and one evaluation. Zero residuals: twelve failed tries.
    x, nfev = fk.lm_schur(p.fun, p.truth, p.S, p.nb, p.npts, max_iter=0)
    assert nfev == 1 and (x == p.truth).all()
    x, nfev = fk.lm_schur(p.fun, p.truth, p.S, p.nb, p.npts)
    assert nfev == 23 and (x == p.truth).all()

    # A point and a dense parameter that no residual touches keep their values.
    a = np.array([1.0, 2.0])

    def lin(x):
        return np.r_[x[0] - a[0], 2 * (x[2] - a[1]), x[3] + x[2] - 1.0, x[4] - 3.0]

    S = sp.csr_matrix(np.array([[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0],
                                [0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]]))
    x0 = np.array([0.0, 7.0, 0.0, 0.0, 0.0, 0.0, 0.0, 5.0, 6.0, 7.0, 8.0])
    x, nfev = fk.lm_schur(lin, x0, S, 2, 3, max_iter=1)
    assert nfev == 12  # one Jacobian, first try accepted
    assert x[1] == 7.0 and (x[5:] == [0.0, 0.0, 5.0, 6.0, 7.0, 8.0]).all()

    # Exceptions of fun pass through unchanged.
    class Stop(Exception):
        pass

    calls = []

    def boom(x):
        calls.append(1)
        if len(calls) > 3:
            raise Stop()
        return lin(x)

    with pytest.raises(Stop):
        fk.lm_schur(boom, x0, S, 2, 3)
    # Contract and input errors.
    S2 = sp.csr_matrix(np.array([[0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0]] + [[0] * 11] * 3))
    with pytest.raises(ValueError):
        fk.lm_schur(lin, x0, S2, 2, 3)
    with pytest.raises(ValueError):
        fk.lm_schur(lin, np.r_[x0[:-1], np.nan], S, 2, 3)
    with pytest.raises(ValueError):
        fk.lm_schur(lambda x: lin(x)[:3], x0, S, 2, 3)
    with pytest.raises(ValueError):
        fk.lm_schur(lin, x0, S[:, :10], 2, 3)


# ---------------------------------------------------------------- against numpy references


def _ref_triangulate(tracks, feats, cams, pose, sf):
    P = [np.hstack([R.T, (-R.T @ C)[:, None]]) for R, C in pose]
    Kinv = [np.linalg.inv(scaled(c.K, sf)) for c in cams]
    X = np.zeros((len(tracks), 3))
    ok = np.zeros(len(tracks), bool)
    for t, tr in enumerate(tracks):
        A = []
        for k, j in tr:
            x = Kinv[k] @ np.array([*feats[k][0][j], 1.0])
            A += [x[0] * P[k][2] - P[k][0], x[1] * P[k][2] - P[k][1]]
        h = np.linalg.svd(np.array(A))[2][-1]
        if abs(h[3]) >= 1e-12:
            X[t], ok[t] = h[:3] / h[3], True
    return X, ok


def test_noisy_triangulation_and_errors_against_reference():
    s = survey(fy=3010.0, seed=4)
    rs = np.random.default_rng(0)
    feats = [(k + rs.normal(0, 0.7, k.shape), None) for k, _ in s.feats]
    X, ok = fk.triangulate_tracks(s.tracks, feats, s.cams, s.pose, 0.003)
    Xr, okr = _ref_triangulate(s.tracks, feats, s.cams, s.pose, 0.003)
    assert (ok == okr).all()
    np.testing.assert_allclose(X, Xr, rtol=1e-9, atol=1e-9)
    err, oi, ot = fk.obs_errors(s.tracks, X, feats, s.cams, s.pose, 0.003)
    K = np.array([scaled(s.cams[i].K, 0.003) for i in oi])
    R = np.array([s.pose[i][0] for i in oi])
    C = np.array([s.pose[i][1] for i in oi])
    xc = np.einsum("kji,kj->ki", R, X[ot] - C)
    uv = np.array([feats[i][0][k] for tr in s.tracks for i, k in tr])
    ref = np.hypot(K[:, 0, 0] * xc[:, 0] / xc[:, 2] + K[:, 0, 2] - uv[:, 0],
                   K[:, 1, 1] * xc[:, 1] / xc[:, 2] + K[:, 1, 2] - uv[:, 1])
    np.testing.assert_allclose(err, ref, rtol=1e-12, atol=1e-12)
    assert 0.1 < np.median(err) < 2.0


def _ref_spread(tracks, feats, cams, sample, zg):
    oc, ot, uv = [], [], []
    for t in sample:
        for i, k in tracks[t]:
            oc.append(i), ot.append(t), uv.append(feats[i][0][k])
    oc, ot, uv = np.array(oc), np.array(ot), np.array(uv, float)
    Kinv = np.array([np.linalg.inv(c.K) for c in cams])
    R = np.array([c.R0 for c in cams])
    C = np.array([c.C0 for c in cams])
    d = np.einsum("kij,kj->ki", Kinv[oc], np.c_[uv, np.ones(len(uv))])
    dw = np.einsum("kij,kj->ki", R[oc], d)
    with np.errstate(divide="ignore", invalid="ignore"):
        t_ = (zg - C[oc, 2]) / dw[:, 2]
        xy = C[oc, :2] + t_[:, None] * dw[:, :2]
    good = np.isfinite(xy).all(1) & (t_ > 0)
    xy, ot = xy[good], ot[good]
    if len(xy) < 100:
        return 1e9
    cnt = np.bincount(ot, minlength=len(tracks)).astype(float)
    mx = np.bincount(ot, xy[:, 0], len(tracks)) / np.maximum(cnt, 1)
    my = np.bincount(ot, xy[:, 1], len(tracks)) / np.maximum(cnt, 1)
    return float(np.median(np.hypot(xy[:, 0] - mx[ot], xy[:, 1] - my[ot])))


def test_plane_height_rough_ground_against_reference():
    cams, feats, tracks, X = _nadir_block(20.0, npts=200, seed=8)
    rs = np.random.default_rng(1)
    for c in cams:  # attitude errors of the metadata: the rays no longer meet exactly
        c.R0 = rot(rs.normal(0, 0.01, 3)) @ c.R0
    feats = [(k + rs.normal(0, 1.0, k.shape), d) for k, d in feats]
    sample = np.random.default_rng(5).choice(len(tracks), size=min(len(tracks), 3000), replace=False)
    cand = np.arange(-80.0, 81.0, 4.0)
    z0 = cand[int(np.argmin([_ref_spread(tracks, feats, cams, sample, z) for z in cand]))]
    fine = np.arange(z0 - 4.0, z0 + 4.01, 0.5)
    sc = [_ref_spread(tracks, feats, cams, sample, z) for z in fine]
    want = float(fine[int(np.argmin(sc))])
    lines = []
    zg = fk.estimate_plane_height(tracks, feats, cams, np.random.default_rng(5), lines.append)
    assert zg == want and abs(zg - 20.0) <= 3.0
    assert lines[0].endswith(f"do lech tia trung vi {min(sc):.2f} m")


# ---------------------------------------------------------------- argument order

_CAMS = [SimpleNamespace(K=make_K(), R0=NADIR, C0=np.array([10.0 * i, 0.0, 100.0]))
         for i in range(2)]
_FEATS = [(np.array([[2000.0, 1500.0]]), np.zeros((1, 128), np.float32)) for _ in _CAMS]
_TRACKS = [[(0, 0), (1, 0)]]


@pytest.mark.parametrize("call, error, text", [
    # of two bad arguments the first one's error is raised
    (lambda: fk.plane_rays(object(), object(), _CAMS, 0.0), TypeError,
     "tracks must be a sequence of tracks"),
    (lambda: fk.plane_rays(_TRACKS, object(), object(), 0.0), TypeError,
     "feats must be a sequence of (keypoints, descriptors) pairs"),
    (lambda: fk.obs_errors(_TRACKS, "x", object(), _CAMS, []), ValueError,
     "could not convert string to float: 'x'"),
    # a number nanobind refuses is refused before any object is read
    (lambda: fk.plane_rays(object(), _FEATS, _CAMS, "x"), TypeError,
     "incompatible function arguments"),
    # oi is read before ot
    (lambda: fk.filter_tracks(_TRACKS, np.zeros((1, 3)), [True], [1.0, 1.0], "x", {"a": 1}, 1.0),
     TypeError, "not 'dict'"),
])
def test_bad_arguments_raise_in_parameter_order(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


@pytest.mark.parametrize("call", [
    lambda: fk.bundle_adjust(object(), object(), object(), object()),
    lambda: fk.pnp_one(object(), object(), 0.0, object(), object(), object(), 1),
])
def test_settings_are_read_before_the_arguments(call, monkeypatch):
    # a bad constant is reported even when every argument is bad too
    monkeypatch.setattr(fk, "SANE_FAR", "x")
    with pytest.raises(TypeError, match="SANE_FAR must be a number"):
        call()
