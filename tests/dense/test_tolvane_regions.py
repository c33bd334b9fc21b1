"""The object mode's keep regions as the driver calls them: the KeepRegion record, the
sphere, the radius factor, the fitted ellipsoid, the visibility box, the inside test and
the region's text. Fitted regions are checked against the same computation in numpy."""
import dataclasses
import types

import numpy as np
import pytest

from velmora.core import adaptive
from velmora.dense import tolvane


def lines():
    out = []
    return out, out.append


def shell(rng, n, r0, r1):
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return d * rng.uniform(r0, r1, size=(n, 1))


def equidistant(r, n=84):
    """Points whose lengths are exactly r (3-4-5 triangles and the axes)."""
    base = np.array([[3, 4, 0], [0, 3, 4], [4, 0, 3], [-4, 3, 0], [0, 0, -5], [5, 0, 0]]) * (r / 5)
    return np.vstack([base * s for s in (1, -1)] * (n // 12 + 1))[:n]


# ---------------------------------------------------------------- record, sphere, tests


def test_sphere_region_is_a_fresh_record_of_five_fields():
    r = tolvane.sphere_region(30)
    assert dataclasses.is_dataclass(r) and isinstance(r, tolvane.KeepRegion)
    assert [f.name for f in dataclasses.fields(r)] == ["kind", "c", "U", "half", "rho"]
    assert r.kind == "cầu" and type(r.rho) is float and r.rho == 30.0
    for a, want in ((r.c, np.zeros(3)), (r.U, np.eye(3)), (r.half, [30.0] * 3)):
        assert a.dtype == np.float64 and np.array_equal(a, want)
    assert tolvane.in_region([[29.99, 0, 0], [30, 0, 0]], r).tolist() == [True, False]
    s = tolvane.sphere_region(rho=30.0)
    assert s.c is not r.c and s.U is not r.U
    with pytest.raises((TypeError, ValueError)):
        tolvane.sphere_region("abc")


def test_in_region_strict_bounds_non_finite_and_kinds():
    sph = tolvane.sphere_region(18)
    P = [[17.9, 0, 0], [18.0, 0, 0], [0, -18.0, 0], [np.nan, 0, 0], [np.inf, 0, 0], [0, 0, -np.inf]]
    got = tolvane.in_region(P, sph)
    assert got.dtype == bool and got.tolist() == [True, False, False, False, False, False]

    # A turned box: corner points inside the box are outside the ellipsoid of the same axes.
    a = np.deg2rad(30)
    U = np.array([[np.cos(a), np.sin(a), 0], [-np.sin(a), np.cos(a), 0], [0, 0, 1]])
    c, half = np.array([3.0, -2.0, 1.0]), np.array([10.0, 5.0, 7.25])
    box = tolvane.KeepRegion("hộp", c, U, half, 20.0)
    ell = tolvane.KeepRegion("elip", c, U, half, 20.0)
    q = np.array([[0.99, -0.99, 0.99], [0.5, 0.5, -0.5], [0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0, 0, 0]])
    pts = c + (q * half) @ U
    assert tolvane.in_region(pts, box).tolist() == [True, True, False, False, True]
    assert tolvane.in_region(pts, ell).tolist() == [False, True, False, False, True]
    # Flipping an axis changes nothing; any record with the fields will do.
    flipped = types.SimpleNamespace(kind="hộp", c=c, U=U * [[-1], [1], [-1]], half=half)
    assert tolvane.in_region(pts, flipped).tolist() == [True, True, False, False, True]

    empty = tolvane.in_region(np.zeros((0, 3)), sph)
    assert empty.dtype == bool and empty.shape == (0,)
    with pytest.raises(ValueError):
        tolvane.in_region(np.zeros((4, 2)), sph)


@pytest.mark.parametrize("kind,half,text", [
    ("cầu", (18, 18, 18), "bán kính 18.0"),
    ("hộp", (10, 5, 7.25), "hộp 20.0 × 10.0 × 14.5"),
    ("elip", (70, 50, 18), "elip 70.0 × 50.0 × 18.0"),
    ("khác", (1.25, 2.35, -0.05), "elip 1.2 × 2.4 × -0.1"),
])
def test_roi_text(kind, half, text):
    assert tolvane.roi_text(types.SimpleNamespace(kind=kind, half=np.array(half, float))) == text


# ---------------------------------------------------------------- radius factor


def test_auto_roi_gives_back_the_very_default_when_it_cannot_estimate():
    out, say = lines()
    d = object()
    few = np.vstack([shell(np.random.default_rng(0), 49, 10, 80), np.zeros((30, 3))])
    assert tolvane.auto_roi(few, d, say) is d
    assert tolvane.auto_roi(few, default=None, progress=say) is None
    assert tolvane.auto_roi(equidistant(25.0), d, say) is d
    assert out == []


@pytest.mark.parametrize("inner,outer,want", [
    ((0.5, 1), (5, 10), 0.15),       # split near 2 units: clipped up
    ((15, 25), (150, 300), None),    # inside the limits
    ((90, 110), (600, 900), 1.2),    # split near 100 units: clipped down
])
def test_auto_roi_factor_clip_and_report(inner, outer, want):
    rng = np.random.default_rng(7)
    X = np.vstack([shell(rng, 640, *inner), shell(rng, 360, *outer), np.zeros((5, 3))])
    r = np.linalg.norm(X, axis=1)
    r = r[r > 1e-9]
    thr, eta = adaptive.otsu(np.log(r))
    f = float(np.clip(1.1 * np.exp(thr) / 60.0, 0.15, 1.2))
    if want is not None:
        assert f == want
    out, say = lines()
    got = tolvane.auto_roi(X, progress=say)
    assert type(got) is float and got == pytest.approx(f, rel=1e-12)
    p = 100 * np.mean(r < got * 60.0)
    assert out == [f"Vùng quanh vật tự suy: bán kính {f:.2f} × khoảng cách camera "
                   f"(giữ {p:.0f}% điểm Fennik, độ tách {eta:.2f})"]


def test_auto_roi_reads_the_constants_at_call_time(monkeypatch):
    rng = np.random.default_rng(3)
    X = np.vstack([shell(rng, 300, 5, 10), shell(rng, 200, 100, 200)])
    base = tolvane.auto_roi(X, progress=lambda s: None)
    assert 0.3 < base < 0.6
    monkeypatch.setattr(tolvane, "ROI_MARGIN", 2.2)
    assert tolvane.auto_roi(X, progress=lambda s: None) == pytest.approx(2 * base)
    monkeypatch.setattr(tolvane, "ROI_LIMITS", (0.9, 1.0))
    assert tolvane.auto_roi(X, progress=lambda s: None) == 1.0


# ---------------------------------------------------------------- ellipsoid


def ellipsoid_oracle(X, iters=5, spread=90, min_ratio=0.5, emax=2.0, margin=1.1, floor0=0.15, unit=60.0):
    X = np.asarray(X, float)
    if len(X) < 50:
        return None
    r = np.linalg.norm(X, axis=1)
    thr, _ = adaptive.otsu(np.log(np.maximum(r, 1e-9)))
    if not np.isfinite(thr):
        return None
    core = r < np.exp(thr)
    for _ in range(iters):
        if core.sum() < 50:
            return None
        Y = X[core]
        c = np.median(Y, axis=0)
        U = np.linalg.svd(Y - c, full_matrices=False)[2]
        s = np.maximum(np.percentile(np.abs((Y - c) @ U.T), spread, axis=0), 1e-6)
        d = np.linalg.norm(((X - c) @ U.T) / s, axis=1)
        t, eta = adaptive.otsu(np.log(np.maximum(d, 1e-9)))
        if not np.isfinite(t):
            return None
        new = d < np.exp(t)
        if np.array_equal(new, core):
            break
        core = new
    half = np.minimum(margin * np.exp(t) * s, emax * unit)
    half = np.maximum(half, max(min_ratio * half.max(), floor0 * unit))
    return c, U, half, float(np.linalg.norm(c) + half.max()), eta


def check_against_oracle(X, **kw):
    want = ellipsoid_oracle(X, **kw)
    out, say = lines()
    got = tolvane.auto_region(X, progress=say)
    assert got.kind == "elip" and type(got.rho) is float
    c, U, half, rho, eta = want
    np.testing.assert_allclose(got.c, c, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(np.abs(np.sum(got.U * U, axis=1)), 1.0, atol=1e-9)  # rows up to sign
    np.testing.assert_allclose(got.half, half, rtol=1e-9)
    assert got.rho == pytest.approx(rho, rel=1e-12)
    p = 100 * np.mean(tolvane.in_region(X, got))
    h, cc = got.half, got.c
    assert out == [f"Vùng quanh vật tự suy theo hình dạng: elip bán trục {h[0]:.1f} × {h[1]:.1f} × "
                   f"{h[2]:.1f}, tâm ({cc[0]:.1f}, {cc[1]:.1f}, {cc[2]:.1f}) (giữ {p:.0f}% điểm "
                   f"Fennik, độ tách {eta:.2f})"]
    return got


def elongated(rng, scale=1.0):
    obj = rng.normal(size=(600, 3)) * [20, 8, 5] * scale + [3, -2, 1]
    bg = shell(rng, 300, 150 * scale, 300 * scale)
    return np.vstack([obj, bg, [[np.nan, 0, 0], [np.inf, 1, 1]]])


def test_auto_region_follows_the_shape():
    got = check_against_oracle(elongated(np.random.default_rng(11)))
    assert got.half[0] > got.half[1] >= got.half[2] >= 0.5 * got.half[0] - 1e-9


def test_auto_region_caps_and_floors():
    # A huge object: the long axis capped at 120, the others raised to 60.
    rng = np.random.default_rng(12)
    big = check_against_oracle(np.vstack([rng.normal(size=(600, 3)) * [60, 6, 3], shell(rng, 300, 600, 900)]))
    assert big.half[0] == 120.0 and min(big.half) == 60.0
    # A tiny object: every half-axis raised to 9.
    tiny = check_against_oracle(elongated(np.random.default_rng(13), scale=0.05))
    assert tiny.half.tolist() == [9.0, 9.0, 9.0]
    # A flat core: the spread across the plane floored, the thin axis raised to half.
    rng = np.random.default_rng(14)
    flat = np.c_[rng.normal(size=(500, 2)) * [20, 12], np.zeros(500)]
    got = check_against_oracle(np.vstack([flat, shell(rng, 200, 200, 300)]))
    assert abs(got.U[2, 2]) == pytest.approx(1.0) and got.half[2] == 0.5 * got.half[0]


def test_auto_region_none_cases():
    out, say = lines()
    rng = np.random.default_rng(5)
    assert tolvane.auto_region(elongated(rng)[:49], say) is None
    assert tolvane.auto_region(equidistant(40.0), say) is None
    # A core too small after the first split.
    assert tolvane.auto_region(np.vstack([shell(rng, 30, 5, 10), shell(rng, 400, 100, 200)]), say) is None
    assert out == []


def test_auto_region_reads_the_constants_at_call_time(monkeypatch):
    X = elongated(np.random.default_rng(21))
    monkeypatch.setattr(tolvane, "ELLIPSE_ITERS", 1)
    monkeypatch.setattr(tolvane, "ELLIPSE_SPREAD", 80)
    monkeypatch.setattr(tolvane, "ELLIPSE_MIN_RATIO", 0.2)
    check_against_oracle(X, iters=1, spread=80, min_ratio=0.2)


# ---------------------------------------------------------------- visibility box


def box_oracle(X, nobs, ang):
    sel = (np.asarray(nobs) >= 3) & (np.asarray(ang) >= 10.0)
    P = np.asarray(X, float)[sel]
    w, v = np.linalg.eigh(np.cov(P[:, 0], P[:, 1]))
    a, b = v[:, np.argmax(w)]
    Q = np.array([[a, b, 0.0], [0, 0, 1.0], [0, 0, 1.0]])
    Q[1] = np.cross(Q[2], Q[0])
    y = P @ Q.T
    lo, hi = np.percentile(y, [0.5, 99.5], axis=0)
    c = Q.T @ ((lo + hi) / 2)
    half = np.clip(1.1 * (hi - lo) / 2, 9.0, 120.0)
    return sel.sum(), c, Q, half, float(np.linalg.norm(c) + np.linalg.norm(half))


def scene(rng, n_obj=400):
    a = np.deg2rad(35)
    obj = rng.normal(size=(n_obj, 3)) * [25, 10, 8]
    obj[:, :2] = obj[:, :2] @ np.array([[np.cos(a), np.sin(a)], [-np.sin(a), np.cos(a)]])
    obj += [4, -3, 2]
    bg = shell(rng, 300, 150, 300)
    X = np.vstack([obj, bg])
    nobs = np.r_[rng.integers(3, 20, n_obj), rng.integers(1, 5, 300)].astype(np.int32)
    ang = np.r_[rng.uniform(10, 60, n_obj), rng.uniform(0, 12, 300)].astype(np.float32)
    return X, nobs, ang


def test_vis_region_box_and_report():
    X, nobs, ang = scene(np.random.default_rng(31))
    m, c, Q, half, rho = box_oracle(X, nobs, ang)
    out, say = lines()
    got = tolvane.vis_region(X, nobs, ang, progress=say)
    assert got.kind == "hộp" and type(got.rho) is float
    s = 1.0 if np.dot(got.U[0], Q[0]) > 0 else -1.0
    np.testing.assert_allclose(got.U, Q * [[s], [s], [1]], atol=1e-12)
    np.testing.assert_allclose(np.cross(got.U[0], got.U[1]), [0, 0, 1], atol=1e-12)
    np.testing.assert_allclose(got.c, c, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(got.half, half, rtol=1e-9)
    assert got.rho == pytest.approx(rho, rel=1e-12)
    p = 100 * np.mean(tolvane.in_region(X, got))
    h = 2 * got.half
    assert out == [f"Vùng quanh vật tự suy theo tầm nhìn: hộp {h[0]:.1f} × {h[1]:.1f} × {h[2]:.1f} "
                   f"(cao), tâm ({got.c[0]:.1f}, {got.c[1]:.1f}, {got.c[2]:.1f}); {m:,}/{len(X):,} "
                   f"điểm Fennik được ≥ 3 ảnh thấy với góc ≥ 10°, hộp giữ {p:.0f}% điểm Fennik"]


def test_vis_region_selection_bounds():
    rng = np.random.default_rng(41)
    X = rng.normal(size=(60, 3)) * 10
    nobs = np.full(60, 3)
    ang = np.full(60, 10.0)
    out, say = lines()
    assert tolvane.vis_region(X[:50], nobs[:50], ang[:50], say) is not None  # both bounds inclusive
    nobs[0], ang[1] = 2, 9.99
    assert tolvane.vis_region(X[:51], nobs[:51], ang[:51], say) is None  # 49 left
    assert len(out) == 1
    with pytest.raises(ValueError):
        tolvane.vis_region(X, nobs[:10], ang, say)


def test_vis_region_float32_angles_meet_the_limit_as_numpy_does(monkeypatch):
    rng = np.random.default_rng(42)
    X = rng.normal(size=(50, 3)) * 10
    monkeypatch.setattr(tolvane, "VIS_MIN_ANGLE", 9.99)
    ang = np.full(50, 9.99, np.float32)  # just below 9.99 as a double
    assert (ang >= tolvane.VIS_MIN_ANGLE).all()
    assert tolvane.vis_region(X, np.full(50, 3), ang, progress=lambda s: None) is not None
    assert tolvane.vis_region(X, np.full(50, 3), ang.astype(np.float64), progress=lambda s: None) is None


def test_vis_region_floor_and_cap():
    rng = np.random.default_rng(51)
    # One horizontal plane spread 300 units along its main direction.
    xy = np.c_[np.linspace(-150, 150, 2001), rng.uniform(-5, 5, 2001)]
    X = np.c_[xy, np.full(2001, 7.0)]
    out, say = lines()
    got = tolvane.vis_region(X, np.full(2001, 5), np.full(2001, 30.0), say)
    assert got.half[0] == 120.0 and got.half[1] == 9.0 and got.half[2] == 9.0
    assert got.c[2] == pytest.approx(7.0)
    assert out[0].startswith("Vùng quanh vật tự suy theo tầm nhìn: hộp 240.0 × 18.0 × 18.0 (cao)")
    assert "2,001/2,001 điểm Fennik" in out[0]
