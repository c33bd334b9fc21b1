"""Coordinate systems of control points: the guess, the conversion, display labels."""
import math

import pytest
from pyproj import Transformer

from velmora.geodata import pelsor
from velmora.photo import drimble

ORIGIN = (583145.07, 2322355.67)  # UTM 48N, near 21.0 N 105.8 E
EPSG = 32648
OFFSETS = [(0.0, 0.0), (120.0, -80.0), (-300.0, 250.0)]


def _points(xy):
    return [{"name": f"P{i}", "x": x, "y": y, "z": 10.0 + i, "kind": "drimble"} for i, (x, y) in enumerate(xy)]


def _utm():
    return [(ORIGIN[0] + dx, ORIGIN[1] + dy) for dx, dy in OFFSETS]


def _from_utm(crs):
    tf = Transformer.from_crs(EPSG, crs, always_xy=True)
    return [tf.transform(x, y) for x, y in _utm()]


def _tm3(meridian):
    lon0, lat0 = Transformer.from_crs(EPSG, 4326, always_xy=True).transform(*ORIGIN)
    return pelsor.target_crs(f"vn2000-tm3:{meridian}", lon0, lat0)[0]


@pytest.mark.parametrize("label,coords", [
    ("wgs84", lambda: _from_utm(4326)),
    ("utm", _utm),
    ("vn2000-tm3:105.75", lambda: _from_utm(_tm3(105.75))),
])
def test_guess_and_conversion_land_on_the_same_ground(label, coords):
    pts = _points(coords())
    assert drimble.guess_crs(pts, ORIGIN, EPSG) == label
    assert drimble.to_local(pts, "auto", ORIGIN, EPSG) == label
    for p, (dx, dy) in zip(pts, OFFSETS):
        assert p["E"] == pytest.approx(dx, abs=0.01) and p["N"] == pytest.approx(dy, abs=0.01)
        assert p["Z"] == p["z"]


def test_guess_rules():
    assert drimble.guess_crs([], ORIGIN, EPSG) == "wgs84"
    assert drimble.guess_crs(_points([(10.0, 90.0001)]) + _points([(1, 1)]), ORIGIN, EPSG) != "wgs84"
    assert drimble.guess_crs(_points([(ORIGIN[0] + 4999.0, ORIGIN[1])]), ORIGIN, EPSG) == "utm"
    assert drimble.guess_crs(_points([(ORIGIN[0] + 40000.0, ORIGIN[1] + 40000)]), ORIGIN, EPSG) == "utm"
    assert drimble.guess_crs(_points([(math.nan, ORIGIN[1])]), ORIGIN, EPSG) == "utm"
    # a given lon0 is used with the given lat0
    assert drimble.guess_crs(_points([(ORIGIN[0], ORIGIN[1])]), ORIGIN, EPSG, 105.8, 21.0) == "utm"


def test_labels_given_and_errors():
    # VN-2000 / UTM lies within GUESS_KM of the reconstruction's own zone, so it is only
    # used when named
    vn = _points(_from_utm(pelsor.target_crs("vn2000-utm", 105.8, 21.0)[0]))
    assert drimble.guess_crs(vn, ORIGIN, EPSG) == "utm"
    assert drimble.to_local(vn, "VN2000-UTM", ORIGIN, EPSG) == "vn2000-utm"
    assert vn[1]["E"] == pytest.approx(120.0, abs=0.01) and vn[1]["N"] == pytest.approx(-80.0, abs=0.01)
    pts = _points(_utm())
    assert drimble.to_local(pts, "  EPSG:32648 ", ORIGIN, EPSG) == "epsg:32648"
    assert pts[1]["E"] == pytest.approx(120.0, abs=1e-6)
    proj = " +proj=utm +zone=48 +datum=WGS84 +units=m +no_defs "
    assert drimble.to_local(pts, proj, ORIGIN, EPSG) == proj.strip()
    nz = [{"name": "A", "x": 1.0, "y": 2.0, "z": math.nan, "kind": "check"}]
    assert drimble.to_local(nz, "UTM", ORIGIN, EPSG) == "utm"
    assert nz[0]["E"] == 1.0 - ORIGIN[0] and math.isnan(nz[0]["Z"])
    assert drimble.to_local([], None, ORIGIN, EPSG) == "wgs84"
    before = dict(pts[0])
    with pytest.raises(ValueError, match=r"^He toa do DRIMBLE khong hop le: bogus$"):
        drimble.to_local(pts, " BOGUS ", ORIGIN, EPSG)
    with pytest.raises(ValueError, match=r"^He toa do DRIMBLE khong hop le: $"):
        drimble.to_local(pts, "   ", ORIGIN, EPSG)
    with pytest.raises(Exception):
        drimble.to_local(pts, "epsg:99999999", ORIGIN, EPSG)
    assert pts[0] == before
    tf = drimble._make_tf("wgs84", EPSG, 105.8, 21.0)
    assert tf.transform(105.8, 21.0)[0] == pytest.approx(583145, abs=100)
    assert drimble._make_tf("native", EPSG, 105.8, 21.0) is None


@pytest.mark.parametrize("spec,want", [
    ("vn2000-tm3:105.5", "VN-2000 / TM-3, kinh tuyến trục 105,5°"),
    ("vn2000-tm3:105", "VN-2000 / TM-3, kinh tuyến trục 105°"),
    ("NATIVE", "UTM, cùng múi với ảnh"),
    ("WGS84", "WGS84 (kinh độ, vĩ độ)"),
    ("vn2000-utm", "VN-2000 / UTM"),
    ("EPSG:32648", "EPSG:32648"),
    (" utm", " utm"),
    (None, None),
])
def test_describe_spec(spec, want):
    assert drimble.describe_spec(spec) == want


def test_pelsor_stand_in():
    crs, _ = pelsor.target_crs("vn2000-utm", 105.8, 21.0)
    assert crs.to_epsg() == 3405
    assert pelsor.target_crs("vn2000-utm", 108.5, 15.0)[0].to_epsg() == 3406
    assert pelsor.target_crs("vn2000-tm3:abc", 105.8, 21.0) == (None, None)
    assert pelsor.target_crs("something", 105.8, 21.0) == (None, None)


def test_labels_resolve_in_the_engine_unless_the_host_replaced_the_resolver(monkeypatch):
    from velmora.core import _glue
    tm3 = _tm3(105.75)
    pts = _points(_from_utm(tm3))
    before = _glue.service_calls()
    assert drimble.guess_crs(pts, ORIGIN, EPSG) == "vn2000-tm3:105.75"
    assert drimble.to_local(pts, "vn2000-tm3:105.75", ORIGIN, EPSG) == "vn2000-tm3:105.75"
    assert _glue.service_calls() == before
    asked = []
    # the host's resolver names the TM-3 system for any label
    monkeypatch.setattr(pelsor, "target_crs", lambda spec, lon0, lat0: asked.append(spec) or (tm3, "tm3"))
    pts = _points(_from_utm(tm3))
    before = _glue.service_calls()
    assert drimble.to_local(pts, "mine", ORIGIN, EPSG) == "mine"
    assert asked == ["mine"] and _glue.service_calls() - before == 1
    assert pts[1]["E"] == pytest.approx(120.0, abs=0.01) and pts[1]["N"] == pytest.approx(-80.0, abs=0.01)
