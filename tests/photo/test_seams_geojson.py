"""Seam GeoJSON export, reading a user's edit of it, and keeping an edit made in place."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from pyproj import Transformer
from scipy import ndimage

from velmora.photo import seams

EPSG, X0, Y1, CELL = 32648, 500000.0, 1200000.0, 2.0
NAMES = ["IMG_A.jpg", "Ảnh_Đường_B.JPG", "c\"q\\\t.jpg", "d.jpg", "e.jpg", "f.jpg"]


def grid():
    lab = np.full((12, 16), -1, np.int32)
    lab[0:6, 0:8] = 0
    lab[2, 3] = 5  # a hole in label 0
    lab[0:4, 10:14] = 2
    lab[8:12, 12:16] = 2  # a second piece of label 2
    lab[6, 0] = 1
    lab[7, 1] = 1  # touching only at a corner
    lab[7:12, 4:10] = 5
    return lab


def numbers(c):
    if isinstance(c, list):
        for x in c:
            yield from numbers(x)
    else:
        yield c


def read(path):
    raw = Path(path).read_bytes()
    return raw, json.loads(raw.decode("utf-8"))


def test_export_text_and_features(tmp_path):
    lab = grid()
    out = tmp_path / "x_duong_ghep.geojson"
    n = seams.export_geojson(lab, NAMES, X0, Y1, CELL, EPSG, out)
    raw, doc = read(out)
    assert n == 4 and not raw.startswith(b"\xef\xbb\xbf") and b"\n" not in raw
    text = raw.decode("utf-8")
    assert text == json.dumps(doc, ensure_ascii=False)  # the json module's own text
    assert "Ảnh_Đường_B.JPG" in text
    assert list(doc) == ["type", "name", "features"] and doc["name"] == "duong_ghep"
    feats = doc["features"]
    assert [f["properties"]["so"] for f in feats] == [0, 1, 2, 5]
    assert [list(f) for f in feats] == [["type", "properties", "geometry"]] * 4
    props = {f["properties"]["so"]: f["properties"] for f in feats}
    assert props[2]["anh"] == NAMES[2] and props[1]["anh"] == NAMES[1]
    assert [props[k]["dien_tich_m2"] for k in (0, 1, 2, 5)] == [47 * 4.0, 2 * 4.0, 32 * 4.0, 31 * 4.0]
    geo = {f["properties"]["so"]: f["geometry"] for f in feats}
    assert geo[0]["type"] == "Polygon" and len(geo[0]["coordinates"]) == 2  # shell and hole
    assert geo[1]["type"] == "MultiPolygon" and len(geo[1]["coordinates"]) == 2
    assert geo[2]["type"] == "MultiPolygon" and len(geo[2]["coordinates"]) == 2
    values = list(numbers([g["coordinates"] for g in geo.values()]))
    assert values and all(len(repr(v).split(".")[1]) <= 7 for v in values)
    lon, lat = Transformer.from_crs(EPSG, 4326, always_xy=True).transform(X0, Y1)
    ring = np.array(geo[0]["coordinates"][0])
    assert np.abs(ring - [lon, lat]).min(0).max() < 1e-6  # lon/lat order, north-west corner present
    info = subprocess.run(["ogrinfo", "-al", "-so", str(out)], capture_output=True, text=True)
    assert info.returncode == 0 and "Feature Count: 4" in info.stdout


def test_export_areas_and_empty_grid(tmp_path):
    lab = np.full((100, 100), -1, np.int32)
    lab[:, :] = 0
    lab[0, :10] = 1
    out = tmp_path / "a.geojson"
    assert seams.export_geojson(lab, ["x", "y"], X0, Y1, 0.5, EPSG, out) == 2
    text = out.read_text(encoding="utf-8")
    assert '"dien_tich_m2": 2497.5' in text and '"dien_tich_m2": 2.5' in text
    lab[:] = 0
    seams.export_geojson(lab, ["x"], X0, Y1, 0.5, EPSG, out)
    assert '"dien_tich_m2": 2500.0' in out.read_text(encoding="utf-8")
    assert seams.export_geojson(np.full((3, 3), -1, np.int32), [], X0, Y1, 1.0, EPSG, out) == 0
    assert out.read_text() == '{"type": "FeatureCollection", "name": "duong_ghep", "features": []}'


def test_export_failures_leave_the_old_file(tmp_path):
    out = tmp_path / "s.geojson"
    out.write_text("old")
    with pytest.raises(IndexError):
        seams.export_geojson(grid(), NAMES[:3], X0, Y1, CELL, EPSG, out)
    with pytest.raises(ValueError):
        seams.export_geojson(grid(), NAMES, X0, Y1, CELL, 999999, out)
    with pytest.raises(OSError):
        seams.export_geojson(grid(), NAMES, X0, Y1, CELL, EPSG, tmp_path / "no" / "s.geojson")
    assert out.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["s.geojson"]


def near_border(lab):
    """Cells with a neighbour (8-connected) of another label."""
    out = np.zeros(lab.shape, bool)
    for v in np.unique(lab):
        m = lab == v
        out |= ndimage.binary_dilation(~m, np.ones((3, 3))) & m
    return out


@pytest.mark.parametrize("form", ["as written", "reprojected", "with BOM"])
def test_round_trip_through_the_edit_reader(tmp_path, form):
    rng = np.random.default_rng(3)
    lab = ndimage.zoom(rng.integers(-1, 4, size=(6, 8)), 5, order=0).astype(np.int32)  # 30 x 40
    path = tmp_path / "s.geojson"
    seams.export_geojson(lab, NAMES[:4], X0, Y1, CELL, EPSG, path)
    if form == "reprojected":
        again = tmp_path / "utm.geojson"
        subprocess.run(["ogr2ogr", "-f", "GeoJSON", "-t_srs", f"EPSG:{EPSG}", str(again), str(path)], check=True)
        assert "crs" in json.loads(again.read_text())
        path = again
    elif form == "with BOM":
        path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
    fixed, count, unknown = seams.read_edit(path, NAMES[:4], X0, Y1, CELL, 30, 40, str(EPSG))
    assert fixed.dtype == np.int32 and fixed.shape == (30, 40)
    assert count == len(set(lab[lab >= 0].tolist())) and unknown == []
    inner = ~near_border(lab)
    assert (fixed[inner] == lab[inner]).all()


def lonlat_box(r0, c0, r1, c1):
    """A polygon in lon/lat whose vertices are the grid corners of rows r0..r1, columns c0..c1."""
    tr = Transformer.from_crs(EPSG, 4326, always_xy=True)
    pts = [(X0 + c * CELL, Y1 - r * CELL) for r, c in [(r0, c0), (r0, c1), (r1, c1), (r1, c0), (r0, c0)]]
    return {"type": "Polygon", "coordinates": [[list(tr.transform(x, y)) for x, y in pts]]}


def test_edit_reader_rules(tmp_path):
    names = ["IMG_A.jpg", "Ảnh_B.JPG", "c.jpg"]
    box = lonlat_box(1, 1, 4, 4)
    feats = [
        {"properties": {"anh": "  img_a.JPG "}, "geometry": lonlat_box(0, 0, 3, 3)},
        {"properties": {"anh": "", "so": 1}, "geometry": lonlat_box(2, 2, 5, 5)},  # later: wins the overlap
        {"properties": {"anh": None, "so": " 2 "}, "geometry": lonlat_box(6, 0, 8, 2)},
        {"properties": {"anh": "ẢNH_b.jpg"}, "geometry": lonlat_box(6, 6, 8, 8)},  # Vietnamese capitals
        {"properties": {"anh": "nope.jpg", "so": 1}, "geometry": box},
        {"properties": {"so": -1}, "geometry": box},
        {"properties": {"so": 3}, "geometry": box},
        {"properties": {"so": 1.0}, "geometry": box},
        {"geometry": box},
        {"properties": {"anh": None, "so": "x"}, "geometry": box},
        {"properties": {"anh": "IMG_A.jpg"}, "geometry": None},
        {"properties": {"so": "--3"}, "geometry": box},
        {"properties": {"anh": "/photos/IMG_A.jpg"}, "geometry": box},
        {"properties": {"anh": "c.jpg"}, "geometry": lonlat_box(100, 100, 101, 101)},  # off the grid
    ]
    path = tmp_path / "e.geojson"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": feats}), encoding="utf-8")
    fixed, count, unknown = seams.read_edit(path, names, X0, Y1, CELL, 10, 10, EPSG)
    assert unknown == ["nope.jpg", "-1", "3", "1.0", "?", "None", "IMG_A.jpg", "--3", "/photos/IMG_A.jpg"]
    want = np.full((10, 10), -1, np.int32)
    want[0:3, 0:3] = 0
    want[2:5, 2:5] = 1
    want[6:8, 0:2] = 2
    want[6:8, 6:8] = 1
    assert (fixed == want).all()
    assert count == 5


def test_edit_reader_crs_names_and_failures(tmp_path):
    tr = Transformer.from_crs(EPSG, 4326, always_xy=True)
    utm = {"type": "Polygon", "coordinates": [[[X0, Y1], [X0 + 4, Y1], [X0 + 4, Y1 - 4], [X0, Y1 - 4], [X0, Y1]]]}
    lonlat = lonlat_box(0, 0, 2, 2)
    path = tmp_path / "e.geojson"

    def run(doc, names=("a",)):
        path.write_text(json.dumps(doc))
        return seams.read_edit(path, list(names), X0, Y1, CELL, 3, 3, EPSG)

    feature = lambda g: {"properties": {"anh": "a"}, "geometry": g}
    for name, geom in [("urn:ogc:def:crs:EPSG::32648", utm), ("EPSG:32648", utm), ("EPSG:4326", lonlat),
                       ("urn:ogc:def:crs:EPSG::84", lonlat), ("urn:ogc:def:crs:OGC:1.3:CRS84", lonlat), ("epsg:32648", lonlat)]:
        fixed, count, _ = run({"crs": {"properties": {"name": name}}, "features": [feature(geom)]})
        assert count == 1 and (fixed[:2, :2] == 0).all() and (fixed[2] == -1).all(), name
    fixed, count, unknown = run({"type": "FeatureCollection"})
    assert (fixed == -1).all() and count == 0 and unknown == []
    assert run({"features": ""})[1] == 0
    # a name that several photos carry (flights merged from several folders): placed
    # through "so" only, and only on a photo of that name; otherwise unknown
    shared = ("DJI_0001.JPG", "dji_0001.jpg", "DJI_0002.JPG")
    by = lambda props: {"features": [{"properties": props, "geometry": lonlat}]}
    for props, want, unk in [
        ({"anh": "DJI_0001.JPG"}, -1, ["DJI_0001.JPG"]),
        ({"anh": "DJI_0001.JPG", "so": 1}, 1, []),
        ({"anh": "dji_0001.jpg", "so": 0}, 0, []),
        ({"anh": "DJI_0001.JPG", "so": 2}, -1, ["DJI_0001.JPG"]),  # "so" names another photo
        ({"anh": "DJI_0002.JPG", "so": 0}, 2, []),  # a unique name still wins over "so"
    ]:
        fixed, count, unknown = run(by(props), names=shared)
        assert fixed[0, 0] == want and unknown == unk and count == (want >= 0), props
    for bad in ["{", "[]", '{"features": null}', '{"features": [1]}', '{"crs": [1]}', '{"features": "ab"}']:
        path.write_text(bad)
        with pytest.raises(ValueError):
            seams.read_edit(path, ["a"], X0, Y1, CELL, 3, 3, EPSG)
    with pytest.raises(OSError):
        seams.read_edit(tmp_path / "missing.geojson", ["a"], X0, Y1, CELL, 3, 3, EPSG)


def test_keep_edit(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    seam = tmp_path / "m_duong_ghep.geojson"
    seam.write_text("edited")
    kept = tmp_path / "m_duong_ghep_sua.geojson"
    assert seams.keep_edit(None, str(seam)) is None and seams.keep_edit("", str(seam)) is None
    missing = tmp_path / "gone.geojson"
    assert seams.keep_edit(missing, str(seam)) is missing and not kept.exists()
    assert seams.keep_edit(str(seam), None) == str(seam) and seams.keep_edit(str(seam), "") == str(seam)
    other = tmp_path / "other.geojson"
    other.write_text("x")
    assert seams.keep_edit(other, str(seam)) is other
    kept.write_text("older")
    assert seams.keep_edit("m_duong_ghep.geojson", str(seam)) == str(kept)  # relative path
    assert kept.read_text() == "edited"
    upper = str(tmp_path / "M_DUONG_GHEP.geojson")
    assert seams.keep_edit(str(seam), upper) == str(tmp_path / "M_DUONG_GHEP_sua.geojson")
    # the seam file reached through a link is the seam file
    (tmp_path / "sub").mkdir()
    link = tmp_path / "sub" / "link.geojson"
    link.symlink_to(seam)
    kept.unlink()
    assert seams.keep_edit(str(link), str(seam)) == str(kept) and kept.read_text() == "edited"
    assert not [p for p in os.listdir(tmp_path) if ".tmp" in p]
