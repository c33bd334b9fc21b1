"""velmora.dense.sorvil's depth-map core as a host calls it: constants and View, working
views from a synthetic flight, depth range, source selection and the OpenCL engine (on
PoCL's CPU device here)."""
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora.core import gpu
from velmora.dense import sorvil as S

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "photo"))
from _dense_flight import true_record  # noqa: E402

DEVICES = gpu.available()
needs_device = pytest.mark.skipif(not DEVICES, reason="no OpenCL device")
FIELDS = ["i", "bgr", "gray", "w", "h", "fx", "fy", "cx", "cy", "Rcw", "C", "tex_mask", "guide", "obl"]


def _import(env_value, cwd):
    env = dict(os.environ)
    env.pop("VELMORA_TEX_THRESHOLD", None)
    if env_value is not None:
        env["VELMORA_TEX_THRESHOLD"] = env_value
    code = "from velmora.dense import sorvil as S; print(repr(S.TEX_THRESHOLD))"
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("value, want", [(None, "0.0"), ("0.5", "0.5"), ("-1", "-1.0"), ("7", "7.0"),
                                         ("", None), ("abc", None)])
def test_tex_threshold_from_the_environment(value, want, tmp_path):
    out = _import(value, tmp_path)
    if want is None:
        assert out.returncode != 0 and "ValueError" in out.stderr
    else:
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == want


def test_module_constants_in_order():
    names = [n for n in vars(S) if n.isupper()]
    assert names == ["SCALE", "WIN", "TEX_THRESHOLD", "PYRAMID_INIT", "KERNEL", "MAX_SRC", "GOOD_DEG",
                     "AZ_SEP_DEG", "FILL_WEIGHT", "WATER_UNDER_M", "CACHE_VER"]
    assert (S.SCALE, S.WIN, S.PYRAMID_INIT, S.MAX_SRC, S.GOOD_DEG, S.AZ_SEP_DEG) == (512.0, 5, True, 6, (8.0, 18.0), 60.0)
    assert (S.FILL_WEIGHT, S.WATER_UNDER_M, S.CACHE_VER) == (0.5, 0.5, 1)
    assert S.KERNEL.startswith("#define IMG_SCALE 512.0f\n#define NSMAX 16\n")
    assert S.Engine.__doc__.startswith("Mot thiet bi OpenCL")
    assert S.DepthSet.__doc__.startswith("Ket qua buoc do sau")
    d = S.DepthSet()
    d.views = {}
    assert d.views == {}


def test_view_fields():
    v = S.View()
    for f in FIELDS:
        with pytest.raises(AttributeError):
            getattr(v, f)
    a = np.zeros((3, 4), np.int16)
    v.gray = a
    v.obl = None
    v.i = 7
    assert v.gray is a and v.obl is None and v.i == 7
    with pytest.raises(AttributeError):
        v.other = 1
    with pytest.raises(AttributeError):
        v.w


def test_angle_weight_defaults_bound_at_load():
    old = S.GOOD_DEG
    try:
        S.GOOD_DEG = (1.0, 2.0)
        for ang, want in [(3.0, 0.3), (8.0, 1.0), (18.0, 1.0), (30.0, 0.3), (40.0, 0.3), (2.0, 0.3)]:
            assert S._angle_weight(ang) == pytest.approx(want)
        assert S._angle_weight(math.degrees(math.atan2(10, 100))) == pytest.approx(0.679, abs=1e-3)
        # a ramp of zero width is a step
        assert S._angle_weight(5.0, lo=5.0, min_deg=5.0) == 1.0
    finally:
        S.GOOD_DEG = old


# ---------------------------------------------------------------- views of a flat textured plane
def _down():
    return np.array([[1.0, 0, 0], [0, -1, 0], [0, 0, -1]])


def _view(i, C, w=200, h=150, f=180.0, R=None, gray=True):
    v = S.View()
    v.i, v.w, v.h = i, w, h
    v.fx = v.fy = f
    v.cx, v.cy = w / 2.0, h / 2.0
    v.Rcw = _down() if R is None else R
    v.C = np.array(C, float)
    v.tex_mask = None
    if gray:
        v.gray = _plane_gray(v)
    return v


def _plane_gray(v):
    # the ground z = 0 textured by smooth waves, photographed exactly
    u, r = np.meshgrid(np.arange(v.w, dtype=float), np.arange(v.h, dtype=float))
    d = np.stack([(u - v.cx) / v.fx, (r - v.cy) / v.fy, np.ones_like(u)], -1) @ np.asarray(v.Rcw).T
    t = -v.C[2] / d[..., 2]
    x, y = v.C[0] + t * d[..., 0], v.C[1] + t * d[..., 1]
    g = 128 + 40 * np.sin(1.3 * x + 0.4 * y) + 30 * np.cos(0.7 * x - 1.9 * y) + 25 * np.sin(2.9 * y + 0.3 * x)
    g = (g - g.mean()) / 40.0
    return np.clip(np.round(g * 512), -32767, 32767).astype(np.int16)


class _Rec:
    pass


def _points(pts):
    F = _Rec()
    F.X = np.asarray(pts, float).reshape(-1, 3)
    return F


def test_depth_range_edge_cases():
    v = _view(0, [0, 0, 100], gray=False)  # looks down: depth = 100 - z
    # points projecting inside the image at depths 91..100 m
    inside = [[0, 0, 100 - d] for d in range(91, 101)]
    far_out = [[1000, 0, 50]]  # depth 50, projects outside
    assert S.depth_range(_points(inside + far_out), v, 0.0) == pytest.approx(
        tuple(np.percentile([float(d) for d in range(91, 101)], [1, 99])))
    nine = inside[:9] + far_out
    z = [100 - p[2] for p in nine]
    assert S.depth_range(_points(nine), v, 0.0) == pytest.approx(tuple(np.percentile(z, [1, 99])))
    assert S.depth_range(_points([[0, 0, 0]]), v) == pytest.approx((85.0, 115.0))
    assert S.depth_range(_points([[0, 0, 0]]), v, 1.0) == pytest.approx((0.0, 200.0))
    # z = 1 exactly is not in front; behind the camera never counts
    with pytest.raises(ValueError, match="view 0"):
        S.depth_range(_points([[0, 0, 99.0], [0, 0, 150.0]]), v)
    assert S.depth_range(_points([[0, 0, 98.9999], [0, 0, 150.0]]), v, 0.0) == pytest.approx((1.0001, 1.0001))
    # u = 0 is visible, u = w is not: ten points on the left edge decide alone
    left = [[-25.0, 0, 55]] * 10  # depth 45, u = 0 exactly
    right = [[50.0, 0, 10]] * 10  # depth 90, u = 200 exactly
    assert S.depth_range(_points(left + right), v, 0.0) == (45.0, 45.0)


def _nadir_views(offsets, ref_c=(0, 0, 100)):
    views = {0: _view(0, ref_c, gray=False)}
    for k, (dx, dy) in enumerate(offsets, start=1):
        views[k] = _view(k, (ref_c[0] + dx, ref_c[1] + dy, ref_c[2]), gray=False)
    return views


def test_pick_sources():
    assert S.pick_sources({0: _view(0, (0, 0, 100), gray=False)}, 0, 0.0) == []
    views = _nadir_views([(30, 0), (10, 0), (60, 0), (0, 30), (-30, 0)])
    assert S.pick_sources(views, 0, 0.0, 0) == []
    got = S.pick_sources(views, 0, 0.0)
    # 60 m is beyond 30 degrees; 30 m baselines weigh fully; crosswise and opposite first
    assert 3 not in got and len(got) == 4
    assert set(got[:3]) == {1, 4, 5} and got[3] == 2
    with pytest.raises(KeyError):
        S.pick_sources(views, 9, 0.0)
    # one direction only: still n_src keys
    same = _nadir_views([(20, 0), (22, 0), (24, 0), (26, 0), (28, 0)])
    assert len(S.pick_sources(same, 0, 0.0, 3)) == 3
    assert S._ground_polygon(_view(1, (0, 0, 100), gray=False), 0.0).area == pytest.approx(
        (200 / 180.0 * 100) * (150 / 180.0 * 100))


def test_oblique_memo():
    from velmora.core import footprint
    v = _view(0, (0, 0, 100), gray=False)
    tilted = np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]])
    o = _view(1, (0, 0, 100), R=tilted, gray=False)
    assert S._oblique(v) is False
    assert S._oblique(o) is footprint.TRUE_FOOTPRINT
    if footprint.TRUE_FOOTPRINT:
        assert o.obl is True and v.obl is False
        o.obl = False  # the memo is what counts once set
        assert S._oblique(o) is False


# ---------------------------------------------------------------- engine
@pytest.fixture(scope="module")
def plane_views():
    return {k: _view(k, C) for k, C in enumerate([(0, 0, 100), (22, 0, 100), (-3, 21, 101), (-20, -8, 99)])}


@needs_device
def test_device_sizes():
    d = DEVICES[0]
    assert d.global_mem_size > 0 and 0 < d.max_mem_alloc_size <= d.global_mem_size


@needs_device
def test_engine_modes_give_the_same_maps(plane_views, monkeypatch):
    dev = DEVICES[0]
    monkeypatch.delenv("VELMORA_SORVIL_WINDOWED", raising=False)
    full = S.Engine(dev, plane_views)
    assert not full.windowed and not full.stream and full.views is plane_views
    assert full.off == {0: 0, 1: 30000, 2: 60000, 3: 90000}
    d, n, c = full.depth_map(0, [1, 2, 3], 80.0, 120.0, iters=3)
    assert d.dtype == np.float32 and d.shape == (150, 200) and n.shape == (150, 200, 3) and c.shape == (150, 200)
    inner = (slice(5, -5), slice(5, -5))
    assert np.median(np.abs(d[inner] - 100.0)) < 0.5
    assert (d[:5] == 0).all() and (c[:5] == 2).all() and (n[:5, :, 2] == -1).all()
    for env in ["0", "true"]:
        monkeypatch.setenv("VELMORA_SORVIL_WINDOWED", env)
        assert not S.Engine(dev, plane_views).windowed
    monkeypatch.setenv("VELMORA_SORVIL_WINDOWED", "1")
    by_env = S.Engine(dev, plane_views)
    monkeypatch.delenv("VELMORA_SORVIL_WINDOWED")
    by_stream = S.Engine(dev, plane_views, stream=True)
    for e in (by_env, by_stream):
        assert e.windowed and e.stream and e.off == {} and e.imgs is None
        d2, n2, c2 = e.depth_map(0, [1, 2, 3], 80.0, 120.0, iters=3)
        assert np.array_equal(d, d2) and np.array_equal(n, n2) and np.array_equal(c, c2)
    # a starting map is kept where valid (iters 0: only the initialisation)
    d0 = np.full((150, 200), 100.0, np.float32)
    d0[50, 50] = np.nan
    n0 = np.zeros((150, 200, 3), np.float32)
    n0[..., 2] = -1
    di, ni, ci = full.depth_map(0, [1, 2, 3], 80.0, 120.0, iters=0, init=(d0, n0))
    assert di[75, 100] == 100.0 and 80.0 <= di[50, 50] <= 120.0 and ci[75, 100] < 0.2


@needs_device
def test_engine_bad_inputs(plane_views):
    dev = DEVICES[0]
    e = S.Engine(dev, plane_views)
    with pytest.raises(KeyError):
        e.depth_map(9, [1, 2], 80.0, 120.0)
    with pytest.raises(KeyError):
        e.depth_map(0, [1, 9], 80.0, 120.0)
    with pytest.raises(ValueError):
        e.depth_map(0, [1, 0], 80.0, 120.0)
    with pytest.raises(ValueError):
        e.depth_map(0, [1] * 17, 80.0, 120.0)
    with pytest.raises(ValueError, match="shape"):
        e.depth_map(0, [1, 2], 80.0, 120.0, init=(np.zeros((10, 10)), np.zeros((10, 10, 3))))
    with pytest.raises(ValueError):
        S.Engine(dev, {})
    with pytest.raises(ValueError):
        S.Engine(dev, plane_views, wstep=0)
    bad = dict(plane_views)
    v = _view(2, (-3, 21, 101))
    v.gray = v.gray[:100]
    bad[2] = v
    with pytest.raises(ValueError, match="view 2"):
        S.Engine(dev, bad)
    v.gray = np.zeros((150, 200), np.float32)
    with pytest.raises(ValueError, match="view 2"):
        S.Engine(dev, bad)
    assert bad[2].gray.dtype == np.float32  # the views are left as they were
    old = S.KERNEL
    try:
        S.KERNEL = old + "\n#error broken on purpose\n"
        with pytest.raises(RuntimeError, match="OpenCL program build failed"):
            S.Engine(dev, plane_views)
    finally:
        S.KERNEL = old


# ---------------------------------------------------------------- working views of a flight
@pytest.fixture(scope="module")
def flight_record(small_flight):
    return true_record(small_flight)[0]


def test_load_views(flight_record, monkeypatch):
    F = flight_record
    lines = []
    n = len(F.paths)
    idx = list(range(n)) + [1] * 25  # 45 positions: lines at 20 and 40 only
    views = S.load_views(F, idx, 0.2, lines.append)
    assert lines == [f"  Nap anh 20/{len(idx)}", f"  Nap anh 40/{len(idx)}"]
    assert list(views) == list(range(n))
    v = views[3]
    for f in FIELDS[:12]:
        getattr(v, f)
    for f in ("guide", "obl"):
        with pytest.raises(AttributeError):
            getattr(v, f)
    from velmora.photo import lumarch as L
    W = L.image_sizes(F)[3][0]
    s = v.w / W
    assert v.bgr.shape == (v.h, v.w, 3) and v.bgr.dtype == np.uint8
    assert v.gray.dtype == np.int16 and v.gray.shape == (v.h, v.w)
    assert v.fx == v.fy == pytest.approx(F.f[3] * s)
    assert (v.cx, v.cy) == pytest.approx(((F.K[3][0][2] + 0.5) * s - 0.5, (F.K[3][1][2] + 0.5) * s - 0.5))
    assert v.tex_mask is None and np.array_equal(v.Rcw, F.R[3]) and np.array_equal(v.C, F.C[3])
    assert S.load_views(F, [], 0.2, lines.append) == {} and len(lines) == 2
    monkeypatch.setattr(S, "TEX_THRESHOLD", 2.0)
    t = S.load_views(F, [3], 0.2, lines.append)[3]
    assert t.tex_mask.dtype == np.bool_ and 0 < t.tex_mask.mean() < 1
    assert np.array_equal(t.gray, v.gray)


def _grey(v):
    # The decoded luma: the chroma planes, subsampled, drop out of it.
    return v.bgr.astype(float) @ np.array([0.114, 0.587, 0.299])


@pytest.mark.parametrize("res_m, k", [(0.2, 2), (0.4, 4)])
def test_reduced_view_camera_matches_its_image(flight_record, res_m, k):
    """A reduced view's camera puts each photograph point where the reduced image shows it:
    the full-size image averaged over k x k blocks and resampled through both cameras
    matches the reduced image with no residual shift."""
    F = flight_record
    full = S.load_views(F, [3], 0.1, progress=lambda s: None)[3]
    red = S.load_views(F, [3], res_m, progress=lambda s: None)[3]
    assert full.w == 1200 and red.w * k == full.w
    g = _grey(full)
    H, W = g.shape
    # The block mean of pixels x .. x + k - 1 is centred at x + (k - 1) / 2.
    c = np.cumsum(np.cumsum(np.pad(g, ((1, 0), (1, 0))), 0), 1)
    box = (c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]) / (k * k)
    b, a = np.meshgrid(np.arange(red.h, dtype=float), np.arange(red.w, dtype=float), indexing="ij")
    u = (a - red.cx) / red.fx * full.fx + full.cx - (k - 1) / 2
    v = (b - red.cy) / red.fy * full.fy + full.cy - (k - 1) / 2
    ok = (u >= 0) & (v >= 0) & (u < box.shape[1] - 1) & (v < box.shape[0] - 1)
    ok[:8], ok[-8:], ok[:, :8], ok[:, -8:] = False, False, False, False
    u, v = u[ok], v[ok]
    j, i = np.floor(u).astype(int), np.floor(v).astype(int)
    fu, fv = u - j, v - i
    pred = ((box[i, j] * (1 - fu) + box[i, j + 1] * fu) * (1 - fv)
            + (box[i + 1, j] * (1 - fu) + box[i + 1, j + 1] * fu) * fv)
    gy, gx = np.gradient(_grey(red))
    # Least-squares shift (reduced pixels) of the reduced image against the prediction.
    A = np.stack([gx[ok], gy[ok]], 1)
    shift = np.linalg.lstsq(A, pred - _grey(red)[ok], rcond=None)[0]
    assert np.abs(shift).max() < 0.1, shift


def _ground_xy(v, t):
    """World (x, y) of each view pixel at true depth t (camera z)."""
    u, r = np.meshgrid(np.arange(v.w, dtype=float), np.arange(v.h, dtype=float))
    d = np.stack([(u - v.cx) / v.fx, (r - v.cy) / v.fy, np.ones_like(u)], -1) * t[..., None]
    X = np.asarray(v.C) + d @ np.asarray(v.Rcw).T
    return X[..., 0], X[..., 1]


def _special(fl, v, t, kind):
    """Pixels on the flight's special ground: the canopy patches or the pond."""
    x, y = _ground_xy(v, np.nan_to_num(t))
    out = np.zeros(t.shape, bool)
    if kind == "canopy":
        for a in fl.canopy_areas():
            out |= (x >= a["xmin"]) & (x <= a["xmax"]) & (y >= a["ymin"]) & (y <= a["ymax"])
    elif kind == "pond":
        p = fl.truth["pond"]
        out = np.hypot(x - p["centre"][0], y - p["centre"][1]) < p["radius"] - 2.0
    return out & np.isfinite(t)


_TRUTH_FLIGHTS = {"default": ({}, None), "canopy-hard": ({"canopy_hard": True}, "canopy"),
                  "real-water": ({"real_water": True}, "pond")}
_truth_runs = {}


def _truth_run(simflight_factory, name):
    """One depth map per flight against its truth: the reference is the most central photo,
    or the one that sees most of the special ground; sources and range as the driver takes
    them, 6 iterations."""
    if name in _truth_runs:
        return _truth_runs[name]
    options, kind = _TRUTH_FLIGHTS[name]
    fl = simflight_factory(depth_maps=True, **options)
    F, _ = true_record(fl)
    views = S.load_views(F, range(len(F.paths)), 0.2, progress=lambda s: None)
    C = np.array([views[k].C for k in views])
    if kind is None:
        ref = list(views)[int(np.argmin(np.hypot(*(C[:, :2] - C[:, :2].mean(0)).T)))]
    else:
        ref = max(views, key=lambda k: _special(fl, views[k], fl.view_depth(k, views[k]), kind).sum())
    srcs = S.pick_sources(views, ref, float(np.median(F.X[:, 2])))
    assert len(srcs) == 4
    dmin, dmax = S.depth_range(F, views[ref])
    d, _, c = S.Engine(DEVICES[0], {k: views[k] for k in [ref] + srcs}).depth_map(ref, srcs, dmin, dmax)
    t = fl.view_depth(ref, views[ref])
    known = np.isfinite(t)
    inner = np.zeros_like(known)
    inner[5:-5, 5:-5] = True
    use = inner & known & (c < 2)  # at least two sources see the pixel
    special = _special(fl, views[ref], t, kind) if kind else np.zeros_like(known)
    rel = np.full(t.shape, np.inf)
    rel[use] = np.abs(d - t)[use] / t[use]
    plain = use & ~special
    if plain.sum() < 0.1 * use.sum():
        plain = use  # the patches cover the view: the plain measures are taken over all of it
    r = dict(seen=use.mean(), median=np.median(rel[plain]), within=(rel[plain] < 0.01).mean(),
             low_within=(rel[use & (c < 0.5)] < 0.01).mean(),
             bracket=((t[known] >= dmin) & (t[known] <= dmax)).mean(), special=int((inner & special).sum()))
    if kind:
        low = use & special & (c < 0.5)
        r["special_low_within"] = (rel[low] < 0.01).mean() if low.any() else 0.0
        r["special_low_share"] = (c[inner & special] < 0.5).mean()
    _truth_runs[name] = r
    return r


_FAR = dict(marks=pytest.mark.xfail(strict=True, reason="measured below the target"))


@needs_device
@pytest.mark.parametrize("name, checks", [
    ("default", dict(median=0.003, within=0.85, low_within=0.92, bracket=0.98)),
    ("canopy-hard", dict(median=0.004, special_low_within=0.80)),
    pytest.param("canopy-hard", dict(within=0.80), id="canopy-hard-within", **_FAR),  # 0.65
    ("real-water", dict(median=0.003, within=0.85)),
    pytest.param("real-water", dict(special_low_share=0.10), id="real-water-pond", **_FAR),  # 0.37
])
def test_depth_against_the_truth(simflight_factory, name, checks):
    r = _truth_run(simflight_factory, name)
    assert r["seen"] > 0.4
    if name != "default":
        assert r["special"] > 200
    for key, limit in checks.items():
        if key in ("median", "special_low_share"):
            assert r[key] <= limit, (key, r)
        else:
            assert r[key] >= limit, (key, r)
