"""The dense height sweep on a synthetic flight with its true cameras: accuracy on open
terrain, the coarse pass, outside tile engines, thread counts, a surface with holes; and
the view boxes and grey set it is built on."""
import sys
import types

import numpy as np
import pytest
from scipy import ndimage

from velmora.core import footprint as FP
from velmora.photo import lumarch as L

import _ortho_check as oc
from _dense_flight import sweep_dsm, true_on, true_record


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(photos=40, width=600, height=450)


@pytest.fixture(scope="module")
def rec(flight):
    F, truth = true_record(flight)
    gray = L.prepare_gray(F, 0.25)[0]
    return F, truth, gray, sweep_dsm(F)


@pytest.fixture(scope="module")
def plain(rec):
    F, _, gray, dsm0 = rec
    lines = []
    out = L.dense_dsm(F, dsm0, lines.append, gray)
    return out, lines


def _terrain(flight, GX, GY, clear=3.0):
    ok = np.ones(GX.shape, bool)
    for b in flight.truth["buildings"]:
        ok &= np.hypot(GX - b["centre"][0], GY - b["centre"][1]) > np.hypot(*b["half_size"]) + clear
    for x, y, rad, _top in flight.truth["trees"]:
        ok &= np.hypot(GX - x, GY - y) > rad + clear
    p = flight.truth["pond"]
    ok &= np.hypot(GX - p["centre"][0], GY - p["centre"][1]) > p["radius"] + clear
    return ok


@pytest.fixture
def settings():
    names = ["DSM_C2F", "WORKERS", "USE_GPU", "DENSE_ZR", "DENSE_DZ"]
    old = {n: getattr(L, n) for n in names}
    # The real engine module, put back rather than imported again (an extension module
    # registers its types once).
    module = sys.modules.get("velmora.core.gpu")
    yield L
    for n, v in old.items():
        setattr(L, n, v)
    if module is None:
        sys.modules.pop("velmora.core.gpu", None)
    else:
        sys.modules["velmora.core.gpu"] = module


def test_sweep_against_the_true_surface(flight, rec, plain):
    F, truth, gray, dsm0 = rec
    (d, conf), lines = plain
    x0, y1, Z, res, sup = d
    assert (x0, y1, res) == dsm0[:2] + (dsm0[3],) and Z.dtype == np.float32 and sup.dtype == np.uint8
    assert conf.dtype == bool and conf.shape == Z.shape and np.isfinite(Z).all()
    GX, GY, Zt = true_on(truth, d)
    # Away from the grid edge, where fewer photographs overlap.
    inner = np.zeros(Z.shape, bool)
    inner[20:-20, 20:-20] = True
    ok = _terrain(flight, GX, GY) & inner
    err = (Z - Zt)[ok]
    gsd = 0.19
    assert np.median(np.abs(err)) <= 0.25
    assert 1.4826 * np.median(np.abs(err - np.median(err))) <= 2 * gsd
    assert conf[ok].mean() >= 0.8
    assert lines[-1].startswith("  DSM day: ") and lines[-1].endswith("% o co the nan")
    # With an OpenCL device the split line stands between the two.
    lines = [l for l in lines if not l.startswith("  Phan chia o: ")]
    assert lines[-2] == "  DSM day o 6/6"


def _roof_views(F, b, width, height, margin=10):
    """How many photographs see the centre of building b's roof, margin pixels inside."""
    P = np.array([b["centre"][0], b["centre"][1], b["base"] + b["height"]])
    n = 0
    for C, R, f, K in zip(F.C, F.R, F.f, F.K):
        c = (P - C) @ R
        u, v = f * c[0] / c[2] + K[0, 2], f * c[1] / c[2] + K[1, 2]
        n += bool(c[2] > 1 and margin < u < width - margin and margin < v < height - margin)
    return n


def _with_points(F0, X):
    """The record F0 with the 3D points X in place of its own."""
    F = L.Fennik()
    for k in ("paths", "C", "R", "K", "f", "k", "origin", "epsg"):
        setattr(F, k, getattr(F0, k))
    F.X = X
    return F


def _well_seen_roofs(flight, F, GX, GY):
    """(building, roof cells 1.5 m inside its outline) for the roofs at least four photos see."""
    W, H = flight.truth["photos"][0]["w"], flight.truth["photos"][0]["h"]
    for b in flight.truth["buildings"]:
        roof = oc.wall_distance(GX, GY, [b]) < -1.5
        if roof.sum() >= 20 and _roof_views(F, b, W, H) >= 4:
            yield b, roof


@pytest.mark.parametrize("zr", [8.0, 35.0])
def test_roofs_without_sparse_points_are_lifted(flight, rec, monkeypatch, zr):
    # Sparse points only on the ground: the starting surface runs under every roof, and
    # the sweep alone must find the roofs it can reach, flat and pitched alike, from the
    # views' agreement.
    F0, truth, gray, _ = rec
    B = flight.truth["buildings"]
    X = np.asarray(F0.X)
    F = _with_points(F0, X[oc.wall_distance(X[:, 0], X[:, 1], B) > 1.0])
    dsm0 = L.build_dsm(F.X, margin=2.0, res=0.5)
    monkeypatch.setattr(L, "DENSE_ZR", zr)
    (x0, y1, Z, res, _), conf = L.dense_dsm(F, dsm0, lambda s: None, gray)
    GX, GY, Zt = true_on(truth, (x0, y1, Z, res, None))
    lifted = []
    for b, roof in _well_seen_roofs(flight, F, GX, GY):
        gap = np.median((Zt - dsm0[2])[roof])
        if gap > zr - 1.5:
            continue
        assert gap > 1.5
        err = (Z - Zt)[roof]
        assert abs(np.median(err)) <= 0.75, (b, gap, np.median(err))
        assert conf[roof].mean() >= 0.8
        lifted.append(gap)
    # Enough roofs judged, and with the wide range some taller than the narrow one reaches.
    assert len(lifted) >= 6
    if zr > 8.0:
        assert sum(g > 8.0 for g in lifted) >= 3


def test_roofs_beyond_the_range_that_carry_points(flight, rec):
    # The starting surface runs under every roof (as when the roofs' points were taken for
    # strays among the ground's), but the record keeps the roof points: at the default
    # range the tiles they fall in still reach the roofs far above it, and the ground
    # beside the walls stays on the ground.
    F0, truth, gray, _ = rec
    B = flight.truth["buildings"]
    X = np.asarray(F0.X)
    wd = oc.wall_distance(X[:, 0], X[:, 1], B)
    F = _with_points(F0, X[(wd > 1.0) | (wd < -1.0)])
    dsm0 = L.build_dsm(X[wd > 1.0], margin=2.0, res=0.5)
    (x0, y1, Z, res, _), conf = L.dense_dsm(F, dsm0, lambda s: None, gray)
    GX, GY, Zt = true_on(truth, (x0, y1, Z, res, None))
    gaps = []
    for b, roof in _well_seen_roofs(flight, F, GX, GY):
        gap = np.median((Zt - dsm0[2])[roof])
        err = (Z - Zt)[roof]
        assert abs(np.median(err)) <= 0.75, (b, gap, np.median(err))
        assert conf[roof].mean() >= 0.8
        gaps.append(gap)
    assert sum(g > L.DENSE_ZR + 1.0 for g in gaps) >= 3, gaps
    beside = (oc.wall_distance(GX, GY, B) > 1.5) & (oc.wall_distance(GX, GY, B) < 4.0)
    beside &= np.abs(Zt - dsm0[2]) < 1.0
    assert np.median(np.abs(Z - Zt)[beside]) <= 0.5


def test_coarse_pass_brings_a_raised_prior_back(rec, settings):
    F, truth, gray, (x0, y1, Z0, res, sup) = rec
    raised = (x0, y1, Z0 + 15.0, res, sup)
    L.INFO.pop("dsm_c2f", None)
    L.DSM_C2F = "1"
    lines = []
    d, conf = L.dense_dsm(F, raised, lines.append, gray)
    assert "dsm_c2f" not in L.INFO
    assert lines[0].startswith("  Quet tho 2 m (+/-24 m): ") and " m, > 8 m: " in lines[0]
    assert L.DENSE_ZR == 8.0 and L.DENSE_DZ == 0.5
    _, _, Zt = true_on(truth, d)
    assert np.median(np.abs(d[2] - Zt)) < 0.5
    L.DSM_C2F = "auto"
    lines = []
    L.dense_dsm(F, raised, lines.append, gray)
    assert L.INFO["dsm_c2f"]["used"] is True and L.INFO["dsm_c2f"]["out_frac"] > 0.9
    assert lines[0].startswith("  Quet tho")
    L.DSM_C2F = "0"
    lines = []
    L.dense_dsm(F, raised, lines.append, gray)
    assert not any(l.startswith("  Quet tho") for l in lines)
    # The pass on its own: the input's support and grid, float32 heights.
    c = L._coarse_prior(F, (x0, y1, Z0.astype(np.float64), res, sup), lambda s: None, gray)
    assert c[4] is sup and c[2].dtype == np.float32 and c[2].shape == Z0.shape


def test_coarse_pass_keeps_the_module_range_while_it_runs(rec, settings):
    # The nested sweep gets the coarse range through its own settings: a host reading the
    # module meanwhile sees the fine range.
    F, _, gray, dsm0 = rec
    seen = []

    def gpu_available():
        seen.append((L.DENSE_ZR, L.DENSE_DZ))
        return []

    sys.modules["velmora.core.gpu"] = types.SimpleNamespace(available=gpu_available, DenseGPU=None)
    L.DSM_C2F = "1"
    L.dense_dsm(F, dsm0, lambda s: None, gray)
    assert seen == [(8.0, 0.5), (8.0, 0.5)]


def _gpu(**engine_kw):
    class Engine:
        tiles = 0

        def __init__(self, dev, fennik, gray, levels):
            if dev.name == "BAD":
                raise RuntimeError("no device memory " + "x" * 80)
            self.calls = 0
            self.__dict__.update(engine_kw)

        def tile_volume(self, views, x, y, res, pz, h, w, p1, p2, win, sgm, var, eight):
            self.calls += 1
            Engine.tiles += 1
            assert pz.shape == (h, w) and win == 3 and sgm is True and var is False
            raise ValueError("kernel failed " + "y" * 80)

    dev = lambda n: types.SimpleNamespace(name=n)
    return types.SimpleNamespace(available=lambda: [dev(" GFX "), dev("BAD")], DenseGPU=Engine, Engine=Engine)


def test_failing_engines_leave_the_cpu_result(rec, plain, settings):
    F, _, gray, dsm0 = rec
    (ref, ref_conf), _ = plain
    gpu = sys.modules["velmora.core.gpu"] = _gpu()
    lines = []
    d, conf = L.dense_dsm(F, dsm0, lines.append, gray)
    assert np.array_equal(d[2], ref[2]) and np.array_equal(conf, ref_conf)
    assert lines.count("  GPU BAD: khong dung duoc (no device memory " + "x" * 43 + "), chuyen sang CPU") == 1
    # The engine's thread starts first, so it takes a tile unless the CPU threads emptied
    # the queue before; it stops at its first failure.
    failed = "  GPU GFX loi (kernel failed " + "y" * 46 + "), chuyen o nay sang CPU"
    assert gpu.Engine.tiles <= 1 and lines.count(failed) == gpu.Engine.tiles
    split = [l for l in lines if l.startswith("  Phan chia o: ")]
    assert len(split) == 1
    per = dict(e.rsplit(" ", 1) for e in split[0][len("  Phan chia o: "):].split(", "))
    # A requeued tile that only the calling thread found is not counted; a tile whose
    # levels reach beyond the engine's is matched on the processor in the engine's
    # thread and counts for it.
    assert "CPU" in per and set(per) <= {"CPU", "GFX"}
    assert sum(map(int, per.values())) in (5, 6) and int(per.get("GFX", 0)) <= 1
    # A paged engine with too few slots never sees a tile.
    sys.modules["velmora.core.gpu"] = _gpu(paged=True, nslots=1)
    lines = []
    d, conf = L.dense_dsm(F, dsm0, lines.append, gray)
    assert np.array_equal(d[2], ref[2]) and not any(" loi (" in l for l in lines)
    # An engine module that fails to list its devices: CPU only, no line.
    sys.modules["velmora.core.gpu"] = types.SimpleNamespace(available=lambda: 1 / 0)
    lines = []
    L.dense_dsm(F, dsm0, lines.append, gray)
    assert not any("GPU" in l or "Phan chia" in l for l in lines)


def test_thread_counts_give_one_result(rec, plain, settings):
    F, _, gray, dsm0 = rec
    (ref, ref_conf), _ = plain
    for n in (2, 6):
        L.WORKERS = n
        d, conf = L.dense_dsm(F, dsm0, lambda s: None, gray)
        assert np.array_equal(d[2], ref[2]) and np.array_equal(conf, ref_conf)


def test_non_finite_prior_heights(rec):
    F, truth, gray, (x0, y1, Z0, res, sup) = rec
    Z = Z0.copy()
    Z[100:140, 60:120] = np.nan
    Z[5, 5] = np.inf
    d, conf = L.dense_dsm(F, (x0, y1, Z, res, sup), lambda s: None, gray)
    assert np.isfinite(d[2]).all()
    _, _, Zt = true_on(truth, d)
    assert np.median(np.abs(d[2][100:140, 60:120] - Zt[100:140, 60:120])) < 0.5



@pytest.fixture(scope="module")
def water(simflight_factory):
    # The pond shows other ripples and glints in every photo: nothing on it matches.
    fl = simflight_factory(photos=40, width=600, height=450, real_water=True)
    F, truth = true_record(fl)
    return fl, F, truth, L.prepare_gray(F, 0.25)[0], sweep_dsm(F)


# With the module's defaults (AMB_RATIO 0) the least of 33 levels of mismatch lies far enough
# below their mean, after SGM has drawn the pond to its shore's level, to pass both
# confidence tests; the ambiguity test rejects it.
@pytest.mark.parametrize("amb", [pytest.param(0.0, marks=pytest.mark.xfail(
    strict=True, reason="cost and ratio tests alone accept a pond whose texture changes")), 1.5])
def test_pond_whose_surface_changes_between_photos(water, amb):
    fl, F, truth, gray, dsm0 = water
    old = L.AMB_RATIO
    L.AMB_RATIO = amb
    try:
        d, conf = L.dense_dsm(F, dsm0, lambda s: None, gray)
    finally:
        L.AMB_RATIO = old
    GX, GY, Zt = true_on(truth, d)
    p = fl.truth["pond"]
    pond = np.hypot(GX - p["centre"][0], GY - p["centre"][1]) < p["radius"] - 2.0
    inner = np.zeros(conf.shape, bool)
    inner[20:-20, 20:-20] = True
    land = _terrain(fl, GX, GY) & inner
    assert pond.sum() > 500
    assert conf[land].mean() >= 0.8 and np.median(np.abs(d[2] - Zt)[land]) <= 0.25
    assert conf[pond].mean() <= 0.3

# ---------------------------------------------------------------- view boxes

def _nadir_record():
    F = L.Fennik()
    F.C = np.array([[100.0, 200.0, 80.0], [0.0, 0.0, 80.5]])
    down = np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]])
    F.R = np.array([down, down])
    F.f = np.array([1000.0, 1000.0])
    K = np.array([[1000.0, 0, 600], [0, 1000.0, 450], [0, 0, 1]])
    F.K = np.array([K, K])
    F.X = np.c_[np.zeros(20), np.zeros(20), np.linspace(0, 1, 20)]
    F.paths = ["a.jpg", "b.jpg"]
    F._wh = np.array([[1200.0, 900.0], [1200.0, 900.0]])
    return F


def test_view_boxes_squares_and_switch():
    F = _nadir_record()
    b = L._view_boxes(F, 50.0, -10.0, 60.0)
    assert b.dtype == np.float64 and b[0].tolist() == [50.0, 150.0, 150.0, 250.0]
    assert L._view_boxes(F, np.array([0.0, 5.0]), -10, 60)[0].tolist() == [100.0, 100.0, 200.0, 200.0]
    ob, mg = L.oblique_info(F)
    assert ob.dtype == bool and not ob.any() and mg == pytest.approx(4.0 * np.median([80 - 0.1, 80.5 - 0.1]) / 1000)
    old = FP.TRUE_FOOTPRINT
    FP.TRUE_FOOTPRINT = False
    try:
        assert L.oblique_info(F)[1] is None
    finally:
        FP.TRUE_FOOTPRINT = old


def test_oblique_flight_boxes_hold_the_true_footprints(simflight_factory):
    fl = simflight_factory(photos=8, width=400, height=300, oblique=-45)
    F, _ = true_record(fl, n_points=500)
    ob, mg = L.oblique_info(F)
    groups = np.array([p["group"] for p in fl.truth["photos"]])
    assert ob.any() and not ob.all() and mg > 0
    zg = float(np.percentile(F.X[:, 2], 10))
    boxes = L._view_boxes(F, 10.0, zg - 5, zg + 20)
    wh = L.image_sizes(F)
    for i in np.flatnonzero(ob):
        # Ground points along the image's centre line, up to the slant cap.
        R, C, f = F.R[i], F.C[i], F.f[i]
        for u, v in [(wh[i][0] / 2, wh[i][1] / 2), (wh[i][0] / 2, wh[i][1] - 1)]:
            ray = R @ np.array([(u - F.K[i][0, 2]) / f, (v - F.K[i][1, 2]) / f, 1.0])
            t = (zg - C[2]) / ray[2]
            P = C + t * ray
            if np.linalg.norm(P - C) > min(4.0 * (C[2] - zg), np.sqrt(mg * f * (C[2] - zg))):
                continue
            x0, x1, y0, y1 = boxes[i]
            assert x0 <= P[0] <= x1 and y0 <= P[1] <= y1, (i, groups[i])


# ---------------------------------------------------------------- grey set

def test_grey_set_reduction_scale_and_means(rec, flight):
    F, _, gray, _ = rec
    g, means = L.prepare_gray(F, 0.25)
    assert sorted(g) == list(range(len(F.paths))) and means.dtype == np.float64
    img, sc = g[0]
    assert img.dtype == np.float32 and img.shape == (225, 300) and sc == 0.5
    # A coarser target reduces further; the means are those of the central 60 %.
    g4 = L.prepare_gray(F, 1.0)[0]
    assert g4[0][1] == 0.125
    m8 = L.image_means(F)
    assert m8.shape == (len(F.paths),) and np.all(m8 > 0)
    assert np.allclose(m8, means, rtol=0.1)


def test_grey_set_of_an_undecodable_photo(rec, tmp_path):
    F, *_ = rec
    G = L.Fennik()
    for k in ("C", "R", "K", "f", "X", "k"):
        setattr(G, k, getattr(F, k)[:3] if k not in ("X", "k") else getattr(F, k))
    bad = tmp_path / "broken.JPG"
    bad.write_bytes(b"\xff\xd8 not a jpeg")
    G.paths = [F.paths[0], str(bad), F.paths[2]]
    g, means = L.prepare_gray(G, 0.25)
    assert g[1] is None and means[1] == 0.0 and g[2] is not None and means[2] > 0
    G.paths = [F.paths[0], str(tmp_path / "missing.JPG"), F.paths[2]]
    with pytest.raises(OSError):
        L.prepare_gray(G, 0.25)
    assert L.image_means(G)[1] == 0.0


def test_uniform_image_normalises_to_zero(tmp_path):
    from _jpeg import encode_grey

    p = tmp_path / "flat.jpg"
    p.write_bytes(encode_grey(np.full((64, 80), 120, np.uint8)))
    G = L.Fennik()
    G.paths = [str(p)]
    G.C = np.array([[0.0, 0.0, 50.0]])
    G.R = np.eye(3)[None]
    G.K = np.array([[[100.0, 0, 40], [0, 100.0, 32], [0, 0, 1]]])
    G.f = np.array([100.0])
    G.X = np.zeros((0, 3))
    G.k = None
    g, means = L.prepare_gray(G, 100.0)
    # The blur of a flat image is flat up to its kernel's rounding.
    assert g[0][1] == 0.125 and np.abs(g[0][0]).max() < 1e-5 and means[0] == 120.0


@pytest.mark.parametrize("name,value", [("FAST_SAMPLE", False), ("SGM8", True), ("COST_MODE", "var"), ("SGM", False)])
def test_other_cost_paths_find_the_same_surface(rec, plain, name, value):
    F, truth, gray, dsm0 = rec
    (ref, _), _ = plain
    old = getattr(L, name)
    setattr(L, name, value)
    try:
        d, conf = L.dense_dsm(F, dsm0, lambda s: None, gray)
    finally:
        setattr(L, name, old)
    _, _, Zt = true_on(truth, d)
    assert np.median(np.abs(d[2] - Zt)) < 0.25 and conf.mean() > 0.6
    assert not np.array_equal(d[2], ref[2])


@pytest.mark.parametrize("name,value,err", [("DENSE_DZ", 0.0, ZeroDivisionError), ("DENSE_DZ", -0.5, ValueError),
                                            ("DENSE_TILE", 0, ValueError)])
def test_settings_that_give_no_levels_or_no_tiles(rec, settings, name, value, err):
    F, _, gray, dsm0 = rec
    setattr(L, name, value)
    try:
        with pytest.raises(err):
            L.dense_dsm(F, dsm0, lambda s: None, gray)
    finally:
        L.DENSE_TILE = 128


def test_sweep_on_a_reconstruction(small_flight, fennik_factory, tmp_path):
    rec = fennik_factory(small_flight, seed=0)
    arch = tmp_path / "fennik.npz"
    np.savez(arch, **{k: np.asarray(v) for k, v in rec.items()})
    r = L.load_fennik(arch)
    dsm0 = L.build_dsm(r.X)
    (x0, y1, Z, res, sup), conf = L.dense_dsm(r, dsm0, lambda s: None)
    shift = np.asarray(r.origin, float)[:2] - np.asarray(small_flight.truth["origin"][:2], float)
    tx0, ty1, Zt, cell = small_flight.true_dsm()
    GX, GY = np.meshgrid(x0 + (np.arange(Z.shape[1]) + 0.5) * res, y1 - (np.arange(Z.shape[0]) + 0.5) * res)
    zt, inside = L.sample_dsm((tx0, ty1, Zt, cell, np.ones_like(Zt, np.uint8)), GX + shift[0], GY + shift[1])
    zt = zt.reshape(Z.shape)
    inner = np.zeros(Z.shape, bool)
    inner[20:-20, 20:-20] = True
    ok = inside.reshape(Z.shape) & inner & _terrain(small_flight, GX + shift[0], GY + shift[1])
    err = (Z - zt)[ok]
    assert ok.sum() > 5000
    assert np.median(np.abs(err)) <= 0.25 and conf[ok].mean() >= 0.8
