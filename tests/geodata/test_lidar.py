import os
import struct
import subprocess
import sys

import numpy as np
import pyproj
import pytest

import lasfix
from velmora.core import _glue
from velmora.geodata import lidar

LasError = lidar.LasError
UTM48 = pyproj.CRS.from_epsg(32648).to_wkt()
# laspy reads a point format only inside the LAS versions that define it.
LASPY_OK = {(1, 0): (0, 1), (1, 2): (0, 1, 2, 3), (1, 3): (0, 1, 2, 3, 4, 5), (1, 4): tuple(range(11))}


def concat(chunks):
    chunks = list(chunks)
    return {k: np.concatenate([c[k] for c in chunks]) for k in chunks[0]}


# ---------------------------------------------------------------- constants


def test_module_constants_and_error_type():
    assert lidar.CHUNK == 4000000 and lidar.GRID_CELLS == 16000000
    assert lidar.BASE_LEN == lasfix.BASE_LEN
    assert lidar.RGB_AT == lasfix.RGB_AT
    assert lidar.UNIT_M == {9001: 1.0, 9002: 0.3048, 9003: 0.3048006096012192}
    assert lidar.UNIT_M[9003] == lidar.US_FT == 1200 / 3937
    assert issubclass(LasError, ValueError) and LasError.__module__ == "velmora.geodata.lidar"
    with pytest.raises(ValueError):
        raise LasError("x")


# ---------------------------------------------------------------- decoding


@pytest.mark.parametrize("version,fmt", [(v, f) for v in [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4)]
                                         for f in range(11)])
def test_every_format_in_every_version_decodes(tmp_path, version, fmt):
    pts = lasfix.points(fmt, 60, seed=fmt)
    pts["cls"][:3] = 12  # the overlap class of formats 0-5
    rec = lasfix.BASE_LEN[fmt] + 5  # extra bytes per point are accepted
    path, _ = lasfix.write_las(tmp_path / "a.las", fmt=fmt, version=version, pts=pts, rec=rec)
    lf = lidar.open_las(path)
    assert (lf.version, lf.fmt, lf.rec, lf.n, lf.compressed) == (version, fmt, rec, 60, False)
    assert lf.has_rgb == (fmt in lasfix.RGB_AT)
    got = concat(lf.chunks(size=17, keep_withheld=True))
    exp = lasfix.expected(fmt, pts)
    assert list(got) == list(exp)
    for k in exp:
        assert got[k].dtype == exp[k].dtype or k in ("withheld", "overlap"), k
        np.testing.assert_array_equal(got[k], exp[k], err_msg=k)
    assert got["xyz"].dtype == np.float64 and got["withheld"].dtype == bool
    if fmt in LASPY_OK.get(version, ()):
        laspy = pytest.importorskip("laspy")
        las = laspy.read(str(path))
        np.testing.assert_allclose(got["xyz"], np.column_stack([las.x, las.y, las.z]), rtol=0, atol=1e-9)
        np.testing.assert_array_equal(got["intensity"], las.intensity)
        np.testing.assert_array_equal(got["ret"], las.return_number)
        np.testing.assert_array_equal(got["nret"], las.number_of_returns)
        np.testing.assert_array_equal(got["cls"], las.classification)
        np.testing.assert_array_equal(got["withheld"], las.withheld)
        if fmt >= 6:
            np.testing.assert_array_equal(got["overlap"], las.overlap)
        if fmt in lasfix.RGB_AT:
            np.testing.assert_array_equal(got["rgb"], np.column_stack([las.red, las.green, las.blue]) >> 8)


def test_bit_fields_and_coordinates(tmp_path):
    pts = lasfix.points(1, 3)
    path, recs = lasfix.write_las(tmp_path / "a.las", fmt=1, pts=pts, scale=(0.01, 0.01, 0.01),
                                  offset=(1000.0, 0, 0))
    lf = lidar.open_las(path)
    b = recs.copy()
    b[0, 0:4] = np.array([-1], "<i4").view(np.uint8)
    b[0, 14], b[0, 15] = 0x1A, 172  # ret 2 of 3; withheld, synthetic, class 12
    d = lf._decode(b)
    assert d["xyz"][0, 0] == pytest.approx(999.99)
    assert (d["ret"][0], d["nret"][0], d["cls"][0], d["overlap"][0], d["withheld"][0]) == (2, 3, 12, True, True)
    path6, recs6 = lasfix.write_las(tmp_path / "b.las", fmt=6, version=(1, 4), n=3)
    lf6 = lidar.open_las(path6)
    b = recs6.copy()
    b[:, 14] = 0x35
    b[:, 15] = [0, 8, 4]
    b[:, 16] = 12
    d = lf6._decode(b)
    assert d["ret"].tolist() == [5] * 3 and d["nret"].tolist() == [3] * 3
    assert d["overlap"].tolist() == [False, True, False] and d["withheld"].tolist() == [False, False, True]
    empty = lf6._decode(np.zeros((0, 30), np.uint8))
    assert empty["xyz"].shape == (0, 3) and len(empty["cls"]) == 0


def test_blocks_thinning_and_withheld_filter(tmp_path):
    pts = lasfix.points(0, 25)
    pts["withheld"][:] = False
    pts["withheld"][[3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]] = True
    path, _ = lasfix.write_las(tmp_path / "a.las", fmt=0, pts=pts)
    lf = lidar.open_las(path)
    blocks = list(lf._raw_blocks(4))
    assert [b.shape for b in blocks] == [(4, 20)] * 6 + [(1, 20)]
    assert not blocks[0].flags.writeable
    ids = np.arange(25)
    xs = lasfix.expected(0, pts)["xyz"][:, 0]

    def kept(**kw):
        got = concat(lf.chunks(**kw))["xyz"][:, 0]
        return [int(ids[np.flatnonzero(xs == x)[0]]) for x in got]

    assert kept(size=10, step=3, keep_withheld=True) == [0, 3, 6, 9, 10, 13, 16, 19, 20, 23]
    assert kept(size=10, step=3) == [0, 6, 9, 20, 23]
    for step in (1, 0, -2):
        assert kept(size=10, step=step, keep_withheld=True) == list(range(25))
    # a block of withheld records only is yielded with zero rows, keys in decode order
    chunks = list(lf.chunks(size=10))
    assert [len(c["cls"]) for c in chunks] == [9, 0, 5]
    assert list(chunks[1]) == list(chunks[0]) and chunks[1]["xyz"].shape == (0, 3)
    assert lf.chunks() is not None  # creating the sequence reads nothing


def test_empty_file_and_lazy_errors(tmp_path):
    path, _ = lasfix.write_las(tmp_path / "e.las", fmt=2, n=0, bounds=(0,) * 6)
    lf = lidar.open_las(path)
    assert lf.n == 0 and list(lf.chunks()) == [] and lf.rgb16() is False
    # a point count beyond the file: opening works, the first block raises
    bad, _ = lasfix.write_las(tmp_path / "t.las", fmt=0, n=10, truncate=227 + 20 * 5)
    lf = lidar.open_las(bad)
    it = lf.chunks()
    with pytest.raises(LasError, match="vuot qua cuoi tep"):
        next(it)
    assert list(it) == []


# ---------------------------------------------------------------- colour depth


def test_colour_depth_decision(tmp_path):
    pts = lasfix.points(2, 20, rgb_max=255)
    pts["rgb"][0] = (255, 0, 0)
    path, _ = lasfix.write_las(tmp_path / "a.las", fmt=2, pts=pts)
    lf = lidar.open_las(path)
    assert lf._rgb16 is None and lf.rgb16() is False and lf._rgb16 is False
    pts["rgb"][0] = (256, 65535, 255)
    path, _ = lasfix.write_las(tmp_path / "b.las", fmt=2, pts=pts)
    lf = lidar.open_las(path)
    assert concat(lf.chunks(keep_withheld=True))["rgb"][0].tolist() == [1, 255, 0]
    assert lf._rgb16 is True
    assert lidar.open_las(lasfix.write_las(tmp_path / "c.las", fmt=1, n=5)[0]).rgb16() is False


def test_colour_sample_misses_odd_records(tmp_path):
    # 400000 records: every second one is sampled, so a 300 in an odd record stays 8-bit
    n = 400000
    pts = lasfix.points(2, n, rgb_max=255)
    pts["rgb"][1] = (300, 0, 0)
    path, _ = lasfix.write_las(tmp_path / "a.las", fmt=2, pts=pts)
    lf = lidar.open_las(path)
    assert lf.rgb16() is False
    assert lf._decode(next(lf._raw_blocks(2)))["rgb"][1, 0] == 255


# ---------------------------------------------------------------- header and records


def test_header_fields(tmp_path):
    p, _ = lasfix.write_las(tmp_path / "b.las", fmt=0, n=3, bounds=(2, 10, 4, 20, 1, 3))
    assert lidar.open_las(p).bounds == (2, 10, 4, 20, 1, 3)
    cases = [  # (writer overrides, expected n, expected compressed / fmt)
        (dict(version=(1, 4), legacy=1000, n64=0), 1000),
        (dict(version=(1, 4), legacy=1000, n64=5000000000), 5000000000),
        (dict(version=(1, 4), legacy=7, n64=99, hsize=350), 7),
        (dict(version=(2, 0), legacy=7, n64=99), 99),
        (dict(version=(1, 3), legacy=7, tail=b"\xff" * 40), 7),
    ]
    for kw, n in cases:
        p, _ = lasfix.write_las(tmp_path / "a.las", fmt=0, n=5, **kw)
        assert lidar.LasFile(p).n == n, kw
    for raw in (131, 67):
        lf = lidar.LasFile(lasfix.write_las(tmp_path / "c.las", fmt=3, n=2, raw_fmt=raw)[0])
        assert (lf.fmt, lf.compressed) == (3, True)


def test_header_only_file_and_record_list(tmp_path):
    # header of exactly 227 bytes announcing records that are not there
    p = tmp_path / "h.las"
    lasfix.write_las(p, fmt=0, n=0, vlrs=[("a", 1, b"x")], bounds=(0,) * 6)
    p.write_bytes(p.read_bytes()[:227])
    assert lidar.LasFile(p).vlrs == []
    big = os.urandom(70000)
    vl = [("LASF_Projection\0junk", 7, b""), ("ABCDEFGHIJKLMNOP", 8, b"pay"),
          (b"A\xe9B", 9, b""), ("LASF_Projection", 4000, big, True), ("waveform", 65535, b"w" * 1000, True)]
    p, _ = lasfix.write_las(tmp_path / "v.las", fmt=6, version=(1, 4), n=4, vlrs=vl)
    lf = lidar.LasFile(p)
    assert lf.vlrs[:3] == [("LASF_Projection", 7, b""), ("ABCDEFGHIJKLMNOP", 8, b"pay"), ("A\ufffdB", 9, b"")]
    assert lf.vlrs[3] == ("LASF_Projection", 4000, big)
    # other extended records (waveform data) are listed but their payloads not read
    assert lf.vlrs[4] == ("waveform", 65535, b"")
    for kw in (dict(ev_off=0), dict(nev=0)):
        p, _ = lasfix.write_las(tmp_path / "w.las", fmt=6, version=(1, 4), n=4, vlrs=vl, **kw)
        assert len(lidar.LasFile(p).vlrs) == 3
    # three announced records, two complete before the end of the file
    p, _ = lasfix.write_las(tmp_path / "x.las", fmt=0, n=0, bounds=(0,) * 6,
                            vlrs=[("a", 1, b"12"), ("b", 2, b"")])
    data = bytearray(p.read_bytes())
    struct.pack_into("<I", data, 100, 3)
    p.write_bytes(bytes(data) + b"\0" * 20)
    assert [v[0] for v in lidar.LasFile(p).vlrs] == ["a", "b"]


MALFORMED = [
    # (name, writer overrides, post-edit, error text, raised at open)
    ("short file", dict(n=0), lambda d: d[:226], "Khong phai tep LAS / LAZ: bad.las", True),
    ("no signature", dict(n=2), lambda d: b"LASG" + d[4:], "Khong phai tep LAS / LAZ: bad.las", True),
    ("format 11", dict(n=2, raw_fmt=11), None, "Dang diem LAS 11 khong ho tro.", True),
    ("short record", dict(fmt=1, n=2, rec=26), None, "Do dai ban ghi 26 ngan hon dang diem 1 (28 byte).", True),
    ("1.4 header cut", dict(version=(1, 4), n=0), lambda d: d[:250], "Header LAS 1.4 bi cat", True),
    ("VLR overrun", dict(n=0, vlrs=[("a", 1, b"xyz")]), lambda d: d[:-1], "VLR 'a' 1 dai 3 byte vuot", True),
    ("EVLR overrun", dict(version=(1, 4), fmt=6, n=2, vlrs=[("LASF_Projection", 2112, b"x" * 50, True)]),
     lambda d: d[:-10], "EVLR 'LASF_Projection' 2112 dai 50 byte vuot", True),
    ("points cut", dict(n=10), lambda d: d[:-1], "vuot qua cuoi tep bad.las", False),
    ("offset beyond end", dict(n=1, data_offset=10**6), lambda d: d[:400], "vuot qua cuoi tep", False),
    ("count beyond end", dict(version=(1, 4), fmt=6, n=3, n64=2**63), None, "vuot qua cuoi tep", False),
]


@pytest.mark.parametrize("name,kw,edit,msg,at_open", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_files(tmp_path, name, kw, edit, msg, at_open):
    kw = dict(kw)
    kw.setdefault("fmt", 0)
    if kw.get("n") == 0:
        kw.setdefault("bounds", (0,) * 6)
    p, _ = lasfix.write_las(tmp_path / "bad.las", **kw)
    if edit:
        p.write_bytes(edit(p.read_bytes()))
    if at_open:
        with pytest.raises(LasError) as e:
            lidar.LasFile(p)
    else:
        lf = lidar.LasFile(p)
        with pytest.raises(LasError) as e:
            next(lf.chunks())
        with pytest.raises(LasError):
            lidar.survey(p, progress=lambda m: None)
    assert msg in str(e.value)


def test_file_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        lidar.open_las(tmp_path / "missing.las")
    with pytest.raises(IsADirectoryError):
        lidar.open_las(tmp_path)


# ---------------------------------------------------------------- coordinate systems


def crs_of(tmp_path, vlrs, crs=None):
    p, _ = lasfix.write_las(tmp_path / "c.las", fmt=6, version=(1, 4), n=2, vlrs=vlrs)
    lf = lidar.LasFile(p, crs)
    return lf.crs, lf.zunit, lf.crs_source


def test_crs_from_records(tmp_path):
    g = lasfix.geokeys_vlr
    wkt = UTM48.encode()
    cases = [
        ([lasfix.wkt_vlr(UTM48), g({3072: 3405, 4099: 9002})], "WGS 84 / UTM zone 48N", None, "WKT"),
        ([("LASF_Projection", 2112, b"garbage\0"), ("LASF_Projection", 2112, wkt + b"\0\xffxx")],
         "WGS 84 / UTM zone 48N", None, "WKT"),
        ([("LASF_Projection", 2112, b"garbage"), g({3072: 3405})], "VN-2000 / UTM zone 48N", None, "GeoKeys"),
        ([g({3072: 3405}), g({3072: 32648}, ext=True)], "WGS 84 / UTM zone 48N", None, "GeoKeys"),
        ([g({}, extra=[(3072, 34736, 1, 0)])], None, None, "khong co"),
        ([g({1024: 1})], None, None, "GeoKeys tu dinh nghia"),
        ([g({3072: 32767, 2048: 4326})], None, None, "GeoKeys tu dinh nghia"),
        ([g({2048: 4326, 4099: 9003})], "WGS 84", lidar.US_FT, "GeoKeys"),
        ([g({3072: 3405, 4096: 5703, 4099: 9001})], "VN-2000 / UTM zone 48N + NAVD88 height", 1.0, "GeoKeys"),
        ([g({3072: 3405, 4096: 32767, 4099: 9002})], "VN-2000 / UTM zone 48N", 0.3048, "GeoKeys"),
        ([g({3072: 3405, 4099: 9005})], "VN-2000 / UTM zone 48N", None, "GeoKeys"),
        ([g({3072: 12345})], None, None, "GeoKeys EPSG:12345 khong nhan ra"),
        ([g({3072: 3405, 4096: 4326})], None, None, "GeoKeys EPSG:3405 khong nhan ra"),
        ([("LASF_Projection", 34735, b"\1\0\1\0\0")], None, None, "khong co"),
        ([g({})], None, None, "khong co"),
        ([], None, None, "khong co"),
    ]
    for vlrs, name, zunit, source in cases:
        crs, z, src = crs_of(tmp_path, vlrs)
        assert (None if crs is None else crs.name, z, src) == (name, zunit, source), (vlrs, src)
    crs, z, src = crs_of(tmp_path, [g({3072: 3405, 4096: 5703, 4099: 9001})])
    assert crs.is_compound and [c.name for c in crs.sub_crs_list] == ["VN-2000 / UTM zone 48N", "NAVD88 height"]
    # the caller's CRS wins over the file's own
    crs, z, src = crs_of(tmp_path, [g({3072: 3405, 4099: 9002})], crs="EPSG:32648")
    assert (crs.to_epsg(), z, src) == (32648, None, "nguoi dung")


def test_geokey_directory(tmp_path):
    pay = lasfix.geokeys_payload({3072: 3405, 1024: 1}, extra=[(3072, 0, 1, 32648), (4099, 34736, 1, 0)])
    vl = [("LASF_Projection", 34735, pay + b"\x07")]  # odd length: last byte dropped
    assert lidar._geokeys(vl) == {3072: 32648, 1024: 1}
    assert list(lidar._geokeys(vl)) == [3072, 1024]
    more = struct.pack("<8H", 1, 1, 0, 1, 3072, 0, 1, 3405) + struct.pack("<4H", 2048, 0, 1, 4326)
    assert lidar._geokeys([("LASF_Projection", 34735, more)]) == {3072: 3405}
    short = struct.pack("<10H", 1, 1, 0, 2, 3072, 0, 1, 3405, 1024, 0)
    with pytest.raises(ValueError):
        lidar._geokeys([("LASF_Projection", 34735, short)])
    with pytest.raises(ValueError):
        crs_of(tmp_path, [("LASF_Projection", 34735, short)])


def test_vertical_datum():
    C = pyproj.CRS
    assert lidar.vertical_datum(None) == ("khong ro", "")
    assert lidar.vertical_datum(C("EPSG:3405+5703")) == ("geoid", "NAVD88 height")
    assert lidar.vertical_datum(C.from_epsg(4979)) == ("elipxoit", "WGS 84")
    assert lidar.vertical_datum(C.from_epsg(4978)) == ("elipxoit", "WGS 84")
    for code in (4326, 32648):
        assert lidar.vertical_datum(C.from_epsg(code)) == ("khong ro", "he toa do chi co mat bang")


# ---------------------------------------------------------------- transforms


def test_to_epsg(tmp_path):
    xyz = np.array([[500000.0, 1000000.0, 10.0], [500100.0, 1000050.0, 20.0]])
    lf = lidar.LasFile(lasfix.write_las(tmp_path / "a.las", fmt=0, n=2, vlrs=[lasfix.wkt_vlr(UTM48)])[0])
    f = lidar.to_epsg(lf, 32648)
    assert f(xyz) is xyz
    assert f(np.zeros((0, 3))).shape == (0, 3)
    f = lidar.to_epsg(lf, "32647")
    t = pyproj.Transformer.from_crs(32648, 32647, always_xy=True)
    ex, ey = t.transform(xyz[:, 0], xyz[:, 1])
    np.testing.assert_allclose(f(xyz), np.column_stack([ex, ey, xyz[:, 2]]))
    assert f(np.zeros((0, 3))).shape == (0, 3)
    lf.zunit = 0.3048
    out = lidar.to_epsg(lf, 32648)(xyz)
    assert out is not xyz and np.allclose(out, xyz * [1, 1, 0.3048])
    lf.zunit = None
    for crs, zf in [("EPSG:32648+5703", 1.0), ("EPSG:2227", 1200 / 3937), ("EPSG:4326", 1.0),
                    ("EPSG:4979", 1.0), ("EPSG:6340+6360", 1200 / 3937)]:
        lf.crs = pyproj.CRS(crs)
        assert lidar.to_epsg(lf, 32648).zf == pytest.approx(zf), crs
    lf.crs, lf.crs_source = None, "GeoKeys tu dinh nghia"
    with pytest.raises(LasError, match=r"^Tep LAS khong co he toa do \(GeoKeys tu dinh nghia\): chon he"):
        lidar.to_epsg(lf, "not a code")


def test_to_epsg_gives_new_float64_rows_and_numpy_s_shape_errors(tmp_path):
    lf = lidar.LasFile(lasfix.write_las(tmp_path / "a.las", fmt=0, n=2, vlrs=[lasfix.wkt_vlr(UTM48)])[0])
    xyz = np.array([[500000.0, 1000000.0, 10.0, 7.0], [500100.0, 1000050.0, 20.0, 7.0]])
    lf.zunit = 0.3048
    feet = lidar.to_epsg(lf, 32648)
    for block in (xyz, xyz.astype(np.float32), xyz[::-1][::-1], np.asfortranarray(xyz), xyz.tolist()):
        out = feet(block)
        assert out.dtype == np.float64 and out.shape == (2, 3) and out.flags.c_contiguous
        np.testing.assert_allclose(out, np.asarray(block, np.float64)[:, :3] * [1, 1, 0.3048])
    out = lidar.to_epsg(lf, 32647)(xyz[:, :3][::-1])
    t = pyproj.Transformer.from_crs(32648, 32647, always_xy=True)
    np.testing.assert_allclose(out[:, :2], np.column_stack(t.transform(xyz[::-1, 0], xyz[::-1, 1])))
    assert out[:, 2].tolist() == [20 * 0.3048, 10 * 0.3048]
    for bad in (np.zeros((2, 2)), np.zeros(3), np.zeros(())):
        with pytest.raises(IndexError):
            feet(bad)


def test_to_fennik():
    xyz = np.array([[10.0, 20.0, 5.0], [11.0, 22.0, 6.0]])
    out = lidar.to_fennik(xyz, (10, 20, 99))
    assert out.dtype == np.float64 and out.tolist() == [[0, 0, 5], [1, 2, 6]]


# ---------------------------------------------------------------- survey


def lattice(tmp_path, offset=(0.0, 0.0, 0.0), vlrs=(), name="lat.las"):
    """A 0.5 m lattice over a 100 x 50 m box: 20000 pulses, every second with a second
    return, then 10000 withheld points; 40000 records make the grid cell exactly 1 m."""
    ix, iy = np.meshgrid(np.arange(200), np.arange(100))
    X1 = (25 + 50 * ix.ravel()).astype(np.int32)
    Y1 = (25 + 50 * iy.ravel()).astype(np.int32)
    two = np.arange(20000) % 2 == 1
    n = 40000
    pts = lasfix.points(1, n)
    pts["X"] = np.concatenate([X1, X1[two], np.full(10000, 10**7)]).astype(np.int32)
    pts["Y"] = np.concatenate([Y1, Y1[two], np.full(10000, -10**7)]).astype(np.int32)
    pts["Z"] = np.concatenate([np.full(20000, 1500), np.full(10000, 200), np.full(10000, 10**6)]).astype(np.int32)
    pts["ret"] = np.concatenate([np.ones(20000), np.full(10000, 2), np.ones(10000)]).astype(np.uint8)
    pts["nret"] = np.concatenate([np.where(two, 2, 1), np.full(10000, 2), np.ones(10000)]).astype(np.uint8)
    pts["cls"] = np.concatenate([np.where(two, 5, 2), np.ones(10000), np.full(10000, 7)]).astype(np.uint8)
    pts["withheld"] = np.arange(n) >= 30000
    b = (offset[0], offset[0] + 100, offset[1], offset[1] + 50, offset[2] + 2, offset[2] + 15)
    return lasfix.write_las(tmp_path / name, fmt=1, pts=pts, offset=offset, bounds=b, vlrs=vlrs)[0]


def test_survey_on_lattice(tmp_path, monkeypatch):
    path = lattice(tmp_path)
    lines = []
    monkeypatch.setattr(lidar, "CHUNK", 16000)
    s = lidar.survey(path, progress=lines.append)
    assert lines == ["  Doc LAS: 40% (16,000 diem)", "  Doc LAS: 80% (32,000 diem)"]
    assert list(s) == ["path", "version", "fmt", "compressed", "points", "kept", "withheld", "crs",
                       "crs_source", "vertical", "vertical_name", "epsg", "bounds", "area_m2", "grid_cell",
                       "density", "pulse_density", "spacing", "multi_return", "classified", "classes", "rgb"]
    assert s["path"] == str(path) and (s["version"], s["fmt"], s["compressed"]) == ("1.2", 1, False)
    assert (s["points"], s["kept"], s["withheld"]) == (40000, 30000, 10000)
    assert (s["crs"], s["crs_source"], s["vertical"], s["vertical_name"], s["epsg"]) == (
        None, "khong co", "khong ro", "", None)
    assert s["bounds"] == pytest.approx([0.25, 99.75, 0.25, 49.75, 2.0, 15.0])
    assert (s["grid_cell"], s["area_m2"], s["density"], s["pulse_density"]) == (1.0, 5000.0, 6.0, 4.0)
    assert (s["spacing"], s["multi_return"], s["classified"], s["rgb"]) == (0.5, 0.5, True, False)
    assert s["classes"] == {1: 10000, 2: 10000, 5: 10000} and list(s["classes"]) == [1, 2, 5]
    # the grid limit is read when the survey runs
    monkeypatch.setattr(lidar, "GRID_CELLS", 50)
    assert lidar.survey(path, progress=lines.append)["grid_cell"] == pytest.approx(10.0)


def test_survey_with_target_code(tmp_path):
    path = lattice(tmp_path, offset=(500000.0, 1000000.0, 0.0), vlrs=[lasfix.geokeys_vlr({3072: 32648, 4099: 9002})])
    s0 = lidar.survey(path, epsg=0, progress=None)
    assert s0["epsg"] == 0 and s0["crs"] == "WGS 84 / UTM zone 48N" and s0["bounds"][4] == pytest.approx(2.0)
    s = lidar.survey(path, epsg=32648, progress=lambda m: None)
    assert s["bounds"][4:] == pytest.approx([2.0 * 0.3048, 15.0 * 0.3048])
    s = lidar.survey(path, 32647, None, lambda m: None)
    t = pyproj.Transformer.from_crs(32648, 32647, always_xy=True)
    xyz = concat(lidar.open_las(path).chunks())["xyz"]
    x, y = t.transform(xyz[:, 0], xyz[:, 1])
    assert s["bounds"][:4] == pytest.approx([x.min(), x.max(), y.min(), y.max()], abs=1e-6)
    assert s["kept"] == 30000 and 5000 < s["area_m2"] < 6000
    with pytest.raises(LasError, match=r"\(khong co\)"):
        lidar.survey(lattice(tmp_path, name="nocrs.las"), epsg=32648)


def test_survey_edge_cases(tmp_path, capsys):
    # empty file
    s = lidar.survey(lasfix.write_las(tmp_path / "e.las", fmt=3, n=0, bounds=(0, 100, 0, 100, 0, 0))[0])
    assert capsys.readouterr().out == ""
    assert (s["kept"], s["bounds"], s["area_m2"], s["density"], s["spacing"], s["classes"], s["classified"]) == (
        0, None, 0.0, 0.0, None, {}, False)
    assert s["grid_cell"] == pytest.approx(282.842712474619) and s["rgb"] is True
    # header bounds left at zero: one cell of a millimetre; returns 0 count as first
    pts = lasfix.points(0, 8)
    pts["withheld"][:] = False
    pts["ret"][:] = [0, 1, 2, 0, 1, 1, 3, 1]
    pts["nret"][:] = [1, 3, 3, 2, 1, 1, 3, 1]
    pts["cls"][:] = [0, 1, 1, 0, 1, 1, 0, 1]
    s = lidar.survey(lasfix.write_las(tmp_path / "z.las", fmt=0, pts=pts, bounds=(0,) * 6)[0], progress=None)
    assert capsys.readouterr().out == "  Doc LAS: 100% (8 diem)\n"
    assert (s["grid_cell"], s["area_m2"]) == (0.001, pytest.approx(1e-6))
    assert s["density"] == pytest.approx(8e6) and s["pulse_density"] == pytest.approx(6e6)
    assert s["multi_return"] == pytest.approx(2 / 6) and s["classified"] is False
    assert s["bounds"][0] < s["bounds"][1]


@pytest.mark.parametrize("bounds", [(0, 1e300, 0, 1e300, 0, 0), (0, 1e8, 5, 5, 0, 0),
                                    (float("nan"), 1, 0, float("inf"), 0, 0), (10, 0, 10, 0, 0, 0),
                                    (-1.7e308, 1.7e308, 0, 1, 0, 0)])
def test_survey_grid_is_bounded_for_absurd_headers(tmp_path, bounds):
    p, _ = lasfix.write_las(tmp_path / "a.las", fmt=0, n=50, bounds=bounds)
    s = lidar.survey(p, progress=lambda m: None)
    assert s["kept"] + s["withheld"] == 50 and s["grid_cell"] > 0


def test_survey_cancel_and_callback_errors(tmp_path):
    path = lattice(tmp_path)
    calls = []
    with pytest.raises(RuntimeError, match=r"^Da huy doc LAS\.$") as e:
        lidar.survey(path, progress=calls.append, cancel=lambda: True)
    assert not isinstance(e.value, LasError) and calls == []

    def boom(m):
        raise KeyError("host")

    with pytest.raises(KeyError):
        lidar.survey(path, progress=boom)


# ---------------------------------------------------------------- LAZ


@pytest.fixture
def laz_file(tmp_path):
    laspy = pytest.importorskip("laspy")
    if not laspy.LazBackend.detect_available():
        pytest.skip("no LAZ backend")
    pts = lasfix.points(7, 3000, seed=3, rgb_max=255)
    las_path, _ = lasfix.write_las(tmp_path / "a.las", fmt=7, version=(1, 4), pts=pts,
                                   vlrs=[lasfix.wkt_vlr(UTM48)])
    las = laspy.read(str(las_path))
    laz_path = tmp_path / "a.laz"
    las.write(str(laz_path), laz_backend=laspy.LazBackend.Lazrs)
    return las_path, laz_path


def test_laz_reads_back_equal(laz_file):
    las_path, laz_path = laz_file
    a, z = lidar.LasFile(las_path), lidar.LasFile(laz_path)
    assert z.compressed and not a.compressed and z.fmt == 7 and z.crs_source == "WKT"
    ca, cz = concat(a.chunks(size=1000, keep_withheld=True)), concat(z.chunks(size=1000, keep_withheld=True))
    assert list(ca) == list(cz)
    for k in ca:
        np.testing.assert_array_equal(ca[k], cz[k], err_msg=k)
    assert [b.shape for b in z._raw_blocks(1200)] == [(1200, 36), (1200, 36), (600, 36)]
    sa, sz = lidar.survey(las_path, progress=None), lidar.survey(laz_path, progress=None)
    sa.pop("path"), sz.pop("path")
    assert sz.pop("compressed") is True and sa.pop("compressed") is False
    assert sa == sz


def test_laz_without_decoder(laz_file, monkeypatch):
    laspy = pytest.importorskip("laspy")
    lf = lidar.LasFile(laz_file[1])
    lf.rec = 38
    with pytest.raises(LasError, match=r"^LAZ: ban ghi giai nen 36 byte, header ghi 38\.$"):
        next(lf._raw_blocks(100))
    monkeypatch.setattr(laspy.LazBackend, "detect_available", staticmethod(lambda: ()))
    lf = lidar.LasFile(laz_file[1])
    it = lf.chunks()
    with pytest.raises(LasError, match=r"giai nen lazrs \(pip install lazrs\)"):
        next(it)
    assert lf._rgb16 is None
    monkeypatch.setitem(sys.modules, "laspy", None)
    with pytest.raises(LasError, match=r"^Tep LAZ \(nen\) can thu vien laspy \+ lazrs; hoac") as e:
        lidar.survey(laz_file[1])
    assert isinstance(e.value.__cause__, ImportError)


# ---------------------------------------------------------------- describe and command line

EXAMPLE = {"version": "1.2", "fmt": 3, "compressed": False, "points": 1234567, "kept": 1234567,
           "withheld": 0, "crs": "VN-2000 / UTM zone 48N", "crs_source": "GeoKeys", "vertical": "khong ro",
           "vertical_name": "he toa do chi co mat bang", "bounds": [0, 1, 0, 1, 3.456, 120.0],
           "area_m2": 52345.678, "density": 23.58444, "pulse_density": 15.04, "spacing": 0.257855,
           "multi_return": 0.3149, "classified": True, "classes": {6: 733567, 1: 1000, 2: 500000}, "rgb": True}


def test_describe():
    assert lidar.describe(EXAMPLE) == "\n".join([
        "LAS 1.2 dang diem 3: 1,234,567 diem",
        "He toa do: VN-2000 / UTM zone 48N (GeoKeys); do cao: khong ro - he toa do chi co mat bang",
        "Vung co diem 5.23 ha; Z 3.46 .. 120.00 m",
        "Mat do 23.6 diem/m2, 15.0 xung/m2 (khoang cach ~0.26 m); 31% xung co nhieu lan phan xa",
        "Lop: 1: 1,000, 2: 500,000, 6: 733,567; co mau RGB"])
    empty = dict(EXAMPLE, version="1.4", fmt=6, compressed=True, points=0, kept=0, crs=None,
                 crs_source="khong co", vertical_name="")
    assert lidar.describe(s=empty) == "LAS 1.4 dang diem 6 (LAZ): 0 diem\nHe toa do: KHONG CO (khong co); do cao: khong ro"
    d = dict(EXAMPLE, points=10000000, withheld=1024, classified=False, rgb=False, multi_return=0.125, area_m2=12345)
    lines = lidar.describe(d).split("\n")
    assert lines[0].endswith("10,000,000 diem, bo 1,024 diem withheld")
    assert lines[2].startswith("Vung co diem 1.23 ha") and "; 12% xung" in lines[3]
    assert lines[4] == "Lop: chua phan loai (lop 0/1); khong co mau"
    assert "; 14% xung" in lidar.describe(dict(EXAMPLE, multi_return=0.135))
    assert len(lidar.describe(dict(EXAMPLE, spacing=None)).split("\n")) == 5
    with pytest.raises(KeyError):
        lidar.describe({"version": "1.2"})


def test_command_line(tmp_path, capsys):
    path = lattice(tmp_path, vlrs=[lasfix.geokeys_vlr({3072: 32648})])
    assert lidar.main([str(path), "--epsg", "32648"]) == 0
    out = capsys.readouterr().out
    assert out == lidar.describe(lidar.survey(path, 32648, progress=lambda m: None)) + "\n"
    assert out.startswith("LAS 1.2 dang diem 1: 40,000 diem, bo 10,000 diem withheld\n")
    with pytest.raises(SystemExit) as e:
        lidar.main([str(path), "--epsg", "utm"])
    assert e.value.code == 2
    with pytest.raises(SystemExit):
        lidar.main(["--help"])
    assert "Doc / kiem tra tep LAS LiDAR" in capsys.readouterr().out
    bad = tmp_path / "nolas.txt"
    bad.write_text("x" * 300)
    with pytest.raises(LasError, match="nolas.txt"):
        lidar.main([str(bad)])
    assert capsys.readouterr().out == ""
    r = subprocess.run([sys.executable, "-m", "velmora", "lidar", str(path), "--crs", "EPSG:32648"],
                       capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0 and "He toa do: WGS 84 / UTM zone 48N (nguoi dung)" in r.stdout


def test_chunks_go_through_the_files_own_blocks_and_colour_depth(tmp_path):
    # a host that replaces a file's raw blocks or colour-depth decision is obeyed
    path, _ = lasfix.write_las(tmp_path / "h.las", fmt=2, n=6)
    fresh = lidar.open_las(path)
    blocks = [np.array(b) for b in fresh._raw_blocks(4)]
    lf = lidar.open_las(path)
    asked = []

    def raw(size):
        asked.append(size)
        return iter(blocks[::-1])

    depths = []
    lf._raw_blocks = raw
    lf.rgb16 = lambda: depths.append(1) or True
    before = _glue.service_calls()
    got = list(lf.chunks(size=5, keep_withheld=True))
    assert asked == [5] and [len(c["cls"]) for c in got] == [2, 4]
    assert _glue.service_calls() - before == len(asked) + len(depths)  # each host call counted
    # The file's own methods run in the engine: reading and surveying call no host function.
    before = _glue.service_calls()
    assert len(concat(fresh.chunks(size=4, keep_withheld=True))["cls"]) == 6 and fresh._rgb16 is not None
    lidar.survey(path, progress=lambda m: None)
    assert _glue.service_calls() == before
    assert np.array_equal(got[1]["xyz"], fresh._decode(blocks[0])["xyz"])
    deep = lidar.open_las(path)
    deep._rgb16 = True
    assert np.array_equal(got[0]["rgb"], deep._decode(blocks[1])["rgb"])

    def refuse():
        raise RuntimeError("no depth")

    lf.rgb16 = refuse
    with pytest.raises(RuntimeError, match="no depth"):
        next(lf.chunks(size=5))
