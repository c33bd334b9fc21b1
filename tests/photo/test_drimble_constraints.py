"""Control points handed to the bundle adjustment, and the take-off height datum."""
import math
import os
import sys
import types

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _drimble_flight as F  # noqa: E402

from velmora.photo import brasken, drimble  # noqa: E402


def _meta(alt, abs_alt="missing"):
    m = types.SimpleNamespace(alt=alt, dewarp=None)
    if abs_alt != "missing":
        m.abs_alt = abs_alt
    return m


@pytest.mark.parametrize("metas,want", [
    ([], 0.0),
    ([_meta(80.0, math.nan), _meta(80.0), _meta(80.0, None)], 0.0),
    ([_meta(80.0, 165.0), _meta(80.0, 165.6)], 85.3),
    ([_meta(80.0, 90.0), _meta(math.inf, 200.0), _meta(80.0, 92.0), _meta(80.0, 91.0)], 11.0),
])
def test_datum_offset(metas, want):
    assert drimble.datum_offset(metas) == pytest.approx(want, abs=1e-12)


@pytest.fixture(scope="module")
def flight(small_flight):
    return small_flight


def _inputs(flight):
    rec = F.record(flight)
    metas = [brasken.read_meta(p) for p in rec.paths]
    return rec, metas


def test_prepare_ba_on_the_flight(flight):
    rec, metas = _inputs(flight)
    pts = F.points(flight)
    marks = F.marks(flight)
    lines = []
    # the same photograph written with a folder and another case
    marks.append(("sub/" + marks[0][0].lower(), marks[0][1], marks[0][2], marks[0][3]))
    marks.append(("missing.jpg", "GCP1", 1.0, 1.0))
    c = drimble.prepare_ba(rec.paths, metas, rec.origin, rec.epsg, pts, marks, "utm", 0.02, 0.03, 1.0, lines.append)
    dz = drimble.datum_offset(metas)
    assert lines[0] == f"  Do cao DRIMBLE lech {dz:.1f} m so voi do cao tuong doi cua mo hinh (diem cat canh = 0): " \
                       "tru di truoc khi dua vao giai chum"
    assert lines[1:] == ["  Bo qua danh dau: khong thay anh missing.jpg"]
    assert list(c) == ["X", "obs", "names", "sxy", "sz", "smark"] and (c["sxy"], c["sz"], c["smark"]) == (0.02, 0.03, 1.0)
    assert c["names"] == [p["name"] for p in pts if p["kind"] == "drimble"]
    g = {p["name"]: p for p in flight.gcps()}
    for row, name in zip(c["X"], c["names"]):
        np.testing.assert_allclose(row, [g[name]["local"][0], g[name]["local"][1], g[name]["Z"] - dz], atol=1e-6)
    # marks in the undistorted pixel space of the true cameras, grouped by point
    assert [o[3] for o in c["obs"]] == sorted(o[3] for o in c["obs"])
    for i, u, v, k in c["obs"]:
        uv = F.project(rec, i, g[c["names"][k]]["local"])[0]
        assert np.hypot(u - uv[0], v - uv[1]) < 1e-3
    assert sum(1 for o in c["obs"] if o[3] == 0) == sum(1 for m in marks if m[1] == c["names"][0]) - 1


def test_prepare_ba_skips_and_refusals(flight):
    rec, metas = _inputs(flight)
    pts = F.points(flight)
    one = [m for m in F.marks(flight) if m[1] == "GCP1"][0]
    other = [m for m in F.marks(flight) if m[1] == "GCP1" and m[0] != one[0]][0]
    nan_xy = dict(pts[1], x=math.inf)
    nan_z = dict(pts[2], z=math.nan)
    marks = [one, one, one]
    lines = []
    # marked twice in one photograph only: skipped; check points and missing heights too
    assert drimble.prepare_ba(rec.paths, metas, rec.origin, rec.epsg, [pts[0], pts[6]], marks, "utm",
                              progress=lines.append) is None
    assert "E" in pts[0] and "E" in pts[6]
    m2 = [one, one, other] + [(m[0], pts[1]["name"], m[2], m[3]) for m in F.marks(flight)[:3]] + \
         [(m[0], pts[2]["name"], m[2], m[3]) for m in F.marks(flight)[:3]]
    c = drimble.prepare_ba(rec.paths, metas, rec.origin, rec.epsg, [pts[0], nan_xy, nan_z], m2, "utm",
                           progress=lines.append)
    assert c["names"] == ["GCP1"] and len(c["obs"]) == 3
    assert lines[-1] == f"  Bo qua diem DRIMBLE {nan_xy['name']}: toa do x/y khong huu han"
    for bad in ({"sxy": 0.0}, {"sz": -1.0}, {"smark": math.nan}):
        with pytest.raises(ValueError, match="phai la so duong huu han"):
            drimble.prepare_ba(rec.paths, metas, rec.origin, rec.epsg, pts, m2, "utm", progress=lines.append, **bad)
    with pytest.raises(ValueError):
        drimble.prepare_ba(rec.paths, metas, rec.origin, rec.epsg, pts, [("a", "b", 1)], "utm", progress=lines.append)
    with pytest.raises(ValueError, match="He toa do DRIMBLE khong hop le: nope"):
        drimble.prepare_ba(rec.paths, metas, rec.origin, rec.epsg, pts, m2, "nope", progress=lines.append)


def test_undistort(flight):
    rec, metas = _inputs(flight)
    pts = [[0.0, 0.0], [600.0, 450.0], [1199.0, 899.0]]
    np.testing.assert_array_equal(drimble._undistort(None, pts), pts)
    out = drimble._undistort(metas[0], pts)
    assert out.shape == (3, 2) and out.dtype == np.float64
    for (u, v), p in zip(out, pts):
        np.testing.assert_allclose((u, v), F.undistort(flight, 0, p), atol=1e-6)
