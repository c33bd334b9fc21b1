"""Sparse DSM, sampling and ground level: grid geometry, the outlier passes, the
triangulated heights against scipy's, trust and fallback, the points that used to break
the build (non-finite rows, far strays), and sampling at any number of positions."""
import threading

import numpy as np
import pytest
from scipy import ndimage
from scipy.interpolate import LinearNDInterpolator, NearestNDInterpolator

from velmora.photo import lumarch as L


def _scatter(n=3000, seed=0, w=60.0, h=40.0):
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, w, n), rng.uniform(0, h, n)
    z = 3 + 0.2 * x - 0.1 * y + np.sin(x / 7) * 2
    return np.c_[x, y, z]


def _centres(x0, y1, res, shape):
    rows, cols = shape
    return np.meshgrid(x0 + (np.arange(cols) + 0.5) * res, y1 - (np.arange(rows) + 0.5) * res)


def test_grid_geometry_of_the_worked_example():
    rng = np.random.default_rng(1)
    X = np.c_[rng.uniform(0, 10, 400), rng.uniform(0, 20, 400), np.zeros(400)]
    X[:4, :2] = [[0, 0], [10, 0], [0, 20], [10, 20]]
    x0, y1, Z, res, sup = L.build_dsm(X, margin=5.0, res=0.5)
    assert (x0, y1, res) == (-5.0, 25.0, 0.5)
    assert Z.shape == (61, 41) and Z.dtype == np.float32 and sup.dtype == np.uint8
    # An extent of 40.4 cells takes 42 columns.
    X2 = X.copy()
    X2[1, 0] = X2[3, 0] = 10.2
    assert L.build_dsm(X2, margin=5.0, res=0.5)[2].shape[1] == 42


@pytest.mark.parametrize("res", [0.25, 0.5, 1.0])
def test_heights_are_scipy_triangulation_nearest_fill_and_opencv_blur(res):
    X = _scatter()
    before = X.copy()
    x0, y1, Z, r, sup = L.build_dsm(X, res=res, support_m=1e9)
    assert r is res and sup.all() and np.array_equal(X, before)
    GX, GY = _centres(x0, y1, res, Z.shape)
    ref = LinearNDInterpolator(X[:, :2], X[:, 2])(GX, GY)
    hole = ~np.isfinite(ref)
    assert hole.any()
    ref[hole] = NearestNDInterpolator(X[:, :2], X[:, 2])(GX[hole], GY[hole])
    # OpenCV's kernel for sigma s spans round(8 s + 1) | 1 taps with reflect-101 borders:
    # scipy's mirror mode with a radius of 4 s.
    want = ndimage.gaussian_filter(ref.astype(np.float32), 1.0 / res, mode="mirror", truncate=4.0)
    assert np.abs(Z - want).max() < 2e-4


def test_support_radius_is_inclusive_and_far_cells_take_the_median():
    X = _scatter(500)
    x0, y1, Z, res, sup = L.build_dsm(X, margin=30.0, res=1.0, support_m=10.0)
    GX, GY = _centres(x0, y1, res, Z.shape)
    from scipy.spatial import cKDTree
    d, _ = cKDTree(X[:, :2]).query(np.c_[GX.ravel(), GY.ravel()])
    assert np.array_equal(sup.ravel() == 1, d <= 10.0)
    far = d.reshape(Z.shape) > 16.0  # beyond the blur's reach of any trusted cell
    assert far.any()
    np.testing.assert_allclose(Z[far], np.float32(np.median(X[:, 2])), rtol=0, atol=1e-4)
    # A centre exactly support_m from a point is trusted.
    P = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0.0]])
    x0, y1, Z, res, sup = L.build_dsm(P, margin=0.0, res=1.0, support_m=np.hypot(0.5, 0.5))
    assert sup.all()


def test_outlier_passes():
    # A point 10 m above its eight neighbours goes; so does one exactly OUTLIER_M off.
    g = np.array([[x, y] for x in range(3) for y in range(3)], float)
    for dz, stays in [(10.0, False), (3.0, False), (2.999, True)]:
        P = np.c_[np.r_[g, g + 10], np.zeros(18)]
        P[4, 2] = dz
        x0, y1, Z, res, sup = L.build_dsm(P, margin=1.0, res=0.5, support_m=0.4)
        # With the centre point gone, the cell next to it has no point within 0.4 m.
        cx, cy = (1 - x0) / res - 0.5, (y1 - 1) / res - 0.5
        assert bool(sup[int(cy), int(cx)]) == stays, dz
    # Outliers raised 10 m among many points: none survives.
    X = _scatter(4000, seed=3)
    rng = np.random.default_rng(4)
    bad = rng.choice(len(X), 40, replace=False)
    X[bad, 2] += 10
    x0, y1, Z, res, sup = L.build_dsm(X, res=0.5)
    clean = _scatter(4000, seed=3)
    GX, GY = _centres(x0, y1, res, Z.shape)
    ref = LinearNDInterpolator(clean[:, :2], clean[:, 2])(GX, GY)
    inside = np.isfinite(ref)
    assert np.nanmax(np.abs(Z - ref)[inside]) < 0.5


def test_non_finite_rows_take_no_part():
    X = _scatter(300)
    bad = X.copy()
    bad[::7, 0] = np.nan
    bad[3, 2] = np.inf
    keep = np.isfinite(bad).all(1)
    got, want = L.build_dsm(bad), L.build_dsm(X[keep])
    assert got[:2] == want[:2]
    assert np.array_equal(got[2], want[2]) and np.isfinite(got[2]).all()


def test_far_strays_raise_memory_error_instead_of_killing_the_process():
    X = _scatter(300)
    # A dozen stray points kilometres away agree with each other, so the filter keeps them.
    far = np.c_[4e6 + np.arange(12) % 4, 4e6 + np.arange(12) // 4, np.full(12, 5.0)]
    X[:, 2] = 5.0
    X = np.r_[X, far]
    with pytest.raises(MemoryError, match="free memory"):
        L.build_dsm(X)


@pytest.mark.parametrize("P", [
    np.zeros((1, 3)),
    np.array([[0, 0, 0], [1, 0, 5.0]]),              # two points never suffice
    np.array([[0, 0, 0], [1, 1, 0], [2, 2, 0.0]]),  # on one line
])
def test_degenerate_point_sets_raise(P):
    with pytest.raises(ValueError):
        L.build_dsm(P)


def test_res_and_outlier_constants_are_read_at_call_time(monkeypatch):
    X = _scatter(300)
    monkeypatch.setattr(L, "DSM_RES", 2.0)
    assert L.build_dsm(X)[3] == 2.0
    # SUPPORT_M was taken at import: assigning it now moves nothing.
    monkeypatch.setattr(L, "SUPPORT_M", 0.01)
    assert L.build_dsm(X)[4].any()


# ---------------------------------------------------------------- sampling

def _grid():
    Z = np.arange(12, dtype=np.float32).reshape(3, 4) * 2
    sup = np.array([[1, 1, 0, 1], [1, 1, 1, 1], [0, 1, 1, 1]], np.uint8)
    return (100.0, 200.0, Z, 0.5, sup)


@pytest.mark.parametrize("x, y, z, s", [
    (100.25, 199.75, 0.0, True),        # centre of cell (0, 0)
    (100.5, 199.75, 1.0, True),         # halfway to (0, 1)
    (100.25, 199.5, 4.0, True),         # halfway to (1, 0)
    (90.0, 199.5, 4.0, False),          # 10 m west: first column, interpolated between rows
    (100.05, 198.75, 16.0, False),      # west of the centre, first column: the cell's support
    (101.25, 199.75, 4.0, False),       # a cell with support 0
    (102.2, 198.4, 22.0, False),        # beyond the south-east corner
])
def test_sample_positions(x, y, z, s):
    zz, ss = L.sample_dsm(_grid(), np.array([[x]]), np.array([[y]]))
    assert zz.dtype == np.float32 and ss.dtype == bool
    assert zz[0, 0] == pytest.approx(z, abs=1e-5) and bool(ss[0, 0]) == s


def test_many_positions_as_a_list_and_as_a_wide_grid():
    rng = np.random.default_rng(0)
    Z = rng.normal(size=(300, 200)).astype(np.float32)
    sup = (rng.uniform(size=Z.shape) > 0.3).astype(np.uint8)
    dsm = (10.0, 50.0, Z, 0.25, sup)
    xs = rng.uniform(5, 65, 100_000).astype(np.float32)
    ys = rng.uniform(-30, 55, 100_000).astype(np.float32)
    z1, s1 = L.sample_dsm(dsm, xs, ys)
    assert z1.shape == s1.shape == (100_000, 1)
    # The reference: bilinear with replicated edges, support of the nearest centre.
    c = np.clip(((xs - np.float32(10.0)) / np.float32(0.25) - np.float32(0.5)).astype(np.float32), -1, 200)
    r = np.clip(((np.float32(50.0) - ys) / np.float32(0.25) - np.float32(0.5)).astype(np.float32), -1, 300)
    ref = ndimage.map_coordinates(Z.astype(float), [r, c], order=1, mode="nearest")
    np.testing.assert_allclose(z1[:, 0], ref, atol=1e-5)
    ri, ci = np.rint(r).astype(int), np.rint(c).astype(int)
    inside = (ri >= 0) & (ri < 300) & (ci >= 0) & (ci < 200)
    want = np.zeros(len(xs), bool)
    want[inside] = sup[ri[inside], ci[inside]] > 0
    assert np.array_equal(s1[:, 0], want)
    gx = rng.uniform(5, 65, (3, 40_000))
    gy = rng.uniform(-30, 55, (3, 40_000))
    z2, s2 = L.sample_dsm(dsm, gx, gy)
    z3, s3 = L.sample_dsm(dsm, gx.ravel(), gy.ravel())
    assert z2.shape == (3, 40_000) and np.array_equal(z2.ravel(), z3[:, 0]) and np.array_equal(s2.ravel(), s3[:, 0])

    # Eight threads on one surface get what one thread gets.
    out = [None] * 8
    def work(k):
        out[k] = L.sample_dsm(dsm, xs, ys)
    ts = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for z, s in out:
        assert np.array_equal(z, z1) and np.array_equal(s, s1)


def test_sampling_a_fill_mask_and_a_bad_tuple():
    x0, y1, Z, res, sup = _grid()
    mask = np.zeros_like(Z)
    mask[:, 1:] = 1.0
    z, _ = L.sample_dsm((x0, y1, mask, res, sup), np.array([100.5]), np.array([199.75]))
    assert z[0, 0] == pytest.approx(0.5)
    with pytest.raises(ValueError):
        L.sample_dsm((x0, y1, Z, res), np.array([1.0]), np.array([1.0]))


def test_ground_z():
    F = L.Fennik()
    F.X = np.zeros((0, 3))
    assert L.ground_z(F) == 0.0 and isinstance(L.ground_z(F), float)
    F.X = np.c_[np.zeros(100), np.zeros(100), np.arange(100.0)]
    assert L.ground_z(fennik=F) == pytest.approx(9.9)


# ---------------------------------------------------------------- on a flight's surface

def _terrain_mask(flight, GX, GY, clear=3.0):
    """Cells at least `clear` metres from every building and tree."""
    ok = np.ones(GX.shape, bool)
    for b in flight.truth["buildings"]:
        cx, cy = b["centre"]
        r = np.hypot(*b["half_size"]) + clear
        ok &= np.hypot(GX - cx, GY - cy) > r
    for x, y, rad, _top in flight.truth["trees"]:
        ok &= np.hypot(GX - x, GY - y) > rad + clear
    return ok


def test_true_surface_points_with_raised_outliers(small_flight):
    x0, y1, Zt, cell = small_flight.true_dsm()
    rng = np.random.default_rng(5)
    h, w = Zt.shape
    n = 20_000
    px = rng.uniform(x0 + 20, x0 + w * cell - 20, n)
    py = rng.uniform(y1 - h * cell + 20, y1 - 20, n)
    truth = (x0, y1, Zt, cell, np.ones_like(Zt, np.uint8))
    pz = L.sample_dsm(truth, px, py)[0][:, 0].astype(float)
    raised = rng.choice(n, n // 100, replace=False)
    pz[raised] += 10.0
    dx0, dy1, Z, res, sup = L.build_dsm(np.c_[px, py, pz])
    GX, GY = _centres(dx0, dy1, res, Z.shape)
    zt = L.sample_dsm(truth, GX, GY)[0]
    ok = _terrain_mask(small_flight, GX, GY) & (sup > 0)
    ok &= (GX > px.min() + 5) & (GX < px.max() - 5) & (GY > py.min() + 5) & (GY < py.max() - 5)
    err = np.abs(Z - zt)[ok]
    assert np.median(err) <= 0.05
    # No raised point shows through: the surface never stands 5 m above the truth there.
    assert (Z - zt)[ok].max() < 5.0


def test_sparse_dsm_of_a_reconstruction(small_flight, fennik_factory, tmp_path):
    rec = fennik_factory(small_flight, seed=0)
    arch = tmp_path / "fennik.npz"
    np.savez(arch, **{k: np.asarray(v) for k, v in rec.items()})
    r = L.load_fennik(arch)
    x0, y1, Z, res, sup = L.build_dsm(r.X)
    shift = np.asarray(r.origin, float)[:2] - np.asarray(small_flight.truth["origin"][:2], float)
    tx0, ty1, Zt, cell = small_flight.true_dsm()
    GX, GY = _centres(x0, y1, res, Z.shape)
    zt, inside = L.sample_dsm((tx0, ty1, Zt, cell, np.ones_like(Zt, np.uint8)), GX + shift[0], GY + shift[1])
    ok = inside & (sup > 0) & _terrain_mask(small_flight, GX + shift[0], GY + shift[1])
    err = (Z - zt)[ok]
    assert ok.sum() > 10_000
    # Measured 0.056 m and 0.083 m.
    assert np.median(np.abs(err)) <= 0.1 and L._nmad(err) <= 0.15
