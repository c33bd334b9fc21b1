"""Photo metadata: read_meta, _xmp, _exif_gps, oriented_size on JPEGs made here."""
import math
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _jpeg  # noqa: E402

from velmora.photo import brasken as b  # noqa: E402

BASE = {
    "GpsLatitude": "21.0285",
    "GpsLongitude": "105.8542",
    "AbsoluteAltitude": "95.5",
    "RelativeAltitude": "80.0",
    "GimbalYawDegree": "12.5",
    "GimbalPitchDegree": "-89.9",
    "GimbalRollDegree": "0.1",
    "CalibratedFocalLength": "3000",
}
FIELDS = ["path", "lat", "lon", "alt", "abs_alt", "yaw", "pitch", "roll", "w", "h",
          "calibrated", "f", "gsd", "pos_sigma", "dewarp"]
F35_4000 = 24 * 5000 / 43.27


def exif_seg(orientation=None, f35=None, gps=None, big_endian=False):
    main = {271: (2, "DJI")}
    if orientation is not None:
        main[274] = (3, [orientation])
    exif = {41989: (3, [f35])} if f35 is not None else None
    return _jpeg.app1_exif(_jpeg.exif_tiff(main, exif=exif, gps=gps, big_endian=big_endian))


def write(tmp_path, name, xmp=None, exif=None, size=(4000, 3000), prefix="drone-dji",
          lead=()):
    segs = list(lead)
    if exif is not None:
        segs.append(exif)
    if xmp is not None:
        segs.append(_jpeg.app1_xmp(xmp, prefix=prefix))
    p = tmp_path / name
    p.write_bytes(_jpeg.header_only(*size, segments=segs))
    return p


def with_(**kw):
    d = dict(BASE)
    for k, v in kw.items():
        if v is None:
            d.pop(k, None)
        else:
            d[k] = v
    return d


GPS_SW = _jpeg.gps_tags(33.5, 70.25, lat_ref="s", lon_ref="W", alt=12.5, alt_ref=1)

# (id, xmp attributes, exif segment, size, prefix, expected fields or None)
CASES = [
    ("base", BASE, None, (4000, 3000), "drone-dji",
     dict(lat=21.0285, lon=105.8542, alt=80.0, abs_alt=95.5, yaw=12.5, pitch=-89.9, roll=0.1,
          w=4000, h=3000, calibrated=True, f=3000.0, gsd=80 / 3000, pos_sigma=6.0, dewarp=None)),
    ("old prefix", BASE, None, (4000, 3000), "drone", dict(lat=21.0285, f=3000.0)),
    ("longtitude spelling", with_(GpsLongitude=None, GpsLongtitude="105.5"), None,
     (4000, 3000), "drone-dji", dict(lon=105.5)),
    ("longitude wins", with_(GpsLongtitude="1.0"), None, (4000, 3000), "drone-dji",
     dict(lon=105.8542)),
    ("flight yaw", with_(GimbalYawDegree=None, FlightYawDegree="-170"), None, (4000, 3000),
     "drone-dji", dict(yaw=-170.0)),
    ("no yaw", with_(GimbalYawDegree=None), None, (4000, 3000), "drone-dji", None),
    ("pitch and roll absent", with_(GimbalPitchDegree=None, GimbalRollDegree=None), None,
     (4000, 3000), "drone-dji", dict(pitch=-90.0, roll=0.0)),
    ("pitch empty", with_(GimbalPitchDegree=""), None, (4000, 3000), "drone-dji", None),
    ("roll empty", with_(GimbalRollDegree=""), None, (4000, 3000), "drone-dji", dict(roll=0.0)),
    ("roll not a number", with_(GimbalRollDegree="x"), None, (4000, 3000), "drone-dji", None),
    ("alt 1", with_(RelativeAltitude="1"), None, (4000, 3000), "drone-dji", None),
    ("alt 1.01", with_(RelativeAltitude=" 1.01 "), None, (4000, 3000), "drone-dji",
     dict(alt=1.01)),
    ("no relative altitude", with_(RelativeAltitude=None), None, (4000, 3000), "drone-dji", None),
    ("no absolute altitude", with_(AbsoluteAltitude=None), None, (4000, 3000), "drone-dji",
     dict(abs_alt=math.nan)),
    ("absolute altitude bad", with_(AbsoluteAltitude="n/a"), None, (4000, 3000), "drone-dji",
     dict(abs_alt=math.nan)),
    ("35mm fallback", with_(CalibratedFocalLength="0"), exif_seg(f35=24), (4000, 3000),
     "drone-dji", dict(calibrated=False, f=F35_4000, gsd=80 / F35_4000)),
    ("35mm fallback, empty focal", with_(CalibratedFocalLength=""), exif_seg(f35=24),
     (4000, 3000), "drone-dji", dict(calibrated=False, f=F35_4000)),
    ("35mm wide frame", with_(CalibratedFocalLength=None), exif_seg(f35=24), (3840, 2160),
     "drone-dji", dict(f=24 * 4800 / 43.27)),
    ("orientation 6", with_(CalibratedFocalLength=None), exif_seg(orientation=6, f35=24),
     (4000, 3000), "drone-dji", dict(w=3000, h=4000, f=F35_4000)),
    ("orientation 3 keeps sides", BASE, exif_seg(orientation=3), (4000, 3000), "drone-dji",
     dict(w=4000, h=3000)),
    ("big-endian exif", with_(CalibratedFocalLength=None),
     exif_seg(orientation=8, f35=24, big_endian=True), (4000, 3000), "drone-dji",
     dict(w=3000, h=4000)),
    ("no focal at all", with_(CalibratedFocalLength=None), exif_seg(orientation=1),
     (4000, 3000), "drone-dji", None),
    # EXIF position fallback: S/W references in lower case, altitude below sea level.
    ("exif gps", with_(GpsLatitude=None, GpsLongitude=None, AbsoluteAltitude=None),
     exif_seg(gps=GPS_SW), (4000, 3000), "drone-dji",
     dict(lat=-33.5, lon=-70.25, abs_alt=-12.5)),
    ("exif gps, xmp absolute altitude", with_(GpsLongitude=None), exif_seg(gps=GPS_SW),
     (4000, 3000), "drone-dji", dict(lat=-33.5, lon=-70.25, abs_alt=95.5)),
    ("latitude not a number", with_(GpsLatitude="21,5"), exif_seg(gps=GPS_SW), (4000, 3000),
     "drone-dji", None),
    ("half xmp position, exif", with_(GpsLatitude="21,5", GpsLongitude=None),
     exif_seg(gps=GPS_SW), (4000, 3000), "drone-dji", dict(lat=-33.5, lon=-70.25)),
    ("half xmp position, no exif", with_(GpsLongitude=None), None, (4000, 3000), "drone-dji",
     None),
    ("exif gps without altitude",
     with_(GpsLatitude=None, GpsLongitude=None, AbsoluteAltitude=None),
     exif_seg(gps=_jpeg.gps_tags(30.26, 105.0)), (4000, 3000), "drone-dji",
     dict(abs_alt=math.nan)),
    # Non-finite numbers are missing values, never positions or heights.
    ("nan latitude, no exif", with_(GpsLatitude="nan"), None, (4000, 3000), "drone-dji", None),
    ("nan latitude, exif", with_(GpsLatitude="NaN"), exif_seg(gps=GPS_SW), (4000, 3000),
     "drone-dji", dict(lat=-33.5, lon=-70.25)),
    ("inf altitude", with_(RelativeAltitude="inf"), None, (4000, 3000), "drone-dji", None),
    ("nan altitude", with_(RelativeAltitude="nan"), None, (4000, 3000), "drone-dji", None),
    ("nan absolute altitude", with_(AbsoluteAltitude="-inf"), None, (4000, 3000), "drone-dji",
     dict(abs_alt=math.nan)),
    ("nan gimbal yaw", with_(GimbalYawDegree="nan", FlightYawDegree="45"), None,
     (4000, 3000), "drone-dji", dict(yaw=45.0)),
    ("nan focal", with_(CalibratedFocalLength="nan"), exif_seg(f35=24), (4000, 3000),
     "drone-dji", dict(calibrated=False, f=F35_4000)),
    ("bad focal", with_(CalibratedFocalLength="3000mm"), None, (4000, 3000), "drone-dji", None),
    ("numeral forms", with_(GpsLatitude=" +2.1e1 ", GimbalYawDegree="1_0.5"), None,
     (4000, 3000), "drone-dji", dict(lat=21.0, yaw=10.5)),
]


@pytest.mark.parametrize("xmp,exif,size,prefix,want", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_read_meta_cases(tmp_path, xmp, exif, size, prefix, want):
    p = write(tmp_path, "a.jpg", xmp, exif, size, prefix)
    m = b.read_meta(p)
    if want is None:
        assert m is None
        return
    assert isinstance(m, b.Meta)
    assert list(vars(m)) == FIELDS
    assert m.path == str(p)
    for k, v in want.items():
        got = getattr(m, k)
        if isinstance(v, float) and math.isnan(v):
            assert math.isnan(got), k
        elif isinstance(v, float):
            assert got == pytest.approx(v, rel=1e-9, abs=1e-9), k
        else:
            assert got == v and type(got) is type(v), k
    assert isinstance(m.w, int) and isinstance(m.lat, float)


RTK = [
    ({"RtkFlag": "50", "RtkStdLon": "0.1", "RtkStdLat": "0.1"}, 3 * math.hypot(0.1, 0.1)),
    ({"RtkFlag": "50", "RtkStdLon": "0.01", "RtkStdLat": "0.01"}, 0.05),
    ({"RtkFlag": " 50 ", "RtkStdLon": "0.2", "RtkStdLat": "0.0"}, 0.6),
    ({"RtkFlag": "34", "RtkStdLon": "0.1", "RtkStdLat": "0.1"}, 0.5),
    ({"RtkFlag": "34", "RtkStdLon": "0.3", "RtkStdLat": "0.4"}, 1.5),
    ({"RtkFlag": "16", "RtkStdLon": "0.1", "RtkStdLat": "0.1"}, 6.0),
    ({"RtkFlag": "50", "RtkStdLon": "0.1"}, 6.0),
    ({"RtkFlag": "50", "RtkStdLon": "abc", "RtkStdLat": "0.1"}, 6.0),
    ({"RtkFlag": "50", "RtkStdLon": "inf", "RtkStdLat": "nan"}, 6.0),
    ({"RtkStdLon": "0.1", "RtkStdLat": "0.1"}, 6.0),
]


@pytest.mark.parametrize("rtk,sigma", RTK)
def test_rtk_position_sigma(tmp_path, rtk, sigma):
    m = b.read_meta(write(tmp_path, "r.jpg", {**BASE, **rtk}))
    assert m.pos_sigma == pytest.approx(sigma, rel=1e-9)


def test_pos_sigma_default_read_at_call(tmp_path):
    p = write(tmp_path, "r.jpg", BASE)
    old = b.POS_SIGMA_DEFAULT
    try:
        b.POS_SIGMA_DEFAULT = 9.5
        assert b.read_meta(p).pos_sigma == 9.5
    finally:
        b.POS_SIGMA_DEFAULT = old
    assert b.read_meta(p).pos_sigma == 6.0


NINE = "3000.5,3001,12.5,-8,0.11,-0.22,0.001,-0.002,0.033"
DEWARP = [
    ("0", "2023-05-01;" + NINE, (3000.5, 3001.0, 12.5, -8.0, 0.11, -0.22, 0.001, -0.002, 0.033),
     False),
    ("0.0", NINE, (3000.5, 3001.0, 12.5, -8.0, 0.11, -0.22, 0.001, -0.002, 0.033), False),
    (None, "a;b;" + NINE + ",7", (3000.5, 3001.0, 12.5, -8.0, 0.11, -0.22, 0.001, -0.002, 0.033),
     False),
    ("0", "x;" + ",".join(["0"] * 9), None, True),
    ("0", "x;" + ",".join(["0.0"] * 10), None, True),
    ("0", "x;" + ",".join(["0"] * 8), None, False),
    ("0", "x;3000,3000,1,2,0.1,0.2,0.3,0.4", None, False),
    ("0", "x;0,3000,1,2,0.1,0.2,0.3,0.4,0.5", None, False),
    ("1", "x;" + NINE, None, False),
    ("1", "x;" + ",".join(["0"] * 9), None, False),
    ("0", "x;" + NINE.replace("0.11", "abc"), None, False),
    ("0", "x;" + NINE + ",", None, False),
    ("0", "x;" + NINE.replace("0.11", "nan"), None, False),
    ("0", "", None, False),
]


@pytest.mark.parametrize("flag,data,dewarp,unknown", DEWARP)
def test_dewarp_data(tmp_path, flag, data, dewarp, unknown):
    x = dict(BASE, DewarpData=data)
    if flag is not None:
        x["DewarpFlag"] = flag
    m = b.read_meta(write(tmp_path, "d.jpg", x))
    assert m.dewarp == dewarp
    assert getattr(m, "dist_unknown", False) is unknown
    assert ("dist_unknown" in vars(m)) is unknown
    if dewarp is not None:
        assert type(m.dewarp) is tuple and all(type(v) is float for v in m.dewarp)


def test_xmp_scan(tmp_path):
    # Later value wins, both prefixes are read, elements and other prefixes are not.
    seg = _jpeg.app1_xmp({"RelativeAltitude": "10", "GpsLatitude": "1"}, prefix="drone",
                         extra='<drone-dji:Model>M3E</drone-dji:Model>'
                               ' <drone-dji:RelativeAltitude="20"/> tiff:Make="DJI"'
                               ' drone-dji:Odd="a"b"')
    p = tmp_path / "x.jpg"
    p.write_bytes(_jpeg.header_only(100, 80, segments=[seg]))
    x = b._xmp(p)
    assert x == {"RelativeAltitude": "20", "GpsLatitude": "1", "Odd": "a"}
    assert list(x) == ["RelativeAltitude", "GpsLatitude", "Odd"]
    # Latin-1 bytes come back one character per byte.
    seg = _jpeg.app1_xmp({"Note": "caf\xe9", "\xe9t\xe9": "1"})
    p.write_bytes(_jpeg.header_only(100, 80, segments=[seg]))
    assert b._xmp(str(p)) == {"Note": "caf\xe9", "\xe9t\xe9": "1"}


def test_xmp_beyond_prefix(tmp_path):
    filler = [_jpeg._segment(0xE2, b"\x00" * 65000) for _ in range(5)]
    p = write(tmp_path, "far.jpg", BASE, lead=filler)
    assert b._xmp(p) == {}
    assert b.read_meta(p) is None
    # A packet that ends beyond the prefix is absent as well.
    filler = [_jpeg._segment(0xE2, b"\x00" * 65000) for _ in range(4)]
    attrs = dict(BASE, Pad="x" * 3000)
    p = write(tmp_path, "edge.jpg", attrs, lead=filler)
    start = p.read_bytes().index(b"<x:xmpmeta")
    assert start < 262144 < p.read_bytes().index(b"</x:xmpmeta>")
    assert b._xmp(p) == {}
    # A closing marker before the opening one gives an empty packet.
    q = tmp_path / "rev.jpg"
    q.write_bytes(b"</x:xmpmeta> <x:xmpmeta drone-dji:A=\"1\"")
    assert b._xmp(q) == {}


def test_not_an_image_and_broken_exif(tmp_path):
    packet = _jpeg.app1_xmp(BASE)[4 + 29:]  # the bare XMP packet bytes
    txt = tmp_path / "notes.jpg"
    txt.write_bytes(b"hello " + packet)
    assert b._xmp(txt)["RelativeAltitude"] == "80.0"
    assert b.read_meta(txt) is None
    with pytest.raises(ValueError):
        b.oriented_size(txt)

    # EXIF whose main directory runs past the end of its segment.
    tiff = bytearray(_jpeg.exif_tiff({274: (3, [6])}))
    tiff[8:10] = (200).to_bytes(2, "little")
    p = write(tmp_path, "trunc.jpg", BASE, exif=_jpeg.app1_exif(bytes(tiff)))
    assert b.read_meta(p) is None
    # A JPEG cut off before its frame header.
    data = write(tmp_path, "cut.jpg", BASE).read_bytes()
    cut = tmp_path / "cut2.jpg"
    cut.write_bytes(data[: data.index(b"\xff\xc0") + 6])
    assert b.read_meta(cut) is None
    # A broken Exif sub-directory only matters when the 35 mm focal length is needed.
    tiff = bytearray(_jpeg.exif_tiff({274: (3, [1])}, exif={41989: (3, [24])}))
    off = int.from_bytes(tiff[8 + 2 + 12 * 1 + 8: 8 + 2 + 12 * 1 + 12], "little")
    tiff[off:off + 2] = (500).to_bytes(2, "little")
    seg = _jpeg.app1_exif(bytes(tiff))
    assert b.read_meta(write(tmp_path, "e1.jpg", BASE, exif=seg)).f == 3000.0
    assert b.read_meta(write(tmp_path, "e2.jpg", with_(CalibratedFocalLength=None),
                             exif=seg)) is None


def test_file_errors_reach_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        b.read_meta(tmp_path / "missing.jpg")
    with pytest.raises(IsADirectoryError):
        b.read_meta(tmp_path)
    with pytest.raises(FileNotFoundError):
        b._xmp(str(tmp_path / "missing.jpg"))
    assert b._exif_gps(tmp_path / "missing.jpg") is None


def test_exif_gps_and_oriented_size(tmp_path):
    gps = {1: (2, "N"), 2: (5, [(30, 1), (15, 1), (36, 1)]), 3: (2, "E"),
           4: (5, [(105, 1), (30, 1), (0, 1)]), 6: (5, [(125, 10)]), 5: (7, [1])}
    p = write(tmp_path, "g.jpg", None, exif_seg(orientation=5, gps=gps), size=(640, 480))
    lat, lon, alt = b._exif_gps(p)
    assert lat == pytest.approx(30.26) and lon == 105.5 and alt == -12.5
    assert b.oriented_size(p) == (480, 640)
    assert b.oriented_size(str(write(tmp_path, "n.jpg", None, None, size=(641, 479)))) == (641, 479)
    # No GPS directory, or one without a longitude: nothing.
    assert b._exif_gps(write(tmp_path, "h.jpg", None, exif_seg(orientation=1))) is None
    assert b._exif_gps(write(tmp_path, "i.jpg", None, exif_seg(gps={2: gps[2]}))) is None
    # A photograph without XMP never gives a record, whatever its EXIF holds.
    assert b.read_meta(p) is None


DJI_PACKET = b"""<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="DJI Meta Data"
    xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    xmlns:drone-dji="http://www.dji.com/drone-dji/1.0/"
   tiff:Make="DJI"
   drone-dji:GpsStatus="RTK"
   drone-dji:AltitudeType="RtkAlt"
   drone-dji:GpsLatitude="+21.028511230"
   drone-dji:GpsLongitude="+105.854167890"
   drone-dji:AbsoluteAltitude="+102.551"
   drone-dji:RelativeAltitude="+80.100"
   drone-dji:GimbalRollDegree="+0.00"
   drone-dji:GimbalYawDegree="-91.50"
   drone-dji:GimbalPitchDegree="-89.90"
   drone-dji:FlightRollDegree="+1.70"
   drone-dji:FlightYawDegree="-92.30"
   drone-dji:FlightPitchDegree="+2.40"
   drone-dji:CalibratedFocalLength="3713.290000"
   drone-dji:CalibratedOpticalCenterX="2736.000000"
   drone-dji:CalibratedOpticalCenterY="1824.000000"
   drone-dji:RtkFlag="50"
   drone-dji:RtkStdLon="0.01234"
   drone-dji:RtkStdLat="0.01567"
   drone-dji:RtkStdHgt="0.02345"
   drone-dji:DewarpData="2022-06-08;3713.290000000000,3713.290000000000,7.020000000000,-10.720000000000,-0.112575240000,0.014874430000,-0.000085720000,0.000000000000,-0.027064110000"
   drone-dji:DewarpFlag="0">
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>"""


def test_dji_style_photo(tmp_path):
    # A packet laid out as the drone writes it, behind an EXIF block, with stray bytes
    # before the quantisation table as some editors leave them.
    xmp = _jpeg._segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + DJI_PACKET)
    exif = exif_seg(orientation=1, f35=24, gps=_jpeg.gps_tags(21.0285, 105.8541, alt=102.5))
    data = _jpeg.header_only(5472, 3648, segments=[exif, xmp])
    k = data.index(b"\xff\xdb")
    p = tmp_path / "DJI_0001.JPG"
    p.write_bytes(data[:k] + b"\x00\x00" + data[k:])
    m = b.read_meta(p)
    assert (m.lat, m.lon, m.alt, m.abs_alt) == (21.02851123, 105.85416789, 80.1, 102.551)
    assert (m.yaw, m.pitch, m.roll) == (-91.5, -89.9, 0.0)
    assert (m.w, m.h, m.calibrated, m.f) == (5472, 3648, True, 3713.29)
    assert m.pos_sigma == pytest.approx(max(3 * math.hypot(0.01234, 0.01567), 0.05))
    assert m.dewarp == (3713.29, 3713.29, 7.02, -10.72, -0.11257524, 0.01487443,
                        -0.00008572, 0.0, -0.02706411)
    K = b.cam_matrix(m)
    assert (K[0, 2], K[1, 2]) == (2736 + 7.02, 1824 - 10.72)


def test_unsafe_paths(tmp_path):
    p = write(tmp_path, "ok.jpg", BASE)
    with pytest.raises(ValueError):
        b.read_meta(str(p) + "\0.txt")
    assert b._exif_gps(str(p) + "\0") is None
    assert b._exif_gps(None) is None
