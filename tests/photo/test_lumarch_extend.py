"""Footprints, the robust fits, the hold-out test, the DSM extension with its plane and
DEM baselines, and the DEM height prior."""
import math
import subprocess

import numpy as np
import pytest

from velmora.photo import lumarch as L

# ---------------------------------------------------------------- footprints

NADIR = np.array([[1.0, 0, 0], [0, -1, 0], [0, 0, -1]])  # looking down, image top to the north


def _cams(C, R=NADIR, f=3000.0, cx=2000.0, cy=1500.0):
    r = L.Fennik()
    C = np.atleast_2d(np.asarray(C, float))
    n = len(C)
    r.C, r.R, r.f = C, np.tile(R, (n, 1, 1)), np.full(n, f)
    K = np.tile(np.eye(3), (n, 1, 1))
    K[:, 0, 2], K[:, 1, 2] = cx, cy
    r.K = K
    return r


def test_footprint_of_a_nadir_camera():
    out = L.image_footprints(_cams([[0, 0, 100.0], [0, 0, 1.0], [0, 0, 1.5]]), 0.0, [4000] * 3, [3000] * 3)
    assert len(out) == 3 and out[1] is None and out[2] is not None
    o = out[0]
    assert o.shape == (36, 2) and o.dtype == np.float64
    np.testing.assert_allclose(o[0], [-64, 48], atol=1e-9)
    np.testing.assert_allclose(o[8], [64, 48], atol=1e-9)
    np.testing.assert_allclose(o[17], [64, -48], atol=1e-9)
    np.testing.assert_allclose(o[26], [-64, -48], atol=1e-9)
    np.testing.assert_allclose(o[35], o[0])
    assert L.image_footprints(_cams(np.zeros((0, 3))), 0.0, [], []) == []


def test_flat_and_upward_rays_are_held_at_the_largest_angle(monkeypatch):
    # A camera looking at the horizon: every sample lands at most hgt * tan(60 deg) away.
    side = np.array([[0.0, 0, 1], [-1, 0, 0], [0, -1, 0]]).T  # x east... optical axis north
    o = L.image_footprints(_cams([[0, 0, 100.0]], R=side), 0.0, [4000], [3000])[0]
    d = np.hypot(o[:, 0], o[:, 1])
    assert d.max() == pytest.approx(100 * math.sqrt(3), rel=1e-9)
    monkeypatch.setattr(L, "FILL_MAX_NADIR", 45.0)
    o = L.image_footprints(_cams([[0, 0, 100.0]], R=side), 0.0, [4000], [3000])[0]
    assert np.hypot(o[:, 0], o[:, 1]).max() == pytest.approx(100.0, rel=1e-9)
    # At 90 degrees nothing would bound a horizon ray.
    monkeypatch.setattr(L, "FILL_MAX_NADIR", 90.0)
    with pytest.raises(ValueError, match="FILL_MAX_NADIR"):
        L.image_footprints(_cams([[0, 0, 100.0]], R=side), 0.0, [4000], [3000])


# ---------------------------------------------------------------- fits

@pytest.mark.parametrize("x, want", [
    ([1, 2, 3, 4, 100], 1.4826), ([1, 2, 3, 4], 1.4826), ([5.0], 0.0),
    ([], math.inf), ([np.nan, np.inf], math.inf), ([1, np.nan, 2, 3, 4, 100], 1.4826),
])
def test_nmad(x, want):
    got = L._nmad(x)
    assert type(got) is float and got == pytest.approx(want)


def _grid5():
    gx, gy = np.meshgrid(np.arange(5.0), np.arange(5.0))
    return gx.ravel(), gy.ravel(), 2 * gx.ravel() - gy.ravel() + 5


@pytest.mark.parametrize("case, want", [
    ("clean", [2, -1, 5]), ("corner", [2, -1, 5]), ("centre", [2, -1, 7]),
    ("one", [0, 0, 5]), ("none", [0, 0, 0]), ("iters0", [0, 0, 7]),  # median of the values
])
def test_fit_plane(case, want):
    gx, gy, v = _grid5()
    kw = {}
    if case == "corner":
        v[0] += 50
    elif case == "centre":
        v[12] += 50
    elif case in ("one", "none"):
        v = np.full(25, np.nan)
        if case == "one":
            v[3] = 5.0
    elif case == "iters0":
        kw["iters"] = 0
    c = L._fit_plane(gx, gy, v, **kw)
    assert c.dtype == np.float64 and c.shape == (3,)
    np.testing.assert_allclose(c, want, atol=1e-9)


def test_zero_weight_point_has_no_say():
    gx, gy, v = _grid5()
    v2 = v.copy()
    v2[7] += 1000
    w = np.ones(25)
    w[7] = 0
    np.testing.assert_allclose(L._fit_plane(gx, gy, v2, w, 1), [2, -1, 5], atol=1e-9)
    # Collinear points: the minimum-norm solution, no error.
    c = L._fit_plane(np.arange(5.0), np.arange(5.0), np.arange(5.0))
    np.testing.assert_allclose(c[0] * np.arange(5.0) + c[1] * np.arange(5.0) + c[2], np.arange(5.0), atol=1e-9)


def test_hold_out_cross_check():
    rng = np.random.default_rng(0)
    gx, gy = rng.uniform(0, 100, 24), rng.uniform(0, 100, 24)
    assert L._cv_extrap(gx, gy, gx * 0.1) == (None, None)
    gx, gy = rng.uniform(-50, 50, 400), rng.uniform(-50, 50, 400)
    z = 0.1 * gx + 0.05 * gy + 3 + 0.002 * gx ** 2
    d = 0.1 * gx + 0.05 * gy + 0.002 * gx ** 2 - 20
    pl, dm = L._cv_extrap(gx, gy, z, d)
    assert pl > 0.5 and dm < 1e-6  # the DEM carries the curvature a plane cannot
    pl2, none = L._cv_extrap(gx, gy, z)
    assert pl2 == pl and none is None
    assert L._cv_extrap(gx, gy, z, d, nsec=1) == (None, None)
    # Above 20000 points a seeded subsample: repeatable.
    gx, gy = rng.uniform(-50, 50, 20001), rng.uniform(-50, 50, 20001)
    z = rng.normal(size=20001)
    assert L._cv_extrap(gx, gy, z, seed=4) == L._cv_extrap(gx, gy, z, seed=4)


# ---------------------------------------------------------------- extension on a plain scene

def _plain(H=40, W=60, res=1.0, known=slice(10, 30), tilt=0.05):
    x0, y1 = 0.0, float(H)
    gx, gy = np.meshgrid(x0 + (np.arange(W) + 0.5) * res, y1 - (np.arange(H) + 0.5) * res)
    Z = (10 + tilt * gx).astype(np.float32)
    sup = np.zeros((H, W), np.uint8)
    sup[known, known] = 1
    return x0, y1, Z, res, sup


def test_extension_without_a_dem():
    dsm = _plain()
    x0, y1, Z, res, sup = dsm
    rec = _cams([[30, 20, 60.0]], f=600.0, cx=400.0, cy=300.0)
    before = Z.copy()
    (nx0, ny1, Zn, r, support), fill, box, info = L.extend_dsm(rec, dsm, [800], [600])
    assert list(info) == ["source", "nmad_plane", "zmin", "zmax"] and info["source"] == "plane"
    assert r is res and np.array_equal(Z, before)
    # The footprint (80 x 60 m at 60 m above the plane) reaches beyond the 60 x 40 grid.
    assert nx0 < x0 and ny1 > y1 and Zn.dtype == np.float32 and fill.dtype == np.float32
    rt, cl = round((ny1 - y1) / res), round((x0 - nx0) / res)
    win = Zn[rt:rt + 40, cl:cl + 60]
    assert np.array_equal(win[sup > 0], Z[sup > 0])
    assert (support[rt:rt + 40, cl:cl + 60][sup > 0] == 1).all() and (fill[rt:rt + 40, cl:cl + 60][sup > 0] == 0).all()
    # A tilted plane is the baseline: filled heights follow it, clipped to the known range.
    zk = Z[sup > 0]
    lo, hi = np.percentile(zk, 0.5), np.percentile(zk, 99.5)
    assert Zn[fill > 0].min() >= np.float32(lo) and Zn[fill > 0].max() <= np.float32(hi)
    assert info["zmin"] == float(Zn[fill > 0].min()) and info["zmax"] == float(Zn[fill > 0].max())
    ys, xs = np.nonzero(support)
    assert box == (nx0 + xs.min() * res, nx0 + (xs.max() + 1) * res, ny1 - (ys.max() + 1) * res, ny1 - ys.min() * res)
    assert info["nmad_plane"] < 1e-4


def test_early_returns_are_silent(monkeypatch):
    rec = _cams([[30, 20, 60.0]], f=600.0, cx=400.0, cy=300.0)
    x0, y1, Z, res, sup = _plain()
    few = np.zeros_like(sup)
    few.flat[:49] = 1
    assert L.extend_dsm(rec, (x0, y1, Z, res, few), [800], [600]) is None
    few.flat[49] = 1
    assert L.extend_dsm(rec, (x0, y1, Z, res, few), [800], [600]) is not None
    assert L.extend_dsm(_cams([[30, 20, 10.5]]), _plain(), [800], [600]) is None  # camera too low
    monkeypatch.setattr(L, "FILL_MAX_CELLS", 1000)
    assert L.extend_dsm(rec, _plain(), [800], [600]) is None
    monkeypatch.undo()
    small = _cams([[20, 20, 60.0]], f=6000.0, cx=400.0, cy=300.0)  # a narrow view inside the known area
    assert L.extend_dsm(small, _plain(), [800], [600]) is None


def test_trusted_cell_without_a_height_counts_as_unknown():
    x0, y1, Z, res, sup = _plain()
    Z[15, 15] = np.nan
    rec = _cams([[30, 20, 60.0]], f=600.0, cx=400.0, cy=300.0)
    (nx0, ny1, Zn, r, support), fill, box, info = L.extend_dsm(rec, (x0, y1, Z, res, sup), [800], [600])
    assert np.isfinite(Zn).all() and math.isfinite(info["zmin"])
    rt, cl = round((ny1 - y1) / res), round((x0 - nx0) / res)
    assert fill[rt + 15, cl + 15] == 1.0


def test_dem_step_failures_are_contained(tmp_path):
    rec = _cams([[30, 20, 60.0]], f=600.0, cx=400.0, cy=300.0)  # no epsg, no origin
    lines = []
    info = L.extend_dsm(rec, _plain(), [800], [600], dem=tmp_path / "dem.tif", progress=lines.append)[3]
    assert info["source"] == "plane"
    assert info["dem_reason"] == "không đọc / tải được DEM ('Fennik' object has no attribute 'epsg')"
    assert len(lines) == 1
    rec.epsg, rec.origin = 32648, [500000.0, 2300000.0]
    info = L.extend_dsm(rec, _plain(), [800], [600], dem=tmp_path / "dem.tif", progress=0)[3]
    assert info["dem_reason"].startswith("không đọc / tải được DEM (") and "dem.tif" in info["dem_reason"]

    def interrupted(*a):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        L.extend_dsm(rec, _plain(), [800], [600], dem=interrupted)


# ---------------------------------------------------------------- on a flight with a DEM

FLIGHT = dict(photos=8, width=600, height=450, dem=True)


def _bare(flight, x, y, clear=3.0):
    ok = np.ones(np.shape(x), bool)
    for b in flight.truth["buildings"]:
        ok &= np.hypot(x - b["centre"][0], y - b["centre"][1]) > np.hypot(*b["half_size"]) + clear
    for tx, ty, rad, _top in flight.truth["trees"]:
        ok &= np.hypot(x - tx, y - ty) > rad + clear
    return ok


def _scene(flight):
    x0, y1, Zt, cell = flight.true_dsm()
    truth = (x0, y1, Zt, cell, np.ones_like(Zt, np.uint8))
    rec = L.Fennik()
    n = len(flight.photos)
    rec.paths = [str(p) for p in flight.photos]
    rec.R = np.array([flight.R(i) for i in range(n)])
    rec.C = np.array([flight.C(i) for i in range(n)])
    rec.K = np.array([flight.K(i) for i in range(n)])
    rec.f = rec.K[:, 0, 0].copy()
    rec.epsg = int(flight.truth["epsg"])
    rec.origin = np.array(flight.truth["origin"][:2], float)
    # Points of the central half of the photographed ground.
    lo, hi = rec.C[:, :2].min(0), rec.C[:, :2].max(0)
    mid, half = (lo + hi) / 2, (hi - lo) / 4 + 10
    rng = np.random.default_rng(0)
    P = rng.uniform(mid - half, mid + half, (8000, 2))
    P = P[_bare(flight, P[:, 0], P[:, 1])]  # ground points: the DEM is bare earth
    z = L.sample_dsm(truth, P[:, 0], P[:, 1])[0][:, 0].astype(float)
    rec.X = np.c_[P, z]
    dsm = L.build_dsm(rec.X, margin=30.0)  # untrusted cells around the points
    wh = L.image_sizes(rec)
    return rec, dsm, wh, truth


@pytest.fixture(scope="module")
def dem_flight(simflight_factory):
    fl = simflight_factory(**FLIGHT)
    return fl, _scene(fl)


def _fill_error(res, truth, stat=np.median):
    (nx0, ny1, Zn, r, sup), fill, box, info = res
    H, W = Zn.shape
    gx, gy = np.meshgrid(nx0 + (np.arange(W) + 0.5) * r, ny1 - (np.arange(H) + 0.5) * r)
    zt, inside = L.sample_dsm(truth, gx, gy)
    sel = (fill > 0) & inside
    return stat(np.abs(Zn - zt)[sel])


def test_dem_baseline_takes_offset_and_beats_the_plane(dem_flight, tmp_path):
    fl, (rec, dsm, wh, truth) = dem_flight
    lines = []
    plane = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1])
    got = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=str(fl.dir / "dem.tif"), progress=lines.append)
    info = got[3]
    assert info["source"] == "dem" and "dem_reason" not in info and not lines
    assert list(info) == ["source", "nmad_plane", "cv_ref", "nmad_dem", "dem_offset", "dem_tilt", "dem_cover",
                          "cv_plane", "cv_dem", "zmin", "zmax"]
    assert info["cv_ref"] == "fennik"
    assert info["dem_offset"] == pytest.approx(27.5, abs=0.1) and info["dem_tilt"] < 0.01
    assert _fill_error(got, truth) < _fill_error(plane, truth)
    # The same DEM warped to longitude and latitude gives the same offset.
    geo = tmp_path / "dem4326.tif"
    subprocess.run(["gdalwarp", "-q", "-t_srs", "EPSG:4326", "-r", "bilinear", str(fl.dir / "dem.tif"), str(geo)],
                   check=True)
    info2 = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=geo)[3]
    assert info2["source"] == "dem" and info2["dem_offset"] == pytest.approx(info["dem_offset"], abs=0.05)


def test_dem_download_callable_and_refusals(dem_flight, tmp_path):
    fl, (rec, dsm, wh, truth) = dem_flight
    boxes, lines = [], []

    def download(w, s, e, n):
        boxes.append((w, s, e, n))
        return str(fl.dir / "dem.tif")

    info = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=download)[3]
    assert info["source"] == "dem" and len(boxes) == 1
    w, s, e, n = boxes[0]
    lat, lon = fl.truth["origin_latlon"][:2]
    assert w < lon < e and s < lat < n and all(type(v) is float for v in boxes[0])

    info = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=lambda *a: None, progress=lines.append)[3]
    assert info["source"] == "plane" and "dem_reason" not in info and not lines

    def broken(*a):
        raise OSError("no network")

    info = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=broken, progress=lines.append)[3]
    assert info["dem_reason"] == "không đọc / tải được DEM (no network)"
    assert lines == ["  Không dùng DEM để lấp độ cao: " + info["dem_reason"] + "; lấp bằng mặt phẳng nghiêng"]
    assert list(info)[:3] == ["source", "nmad_plane", "dem_reason"]

    # A DEM 3 km off covers none of the grid.
    off = tmp_path / "off.tif"
    gi = subprocess.run(["gdalinfo", str(fl.dir / "dem.tif")], capture_output=True, text=True).stdout
    import re
    ul = [float(v) for v in re.search(r"Upper Left\s*\(\s*([-\d.]+),\s*([-\d.]+)\)", gi).groups()]
    lr = [float(v) for v in re.search(r"Lower Right\s*\(\s*([-\d.]+),\s*([-\d.]+)\)", gi).groups()]
    subprocess.run(["gdal_translate", "-q", "-a_ullr", str(ul[0] + 3000), str(ul[1]), str(lr[0] + 3000), str(lr[1]),
                    str(fl.dir / "dem.tif"), str(off)], check=True)
    info = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=off)[3]
    assert info["source"] == "plane" and info["dem_reason"] == "DEM chỉ phủ 0% vùng có ảnh"
    assert "cv_ref" not in info


def test_tilted_dem_is_refused(simflight_factory):
    fl = simflight_factory(**FLIGHT, dem_tilt=0.3)
    rec, dsm, wh, truth = _scene(fl)
    info = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=fl.dir / "dem.tif")[3]
    assert info["source"] == "plane"
    assert info["dem_reason"] == "DEM lệch nghiêng 17° so với độ cao dựng được (sai tệp / sai vùng?)"
    assert list(info)[-4:] == ["cv_dem", "dem_reason", "zmin", "zmax"]


def test_unmarked_voids_do_not_leak_into_heights(simflight_factory):
    fl = simflight_factory(**FLIGHT, dem_void=30, dem_no_nodata=True)
    rec, dsm, wh, truth = _scene(fl)
    # No mix of a void marker with real heights survives the warp.
    D = L._read_dem(fl.dir / "dem.tif", rec.epsg, rec.origin, -100.0, 100.0, 2.0, 100, 100)
    assert D.dtype == np.float32 and np.isnan(D).any()
    assert np.nanmin(D) > float(truth[2].min()) - 27.5 - 5
    got = L.extend_dsm(rec, dsm, wh[:, 0], wh[:, 1], dem=fl.dir / "dem.tif")
    assert got[3]["source"] == "dem"
    assert _fill_error(got, truth, np.max) < 30.0


# ---------------------------------------------------------------- the DEM prior

def test_dem_prior(dem_flight):
    fl, (rec, dsm, wh, truth) = dem_flight
    assert L.dem_prior(rec, dsm, None)[0] is dsm
    full = dsm[:4] + (np.ones_like(dsm[4]),)
    assert L.dem_prior(rec, full, fl.dir / "dem.tif") == (full, None)
    new, info = L.dem_prior(rec, dsm, fl.dir / "dem.tif")
    x0, y1, Z0, res, sup0 = dsm
    assert new[0] is x0 and new[1] is y1 and new[3] is res and new[4] is sup0
    assert info["source"] == "dem" and list(info)[-1] == "prior_frac"
    far = sup0 == 0
    assert info["prior_frac"] == pytest.approx(far.mean())
    assert np.array_equal(new[2][~far], Z0[~far]) and not np.array_equal(new[2][far], Z0[far])
    # Refused: the input itself with the facts.
    same, info = L.dem_prior(rec, dsm, lambda *a: None)
    assert same is dsm and info["source"] == "plane" and "prior_frac" not in info


def _geotiff(tmp_path, name, values, west, north, cell, epsg=32648, nodata=None):
    """A small GeoTIFF from an ASCII grid through GDAL's tools."""
    h, w = values.shape
    asc = tmp_path / f"{name}.asc"
    rows = "\n".join(" ".join(repr(float(v)) for v in row) for row in values)
    asc.write_text(f"ncols {w}\nnrows {h}\nxllcorner {west}\nyllcorner {north - h * cell}\ncellsize {cell}\n{rows}\n")
    out = tmp_path / f"{name}.tif"
    cmd = ["gdal_translate", "-q", "-ot", "Float32", "-a_srs", f"EPSG:{epsg}"]
    if nodata is not None:
        cmd += ["-a_nodata", str(nodata)]
    subprocess.run(cmd + [str(asc), str(out)], check=True)
    return out


def test_dem_reader_range_footprint_and_errors(tmp_path):
    vals = np.array([[-1000.0, 9000.0, -1000.01], [9000.01, 5.0, 6.0]])
    tif = _geotiff(tmp_path, "r", vals, 500000.0, 2300000.0, 10.0)
    # The same cells in the local frame of an origin 100 m west and 50 m south.
    D = L._read_dem(tif, 32648, [499900.0, 2299950.0, 12.0], 100.0, 50.0, 10.0, 3, 5)
    assert D.dtype == np.float32 and D.shape == (3, 5)
    assert D[0, :3].tolist()[:2] == [-1000.0, 9000.0] and np.isnan(D[0, 2]) and np.isnan(D[1, 0])
    assert D[1, 1:3].tolist() == [5.0, 6.0]
    assert np.isnan(D[:, 3:]).all() and np.isnan(D[2]).all()  # beyond the file
    assert np.isnan(L._read_dem(tif, 32648, [0.0, 0.0], 0.0, 0.0, 10.0, 4, 4)).all()
    with pytest.raises(Exception):
        L._read_dem(tmp_path / "missing.tif", 32648, [0.0, 0.0], 0.0, 0.0, 10.0, 4, 4)
    with pytest.raises(ValueError):
        L._read_dem(tif, 99999, [0.0, 0.0], 0.0, 0.0, 10.0, 4, 4)
