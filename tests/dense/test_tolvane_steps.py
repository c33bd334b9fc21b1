"""The object reconstruction's steps called as the host calls them: module set-up, photo
listing and EXIF focal lengths, triangulation, track statistics, the bundle adjustment, the
outlier removal and the object frame, on small fixtures built here."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.dense import tolvane
from velmora.geodata import vobrin

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _exif_jpeg import jpeg_header  # noqa: E402


# ---------------------------------------------------------------- module


def test_module_binds_its_siblings_and_constants():
    assert tolvane.EXTS is vobrin.IMAGE_EXTS
    assert isinstance(vobrin.IMAGE_EXTS, frozenset)
    assert all(e == e.lower() and e.startswith(".") for e in vobrin.IMAGE_EXTS)
    assert {".jpg", ".jpeg", ".png", ".tif", ".heic", ".dng"} <= vobrin.IMAGE_EXTS
    assert tolvane.fennik_mod.__name__ == "velmora.photo.fennik"
    assert tolvane.sorvil.__name__ == "velmora.dense.sorvil"
    assert tolvane.adaptive.__name__ == "velmora.core.adaptive"
    assert tolvane.UNIT_DIST == 60.0 and tolvane.N_SRC == 8
    assert list(tolvane.RELAXED_FILTER.items()) == [
        ("max_cost", 0.6), ("depth_tol", 0.02), ("reproj_px", 2.0)]
    assert tolvane.RELAXED_FILTER is tolvane.RELAXED_FILTER
    assert tolvane.ROI_LIMITS == (0.15, 1.2)
    assert (tolvane.ELLIPSE_ITERS, tolvane.ELLIPSE_SPREAD, tolvane.VIS_MIN_OBS) == (5, 90, 3)


# ---------------------------------------------------------------- photos


def test_list_images_by_suffix_in_code_point_order(tmp_path):
    for name in ["b.JPG", "a.jpg", "C.jpeg", "notes.txt", ".jpg", "photo.", "x.HEIC"]:
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "d.jpg").mkdir()
    (tmp_path / "link.jpg").symlink_to(tmp_path / "a.jpg")
    (tmp_path / "dangling.jpg").symlink_to(tmp_path / "missing.jpg")
    got = tolvane.list_images(tmp_path)
    assert all(isinstance(p, str) for p in got)
    assert [Path(p).name for p in got] == ["C.jpeg", "a.jpg", "b.JPG", "link.jpg", "x.HEIC"]
    assert got[0] == str(tmp_path / "C.jpeg")
    assert tolvane.list_images(str(tmp_path / "d.jpg")) == []
    with pytest.raises(FileNotFoundError):
        tolvane.list_images(tmp_path / "nowhere")
    with pytest.raises(NotADirectoryError):
        tolvane.list_images(tmp_path / "notes.txt")


F35, FL, XRES, UNIT = 41989, 37386, 41486, 41488
PLANE = "EXIF tieu cu + do phan giai mat phang anh"
GUESS = "doan (khong co EXIF)"


@pytest.mark.parametrize("exif, f, source", [
    ({F35: 24}, 24 * 5000 / 43.27, "EXIF 35mm"),
    ({F35: 0, FL: (45, 10), XRES: (1000, 1), UNIT: 4}, 4500.0, PLANE),
    ({FL: (45, 10), XRES: (1000, 1)}, 4.5 / 101.6 * 4000, PLANE),          # unit absent: inch
    ({FL: (45, 10), XRES: (1000, 1), UNIT: 0}, 4.5 / 101.6 * 4000, PLANE),  # unit zero: inch
    ({FL: (45, 10), XRES: (10000, 1), UNIT: 5}, 4.5 / 0.0004 * 4000, PLANE),
    ({FL: (45, 10), XRES: (400, 1), UNIT: 3}, 4.5 / 100.0 * 4000, PLANE),
    ({FL: (45, 10), XRES: (1000, 1), UNIT: 9}, 4.5 / 101.6 * 4000, PLANE),  # unknown unit: inch
    ({FL: (45, 10)}, 4800.0, GUESS),
    ({F35: 0, FL: (0, 0), XRES: (1000, 1)}, 4800.0, GUESS),                # 0/0 focal is absent
    ({F35: 0, FL: (45, 10), XRES: (0, 0)}, 4800.0, GUESS),
    ({}, 4800.0, GUESS),
    (None, 4800.0, GUESS),
])
def test_read_image_info_tiers(tmp_path, exif, f, source):
    p = tmp_path / "p.jpg"
    p.write_bytes(jpeg_header(4000, 3000, exif))
    w, h, got, src = tolvane.read_image_info(p)
    assert (w, h, src) == (4000, 3000, source)
    assert isinstance(got, float) and got == pytest.approx(f, rel=1e-12)


def test_read_image_info_stored_size_and_errors(tmp_path):
    p = tmp_path / "portrait.jpg"
    p.write_bytes(jpeg_header(4000, 3000, {F35: 26}, orientation=6))
    assert tolvane.read_image_info(str(p))[:2] == (4000, 3000)
    (tmp_path / "t.jpg").write_text("not an image")
    with pytest.raises(ValueError):
        tolvane.read_image_info(tmp_path / "t.jpg")
    with pytest.raises(FileNotFoundError):
        tolvane.read_image_info(tmp_path / "none.jpg")


# ---------------------------------------------------------------- geometry


def look_at(C, target=(0.0, 0.0, 0.0)):
    """World-to-camera (R, t) of a camera at C looking at target, image down along -z."""
    C = np.asarray(C, float)
    z = np.asarray(target, float) - C
    z /= np.linalg.norm(z)
    x = np.cross(z, [0.0, 0.0, 1.0])
    if np.linalg.norm(x) < 1e-9:
        x = np.array([1.0, 0.0, 0.0])
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    R = np.stack([x, y, z])
    return R, -R @ C


K0 = np.array([[1000.0, 0, 600], [0, 1000.0, 450], [0, 0, 1]])


def project(R, t, X, K=K0):
    q = (K @ (R @ np.asarray(X, float) + t))
    return q[:2] / q[2]


def scene(cams, X):
    R, t = zip(*[look_at(c) for c in cams])
    U = [np.array([project(R[i], t[i], x) for x in X]) for i in range(len(cams))]
    return list(R), list(t), U


def test_cam_center_and_rvec_of():
    assert np.allclose(tolvane.cam_center(np.eye(3), np.array([1.0, 2, 3])), [-1, -2, -3])
    assert np.allclose(tolvane.rvec_of(np.eye(3)), 0)
    rz = np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]])
    r = tolvane.rvec_of(rz)
    assert r.shape == (3,) and r.dtype == np.float64 and np.allclose(r, [0, 0, math.pi / 2])


def test_triangulate_acceptance():
    cams = [(10.0, 0, 0), (0, 10.0, 0), (-10.0, 0.2, 0), (10.0, 0.2, 0)]
    X = [(0.0, 0, 0), (0.5, -0.3, 0.2), (-20.0, 0, 0)]
    R, t, U = scene(cams, X)
    K = [K0] * 4
    tracks = [[(0, 0), (1, 0), (2, 0)], [(0, 1), (1, 1)], [(0, 0), (3, 0)],
              [(1, 2), (2, 2)], [(0, 1), (2, 1)]]
    # photograph 2 sits behind point 2 on the far side; 0 and 3 nearly coincide (angle ~1.1)
    Xo, ok = tolvane.triangulate([0, 1, 2, 0, 4], tracks, U, {0, 1, 2, 3}, R, t, K)
    assert Xo.shape == (5, 3) and ok.dtype == bool
    assert list(ok) == [True, True, False, True, True]
    assert np.allclose(Xo[0], X[0], atol=1e-9) and np.array_equal(Xo[0], Xo[3])
    assert np.allclose(Xo[1], X[1], atol=1e-9) and np.isnan(Xo[2]).all()
    assert tolvane.triangulate([2], tracks, U, {0, 3}, R, t, K, min_ang=1.0)[1].tolist() == [True]
    # a point behind a registered camera, consistent with all its observations
    R2, t2, U2 = R[:], t[:], U[:]
    R2[2], t2[2] = look_at((-30.0, 0, 0), target=(-60.0, 0, 0))
    U2[2] = np.array([project(R2[2], t2[2], x) for x in X])
    assert not tolvane.triangulate([0], tracks, U2, {0, 1, 2}, R2, t2, K, thr=1e9)[1][0]
    assert tolvane.triangulate([0], tracks, U2, {0, 1}, R2, t2, K)[1][0]
    # a single registered observation; garbage in unregistered photographs changes nothing
    U3 = U[:]
    U3[2] = np.full((3, 2), 1e6)
    assert not tolvane.triangulate([1], tracks, U3, {0}, R, t, K)[1][0]
    a = tolvane.triangulate([0], tracks, U3, {0, 1}, R, t, K)
    b = tolvane.triangulate([0], tracks, U, {0, 1}, R, t, K)
    assert np.array_equal(a[0], b[0]) and a[1][0]
    e = tolvane.triangulate([], tracks, U, {0, 1}, R, t, K)
    assert e[0].shape == (0, 3) and e[1].shape == (0,) and e[1].dtype == bool


def test_triangulate_reprojection_threshold_is_inclusive():
    cams = [(10.0, 0, 0), (0, 10.0, 0)]
    R, t, U = scene(cams, [(0.0, 0, 0)])
    U[1] = U[1] + [[3.0, 0.0]]  # one observation off by about 1.5 px each after the fit
    Xo, ok = tolvane.triangulate([0], [[(0, 0), (1, 0)]], U, {0, 1}, R, t, [K0, K0], thr=1e9)
    errs = [np.hypot(*(project(R[i], t[i], Xo[0]) - U[i][0])) for i in range(2)]
    worst = max(errs)
    assert tolvane.triangulate([0], [[(0, 0), (1, 0)]], U, {0, 1}, R, t, [K0, K0],
                               thr=worst)[1][0]
    assert not tolvane.triangulate([0], [[(0, 0), (1, 0)]], U, {0, 1}, R, t, [K0, K0],
                                   thr=worst * (1 - 1e-9))[1][0]


def test_track_stats():
    X = np.zeros((5, 3))
    d = lambda deg: [math.cos(math.radians(deg)), math.sin(math.radians(deg)), 0.0]
    C = np.array([[1.0, 0, 0], [-1.0, 0, 0], [2.0, 0, 0], d(10), d(40), d(100), [0.0, 0, 0]])
    trks = [[(0, 0), (1, 0)], [(0, 0), (2, 0)], [(3, 0), (4, 0), (5, 0)], [(0, 0), (9, 0)],
            [(6, 0), (0, 0)]]
    nobs, ang = tolvane.track_stats(X, trks, C, {0, 1, 2, 3, 4, 5, 6})
    assert nobs.dtype == np.int32 and ang.dtype == np.float32
    assert nobs.tolist() == [2, 2, 3, 1, 2]
    assert ang[:4] == pytest.approx([180.0, 0.0, 90.0, 0.0], abs=1e-4)
    assert ang[4] >= 90.0  # a point at a camera centre keeps a zero ray
    n2, a2 = tolvane.track_stats(X[:1], trks[:1], C, {0})
    assert n2.tolist() == [1] and a2.tolist() == [0.0]
    n0, a0 = tolvane.track_stats(np.zeros((0, 3)), [], C, {0})
    assert n0.shape == (0,) and n0.dtype == np.int32 and a0.dtype == np.float32
    with pytest.raises(IndexError):
        tolvane.track_stats(X[:1], trks[:2], C, {0, 1})


# ---------------------------------------------------------------- bundle adjustment


def ba_fixture(seed=3, n_pts=60):
    rng = np.random.default_rng(seed)
    cams = [(8 * math.cos(a), 8 * math.sin(a), 2.0) for a in np.linspace(0, 1.2, 4)]
    X = rng.uniform(-1, 1, (n_pts, 3))
    R, t, U = scene(cams, X)
    tracks = [[(i, k) for i in range(4)] for k in range(n_pts)]
    feats = [(u.astype(np.float32), None) for u in U]
    return R, t, X, tracks, feats


def test_bundle_recovers_perturbed_poses_and_points():
    R, t, X, tracks, feats = ba_fixture()
    rng = np.random.default_rng(7)
    Rp = [r.copy() for r in R]
    tp = [v + (rng.normal(0, 0.02, 3) if i > 0 else 0) for i, v in enumerate(t)]
    Xp = X + rng.normal(0, 0.02, X.shape)
    has = np.ones(len(tracks), bool)
    lines = []
    f, k, err, (oc, ot) = tolvane.bundle(Rp, tp, [0, 1, 2, 3], 0, 1000.0, (0.0, 0.0), tracks, Xp,
                                          has, feats, 600.0, 450.0, False, False, 2.0, 30,
                                          lines.append)
    assert isinstance(f, float) and f == 1000.0 and k.dtype == np.float64 and list(k) == [0, 0]
    assert np.median(err) < 0.05 and len(err) == 4 * len(tracks)
    assert oc.tolist()[:4] == [0, 1, 2, 3] and ot.tolist()[:5] == [0, 0, 0, 0, 1]
    assert np.array_equal(tp[0], t[0]) and np.array_equal(Rp[0], R[0])  # the anchor stays
    assert len(lines) == 1 and lines[0].startswith("  BA: 4 ảnh, 240 quan sát, 60 điểm, ")
    assert "tiêu cự" not in lines[0]


def test_bundle_frees_focal_and_distortion():
    R, t, X, tracks, feats = ba_fixture(n_pts=120)
    lines = []
    f, k, err, _ = tolvane.bundle(R, t, [0, 1, 2, 3], 0, 1030.0, np.array([0.01, 0.0]), tracks,
                                  X.copy(), np.ones(len(tracks), bool), feats, 600.0, 450.0, True,
                                  True, 2.0, 30, lines.append)
    assert f == pytest.approx(1000.0, rel=2e-3) and abs(k[0]) < 2e-3
    assert "; tiêu cự " in lines[0] and "; méo k1=" in lines[0] and " k2=" in lines[0]


def test_bundle_edge_rows():
    R, t, X, tracks, feats = ba_fixture(n_pts=10)
    X2 = X.copy()
    X2[9] = 30 * np.array([math.cos(0.6), math.sin(0.6), 0.25])  # behind every camera
    has = np.ones(10, bool)
    has[8] = False
    X2[8] = 123.0
    tracks[7] = [(0, 7), (4, 7)]  # photograph 4 is not registered
    R.append(np.eye(3))
    t.append(np.zeros(3))
    feats.append((np.zeros((10, 2), np.float32), None))
    _, _, err, (oc, ot) = tolvane.bundle(R, t, [0, 1, 2, 3], 0, 1000.0, (0, 0), tracks, X2, has,
                                         feats, 600.0, 450.0, False, False, progress=lambda s: 0)
    assert 8 not in ot.tolist() and (X2[8] == 123.0).all()
    assert ot.tolist().count(7) == 1 and 4 not in oc.tolist()
    assert err[ot == 9] == pytest.approx([1000 * math.sqrt(2)] * 4)
    # no observation rows: nothing solved or reported
    lines = []
    got = tolvane.bundle(R, t, [0], 0, 900.0, (0.1, 0.2), tracks, X2, np.zeros(10, bool), feats,
                         600.0, 450.0, True, True, progress=lines.append)
    assert got[0] == 900.0 and list(got[1]) == [0.1, 0.2] and len(got[2]) == 0 and lines == []


# ---------------------------------------------------------------- outliers


def test_drop_outliers():
    tracks = [[(0, 1), (1, 1), (2, 1)], [(0, 2), (1, 2)], [(0, 3), (1, 3)], [(0, 4), (2, 4)],
              [(0, 5), (1, 5), (2, 5)]]
    has = np.ones(5, bool)
    err = np.array([1.0, 9.0, 0.5, 5.0, 5.0, 7.0, 7.0, 7.0, np.nan, 2.0, 2.0])
    oc = np.array([0, 1, 2, 0, 1, 0, 1, 0, 2, 0, 1])
    ot = np.array([0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4])
    untouched = tracks[4]
    n = tolvane.drop_outliers(tracks, has, err, (oc, ot), 5.0)
    assert n == 4  # observations, not tracks; 5.0 itself and NaN stay
    assert tracks[0] == [(0, 1), (2, 1)] and has[0]
    assert tracks[1] == [(0, 2), (1, 2)] and has[1]
    assert tracks[2] == [] and not has[2]
    assert tracks[3] == [(2, 4)] and not has[3]
    assert tracks[4] is untouched and tracks[4] == [(0, 5), (1, 5), (2, 5)]
    assert tolvane.drop_outliers(tracks, has, err[:0], (oc[:0], ot[:0]), 1.0) == 0


# ---------------------------------------------------------------- frame


def test_normalize_frame_on_a_ring():
    cams = [(2 * math.cos(a) + 1, 2 * math.sin(a) - 2, 3.0) for a in np.linspace(0, 6, 8)]
    target = (1.0, -2.0, 3.0)
    Rwc, C = [], []
    for c in cams:
        R, t = look_at(c, target)
        # image down along the world -z: the reconstruction's up is +z
        Rwc.append(R.T)
        C.append(c)
    Rwc = np.array(Rwc)
    C = np.array(C)
    X = np.array([target, (1.0, -2.0, 4.0)])
    Rwc_extra = np.concatenate([Rwc, [np.eye(3)]])
    C_extra = np.concatenate([C, [[50.0, 50.0, 50.0]]])
    r = {"reg": list(range(8)), "Rwc": Rwc_extra, "C": C_extra, "X": X}
    Rn, Cn, Xn, s = tolvane.normalize_frame(r)
    assert s == pytest.approx(30.0) and np.linalg.norm(Cn[:8], axis=1) == pytest.approx([60.0] * 8)
    assert Rn.shape == (9, 3, 3) and np.allclose(Xn[0], 0, atol=1e-6)
    assert np.allclose(Xn[1], [0, 0, 30.0], atol=1e-6)  # z is up
    assert np.allclose(Cn[8], 30.0 * (C_extra[8] - target) @ np.array([[0, 1, 0], [-1, 0, 0], [0, 0, 1]]).T)
    # projections unchanged: camera coordinates only scale
    for k in range(8):
        a = Rwc[k].T @ (X[1] - C[k])
        b = Rn[k].T @ (Xn[1] - Cn[k])
        assert np.allclose(b, s * a)
    with pytest.raises(RuntimeError):
        tolvane.normalize_frame({**r, "reg": []})


def test_normalize_frame_parallel_axes_and_reference_axis():
    # all cameras look along +y with up -x: |up_x| >= 0.9 picks the second reference axis
    Rwc = np.array([np.column_stack([[0, 0, 1.0], [1.0, 0, 0], [0, 1.0, 0]])] * 3)
    C = np.array([[0.0, 5, 0], [1.0, 5, 0], [0.0, 5, 2]])
    Rn, Cn, Xn, s = tolvane.normalize_frame({"reg": [0, 1, 2], "Rwc": Rwc, "C": C,
                                             "X": np.zeros((0, 3))})
    assert np.isfinite(Cn).all() and Xn.shape == (0, 3)
    up = np.array([-1.0, 0, 0])
    ex = np.cross(up, [0, 1.0, 0])
    Q = np.stack([ex, np.cross(up, ex), up])
    assert np.allclose(Rn[0], Q @ Rwc[0])
