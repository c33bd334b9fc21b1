"""Cross-strip reliability: the grid against a NumPy rendering of its rule, the rating of
one-strip and cross-flown flights, the statistics and the regularised surface."""
import numpy as np
import pytest

from velmora.photo import lumarch as L
from velmora.photo import reliability as REL
from scipy import ndimage

# OpenCV's GaussianBlur for float grids: a kernel of round(8 sigma + 1) | 1 taps,
# reflect-101 borders (scipy's "mirror").


def _blur(a, sigma):
    ksize = int(np.floor(sigma * 8 + 1 + 0.5)) | 1
    radius = (ksize - 1) // 2
    return ndimage.gaussian_filter(a.astype(np.float64), sigma, mode="mirror",
                                   truncate=radius / sigma).astype(np.float32)


def _resize_linear(a, w, h):
    """OpenCV's bilinear resize: pixel centres aligned, edges clamped."""
    H, W = a.shape
    def axis(n_out, n_in):
        x = (np.arange(n_out) + 0.5) * (n_in / n_out) - 0.5
        x = np.clip(x, 0, None)
        i0 = np.minimum(np.floor(x).astype(int), n_in - 1)
        i1 = np.minimum(i0 + 1, n_in - 1)
        return i0, i1, (x - i0).astype(np.float64)
    y0, y1, fy = axis(h, H)
    x0, x1, fx = axis(w, W)
    a = a.astype(np.float64)
    top = a[y0][:, x0] * (1 - fx) + a[y0][:, x1] * fx
    bot = a[y1][:, x0] * (1 - fx) + a[y1][:, x1] * fx
    return (top * (1 - fy[:, None]) + bot * fy[:, None]).astype(np.float32)


def _area(a, k):
    H, W = a.shape
    return a.reshape(H // k, k, W // k, k).astype(np.float64).mean(axis=(1, 3)).astype(np.float32)


def _reference_compute(fen, dsm, wh, cell=4.0, low=0.05, high=0.12):
    x0, y1, Z, res, support = dsm
    H, W = Z.shape
    nx, ny = max(2, int(W * res / cell)), max(2, int(H * res / cell))
    XX, YY = np.meshgrid((x0 + (np.arange(nx) + 0.5) * cell).astype(np.float32),
                         (y1 - (np.arange(ny) + 0.5) * cell).astype(np.float32))
    ZZ, SUP = L.sample_dsm(dsm, XX, YY)
    P = np.stack([XX.ravel(), YY.ravel(), ZZ.ravel()], 1).astype(np.float64)
    acc = np.zeros((6, P.shape[0]))
    zmin = np.percentile(fen.X[:, 2], 1)
    foot = []
    for i in range(len(fen.C)):
        Xc = (P - fen.C[i]) @ fen.R[i]
        zc = Xc[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            u = fen.f[i] * Xc[:, 0] / zc + fen.K[i][0, 2]
            v = fen.f[i] * Xc[:, 1] / zc + fen.K[i][1, 2]
        m = 0.03 * wh[i, 0]
        vis = (zc > 1) & (u > m) & (u < wh[i, 0] - m) & (v > m) & (v < wh[i, 1] - m) & SUP.ravel()
        cx, cy = float(fen.C[i][0]), float(fen.C[i][1])
        acc[:, vis] += np.array([1, cx, cy, cx * cx, cy * cy, cx * cy])[:, None]
        foot.append((fen.C[i][2] - zmin) / fen.f[i] * wh[i, 0])
    n, sx, sy, sxx, syy, sxy = acc
    with np.errstate(divide="ignore", invalid="ignore"):
        mx, my = sx / n, sy / n
        vxx, vyy, vxy = sxx / n - mx ** 2, syy / n - my ** 2, sxy / n - mx * my
        tr, det = vxx + vyy, vxx * vyy - vxy ** 2
        lam = (tr - np.sqrt(np.maximum(tr * tr - 4 * det, 0))) / 2
        std = np.sqrt(np.maximum(lam, 0))
        fp = float(np.median(foot))
        ratio = np.where(n >= 2, std / (fp if fp >= 1.0 else 1.0), 0.0)
    r = np.clip((ratio - low) / (high - low), 0, 1).reshape(ny, nx).astype(np.float32)
    r[~SUP] = 0
    return _blur(r, 1.0), fp, SUP


def _truth_record(flight):
    fen = L.Fennik()
    fen.paths = [str(p) for p in flight.photos]
    idx = [flight.index(p) for p in flight.photos]
    fen.C = np.array([flight.C(i) for i in idx])
    fen.R = np.array([flight.R(i) for i in idx])
    fen.K = np.array([flight.K(i) for i in idx])
    fen.f = np.array([flight.K(i)[0, 0] for i in idx])
    return fen


def _truth_surface(flight, step=2):
    x0, y1, Z, res = flight.true_dsm()
    Z = np.ascontiguousarray(Z[::step, ::step])
    return (x0, y1, Z, res * step, np.ones(Z.shape, np.uint8))


def _with_points(fen, dsm):
    x0, y1, Z, res, _ = dsm
    jj, ii = np.mgrid[0:Z.shape[0]:7, 0:Z.shape[1]:7]
    fen.X = np.stack([x0 + (ii + 0.5) * res, y1 - (jj + 0.5) * res, Z[jj, ii]], -1).reshape(-1, 3)
    return fen


@pytest.fixture(scope="module")
def one_strip(simflight_factory):
    return simflight_factory(photos=8, lines=1, width=400, height=300)


@pytest.fixture(scope="module")
def crossed(simflight_factory):
    return simflight_factory(photos=24, cross=True, width=400, height=300)


def test_grid_matches_the_numpy_rule_on_a_true_flight(crossed):
    fen = _truth_record(crossed)
    dsm = _truth_surface(crossed)
    fen = _with_points(fen, dsm)
    rel = REL.compute(fen, dsm, L.sample_dsm)
    assert list(rel) == ["r", "cell", "x0", "y1", "footprint", "sup"]
    r, fp, sup = _reference_compute(fen, dsm, L.image_sizes(fen))
    assert rel["r"].dtype == np.float32 and rel["r"].shape == r.shape
    np.testing.assert_allclose(rel["r"], r, atol=1e-5)
    assert rel["footprint"] == pytest.approx(fp, rel=1e-12)
    assert rel["cell"] == 4.0 and rel["x0"] is dsm[0] and rel["y1"] is dsm[1]
    np.testing.assert_array_equal(rel["sup"], sup)
    # Under the camera block (where a reconstruction's surface is trusted) every cell is
    # seen from both flight directions.
    x0, y1, Z, res, _ = dsm
    lo, hi = fen.C[:, :2].min(0) + 6.0, fen.C[:, :2].max(0) - 6.0
    jj, ii = np.mgrid[0:Z.shape[0], 0:Z.shape[1]]
    gx, gy = x0 + (ii + 0.5) * res, y1 - (jj + 0.5) * res
    inner = (gx > lo[0]) & (gx < hi[0]) & (gy > lo[1]) & (gy < hi[1])
    trusted = (x0, y1, Z, res, inner.astype(np.uint8))
    st = REL.stats(REL.compute(fen, trusted, L.sample_dsm))
    assert st["low"] < 0.01 and st["area_ha"] > 0.5


def test_one_strip_is_weak_almost_everywhere(one_strip):
    fen = _truth_record(one_strip)
    dsm = _truth_surface(one_strip)
    rel = REL.compute(_with_points(fen, dsm), dsm, L.sample_dsm)
    assert REL.stats(rel)["low"] > 0.98


def _square_record(a, height=1000.0):
    """Four nadir cameras at the corners of a square of side a, 1000 m up: a photograph
    spans 100 m of ground, so the footprint is 100 m and every cell below is seen."""
    fen = L.Fennik()
    h = a / 2
    fen.C = np.array([[-h, -h, height], [h, -h, height], [-h, h, height], [h, h, height]])
    fen.R = np.tile(np.diag([1.0, -1.0, -1.0]), (4, 1, 1))
    fen.K = np.tile(np.array([[1000.0, 0, 50], [0, 1000.0, 50], [0, 0, 1]]), (4, 1, 1))
    fen.f = np.full(4, 1000.0)
    fen.X = np.zeros((5, 3))
    fen.paths = ["missing-%d.jpg" % i for i in range(4)]
    return fen


def _flat(W=20, H=20, res=2.0):
    Z = np.zeros((H, W), np.float32)
    return (-W * res / 2, H * res / 2, Z, res, np.ones_like(Z, np.uint8))


@pytest.mark.parametrize("a, want", [(10.0, 0.0), (24.0, 1.0), (17.0, 0.5)])
def test_spread_of_a_square_of_cameras(a, want):
    def silent(*_):
        raise AssertionError("the rating reports nothing")

    rel = REL.compute(_square_record(a), _flat(), L.sample_dsm, silent)
    assert rel["footprint"] == pytest.approx(100.0)
    np.testing.assert_allclose(rel["r"], want, atol=1e-5)  # uniform, so the blur keeps it


def test_cameras_on_a_line_and_views_too_close_or_on_the_margin():
    fen = _square_record(24.0)
    fen.C[:, 1] = 0.0  # all four on one east-west line
    assert np.abs(REL.compute(fen, _flat(), L.sample_dsm)["r"]).max() < 1e-6
    # Surface 1 m below two of the cameras (depth exactly 1): only two views remain, both
    # on a line.
    fen = _square_record(24.0, height=1.0)
    fen.C[2:, 2] = 1000.0
    assert np.abs(REL.compute(fen, _flat(4, 4), L.sample_dsm)["r"]).max() < 1e-6


def test_grid_geometry_and_constants_read_at_call_time(monkeypatch):
    fen = _square_record(24.0)
    # 3 x 3 cells of 1 m: the minimum 2 x 2 grid reaching beyond the surface.
    Z = np.zeros((3, 3), np.float32)
    rel = REL.compute(fen, (0.0, 3.0, Z, 1.0, np.ones_like(Z, np.uint8)), L.sample_dsm)
    assert rel["r"].shape == (2, 2)
    assert rel["sup"].tolist() == [[True, False], [False, False]]
    # 41 m at 0.5 m: ten whole cells.
    Z = np.zeros((8, 82), np.float32)
    rel = REL.compute(fen, (-20.0, 2.0, Z, 0.5, np.ones_like(Z, np.uint8)), L.sample_dsm)
    assert rel["r"].shape == (2, 10)
    monkeypatch.setattr(REL, "CELL_M", 8.0)
    monkeypatch.setattr(REL, "HIGH", 0.2)
    rel = REL.compute(fen, _flat(), L.sample_dsm)
    assert rel["r"].shape == (5, 5) and rel["cell"] == 8.0
    np.testing.assert_allclose(rel["r"], (0.12 - 0.05) / 0.15, atol=1e-5)


def test_any_sampler_is_called_with_float32_cell_centres():
    seen = []

    def sampler(dsm, XX, YY):
        seen.append((XX.dtype, YY.dtype, XX.shape))
        return L.sample_dsm(dsm, XX, YY)

    REL.compute(_square_record(24.0), _flat(), sampler)
    assert seen == [(np.float32, np.float32, (10, 10))]


@pytest.mark.parametrize("r, sup, cell, want", [
    ([[0.9, 0.2]], [[False, False]], 4.0, {"low": 0.0, "area_ha": 0.0}),
    ([[0.5, 0.7]], [[True, True]], 4.0, {"low": 0.0, "area_ha": 0.0032}),
    ([[0.49, 0.9], [0.3, 0.8]], [[True, True], [True, False]], 4.0,
     {"low": 2 / 3, "area_ha": 0.0048}),
    (np.zeros((25, 25)), np.ones((25, 25), bool), 4.0, {"low": 1.0, "area_ha": 1.0}),
])
def test_stats(r, sup, cell, want):
    got = REL.stats({"r": np.asarray(r, np.float32), "sup": np.asarray(sup), "cell": cell})
    assert list(got) == ["low", "area_ha"]
    assert got["low"] == pytest.approx(want["low"]) and got["area_ha"] == pytest.approx(want["area_ha"])


def _reference_regularize(dsm, r, smooth_m=60.0):
    x0, y1, Z, res, support = dsm
    H, W = Z.shape
    rr = _resize_linear(r, W, H)
    k = max(1, round(2.0 / res))
    h2, w2 = max(2, H // k), max(2, W // k)
    Zs, rs = _area(Z, k), _area(rr, k)
    sig = smooth_m / (res * k)
    num, den = _blur(Zs * rs, sig), _blur(rs, sig)
    Zsm = np.where(den > 0.02, num / np.maximum(den, 1e-6), Zs).astype(np.float32)
    Zf, Df = _resize_linear(Zsm, W, H), _resize_linear(den, W, H)
    w = np.where(Df > 0.02, 1.0 - rr, 0.0).astype(np.float32)
    return ((1.0 - w) * Z + w * Zf).astype(np.float32), k, sig


@pytest.mark.parametrize("res, H, W", [(0.5, 160, 120), (1.0, 90, 70), (4.0 / 3.0, 60, 50),
                                       (1.5, 40, 44), (4.0, 30, 20)])
def test_regularize_against_the_reference(res, H, W):
    rng = np.random.default_rng(int(res * 100))
    Z = (rng.normal(0, 3, (H, W)) + np.linspace(0, 20, W)).astype(np.float32)
    r = rng.uniform(0, 1, (7, 6)).astype(np.float32)
    r[:, :2] = 0.0
    support = np.ones((H, W), np.uint8)
    dsm = (5.0, 9.0, Z, res, support)
    out = REL.regularize(dsm, {"r": r})
    want, k, sig = _reference_regularize(dsm, r)
    assert out[2].dtype == np.float32 and out[2].shape == (H, W)
    np.testing.assert_allclose(out[2], want, atol=2e-4)
    assert out[0] is dsm[0] and out[1] is dsm[1] and out[3] is dsm[3] and out[4] is support


def test_regularize_cases(monkeypatch):
    rng = np.random.default_rng(3)
    Z = rng.normal(10, 2, (80, 80)).astype(np.float32)
    dsm = (0.0, 0.0, Z, 0.5, np.ones_like(Z, np.uint8))
    # Reliable everywhere, or nowhere: every height stays, in a new array.
    for r in (np.ones((4, 4), np.float32), np.zeros((4, 4), np.float32)):
        out = REL.regularize(dsm, {"r": r})
        assert out[2] is not Z
        np.testing.assert_allclose(out[2], Z, atol=1e-5)
    # Reliable west half: it keeps its heights; the weak east half near it is smoothed.
    half = np.zeros((4, 4), np.float32)
    half[:, :2] = 1.0
    out = REL.regularize(dsm, {"r": half})[2]
    np.testing.assert_allclose(out[:, :30], Z[:, :30], atol=1e-5)
    assert np.std(out[:, 50:]) < 0.5 * np.std(Z[:, 50:])
    # SMOOTH_M is read at call time.
    monkeypatch.setattr(REL, "SMOOTH_M", 5.0)
    assert not np.allclose(REL.regularize(dsm, {"r": half})[2], out)
    want, _, _ = _reference_regularize(dsm, half, 5.0)
    np.testing.assert_allclose(REL.regularize(dsm, {"r": half})[2], want, atol=2e-4)
    # Tiny surface at 0.1 m: a 2 x 2 coarse grid.
    Zt = rng.normal(0, 1, (3, 3)).astype(np.float32)
    assert REL.regularize((0.0, 0.0, Zt, 0.1, None), {"r": half})[2].shape == (3, 3)


def test_regularize_errors():
    Z = np.zeros((4, 4), np.float32)
    with pytest.raises(ValueError):
        REL.regularize((0.0, 0.0, Z, 1.0), {"r": Z})
    with pytest.raises(KeyError):
        REL.regularize((0.0, 0.0, Z, 1.0, Z), {})
    with pytest.raises(ZeroDivisionError):
        REL.regularize((0.0, 0.0, Z, 0.0, Z), {"r": Z})
    with pytest.raises(ValueError):
        REL.regularize((0.0, 0.0, np.zeros(4, np.float32), 1.0, Z), {"r": Z})
