"""fennik up to the tracks: module load, cameras, camera model,
tracks, failure text, candidate pairs, feature extraction and pair matching with their
checkpoints."""
import json
import math
import os
import shutil
import subprocess
import sys
import threading
import types
import unicodedata

import numpy as np
import pytest

from velmora.photo import brasken
from velmora.photo import fennik
from velmora.core import resume


# ---------------------------------------------------------------- module load

def _load_values(env):
    code = (
        "import json, velmora.photo.fennik as f;"
        "print(json.dumps([f.BA_EXACT, list(f.BA_SUB), f.FOCAL_SIGMA_CAL, f.RESCUE, f.TWO_VIEW,"
        " f.RESCUE_PASSES]))"
    )
    full = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
    full.update(env)
    r = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True,
                       cwd="/")
    return r


@pytest.mark.parametrize("env, want", [
    ({}, [True, [6000, 10000, 20000], 0.0001, True, False, 12]),
    ({"VELMORA_BA_SUB": "3000, 5000,8000", "VELMORA_BA_EXACT": "yes"},
     [False, [3000, 5000, 8000], 0.0001, True, False, 12]),
    ({"VELMORA_BA_SUB": "4000,5000,9000,12000", "VELMORA_BA_EXACT": " 1",
      "VELMORA_FENNIK_2VIEW": "no"},
     [False, [4000, 5000, 9000, 12000], 0.0001, True, True, 12]),
    ({"VELMORA_BA_SUB": "", "VELMORA_BA_EXACT": "", "VELMORA_FENNIK_2VIEW": "",
      "VELMORA_FENNIK_RESCUE": ""},
     [False, [6000, 10000, 20000], 0.0001, True, True, 12]),
    ({"VELMORA_SIGF": "1e-3", "VELMORA_FENNIK_RESCUE_PASSES": "0", "VELMORA_FENNIK_RESCUE": "0",
      "VELMORA_FENNIK_2VIEW": "1", "VELMORA_BA_EXACT": "1"},
     [True, [6000, 10000, 20000], 0.001, False, True, 0]),
])
def test_environment_settings(env, want):
    r = _load_values(env)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == want


@pytest.mark.parametrize("env", [
    {"VELMORA_BA_SUB": "1,,2"}, {"VELMORA_BA_SUB": "1,2,"}, {"VELMORA_SIGF": "x"},
    {"VELMORA_SIGF": ""}, {"VELMORA_FENNIK_RESCUE_PASSES": ""},
    {"VELMORA_FENNIK_RESCUE_PASSES": "1.5"},
])
def test_bad_environment_fails_import(env):
    r = _load_values(env)
    assert r.returncode != 0
    assert "ValueError" in r.stderr


def test_module_attributes():
    assert fennik.g is brasken
    assert fennik.resume is sys.modules["velmora.core.resume"]
    assert fennik.quistle is sys.modules["velmora.core.quistle"]
    assert (fennik.LSMR_TOL, fennik.FOCAL_SIGMA, fennik.MATCH_SAVE_S, fennik.SANE_FAR,
            fennik.MIN_RAY_ANGLE, fennik.REG_MIN_OBS, fennik.BA_CK, fennik.BA_STEPS) == \
        (1e-06, 0.004, 20.0, 4.0, 3.0, 30, "giai_chum.npz", 6)
    assert isinstance(fennik.BA_SUB, tuple)
    assert fennik.Cam.__bases__ == (object,)
    assert not [k for k in vars(fennik.Cam) if not k.startswith("__")]


# ---------------------------------------------------------------- cameras

@pytest.mark.parametrize("ypr, right, down, fwd", [
    ((0, -90, 0), (1, 0, 0), (0, -1, 0), (0, 0, -1)),
    ((90, -90, 0), (0, -1, 0), (-1, 0, 0), (0, 0, -1)),
    ((180, -90, 0), (-1, 0, 0), (0, 1, 0), (0, 0, -1)),
    ((0, 0, 0), (1, 0, 0), (0, 0, -1), (0, 1, 0)),
    ((90, -60, 10), (-0.150384, -0.984808, -0.086824), (-0.852869, 0.173648, -0.492404),
     (0.5, 0, -0.866025)),
])
def test_initial_rotation(ypr, right, down, fwd):
    R = fennik.initial_rotation(*ypr)
    assert R.dtype == np.float64 and R.shape == (3, 3)
    np.testing.assert_allclose(R, np.array([right, down, fwd]).T, atol=1e-6)
    np.testing.assert_allclose(R @ R.T, np.eye(3), atol=1e-12)
    assert abs(np.linalg.det(R) - 1) < 1e-12


def test_initial_rotation_roll_and_integers():
    np.testing.assert_allclose(fennik.initial_rotation(0, -90, 90), fennik.initial_rotation(90, -90),
                               atol=1e-12)
    assert np.array_equal(fennik.initial_rotation(10, -80, 0.0), fennik.initial_rotation(10.0, -80))


def _meta(path="a.jpg", lat=21.0, lon=105.8, alt=80.0, yaw=0.0, pitch=-90.0, roll=0.0,
          w=5280, h=3956, f=3700.0, dewarp=None, pos_sigma=6.0, with_roll=True):
    m = brasken.Meta()
    m.path, m.lat, m.lon, m.alt = path, lat, lon, alt
    m.yaw, m.pitch = yaw, pitch
    if with_roll:
        m.roll = roll
    m.w, m.h, m.f, m.dewarp, m.pos_sigma = w, h, f, dewarp, pos_sigma
    return m


@pytest.mark.parametrize("lat, lon, epsg", [
    (21.0, 105.8, 32648), (21.0, 102.0, 32648), (51.0, -0.5, 32630), (0.0, 105.8, 32648),
    (-0.001, 105.8, 32748), (-33.0, -179.99, 32701),
])
def test_build_cams_zone(lat, lon, epsg):
    _, _, got = fennik.build_cams([_meta(lat=lat, lon=lon)])
    assert got == epsg and type(got) is int


def test_build_cams_frame():
    from pyproj import Transformer
    metas = [_meta(path=f"p{i}.jpg", lat=21.0 + 0.001 * i, lon=105.8 + 0.0015 * (i % 2), alt=80 + i,
                   yaw=30.0 * i) for i in range(4)]
    del metas[2].roll
    metas[3].dewarp = (3000.0, 3010.0, 12.5, -8.0, 0.1, 0.0, 0.0, 0.0, 0.0)
    cams, origin, epsg = fennik.build_cams(metas)
    tr = Transformer.from_crs(4326, epsg, always_xy=True)
    en = np.array([tr.transform(m.lon, m.lat) for m in metas])
    np.testing.assert_allclose(origin, en.mean(axis=0), atol=1e-6)
    assert origin.dtype == np.float64 and origin.shape == (2,)
    for c, m, p in zip(cams, metas, en):
        assert c.meta is m and c.path == m.path and (c.w, c.h) == (m.w, m.h) and c.sig == m.pos_sigma
        np.testing.assert_allclose(c.C0, [p[0] - origin[0], p[1] - origin[1], m.alt], atol=1e-6)
        np.testing.assert_allclose(c.R0, fennik.initial_rotation(m.yaw, m.pitch,
                                                                 getattr(m, "roll", 0.0)))
    assert abs(sum(c.C0[0] for c in cams)) < 1e-6 and abs(sum(c.C0[1] for c in cams)) < 1e-6
    np.testing.assert_array_equal(cams[0].K, [[3700, 0, 2640.0], [0, 3700, 1978.0], [0, 0, 1]])
    np.testing.assert_array_equal(cams[3].K, [[3000, 0, 2652.5], [0, 3010, 1970.0], [0, 0, 1]])
    assert list(vars(cams[0])) == ["meta", "path", "w", "h", "K", "R0", "C0", "sig"]


def test_build_cams_failures():
    with pytest.raises(ValueError):
        fennik.build_cams([])
    m = _meta()
    del m.yaw
    with pytest.raises(AttributeError):
        fennik.build_cams([m])


# ---------------------------------------------------------------- camera model

def test_rodrigues_batch():
    w = np.array([[0, 0, 0], [1e-10, 0, 0], [0, 0, np.pi / 2], [0.3, -0.2, 0.1]])
    R = fennik.rodrigues_batch(w)
    assert R.shape == (4, 3, 3) and R.dtype == np.float64
    assert np.array_equal(R[0], np.eye(3)) and np.array_equal(R[1], np.eye(3))
    np.testing.assert_allclose(R[2] @ [1, 0, 0], [0, 1, 0], atol=1e-15)
    from scipy.spatial.transform import Rotation
    np.testing.assert_allclose(R[3], Rotation.from_rotvec(w[3]).as_matrix(), atol=1e-14)
    assert fennik.rodrigues_batch(np.zeros((0, 3))).shape == (0, 3, 3)
    assert fennik.rodrigues_batch(w.astype(np.float32)).dtype == np.float64
    with pytest.raises(ValueError):
        fennik.rodrigues_batch(np.zeros((2, 2)))


def _cams(n=3):
    metas = [_meta(path=f"p{i}.jpg", lat=21.0 + 0.0005 * i, yaw=20.0 * i, pitch=-70.0) for i in range(n)]
    return fennik.build_cams(metas)[0]


def test_poses_and_scaled_K():
    cams = _cams()
    poses = fennik.poses_from_params(cams, np.zeros((3, 6)))
    for (R, C), c in zip(poses, cams):
        np.testing.assert_array_equal(R, c.R0)
        np.testing.assert_array_equal(C, c.C0)
    p = np.zeros((3, 6))
    p[:, 5] = 5.0
    p[1, 2] = 0.4
    poses = fennik.poses_from_params(cams, p)
    np.testing.assert_allclose(poses[0][1], cams[0].C0 + [0, 0, 5])
    Rz = fennik.rodrigues_batch(np.array([[0, 0, 0.4]]))[0]
    np.testing.assert_allclose(poses[1][0], Rz @ cams[1].R0)
    with pytest.raises(ValueError):
        fennik.poses_from_params(cams, np.zeros((2, 6)))
    K0 = cams[0].K.copy()
    assert np.array_equal(fennik.scaled_K(cams[0], 0.0), K0)
    K1 = fennik.scaled_K(cams[0], 0.01)
    np.testing.assert_allclose(np.diag(K1)[:2], np.diag(K0)[:2] * 1.01)
    assert np.array_equal(K1[:, 2], K0[:, 2]) and np.array_equal(cams[0].K, K0)


def _distort(xy, K, f, k):
    k1, k2 = k[0], k[1]
    p1 = k[2] if len(k) > 2 else 0.0
    p2 = k[3] if len(k) > 3 else 0.0
    x = (xy[:, 0] - K[0, 2]) / f
    y = (xy[:, 1] - K[1, 2]) / f
    r2 = x * x + y * y
    fac = 1 + k1 * r2 + k2 * r2 * r2
    xd = x * fac + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * fac + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return np.stack([xd * f + K[0, 2], yd * f + K[1, 2]], axis=1)


def test_undistort_pts():
    K = np.array([[3000.0, 0, 2000], [0, 3000, 1500], [0, 0, 1]])
    pts = np.array([[2000, 1500], [100, 200], [3900, 2900]], np.float32)
    for k in (None, (0, 0), (0, 0, 0, 0), [0.0, 0.0, 0.0]):
        assert fennik.undistort_pts(pts, K, 3000.0, k) is pts
    und = fennik.undistort_pts(pts, K, 3000.0, (0.0, 0.0, 1e-3, -1e-3))
    assert und.dtype == np.float32 and not np.allclose(und[1:], pts[1:])
    np.testing.assert_allclose(und[0], pts[0], atol=1e-3)  # principal point stays
    empty = np.zeros((0, 2), np.float32)
    e = fennik.undistort_pts(empty, K, 3000.0, (0.1, 0.0))
    assert e.shape == (0, 2) and e.dtype == np.float32
    # A corner 2500 px from the principal point, k1 = 0.072: round trip to 1e-3 px.
    corner = np.array([[2000 + 2000.0, 1500 + 1500.0], [2100.0, 1400.0]])
    for k in ((0.072, 0.0), (0.072, -0.01, 2e-4, -1e-4)):
        back = fennik.undistort_pts(_distort(corner, K, 3000.0, k), K, 3000.0, k)
        assert back.dtype == np.float64
        np.testing.assert_allclose(back, corner, atol=1e-3)


def test_undistorted_feats():
    cams = _cams(3)
    des = np.ones((3, 128), np.float32)
    pts = np.array([[10, 20], [2640, 1978], [5000, 3000]], np.float32)
    feats = [(pts, des), (None, None), (pts.copy(), des)]
    k = (0.05, 0.0)
    out = fennik.undistorted_feats(feats, cams, 0.02, k)
    assert len(out) == 3 and out is not feats
    assert out[1] == (None, None)
    assert out[0][1] is des and out[2][1] is des
    f = cams[0].K[0, 0] * 1.02
    np.testing.assert_allclose(out[0][0], fennik.undistort_pts(pts, cams[0].K, f, k))
    assert fennik.undistorted_feats(feats, cams, 0.0, None)[0][0] is pts


@pytest.mark.parametrize("dtype", [np.float64, np.float16, np.int32, ">f4", ">f8"])
def test_undistorted_feats_keep_each_keypoint_dtype(dtype):
    """Keypoints other than float32 are undistorted as float64 and come back in their own
    dtype, entry by entry, as undistort_pts gives them."""
    cams = _cams(2)
    des = np.ones((3, 128), np.float32)
    pts = np.array([[10, 20], [2640, 1978], [5000, 3000]]).astype(dtype)
    f32 = pts.astype(np.float32)
    k = (0.05, -0.01, 1e-3, 0.0)
    out = fennik.undistorted_feats([(pts, des), (f32, des)], cams, 0.02, k)
    f = cams[0].K[0, 0] * 1.02
    assert out[0][0].dtype == np.dtype(dtype) and out[1][0].dtype == np.float32
    want = fennik.undistort_pts(pts.astype(np.float64), cams[0].K, f, k).astype(dtype)
    np.testing.assert_array_equal(out[0][0], want)
    f1 = cams[1].K[0, 0] * 1.02
    np.testing.assert_array_equal(out[1][0], fennik.undistort_pts(f32, cams[1].K, f1, k))
    assert out[0][0].shape == (3, 2)


# ---------------------------------------------------------------- tracks

def _f(n):
    return (np.zeros((n, 2), np.float32), np.zeros((n, 128), np.float32))


def _m(rows):
    return np.array(rows, dtype=np.int64).reshape(-1, 2)


@pytest.mark.parametrize("matches, want", [
    ({}, []),
    ({(0, 1): _m([(5, 7), (6, 9)])}, [[(0, 5), (1, 7)], [(0, 6), (1, 9)]]),
    ({(0, 1): _m([(1, 2)]), (1, 2): _m([(2, 3)])}, [[(0, 1), (1, 2), (2, 3)]]),
    # two keypoints of image 0 on one keypoint of image 1: the whole component goes
    ({(0, 1): _m([(1, 2), (3, 2)]), (1, 2): _m([(2, 4)]), (0, 2): _m([(5, 5)])},
     [[(0, 5), (2, 5)]]),
    # the conflict arises only through image 2
    ({(0, 1): _m([(1, 2)]), (0, 2): _m([(1, 3)]), (1, 2): _m([(4, 3)])}, []),
    # a pair stored backwards still lists the lower image first
    ({(2, 0): _m([(3, 1)])}, [[(0, 1), (2, 3)]]),
])
def test_build_tracks(matches, want):
    feats = [_f(10), _f(10), _f(10)]
    got = fennik.build_tracks(matches, 3, feats)
    assert got == want
    assert all(type(o[0]) is int and type(o[1]) is int for t in got for o in t)
    # any order of pairs and rows gives the same tracks
    rev = {k: v[::-1] for k, v in reversed(list(matches.items()))}
    assert fennik.build_tracks(rev, 3, feats) == want


def test_build_tracks_absent_images_and_bad_rows():
    feats = [_f(4), (None, None), _f(3)]
    assert fennik.build_tracks({(0, 2): _m([(3, 2)])}, 3, feats) == [[(0, 3), (2, 2)]]
    with pytest.raises(IndexError):
        fennik.build_tracks({(0, 2): _m([(3, 3)])}, 3, feats)
    with pytest.raises(IndexError):
        fennik.build_tracks({(0, 1): _m([(0, 0)])}, 3, feats)


@pytest.fixture
def fake_footprint(monkeypatch):
    """A stand-in footprint module whose footprints are given boxes."""
    from shapely.geometry import box
    mod = types.ModuleType("velmora.core.footprint")
    mod.TRUE_FOOTPRINT = True
    mod.FAR_RANGE = 4.0
    mod.boxes = {}
    mod.calls = []

    def sees_nadir(R, fx, fy, cx, cy, w, h):
        return R[2, 2] < -0.99  # straight down

    def polygon(R, C, fx, fy, cx, cy, w, h, z):
        mod.calls.append(tuple(C))
        b = mod.boxes.get(tuple(np.round(C, 6)))
        return None if b is None else box(*b)

    mod.sees_nadir, mod.polygon = sees_nadir, polygon
    monkeypatch.setitem(sys.modules, "velmora.core.footprint", mod)
    return mod


# ---------------------------------------------------------------- failure text

class _Cam:
    def __init__(self, path, C, R=None):
        self.path = path
        self.C0 = np.array(C, float)
        self.R0 = fennik.initial_rotation(0, -90) if R is None else R


def _nfc(s):
    return unicodedata.normalize("NFC", s) == s


def test_explain_failure_no_matches(fake_footprint):
    cams = [_Cam(f"/d/{i}.jpg", (i, 0, 100)) for i in range(3)]
    feats = [_f(30)] * 3
    t = fennik._explain_failure(cams, feats, list(range(12)), {})
    assert t == ("\n0/12 cặp ảnh khớp được; không cặp ảnh nào nhìn chung một vùng: kiểm tra độ "
                 "chồng lấp giữa các ảnh.")
    assert _nfc(t)


@pytest.mark.parametrize("dx, angle", [(3.0, "1.7"), (0.0, "0.0"), (10.0, None)])
def test_explain_failure_ray_angle(dx, angle, fake_footprint):
    cams = [_Cam("/d/a.jpg", (0, 0, 100)), _Cam("/d/b.jpg", (dx, 0, 100))]
    t = fennik._explain_failure(cams, [_f(30)] * 2, [(0, 1)], {(0, 1): _m([(0, 0)])})
    if angle is None:
        assert t == "\n1/1 cặp ảnh khớp được."
    else:
        assert t.startswith("\n1/1 cặp ảnh khớp được; các cặp khớp được đều chụp từ gần cùng một vị "
                            f"trí (góc lệch nhìn từ mục tiêu tối đa {angle}° < 3°) nên không tính")
        assert t.endswith("không dựng được bản đồ / mô hình 3D.") and t.count("\n") == 1 and _nfc(t)


def test_explain_failure_featureless_and_setting(monkeypatch, fake_footprint):
    cams = [_Cam(f"/x/y/img{i}.jpg", (0.5 * i, 0, 50)) for i in range(9)]
    feats = [(None, None)] * 7 + [_f(30)] * 2
    monkeypatch.setattr(fennik, "MIN_RAY_ANGLE", 2.5)
    t = fennik._explain_failure(cams, feats, [(7, 8)], {(7, 8): _m([(0, 0)])})
    assert t.startswith("\n7 ảnh không tìm được điểm đặc trưng (quá tối / mờ / trơn): img0.jpg, img1.jpg, "
                        "img2.jpg, img3.jpg, img4.jpg; 1/1 cặp ảnh khớp được; ")
    assert "° < 2.5°)" in t


def test_explain_failure_horizon_ray(fake_footprint):
    # Looking at the horizon: the target lies FAR_RANGE * h along the ray.
    R = fennik.initial_rotation(0, 0)
    cams = [_Cam("a", (0, 0, 10), R), _Cam("b", (1, 0, 10), R)]
    t = fennik._explain_failure(cams, [_f(30)] * 2, [(0, 1)], {(0, 1): _m([(0, 0)])})
    want = math.degrees(math.atan2(1, 40))
    assert f"tối đa {want:.1f}°" in t


# ---------------------------------------------------------------- candidate pairs

def _grid_cams(xs, z=100.0, f=1000.0, w=1000, h=800, oblique=()):
    cams = []
    for i, (x, y) in enumerate(xs):
        c = fennik.Cam()
        c.path, c.w, c.h = f"c{i}", w, h
        c.K = np.array([[f, 0, w / 2], [0, f, h / 2], [0, 0, 1.0]])
        c.R0 = fennik.initial_rotation(0, -45 if i in oblique else -90)
        c.C0 = np.array([x, y, z if np.isscalar(z) else z[i]], float)
        cams.append(c)
    return cams


def test_candidate_pairs_distance(fake_footprint):
    # reach = 0.9 * 1000 * 100/1000 = 90 m
    assert fennik.candidate_pairs([], 10) == []
    assert fennik.candidate_pairs(_grid_cams([(0, 0)]), 10) == []
    cams = _grid_cams([(0, 0), (90, 0), (89.9, 0), (0, 0)])
    got = fennik.candidate_pairs(cams, 10)
    assert got == [(0, 2), (0, 3), (1, 2), (2, 3)]  # (0,1) and (1,3) exactly at the reach
    assert fennik.candidate_pairs(cams, 0) == []
    assert fennik.candidate_pairs(cams, 1) == [(0, 3), (1, 2)]
    # a high camera reaches a low one that cannot reach back
    low_high = _grid_cams([(0, 0), (60, 0)], z=[50.0, 100.0])
    assert fennik.candidate_pairs(low_high, 10) == [(0, 1)]
    assert fennik.candidate_pairs(_grid_cams([(0, 0), (1, 0)], z=0.0), 10) == []
    assert fake_footprint.calls == []  # no oblique camera, no footprint


def test_candidate_pairs_oblique(fake_footprint):
    far = [(1000.0 * i, 0.0) for i in range(13)]
    cams = _grid_cams(far, oblique={0})
    fp = fake_footprint
    fp.boxes[(0.0, 0.0, 100.0)] = (0, 0, 10, 10)
    # partners 1..11 overlap camera 0's box by shares that fall with the index; 5 and 6 tie
    shares = {1: 9, 2: 8, 3: 7, 4: 6, 5: 5, 6: 5, 7: 4, 8: 3, 9: 2, 10: 1.5, 11: 1}
    for j, s in shares.items():
        fp.boxes[(1000.0 * j, 0.0, 100.0)] = (10 - s, 0, 20 - s, 10)
    fp.boxes[(12000.0, 0.0, 100.0)] = (10, 0, 20, 10)  # touches along an edge only
    got = fennik._oblique_pairs(cams, 10)
    assert got == {(0, j) for j in range(1, 11)}
    assert fennik._oblique_pairs(cams, 5) == {(0, 1), (0, 2), (0, 3), (0, 4), (0, 6)}
    assert fennik.candidate_pairs(cams, 10) == sorted(got)
    fp.TRUE_FOOTPRINT = False
    assert fennik.candidate_pairs(cams, 10) == []


# ---------------------------------------------------------------- features

def _texture(h, w, seed):
    from scipy.ndimage import gaussian_filter
    rng = np.random.default_rng(seed)
    img = np.zeros((h, w))
    for s, a in ((1.5, 1.0), (4.0, 2.0), (12.0, 3.0)):
        img += a * gaussian_filter(rng.standard_normal((h, w)), s)
    img = (img - img.min()) / np.ptp(img)
    return (img * 235 + 10).astype(np.uint8)


def _write_pgm(path, img):
    h, w = img.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(img).tobytes())


def _feature_cam(path, w, h):
    m = brasken.Meta()
    m.path, m.w, m.h, m.dewarp = str(path), w, h, None
    c = fennik.Cam()
    c.meta, c.path, c.w, c.h = m, str(path), w, h
    return c


@pytest.fixture(scope="module")
def strip(tmp_path_factory):
    """Four 640 x 480 views cut from one texture, each 160 px east of the previous."""
    d = tmp_path_factory.mktemp("strip")
    big = _texture(520, 1200, 7)
    cams, offs = [], []
    for i in range(4):
        x0, y0 = 160 * i, 10 * i
        p = d / f"v{i}.pgm"
        _write_pgm(p, big[y0:y0 + 480, x0:x0 + 640])
        cams.append(_feature_cam(p, 640, 480))
        offs.append((x0, y0))
    return cams, np.array(offs, float)


@pytest.fixture(scope="module")
def small_set(tmp_path_factory):
    d = tmp_path_factory.mktemp("small")
    cams = []
    for i in range(25):
        p = d / f"s{i:02d}.pgm"
        _write_pgm(p, _texture(180, 240, 100 + i))
        cams.append(_feature_cam(p, 240, 180))
    return cams


class FakeResume:
    """The checkpoint module's contract, in memory; failures injected per path."""

    def __init__(self):
        self.feats, self.matches, self.calls = {}, {}, []
        self.fail_load, self.fail_save = {}, set()

    def feature_file(self, ck, path, nfeat, side):
        self.calls.append(("feature_file", path, nfeat, side))
        return None if ck is None else (path, nfeat, side)

    def load_features(self, fp):
        self.calls.append(("load_features", fp))
        if fp is not None and fp[0] in self.fail_load:
            raise self.fail_load[fp[0]]
        return self.feats.get(fp, False) if fp is not None else False

    def save_features(self, fp, pts, des):
        if fp[0] in self.fail_save:
            raise OSError(28, "No space left on device")
        self.feats[fp] = (pts, des)

    def load_matches(self, ck, key):
        self.calls.append(("load_matches", key))
        return self.matches.get(key)

    def save_matches(self, ck, key, out, tried):
        self.matches[key] = (dict(out), set(tried))


class FakeCk:
    def __init__(self, active=True):
        self.active = active
        self.partials, self.dones = [], []
        self.stop_after = None

    def partial(self, stage, done, total):
        self.partials.append((stage, done, total))
        if self.stop_after is not None and len(self.partials) >= self.stop_after:
            raise RuntimeError("stopped")

    def done(self, stage, key=None):
        self.dones.append((stage, key))


@pytest.fixture
def res(monkeypatch):
    r = FakeResume()
    monkeypatch.setattr(fennik, "resume", r)
    return r


class Lines(list):
    def __init__(self):
        super().__init__()
        self.sides = set()
        self.lock = threading.Lock()

    def __call__(self, text):
        with self.lock:
            self.append(text)
            self.sides.add(brasken.FEATURE_SIDE)


def _same(a, b):
    if a[0] is None:
        return b[0] is None and b[1] is None and a[1] is None
    return np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


def test_extract_features_cadence_and_reuse(small_set, res):
    side0 = brasken.FEATURE_SIDE
    ck, lines = FakeCk(), Lines()
    feats = fennik.extract_features(small_set, nfeat=300, side=200, progress=lines, ck=ck)
    assert len(feats) == 25 and brasken.FEATURE_SIDE == side0
    assert lines == ["  dac trung 10/25", "  dac trung 20/25"] and lines.sides == {200}
    assert ck.partials == [("features", 10, 25), ("features", 20, 25), ("features", 25, 25)]
    assert ck.dones == []
    for pts, des in feats:
        assert pts.dtype == np.float32 and pts.shape[1] == 2 and des.shape == (len(pts), 128)
        assert len(pts) >= 20 and pts[:, 0].max() < 240 and pts[:, 1].max() < 180
    # A second run reuses every stored pair as it is.
    ck2, lines2 = FakeCk(), Lines()
    again = fennik.extract_features(small_set, nfeat=300, side=200, progress=lines2, ck=ck2)
    assert lines2 == ["  dac trung 10/25", "  dac trung 20/25",
                      "  Dung lai dac trung da luu cua 25/25 anh (chay tiep)"]
    for a, c in zip(again, small_set):
        stored = res.feats[(c.path, (300, "strongest", 2), 200)]
        assert a[0] is stored[0] and a[1] is stored[1]
    # Another side is another identity: nothing reused.
    lines3 = Lines()
    fennik.extract_features(small_set[:10], nfeat=300, side=180, progress=lines3, ck=FakeCk())
    assert lines3 == ["  dac trung 10/10"]


def test_extract_features_without_checkpoint(small_set, res):
    ck_lines = Lines()
    assert fennik.extract_features([], progress=ck_lines) == [] and ck_lines == []
    feats = fennik.extract_features(small_set[:4], nfeat=300, side=200, progress=ck_lines)
    assert sorted(c[0] for c in res.calls) == ["feature_file"] * 4 + ["load_features"] * 4
    assert all(c[1] is None for c in res.calls if c[0] == "load_features")
    assert res.feats == {}
    # The order of the results is that of the cameras, whatever thread finished first.
    for c, f in zip(small_set[:4], feats):
        alone = fennik.extract_features([c], nfeat=300, side=200, progress=ck_lines)[0]
        assert _same(f, alone)


def test_extract_features_unreadable_photo_is_not_stored(small_set, tmp_path, res):
    """A photograph still being copied must be tried again by a resumed run."""
    src = small_set[3].path
    part = tmp_path / "copying.pgm"
    part.write_bytes(open(src, "rb").read()[:40])
    flat = tmp_path / "flat.pgm"
    _write_pgm(flat, np.full((180, 240), 128, np.uint8))
    cams = [small_set[0], _feature_cam(part, 240, 180), _feature_cam(flat, 240, 180), small_set[1]]
    ck = FakeCk()
    feats = fennik.extract_features(cams, nfeat=300, side=200, progress=Lines(), ck=ck)
    assert feats[1] == (None, None) and feats[2] == (None, None)
    assert feats[0][0] is not None and feats[3][0] is not None
    assert (str(part), (300, "strongest", 2), 200) not in res.feats
    assert res.feats[(str(flat), (300, "strongest", 2), 200)] == (None, None)  # too few keypoints: stored
    assert ck.partials == [("features", 4, 4)]
    # The copy finishes; the next run computes it and reuses the others.
    part.write_bytes(open(src, "rb").read())
    lines = Lines()
    again = fennik.extract_features(cams, nfeat=300, side=200, progress=lines, ck=FakeCk())
    assert lines == ["  Dung lai dac trung da luu cua 3/4 anh (chay tiep)"]
    assert again[2] == (None, None) and again[1][0] is not None and len(again[1][0]) >= 20


def test_extract_features_errors(small_set, res):
    side0 = brasken.FEATURE_SIDE
    res.fail_load = {small_set[3].path: KeyError("third"), small_set[7].path: ValueError("seventh")}
    with pytest.raises(KeyError, match="third"):
        fennik.extract_features(small_set[:12], nfeat=300, side=200, progress=Lines(), ck=FakeCk())
    assert brasken.FEATURE_SIDE == side0
    res.fail_load = {}

    def bad_progress(text):
        raise ZeroDivisionError("host")
    with pytest.raises(ZeroDivisionError):
        fennik.extract_features(small_set[:12], nfeat=300, side=200, progress=bad_progress, ck=FakeCk())
    assert brasken.FEATURE_SIDE == side0


def test_extract_features_save_error_is_ignored(small_set, res):
    res.fail_save = {small_set[2].path}
    feats = fennik.extract_features(small_set[:5], nfeat=300, side=200, progress=Lines(), ck=FakeCk())
    assert all(f[0] is not None for f in feats)
    res.fail_save = set()
    lines = Lines()
    fennik.extract_features(small_set[:5], nfeat=300, side=200, progress=lines, ck=FakeCk())
    assert lines == ["  Dung lai dac trung da luu cua 4/5 anh (chay tiep)"]


# ---------------------------------------------------------------- pair matching

STRIP_PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


@pytest.fixture(scope="module")
def strip_feats(strip):
    cams, _ = strip
    return fennik.extract_features(cams, nfeat=1500, side=2400, progress=lambda t: None)


def test_match_all_agrees_with_true_shift(strip, strip_feats):
    _, offs = strip
    got = fennik.match_all(strip_feats, STRIP_PAIRS, lambda t: None)
    assert list(got) == [p for p in STRIP_PAIRS if p in got]
    for p in [(0, 1), (1, 2), (2, 3), (0, 2)]:
        assert p in got
    for (i, j), idx in got.items():
        assert idx.ndim == 2 and idx.shape[1] == 2 and len(idx) >= 30
        assert np.issubdtype(idx.dtype, np.integer)
        assert np.all(np.diff(idx[:, 0]) > 0)
        pi, pj = strip_feats[i][0][idx[:, 0]], strip_feats[j][0][idx[:, 1]]
        err = np.linalg.norm(pi + offs[i] - offs[j] - pj, axis=1)
        assert np.mean(err < 3.0) > 0.95, (i, j)


def test_match_all_resume_gives_the_same_matches(strip, strip_feats, res, monkeypatch):
    """A run stopped after features and one stopped while matching both continue to the
    matches of an uninterrupted run."""
    cams, _ = strip
    whole = fennik.match_all(strip_feats, STRIP_PAIRS, lambda t: None)
    # Stopped after features: the next run reuses them and matches alike.
    ck = FakeCk()
    f1 = fennik.extract_features(cams, nfeat=1500, side=2400, progress=lambda t: None, ck=ck)
    f2 = fennik.extract_features(cams, nfeat=1500, side=2400, progress=lambda t: None, ck=FakeCk())
    assert all(_same(a, b) for a, b in zip(f1, f2))
    # Stopped while matching: every consumed pair is saved, the second partial stops it.
    monkeypatch.setattr(fennik, "MATCH_SAVE_S", 0.0)
    ck = FakeCk()
    ck.stop_after = 2
    with pytest.raises(RuntimeError, match="stopped"):
        fennik.match_all(f2, STRIP_PAIRS, lambda t: None, ck=ck, key="mk")
    stored_out, stored_tried = res.matches["mk"]
    assert stored_tried == set(STRIP_PAIRS[:2]) and ck.dones == []
    lines, ck2 = Lines(), FakeCk()
    monkeypatch.setattr(fennik, "MATCH_SAVE_S", 20.0)
    again = fennik.match_all(f2, STRIP_PAIRS, lines, ck=ck2, key="mk")
    assert lines[0] == "  Dung lai 2/6 cap da khop o lan truoc (chay tiep)"
    assert list(again) == list(whole)
    for p in whole:
        assert np.array_equal(again[p], whole[p])
    assert ck2.dones == [("matching", "mk")] and ck2.partials == []
    assert res.matches["mk"][1] == set(STRIP_PAIRS)


def test_match_all_checkpoint_switches(strip_feats, res):
    pairs = [(0, 1), (1, 2)]
    # key absent: nothing loaded, nothing written
    ck = FakeCk()
    fennik.match_all(strip_feats, pairs, lambda t: None, ck=ck)
    assert res.matches == {} and ck.dones == [] and not [c for c in res.calls if c[0] == "load_matches"]
    # inactive checkpoint: a stored state is reused, nothing is written
    res.matches["k"] = ({(0, 1): np.array([[1, 2]] * 30)}, {(0, 1), (5, 6)})
    ck = FakeCk(active=False)
    lines = Lines()
    got = fennik.match_all(strip_feats, pairs, lines, ck=ck, key="k")
    assert lines[0] == "  Dung lai 1/2 cap da khop o lan truoc (chay tiep)"
    assert np.array_equal(got[(0, 1)], [[1, 2]] * 30) and (1, 2) in got
    assert ck.dones == [] and res.matches["k"][1] == {(0, 1), (5, 6)}
    # empty key: no resume, but writing
    ck = FakeCk()
    got = fennik.match_all(strip_feats, pairs, lambda t: None, ck=ck, key="")
    assert ck.dones == [("matching", "")] and res.matches[""][1] == set(pairs)
    assert len(got[(0, 1)]) != 30
    # stale pairs only: no resume line, everything matched anew
    res.matches["s"] = ({(7, 8): np.zeros((30, 2), int)}, {(7, 8)})
    lines = Lines()
    fennik.match_all(strip_feats, pairs, lines, ck=FakeCk(), key="s")
    assert lines == []
    assert set(res.matches["s"][0]) <= set(pairs)
    # empty pair list with writing on
    ck = FakeCk()
    assert fennik.match_all(strip_feats, [], lambda t: None, ck=ck, key="e") == {}
    assert res.matches["e"] == ({}, set()) and ck.dones == [("matching", "e")]


def test_match_all_absent_features_are_not_recorded_as_tried(strip_feats, res):
    feats = list(strip_feats)
    feats[2] = (None, None)
    ck = FakeCk()
    got = fennik.match_all(feats, [(0, 1), (1, 2), (2, 3)], lambda t: None, ck=ck, key="a")
    assert list(got) == [(0, 1)]
    assert res.matches["a"][1] == {(0, 1)}
    # Once the photograph reads, the resumed run matches its pairs.
    lines = Lines()
    got = fennik.match_all(strip_feats, [(0, 1), (1, 2), (2, 3)], lines, ck=FakeCk(), key="a")
    assert lines == ["  Dung lai 1/3 cap da khop o lan truoc (chay tiep)"]
    assert list(got) == [(0, 1), (1, 2), (2, 3)]


def test_match_all_io_errors_are_swallowed(strip_feats, res, monkeypatch):
    def full(*a):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(res, "save_matches", full)
    ck = FakeCk()
    got = fennik.match_all(strip_feats, [(0, 1)], lambda t: None, ck=ck, key="x")
    assert (0, 1) in got and ck.dones == []


class _FullCheckpoint(resume.Checkpoint):
    """The module's own checkpoint object on a full disk: its stage marks fail."""

    def partial(self, stage, done, total):
        raise OSError(28, "No space left on device")

    def done(self, stage, key=None):
        raise OSError(28, "No space left on device")


def test_match_all_takes_failing_stage_marks_of_the_own_checkpoint_as_best_effort(
        strip_feats, tmp_path, monkeypatch):
    pairs = [(0, 1), (1, 2)]
    whole = fennik.match_all(strip_feats, pairs, lambda t: None)
    monkeypatch.setattr(fennik, "MATCH_SAVE_S", 0.0)  # a partial mark after every pair
    got = fennik.match_all(strip_feats, pairs, lambda t: None, ck=_FullCheckpoint(tmp_path / "ck"),
                           key="k")
    assert list(got) == list(whole) and all(np.array_equal(got[p], whole[p]) for p in whole)
    # The records themselves were written all the same: a second run reuses them.
    lines = []
    fennik.match_all(strip_feats, pairs, lines.append, ck=resume.Checkpoint(tmp_path / "ck"), key="k")
    assert lines == ["  Dung lai 2/2 cap da khop o lan truoc (chay tiep)"]


def test_match_all_progress_counter(res):
    feats = [(None, None)] * 20
    pairs = [(i, j) for i in range(20) for j in range(i + 1, 20)][:120]
    lines = Lines()
    fennik.match_all(feats, pairs, lines)
    assert lines == ["  khop cap 50/120", "  khop cap 100/120"]
    res.matches["r"] = ({}, set(pairs[:30]))
    lines = Lines()
    assert fennik.match_all(feats, pairs, lines, ck=FakeCk(active=False), key="r") == {}
    assert lines[0] == "  Dung lai 30/120 cap da khop o lan truoc (chay tiep)"
    assert sorted(lines[1:]) == ["  khop cap 100/120", "  khop cap 50/120"]


def test_spread_keypoints_and_root_sift_are_stored_apart(strip, res):
    """Spread keypoints and RootSIFT matching are choices of their own: spread features
    are a spread subset of everything found, stored and reused under their own identity,
    and RootSIFT matches agree with the views' true shift and have their own checkpoint."""
    cams, offs = strip
    quiet = lambda t: None  # noqa: E731
    every = fennik.extract_features(cams, nfeat=0, side=2400, progress=quiet)
    n = min(len(p) for p, _ in every) // 3
    strongest = fennik.extract_features(cams, nfeat=n, side=2400, progress=quiet, ck=FakeCk())
    spread = fennik.extract_features(cams, nfeat=n, side=2400, progress=quiet, ck=FakeCk(), spread=True)
    for c, (pa, _), (ps, ds), (pt, _) in zip(cams, every, spread, strongest):
        assert 20 <= len(ps) <= n and ds.shape == (len(ps), 128)
        d = np.linalg.norm(ps[:, None, :] - pa[None, :, :], axis=2).min(axis=1)
        assert d.max() < 1e-3  # chosen among the keypoints found
        # another choice than the strongest responses
        assert {tuple(k) for k in np.round(ps, 2)} != {tuple(k) for k in np.round(pt, 2)}
        stored_spread, stored_strong = res.feats[(c.path, (n, "spread", 2), 2400)], res.feats[(c.path, (n, "strongest", 2), 2400)]
        assert np.array_equal(stored_spread[0], ps) and np.array_equal(stored_strong[0], pt)
    lines = Lines()
    again = fennik.extract_features(cams, nfeat=n, side=2400, progress=lines, ck=FakeCk(), spread=True)
    assert lines == [f"  Dung lai dac trung da luu cua {len(cams)}/{len(cams)} anh (chay tiep)"]
    assert all(a[0] is res.feats[(c.path, (n, "spread", 2), 2400)][0] for a, c in zip(again, cams))

    plain = fennik.match_all(spread, STRIP_PAIRS, quiet, ck=FakeCk(), key="mk")
    root = fennik.match_all(spread, STRIP_PAIRS, quiet, ck=FakeCk(), key="mk", root_sift=True)
    assert set(res.matches) == {"mk", "mk|root_sift"}
    assert set(res.matches["mk|root_sift"][0]) == set(root) and set(res.matches["mk"][0]) == set(plain)
    for p in [(0, 1), (1, 2), (2, 3)]:
        i, j = p
        idx = root[p]
        err = np.linalg.norm(spread[i][0][idx[:, 0]] + offs[i] - offs[j] - spread[j][0][idx[:, 1]], axis=1)
        assert len(idx) >= 30 and np.mean(err < 3.0) > 0.95, p


def test_match_all_worker_errors(strip_feats):
    def bad(text):
        raise ZeroDivisionError("host")
    feats = [(None, None)] * 20
    pairs = [(0, j) for j in range(1, 20)] * 3
    with pytest.raises(ZeroDivisionError):
        fennik.match_all(feats, pairs, bad)
    broken = list(strip_feats)
    broken[1] = (strip_feats[1][0], strip_feats[1][1][:, :64].copy())
    with pytest.raises(Exception):
        fennik.match_all(broken, [(0, 1)], lambda t: None)


def _two_view(n, seed=3):
    """n points seen by two pinhole cameras, exact projections."""
    rng = np.random.default_rng(seed)
    X = np.c_[rng.uniform(-3, 3, n), rng.uniform(-2, 2, n), rng.uniform(6, 12, n)]
    K = np.array([[500.0, 0, 320], [0, 500, 240], [0, 0, 1]])
    R = fennik.rodrigues_batch(np.array([[0.02, -0.1, 0.03]]))[0]
    t = np.array([-1.0, 0.1, 0.2])
    xa = (K @ X.T).T
    xb = (K @ (R @ X.T + t[:, None])).T
    return (xa[:, :2] / xa[:, 2:]).astype(np.float32), (xb[:, :2] / xb[:, 2:]).astype(np.float32)


@pytest.mark.parametrize("n_close, second, accepted", [
    (50, 5.0, False),   # best exactly 0.8 x second: no match passes
    (50, 5.5, True),
    (39, 5.5, False),   # 39 ratio-test matches: rejected untested
    (40, 5.5, True),
])
def test_match_all_ratio_test(n_close, second, accepted):
    n = 50
    pa, pb = _two_view(n)
    rng = np.random.default_rng(5)
    db = rng.integers(0, 200, (n, 128)).astype(np.float32)
    da = db.copy()
    da[:, 0] += 4.0                       # the true partner at distance 4
    decoy = da.copy()
    decoy[:, 1] += second                 # a decoy at distance `second`
    decoy[n_close:, 1] = da[n_close:, 1] + 4.0  # ambiguous: equal distances, no pass
    train_d = np.vstack([db, decoy])
    train_p = np.vstack([pb, rng.uniform(0, 640, (n, 2)).astype(np.float32)])
    got = fennik.match_all([(pa, da), (train_p, train_d)], [(0, 1)], lambda t: None)
    assert ((0, 1) in got) == accepted
    if accepted:
        idx = got[(0, 1)]
        assert len(idx) >= 30 and np.all(idx[:, 0] == idx[:, 1])


# ---------------------------------------------------------------- with the real store

def test_resume_through_the_checkpoint_store(strip, tmp_path):
    """Features and matches kept by the checkpoint module come back in a new run."""
    from velmora.core import resume
    if not hasattr(resume, "Checkpoint"):
        pytest.skip("the checkpoint module is a placeholder here")
    cams, _ = strip
    folder = tmp_path / "run_dang_xu_ly"
    ck = resume.Checkpoint(folder)
    lines = Lines()
    feats = fennik.extract_features(cams, nfeat=1500, progress=lines, ck=ck)
    key = resume.digest([resume.file_key(c.path) for c in cams], [list(p) for p in STRIP_PAIRS])
    first = fennik.match_all(feats, STRIP_PAIRS, lines, ck=ck, key=key)
    ck2 = resume.Checkpoint(folder)
    lines2 = Lines()
    feats2 = fennik.extract_features(cams, nfeat=1500, progress=lines2, ck=ck2)
    assert all(_same(a, b) for a, b in zip(feats, feats2))
    again = fennik.match_all(feats2, STRIP_PAIRS, lines2, ck=ck2, key=key)
    assert lines2 == ["  Dung lai dac trung da luu cua 4/4 anh (chay tiep)",
                      "  Dung lai 6/6 cap da khop o lan truoc (chay tiep)"]
    assert list(again) == list(first)
    assert all(np.array_equal(again[p], first[p]) for p in first)


# ---------------------------------------------------------------- synthetic flight

SIMFLIGHT = shutil.which("simflight", path=os.path.dirname(sys.executable))


def _pick(d, *names):
    for n in names:
        if isinstance(d, dict) and n in d:
            return d[n]
    pytest.skip("truth.json has no field among %s" % (names,))


def _skew(t):
    return np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]])


@pytest.mark.skipif(SIMFLIGHT is None, reason="simflight is not installed")
def test_matches_follow_the_true_epipolar_geometry(simflight_factory):
    flight = simflight_factory(photos=6, seed=5)
    truth = flight.truth
    photos = truth["photos"]
    metas = [brasken.read_meta(flight.dir / p["file"]) for p in photos]
    photos = [p for p, m in zip(photos, metas) if m is not None]
    metas = [m for m in metas if m is not None]
    assert len(metas) >= 3
    if any(m.dewarp is None for m in metas):
        pytest.skip("photographs without lens data keep their distortion")
    cams, origin, epsg = fennik.build_cams(metas)
    assert epsg == _pick(truth, "epsg")
    sig = _pick(truth, "position_sigma")
    for c, p in zip(cams, photos):
        C_utm = np.asarray(_pick(p, "C_utm"), float)
        assert np.hypot(*(c.C0[:2] + origin - C_utm[:2])) < 6 * sig + 0.05
        R = np.asarray(_pick(p, "R"), float)
        turn = np.degrees(np.arccos(np.clip((np.trace(c.R0.T @ R) - 1) / 2, -1, 1)))
        assert turn < 2.0
    feats = fennik.extract_features(cams, progress=lambda t: None)
    pairs = fennik.candidate_pairs(cams)
    matches = fennik.match_all(feats, pairs, lambda t: None)
    assert len(matches) >= max(1, len(pairs) // 2)
    for (i, j), idx in matches.items():
        Ri, Rj = (np.asarray(_pick(photos[k], "R"), float) for k in (i, j))
        Ci, Cj = (np.asarray(_pick(photos[k], "C", "C_local"), float) for k in (i, j))
        Ki, Kj = (np.asarray(_pick(photos[k], "K"), float) for k in (i, j))
        E = _skew(Rj.T @ (Ci - Cj)) @ (Rj.T @ Ri)
        F = np.linalg.inv(Kj).T @ E @ np.linalg.inv(Ki)
        xa = np.c_[feats[i][0][idx[:, 0]], np.ones(len(idx))]
        xb = np.c_[feats[j][0][idx[:, 1]], np.ones(len(idx))]
        lines = xa @ F.T
        d = np.abs(np.sum(lines * xb, axis=1)) / np.hypot(lines[:, 0], lines[:, 1])
        assert np.mean(d < 1.0) > 0.95, ((i, j), np.median(d))


def test_matches_follow_the_true_ground_geometry(tmp_path):
    """Views of a textured ground plane rendered through known cameras (one of them
    oblique): every inlier pair lands on the same ground point."""
    from scipy.ndimage import map_coordinates
    tex = _texture(1600, 1600, 11).astype(float)
    res_m = 0.1  # metres per texture pixel; the ground spans -80..80 m
    K = np.array([[700.0, 0, 320], [0, 700, 240], [0, 0, 1]])
    poses = [((0, 0, 60), (5, -90, 0)), ((12, 4, 62), (-3, -88, 2)), ((-10, -25, 55), (10, -65, 0))]
    u, v = np.meshgrid(np.arange(640) + 0.5, np.arange(480) + 0.5)
    cams = []
    for k, (C, ypr) in enumerate(poses):
        R = fennik.initial_rotation(*ypr)
        d = (R @ np.linalg.inv(K) @ np.stack([u.ravel(), v.ravel(), np.ones(u.size)])).T
        t = -C[2] / d[:, 2]
        X = np.asarray(C) + t[:, None] * d
        rows, cols = (80 - X[:, 1]) / res_m, (X[:, 0] + 80) / res_m
        img = map_coordinates(tex, [rows, cols], order=1, mode="reflect").reshape(480, 640)
        p = tmp_path / f"g{k}.pgm"
        _write_pgm(p, np.clip(img, 0, 255).astype(np.uint8))
        c = _feature_cam(p, 640, 480)
        c.K, c.R0, c.C0 = K, R, np.asarray(C, float)
        cams.append(c)
    feats = fennik.extract_features(cams, nfeat=2000, progress=lambda t: None)
    pairs = [(0, 1), (0, 2), (1, 2)]
    got = fennik.match_all(feats, pairs, lambda t: None)
    assert set(got) == set(pairs)

    def ground(c, pts):
        d = (c.R0 @ np.linalg.inv(c.K) @ np.c_[pts, np.ones(len(pts))].T).T
        return c.C0 + (-c.C0[2] / d[:, 2])[:, None] * d

    for (i, j), idx in got.items():
        Xi = ground(cams[i], feats[i][0][idx[:, 0]])
        Xj = ground(cams[j], feats[j][0][idx[:, 1]])
        err = np.linalg.norm(Xi - Xj, axis=1)
        assert np.mean(err < 0.25) > 0.95, ((i, j), np.median(err))  # 2.5 texture px


def test_features_stored_by_an_older_version_or_other_settings_are_recomputed(strip, tmp_path):
    """A feature file keyed the way older versions keyed it (the bare count), or by another
    version or keypoint choice, is never read back: the photographs are computed anew."""
    from velmora.core import resume
    if not hasattr(resume, "Checkpoint"):
        pytest.skip("the checkpoint module is a placeholder here")
    cams, _ = strip
    ck = resume.Checkpoint(tmp_path / "run_dang_xu_ly")
    fresh = fennik.extract_features(cams, nfeat=1500, progress=lambda t: None, spread=False)
    bogus = (np.zeros((25, 2), np.float32), np.ones((25, 128), np.float32))
    stale = [1500, (1500, "strongest", 1), (1500, "spread", 2)]
    for c, n in zip(cams, stale):
        resume.save_features(resume.feature_file(ck, c.path, n, 2400), *bogus)
    lines = Lines()
    got = fennik.extract_features(cams, nfeat=1500, progress=lines, ck=ck, spread=False)
    assert not [t for t in lines if "Dung lai" in t]
    assert all(_same(a, b) for a, b in zip(got, fresh))


def test_engine_records_are_the_checkpoint_modules_own(strip, tmp_path):
    """With the checkpoint module as loaded, the engine keeps the feature and match
    records itself: what it writes the module reads, and what the module writes it
    reuses."""
    from velmora.core import resume
    cams, _ = strip
    quiet = lambda t: None  # noqa: E731
    ck = resume.Checkpoint(tmp_path / "run_dang_xu_ly")
    feats = fennik.extract_features(cams, nfeat=800, progress=quiet, ck=ck)
    for c, (pts, des) in zip(cams, feats):
        pk, dk = resume.load_features(resume.feature_file(ck, c.path, (800, "strongest", 2), 2400))
        assert pts.dtype == pk.dtype and np.array_equal(pts, pk) and np.array_equal(des, dk)
    # A record the module wrote is reused as it stands.
    bogus = (np.arange(50, dtype=np.float32).reshape(25, 2), np.ones((25, 128), np.float32))
    resume.save_features(resume.feature_file(ck, cams[1].path, (800, "strongest", 2), 2400), *bogus)
    lines = Lines()
    again = fennik.extract_features(cams, nfeat=800, progress=lines, ck=ck)
    assert lines == [f"  Dung lai dac trung da luu cua {len(cams)}/{len(cams)} anh (chay tiep)"]
    assert _same(again[1], bogus) and all(_same(a, b) for a, b in zip(again[2:], feats[2:]))

    got = fennik.match_all(feats, STRIP_PAIRS, quiet, ck=ck, key="mk")
    out, tried = resume.load_matches(ck, "mk")
    assert list(out) == list(got) and tried == set(STRIP_PAIRS)
    assert all(np.array_equal(out[p], got[p]) for p in got)
    assert ck.is_done("matching", "mk")
    # The module's state of two tried pairs is taken up and the rest matched.
    resume.save_matches(ck, "mk", {(0, 1): out[(0, 1)]}, {(0, 1), (0, 2)})
    lines = Lines()
    resumed = fennik.match_all(feats, STRIP_PAIRS, lines, ck=ck, key="mk")
    assert lines[0] == "  Dung lai 2/6 cap da khop o lan truoc (chay tiep)"
    assert (0, 2) not in resumed and set(resumed) == set(got) - {(0, 2)}
    with pytest.raises(ValueError, match="needs a match key"):
        fennik.match_all(feats, [(0, 1)], quiet, ck=ck, key="")


def test_oblique_pairs_of_the_engine_equal_the_footprint_modules(monkeypatch):
    """The engine's footprints give the pairs that the footprint module's own polygons
    (called through the interpreter, as for a host's module) give."""
    from velmora.core import footprint as real
    rng = np.random.default_rng(5)
    xs = [(float(x), float(y)) for x, y in rng.uniform(-120, 120, (24, 2))]
    cams = _grid_cams(xs, oblique=set(range(0, 24, 3)))
    for c in cams[::3]:
        c.R0 = fennik.initial_rotation(float(rng.uniform(0, 360)), -40)
    engine = fennik._oblique_pairs(cams, 6), fennik.candidate_pairs(cams, 6)
    assert len(engine[0]) > 20
    host = types.ModuleType("velmora.core.footprint")
    host.TRUE_FOOTPRINT, host.FAR_RANGE = True, real.FAR_RANGE
    host.sees_nadir, host.polygon = real.sees_nadir, lambda *a: real.polygon(*a)
    monkeypatch.setitem(sys.modules, "velmora.core.footprint", host)
    assert (fennik._oblique_pairs(cams, 6), fennik.candidate_pairs(cams, 6)) == engine
