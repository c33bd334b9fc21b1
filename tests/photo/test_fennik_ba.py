"""Bundle adjustment, control and resection as the host calls them, on synthetic survey
blocks: nadir photographs on a grid over ground points with relief and pixel noise."""
import os
import re
import subprocess
import sys
import time
from types import SimpleNamespace

import numpy as np
import pytest

import velmora.photo.brasken as brasken

import velmora.photo.fennik as fk

NADIR = np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]])


def rot(w):
    w = np.asarray(w, float)
    th = np.linalg.norm(w)
    if th < 1e-12:
        return np.eye(3)
    a = w / th
    A = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(th) * A + (1 - np.cos(th)) * A @ A


def make_block(nx=5, ny=4, npts=500, noise=0.3, seed=0, fy=1000.0, sig=2.0, k1=0.0):
    rng = np.random.default_rng(seed)
    K = np.array([[1000.0, 0, 500], [0, fy, 400], [0, 0, 1]])
    cams, Rt, Ct = [], [], []
    for iy in range(ny):
        for ix in range(nx):
            R = rot(rng.uniform(-1, 1, 3) * [0.02, 0.02, 0.05]) @ NADIR
            C = np.array([30.0 * ix, 30.0 * iy, 100.0 + rng.uniform(-2, 2)])
            cams.append(SimpleNamespace(K=K.copy(), R0=R.copy(), C0=C.copy(), sig=sig,
                                        path=f"/bay/DJI_{len(cams):04d}.JPG"))
            Rt.append(R)
            Ct.append(C)
    P = np.column_stack([rng.uniform(-20, 30 * (nx - 1) + 20, npts),
                         rng.uniform(-15, 30 * (ny - 1) + 15, npts), rng.uniform(-5, 5, npts)])
    uv = np.empty((len(cams), npts, 2))
    seen = np.empty((len(cams), npts), bool)
    for i, (R, C) in enumerate(zip(Rt, Ct)):
        xc = (P - C) @ R
        xn, yn = xc[:, 0] / xc[:, 2], xc[:, 1] / xc[:, 2]
        fac = 1 + k1 * (xn ** 2 + yn ** 2)
        uv[i, :, 0] = K[0, 0] * xn * fac + K[0, 2]
        uv[i, :, 1] = K[1, 1] * yn * fac + K[1, 2]
        seen[i] = ((xc[:, 2] > 1) & (uv[i, :, 0] > 0) & (uv[i, :, 0] < 1000)
                   & (uv[i, :, 1] > 0) & (uv[i, :, 1] < 800))
    uv += rng.normal(0, noise, uv.shape)
    keep = seen.sum(0) >= 2
    P, uv, seen = P[keep], uv[:, keep], seen[:, keep]
    kps = [uv[i][seen[i]] for i in range(len(cams))]
    kidx = np.cumsum(seen, axis=1) - 1  # keypoint row of each sighting
    tracks = [[(int(i), int(kidx[i, p])) for i in np.flatnonzero(seen[:, p])]
              for p in range(len(P))]
    X = P
    feats = [(k.astype(np.float32), np.zeros((len(k), 128), np.float32)) for k in kps]
    return SimpleNamespace(cams=cams, Rt=Rt, Ct=np.array(Ct), feats=feats, tracks=tracks,
                           X=np.array(X), K=K, rng=rng)


def centres(b, cam):
    return np.array([c.C0 for c in b.cams]) + cam[:, 3:]


@pytest.fixture(scope="module")
def block():
    return make_block(fy=1006.0)


@pytest.mark.parametrize("exact", [True, False])
def test_both_paths_converge_from_a_perturbed_start(block, exact):
    b = block
    rng = np.random.default_rng(5)
    p0 = np.concatenate([np.r_[rng.normal(0, 0.004, 3), rng.normal(0, 0.4, 3)] for _ in b.cams])
    X0 = b.X + rng.normal(0, 0.5, b.X.shape)
    lines = []
    cam, sf, pts, err, (oc, op), kk = fk.bundle_adjust(
        b.cams, b.feats, b.tracks, X0, params0=p0, exact=exact, progress=lines.append)
    assert cam.shape == (len(b.cams), 6) and pts.shape == b.X.shape
    assert isinstance(sf, float) and kk == (0.0, 0.0, 0.0, 0.0)
    assert len(err) == len(oc) == len(op) == sum(len(t) for t in b.tracks)
    assert oc.dtype == np.int64 and list(op[:len(b.tracks[0])]) == [0] * len(b.tracks[0])
    assert np.abs(centres(b, cam) - b.Ct).max() < 0.3
    assert np.median(np.linalg.norm(pts - b.X, axis=1)) < 0.1
    assert np.sqrt(np.mean(err ** 2)) < 0.3 * np.sqrt(2) * 1.2
    assert len(lines) == 1
    m = re.fullmatch(r"  BA: (\d+) quan sat, (\d+) diem, (\d+) vong, \d+s; sai so chieu lai "
                     r"trung vi (\d+\.\d\d)px, RMS (\d+\.\d\d)px; tieu cu [+-]\d+\.\d\d%", lines[0])
    assert m, lines[0]
    assert int(m[1]) == len(err) and int(m[2]) == len(b.tracks)
    assert m[4] == f"{np.median(err):.2f}" and m[5] == f"{np.sqrt(np.mean(err ** 2)):.2f}"


@pytest.mark.parametrize("exact", [True, False])
def test_lens_terms_are_estimated(exact):
    b = make_block(npts=800, seed=2, k1=-0.08)
    lines = []
    cam, sf, pts, err, _, kk = fk.bundle_adjust(
        b.cams, b.feats, b.tracks, b.X, est_k=True, k0=(0.0, 0.0, 0.0, 0.0), exact=exact,
        loss="linear", progress=lines.append)
    assert len(kk) == 4 and all(isinstance(v, float) for v in kk)
    assert abs(kk[0] + 0.08) < 0.005 and abs(kk[2]) < 1e-3 and abs(kk[3]) < 1e-3
    assert np.sqrt(np.mean(err ** 2)) < 0.5
    assert re.search(r"; meo k1=-0\.0\d{3} k2=[+-]\d\.\d{4} p1=[+-]\d\.\d{5} p2=[+-]\d\.\d{5}"
                     r"; tieu cu [+-]\d+\.\d\d%$", lines[0]), lines[0]


def test_robust_losses_on_the_trust_region_path(block):
    b = block
    X0 = b.X + 0.2
    for loss in ("soft_l1", "cauchy", "arctan", "huber", "linear"):
        out = fk.bundle_adjust(b.cams, b.feats, b.tracks, X0, loss=loss, progress=lambda s: None)
        assert np.median(out[3]) < 0.5, loss
    with pytest.raises(ValueError):
        fk.bundle_adjust(b.cams, b.feats, b.tracks, X0, loss="bogus", progress=lambda s: None)


def control_dict(b, pts, datum=0.0, **extra):
    """Control points marked where the true cameras see them; their heights given in a
    datum `datum` metres below the cameras' one."""
    obs = []
    for g, P in enumerate(pts):
        for i, (R, C) in enumerate(zip(b.Rt, b.Ct)):
            xc = R.T @ (P - C)
            u, v = (b.K[0, 0] * xc[0] / xc[2] + 500, b.K[1, 1] * xc[1] / xc[2] + 400)
            if 0 < u < 1000 and 0 < v < 800:
                obs.append((i, u, v, g))
    d = {"X": np.array(pts) - [0, 0, datum], "obs": obs, "names": [f"GCP{g}" for g in range(len(pts))]}
    d.update(extra)
    return d


@pytest.mark.parametrize("exact", [True, False])
def test_control_points_fix_a_block_with_biased_gps(exact):
    b = make_block(seed=3, sig=5.0)
    bias = np.array([2.0, -1.5, 0.0])
    for c in b.cams:
        c.C0 = c.C0 + bias
    X0 = b.X + bias
    gcp = [[10, 10, 1.0], [110, 10, -2.0], [10, 80, 0.5], [110, 80, 3.0], [60, 45, -1.0]]
    d = control_dict(b, gcp)
    lines = []
    before = fk.bundle_adjust(b.cams, b.feats, b.tracks, X0, loss="linear", exact=exact)
    assert np.median(np.linalg.norm(before[2] - b.X, axis=1)) > 1.5
    cam, sf, pts, err, (oc, op), kk = fk.bundle_adjust(
        b.cams, b.feats, b.tracks, X0, loss="linear", exact=exact, drimble=d,
        progress=lines.append)
    assert np.median(np.linalg.norm(pts - b.X, axis=1)) < 0.15
    # Control points and marks stay out of the result ...
    assert pts.shape == b.X.shape and len(err) == sum(len(t) for t in b.tracks)
    assert op.max() == len(b.tracks) - 1
    # ... and into the summary left on the function.
    s = fk.bundle_adjust.last_drimble
    assert list(s) == ["X", "err_mark", "obs", "shift", "dz"]
    assert s["X"].shape == (5, 3) and len(s["err_mark"]) == len(d["obs"])
    assert s["obs"] == [(o[0], o[3]) for o in d["obs"]]
    assert np.allclose(s["shift"], np.linalg.norm(s["X"] - np.array(gcp) - [0, 0, s["dz"]], axis=1))
    assert len(lines) == 2 and lines[1].startswith("  BA: ")
    assert lines[0] == (
        f"  DRIMBLE: 5 diem, {len(d['obs'])} danh dau, sai so chieu lai danh dau trung vi "
        f"{np.median(s['err_mark']):.2f}px, DRIMBLE lech khoi toa do da biet toi da "
        f"{100 * s['shift'].max():.1f} cm; lech he cao DRIMBLE so voi camera {s['dz']:+.2f} m")


def test_height_control_and_summaries_persist():
    b = make_block(nx=4, ny=3, npts=300, seed=4)
    idx = list(range(0, 200, 2))
    hctl = {"idx": idx, "z": (b.X[idx, 2] - 3.0).tolist(), "sig": 0.05}
    gcp = [[10, 10, 1.0], [80, 50, -1.0]]
    lines = []
    fk.bundle_adjust(b.cams, b.feats, b.tracks, b.X, exact=True, hctl=hctl,
                     drimble=control_dict(b, gcp, datum=3.0, sdz=5.0), progress=lines.append)
    h = fk.bundle_adjust.last_hctl
    assert list(h) == ["dz", "n", "median", "nmad", "rmse"] and h["n"] == len(idx)
    assert abs(h["dz"] - 3.0) < 0.3
    # One shift serves both kinds; height line first, then control, then summary.
    assert fk.bundle_adjust.last_drimble["dz"] == h["dz"]
    assert lines[0].startswith(f"  Rang buoc do cao tu LiDAR: {len(idx)} diem, sai so con lai RMSE ")
    assert lines[0].endswith(f" cm, lech he cao {h['dz']:+.2f} m")
    assert lines[1].startswith("  DRIMBLE: 2 diem, ")
    assert lines[1].endswith(" m (do cao DRIMBLE va do cao RTK cua anh khac he: da bu)")
    assert lines[2].startswith("  BA: ")
    # A call without control leaves both summaries in place.
    keep_h, keep_d = fk.bundle_adjust.last_hctl, fk.bundle_adjust.last_drimble
    fk.bundle_adjust(b.cams, b.feats, b.tracks, b.X, exact=True, loss="linear",
                     drimble={"X": np.zeros((0, 3)), "obs": []}, hctl={"idx": [], "z": []},
                     progress=lambda s: None)
    assert fk.bundle_adjust.last_hctl is keep_h and fk.bundle_adjust.last_drimble is keep_d


@pytest.mark.parametrize("exact", [True, False])
def test_bad_sigmas_fail_before_solving(exact):
    b = make_block(nx=3, ny=2, npts=60, seed=6)
    with pytest.raises(ZeroDivisionError):
        fk.bundle_adjust(b.cams, b.feats, b.tracks, b.X, exact=exact,
                         drimble=control_dict(b, [[30, 15, 0.0]], smark=0.0))
    # A camera without position sigma gives a prior of 0/0: an error, not a no-op.
    b.cams[2].sig = 0.0
    with pytest.raises(ValueError):
        fk.bundle_adjust(b.cams, b.feats, b.tracks, b.X, exact=exact, progress=lambda s: None)


@pytest.mark.parametrize("exact", [True, False])
def test_cancel_during_a_solve_raises_brasken_cancelled(exact):
    # Big enough that one solve outlasts the one-second poll interval.
    b = make_block(nx=12, ny=10, npts=12000, seed=7)
    polls = []

    def cancel():
        polls.append(time.monotonic())
        return True

    t0 = time.monotonic()
    lines = []
    with pytest.raises(brasken.Cancelled):
        fk.bundle_adjust(b.cams, b.feats, b.tracks, b.X + 0.3, exact=exact, cancel=cancel,
                         progress=lines.append, max_nfev=100000)
    assert len(polls) == 1 and polls[0] - t0 > 1.0
    assert lines == []


def test_camera_thirty_metres_off_is_resected():
    b = make_block(npts=800, noise=0.3, seed=8)
    w = 7
    b.cams[w].C0 = b.cams[w].C0 + [24.0, -18.0, 0.0]
    cam = np.zeros((len(b.cams), 6))
    nobs = np.full(len(b.cams), 200)
    nobs[w] = 2
    lines, stats = [], {}
    fixed = fk.resect_weak(b.cams, cam, 0.0, b.feats, b.tracks, nobs, progress=lines.append,
                           stats=stats)
    assert fixed == [w]
    C = b.cams[w].C0 + cam[w, 3:]
    assert np.linalg.norm(C - b.Ct[w]) < 0.1
    R = rot(cam[w, :3]) @ b.cams[w].R0
    assert np.allclose(R, b.Rt[w], atol=1e-3)
    assert not cam[np.arange(len(b.cams)) != w].any()
    assert list(stats) == [w] and np.median(stats[w]) < 1.0
    assert len(lines) == 1
    m = re.fullmatch(r"  Dinh vi lai anh DJI_0007\.JPG bang PnP: (\d+)/(\d+) inlier, lech GPS "
                     r"(\d+\.\d) m", lines[0])
    assert m and m[3] == f"{np.linalg.norm(cam[w, 3:]):.1f}" and m[3] == "30.0"
    assert int(m[2]) == len(stats[w])
    # pnp_one on the fixed pose list: the same pose in the PnP convention.
    pose = [(rot(cam[i, :3]) @ c.R0, c.C0 + cam[i, 3:]) for i, c in enumerate(b.cams)]
    good = nobs >= 30
    rv, tv, n_in, e, n_c = fk.pnp_one(b.cams, pose, 0.0, b.feats, b.tracks, good, w)
    assert rv.shape == (3, 1) and tv.shape == (3, 1) and len(e) == n_c
    assert np.allclose(-rot(rv.ravel()).T @ tv.ravel(), C, atol=0.02)


def test_resect_weak_reports_and_edges():
    b = make_block(nx=3, ny=2, npts=60, seed=9)
    cam = np.zeros((len(b.cams), 6))
    lines = []
    # No weak camera: nothing at all.
    assert fk.resect_weak(b.cams, cam, 0.0, b.feats, b.tracks, np.full(len(b.cams), 30),
                          progress=lines.append) == []
    assert lines == []
    # Too few common points: line A in the first pass only.
    nobs = np.full(len(b.cams), 100)
    nobs[0] = 0
    assert fk.resect_weak(b.cams, cam, 0.0, b.feats, b.tracks[:20], nobs,
                          progress=lines.append) == []
    m = re.fullmatch(r"  Dinh vi lai anh 0: chi (\d+) diem 3D chung, bo qua", lines[0])
    assert m and int(m[1]) < 30 and len(lines) == 1
    out = fk.pnp_one(b.cams, [(c.R0, c.C0) for c in b.cams], 0.0, b.feats, b.tracks[:20],
                     nobs >= 30, 0)
    assert out[:2] == (None, None) and out[2] == 0 and out[3] is None and out[4] == int(m[1])


def test_short_ba_sub_fails_at_import():
    # The control summaries do not exist before the first call that sets them.
    code = ("import velmora.photo.fennik as m; "
            "assert not hasattr(m.bundle_adjust, 'last_hctl'); "
            "assert not hasattr(m.bundle_adjust, 'last_drimble')")
    for value, ok in (("4000", False), ("1,2", False), ("3000, 5000,8000", True), ("", True)):
        env = dict(os.environ, VELMORA_BA_SUB=value)
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                           cwd="/")
        assert (r.returncode == 0) == ok, (value, r.stderr)
        if not ok:
            assert "ValueError: VELMORA_BA_SUB phai co it nhat ba so nguyen" in r.stderr
