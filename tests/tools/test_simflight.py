"""The synthetic survey flights: metadata as a drone writes it, and truth that the photos obey."""

import csv
import json
import math
import re
import subprocess

import numpy as np
import pytest

import _simflight

XMP_PAIR = re.compile(r'drone(?:-dji)?:(\w+)="([^"]*)"')

# a small flight with every variant option, cheap enough to make next to the default one
VARIANT = dict(photos=6, width=400, height=300, gnss=3.0, old_xmp_prefix=True, no_dewarp=True, rotate_photo=2,
               displace_photo=3, displace_m=45, mark_noise=0.5, las=True, las_version="1.4", dem=True, ring=3, seed=7,
               marker_size=3.0)


@pytest.fixture(scope="module")
def variant(simflight_factory):
    return simflight_factory(**VARIANT)


def gdalinfo(path, *args):
    res = subprocess.run(["gdalinfo", "-json", *args, str(path)], capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def photo_metadata(path):
    """(EXIF tags, XMP map, stored size) as GDAL's JPEG driver reads them."""
    info = gdalinfo(path, "-mdd", "xml:XMP")
    exif = {k[5:]: v for k, v in info["metadata"][""].items() if k.startswith("EXIF_")}
    packet = info["metadata"].get("xml:XMP") or ""
    if isinstance(packet, list):
        packet = packet[0]
    return exif, dict(XMP_PAIR.findall(packet)), tuple(info["size"]), packet


def dms(text):
    d, m, s = (float(v) for v in re.findall(r"\(([-0-9.eE+]+)\)", text))
    return d + m / 60 + s / 3600


def value_at(path, E, N):
    res = subprocess.run(["gdallocationinfo", "-valonly", "-geoloc", str(path), f"{float(E):.6f}", f"{float(N):.6f}"],
                         capture_output=True, text=True, check=True)
    return float(res.stdout.split()[0])


# ---------------------------------------------------------------------------- metadata


def test_rtk_photo_carries_every_field(small_flight):
    f = small_flight
    assert len(f.photos) == 20
    e = f.entry(f.photos[4])
    rec = e["recorded"]
    exif, xmp, size, _ = photo_metadata(f.photos[4])
    assert size == (1200, 900)
    assert exif["Make"] == "DJI" and exif["Model"]
    assert exif["Orientation"] == "1"
    assert (exif["PixelXDimension"], exif["PixelYDimension"]) == ("1200", "900")
    assert exif["GPSLatitudeRef"] == "N" and exif["GPSLongitudeRef"] == "E"
    assert dms(exif["GPSLatitude"]) == pytest.approx(rec["lat"], abs=2e-8)
    assert dms(exif["GPSLongitude"]) == pytest.approx(rec["lon"], abs=2e-8)
    assert int(exif["GPSAltitudeRef"], 0) == 0
    assert float(exif["GPSAltitude"].strip("()")) == pytest.approx(rec["abs_alt"], abs=1e-3)
    assert float(exif["FocalLength"].strip("()")) > 0
    K = f.K(4)
    # the 35 mm equivalent gives back the focal length by the usual diagonal rule
    w, h = 1200, 900
    f35 = int(exif["FocalLengthIn35mmFilm"])
    assert f35 * math.hypot(w, max(h, 0.75 * w)) / 43.27 == pytest.approx(K[0, 0], rel=0.03)

    assert float(xmp["GpsLatitude"]) == pytest.approx(rec["lat"], abs=1e-9)
    assert float(xmp["GpsLongitude"]) == pytest.approx(rec["lon"], abs=1e-9)
    assert float(xmp["RelativeAltitude"]) == pytest.approx(rec["rel_alt"], abs=1e-3)
    assert float(xmp["AbsoluteAltitude"]) == pytest.approx(rec["abs_alt"], abs=1e-3)
    for key, field in (("GimbalYawDegree", "yaw"), ("GimbalPitchDegree", "pitch"), ("GimbalRollDegree", "roll")):
        assert float(xmp[key]) == pytest.approx(rec[field], abs=0.006)
    for key in ("FlightYawDegree", "FlightPitchDegree", "FlightRollDegree"):
        float(xmp[key])
    assert float(xmp["CalibratedFocalLength"]) == pytest.approx(K[0, 0], abs=1e-6)
    assert float(xmp["CalibratedOpticalCenterX"]) == pytest.approx(K[0, 2], abs=1e-6)
    assert float(xmp["CalibratedOpticalCenterY"]) == pytest.approx(K[1, 2], abs=1e-6)
    assert xmp["RtkFlag"].strip() == "50"
    std = [float(xmp[k]) for k in ("RtkStdLon", "RtkStdLat", "RtkStdHgt")]
    assert all(0.01 < s < 0.04 for s in std)
    assert xmp["DewarpFlag"] == "0"
    date, values = xmp["DewarpData"].split(";")
    v = [float(x) for x in values.split(",")]
    assert len(v) == 9
    # fx, fy, offsets of the principal point from the image centre, k1 k2 p1 p2 k3
    assert v[0] == pytest.approx(K[0, 0], abs=1e-6) and v[1] == pytest.approx(K[1, 1], abs=1e-6)
    assert w / 2 + v[2] == pytest.approx(K[0, 2], abs=1e-6) and h / 2 + v[3] == pytest.approx(K[1, 2], abs=1e-6)
    assert v[4:] == pytest.approx(e["dist"], abs=1e-12)


def test_recorded_positions_and_attitudes_are_noisy_truth(small_flight):
    f = small_flight
    from pyproj import Transformer

    to_utm = Transformer.from_crs("EPSG:4326", f"EPSG:{f.truth['epsg']}", always_xy=True)
    errs, att = [], []
    for k, e in enumerate(f.truth["photos"]):
        rec = e["recorded"]
        E, N = to_utm.transform(rec["lon"], rec["lat"])
        errs.append(f.to_local(E, N) - f.C(k)[:2])
        att.append([rec["yaw"] - e["yaw"], rec["pitch"] - e["pitch"], rec["roll"] - e["roll"]])
        assert rec["rel_alt"] == pytest.approx(e["C"][2], abs=0.15)
        # the true rotation is the metadata's angle convention applied to the true angles
        th, ph = math.radians(e["yaw"]), math.radians(-e["pitch"])
        fwd = [math.sin(th) * math.cos(ph), math.cos(th) * math.cos(ph), -math.sin(ph)]
        assert f.R(k)[:, 2] == pytest.approx(fwd, abs=1e-12)
    errs, att = np.array(errs), (np.array(att) + 180) % 360 - 180
    assert 0.005 < np.sqrt((errs**2).mean()) < 0.05  # RTK: about 0.02 m
    assert 0.1 < np.sqrt((att**2).mean()) < 0.6  # a few tenths of a degree
    # a lawnmower at 80 m, lines alternating north and south
    yaws = [round(e["yaw"] / 90) * 90 % 360 for e in f.truth["photos"]]
    assert set(yaws) == {0, 180}
    assert all(abs(e["C"][2] - 80) < 1 for e in f.truth["photos"])


def test_variant_options_reach_the_files(variant):
    f = variant
    names = [p.name for p in f.photos]
    assert names == [f"DJI_{k:04d}.JPG" for k in range(1, 7)]
    assert len(f.ring) == 3
    exif, xmp, size, packet = photo_metadata(f.photos[0])
    assert "drone:GpsLatitude=" in packet and "drone-dji:" not in packet  # the older prefix
    assert "DewarpData" not in xmp and "DewarpFlag" not in xmp
    assert not any(k.startswith("Rtk") for k in xmp)  # plain GNSS
    # the rotated photo: stored 300 by 400 with orientation 6, its truth in the upright frame
    exif2, _, size2, _ = photo_metadata(f.photos[1])
    assert size2 == (300, 400) and exif2["Orientation"] == "6"
    assert f.entry(1)["orientation"] == 6 and f.entry(1)["stored_size"] == [300, 400]
    # the displaced photo's recorded position is off by the distance asked for
    e3 = f.entry(2)
    d = np.hypot(*(np.array(e3["recorded"]["C"][:2]) - e3["C"][:2]))
    assert e3["displaced"] and 30 < d < 60
    # ring photos: no GPS anywhere
    rexif, rxmp, _, _ = photo_metadata(f.ring[0])
    assert "GPSLatitude" not in rexif and "GpsLatitude" not in rxmp and "GpsLongitude" not in rxmp
    assert f.entry(f.ring[0])["gps"] is False


def test_tilt_and_yaw_crab_options(simflight_factory):
    f = simflight_factory(photos=8, width=160, height=120, gcps=0, tilt_sigma=0, yaw_crab=3)
    fwd, back = [], []
    for e in f.truth["photos"]:
        assert e["pitch"] == -90.0 and e["roll"] == 0.0
        bias = (e["recorded"]["yaw"] - e["yaw"] + 180) % 360 - 180
        (fwd if math.cos(math.radians(e["yaw"] - f.truth["photos"][0]["yaw"])) >= 0 else back).append(bias)
    assert fwd and back
    assert np.mean(fwd) == pytest.approx(3.0, abs=0.4) and np.mean(back) == pytest.approx(-3.0, abs=0.4)


def test_no_xmp_option(simflight_factory):
    f = simflight_factory(photos=1, width=160, height=120, no_xmp=True, gcps=0)
    exif, xmp, _, packet = photo_metadata(f.photos[0])
    assert packet == "" and xmp == {}
    assert exif["Make"] == "DJI" and "GPSLatitude" in exif


# ---------------------------------------------------------------------------- geometry


def marker_contrast(f, photo, gcp, img, offset):
    """Mean brightness of the two dark quadrants minus the two bright ones, sampled where the
    ground points at +-offset from the marker centre project in this photo."""
    X = np.array(gcp["local"])
    vals = {}
    for sx in (1, -1):
        for sy in (1, -1):
            u, v = f.project(photo, X + [sx * offset, sy * offset, 0.0])
            i, j = int(round(u)), int(round(v))
            vals[(sx, sy)] = img[j, i].astype(float).mean()
    return (vals[(1, 1)] + vals[(-1, -1)]) / 2 - (vals[(1, -1)] + vals[(-1, 1)]) / 2


def test_known_marker_lands_on_the_same_detail_in_two_photos(small_flight):
    check_markers(small_flight, 1.0)


def test_marker_on_the_photo_stored_rotated(variant):
    # the truth of a photo with EXIF orientation 6 holds for the upright image
    f = variant
    on_rotated = [m for m in f.marks() if m["image"] == "images/DJI_0002.JPG"]
    assert on_rotated
    img = f.image(1)
    assert img.shape[:2] == (300, 400)
    for m in on_rotated:
        assert marker_contrast(f, 1, f.gcp(m["name"]), img, 0.35 * VARIANT["marker_size"]) < -100


def check_markers(f, size):
    by_point = {}
    for m in f.marks():
        by_point.setdefault(m["name"], []).append(m["image"])
    name, images = max(by_point.items(), key=lambda kv: len(kv[1]))
    assert len(images) >= 2
    g = f.gcp(name)
    seen = 0
    for image in images[:4]:
        img = f.image(image)
        # the centre of the 2 by 2 checker: dark where both offsets have one sign, bright otherwise,
        # at 1.5 and 3.5 pixels out; projecting 1.5 pixels off the truth would mix the quadrants
        gsd = f.C(image)[2] / f.K(image)[0, 0]
        for off in (max(0.15 * size, 1.5 * gsd), 0.35 * size):
            assert marker_contrast(f, image, g, img, off) < -120, (image, off)
        # the same test around a point a metre beside the marker finds no checker
        other = dict(g, local=[g["local"][0] + 2.0, g["local"][1], g["local"][2]])
        assert abs(marker_contrast(f, image, other, img, 0.35 * size)) < 100
        seen += 1
    assert seen >= 2


def test_image_marks_agree_with_the_truth(small_flight, variant):
    for f, noise in ((small_flight, 0.0), (variant, VARIANT["mark_noise"])):
        gcps = {g["name"]: g for g in f.gcps()}
        with open(f.dir / "marks.csv", newline="") as fh:
            rows = list(csv.reader(fh))
        assert rows[0] == ["image", "drimble", "px", "py"]
        assert len(rows) > 1
        # the tables list the survey photos; the ring (no GPS, for the object mode) is left out
        in_tables = [m for m in f.marks() if m["image"].startswith("images/")]
        assert len(rows) - 1 == len(in_tables)
        res = []
        for image, name, px, py in rows[1:]:
            uv = f.project("images/" + image, gcps[name]["local"])
            res.append([float(px) - uv[0], float(py) - uv[1]])
        res = np.array(res)
        if noise == 0:
            assert np.abs(res).max() <= 0.0051  # written with two decimals
            # and the tool's own projection agrees with this one
            for m in f.marks():
                assert f.project(m["image"], gcps[m["name"]]["local"]) == pytest.approx([m["px_true"], m["py_true"]], abs=1e-6)
        else:
            assert 0.5 * noise < np.sqrt((res**2).mean()) < 2.0 * noise
            assert np.abs(res).max() < 6 * noise


def test_control_tables(small_flight):
    f = small_flight
    t = f.truth
    with open(f.dir / "gcp.csv", newline="") as fh:
        rows = list(csv.reader(fh))
    assert rows[0] == ["name", "x", "y", "z", "type"]
    points = {r[0]: r for r in rows[1:]}
    assert len(points) == 8 and sum(r[4] == "check" for r in rows[1:]) == 2
    for g in f.gcps():
        r = points[g["name"]]
        E, N, Z = f.to_utm(g["local"])
        assert (float(r[1]), float(r[2]), float(r[3])) == pytest.approx((E, N, Z), abs=1e-4)
        assert r[4] == g["kind"]
    lines = (f.dir / "gcp_list.txt").read_text().splitlines()
    assert lines[0] == f"EPSG:{t['epsg']}"
    marks = {(m["image"].split("/")[-1], m["name"]): m for m in f.marks() if m["image"].startswith("images/")}
    control = {g["name"] for g in f.gcps() if g["kind"] != "check"}
    body = [l.split() for l in lines[1:]]
    assert body and all(len(fields) == 7 for fields in body)
    assert {fields[6] for fields in body} <= control
    for E, N, Z, px, py, image, name in body:
        m = marks[(image, name)]
        assert (float(px), float(py)) == pytest.approx((m["px"], m["py"]), abs=0.006)
        assert (float(E), float(N), float(Z)) == pytest.approx(tuple(f.to_utm(f.gcp(name)["local"])), abs=1e-4)


def test_dsm_and_orthophoto_georeferencing(small_flight):
    f = small_flight
    t = f.truth
    a = t["area"]
    for name, cell, bands in (("dsm.tif", t["dsm"]["cell"], 1), ("ortho.tif", t["ortho"]["cell"], 3)):
        info = gdalinfo(f.dir / name)
        assert 'ID["EPSG",32648]' in info["coordinateSystem"]["wkt"]
        gt = info["geoTransform"]
        assert gt == pytest.approx([t["origin"][0] + a["xmin"], cell, 0, t["origin"][1] + a["ymax"], 0, -cell], abs=1e-6)
        assert info["size"][0] == math.ceil((a["xmax"] - a["xmin"]) / cell - 1e-9)
        assert len(info["bands"]) == bands
    dsm = f.dir / "dsm.tif"
    # heights are local (above the take-off point): ground under the markers, the pond's level,
    # a flat roof's top
    for g in f.gcps():
        E, N, _ = f.to_utm(g["local"])
        assert value_at(dsm, E, N) == pytest.approx(g["local"][2], abs=0.1)
    pond = t["pond"]
    E, N, _ = f.to_utm([*pond["centre"], 0])
    assert value_at(dsm, E, N) == pytest.approx(pond["level"], abs=1e-4)
    flat = [b for b in t["buildings"] if b["roof"] == "flat"]
    assert flat
    b = flat[0]
    E, N, _ = f.to_utm([*b["centre"], 0])
    assert value_at(dsm, E, N) == pytest.approx(b["base"] + b["height"], abs=1e-3)
    # the take-off point is the zero of the heights
    E, N, _ = f.to_utm(t["takeoff_local"])
    assert abs(value_at(dsm, E, N)) < 0.5


def test_pond_at_follows_the_shore_not_the_nominal_circle(small_flight):
    f = small_flight
    pond = f.truth["pond"]
    cx, cy, r = *pond["centre"], pond["radius"]
    g = np.arange(-1.5 * r, 1.5 * r, 0.1)
    x, y = (a.ravel() for a in np.meshgrid(cx + g, cy + g))
    x0, y1, Z, res = f.true_dsm()
    z = Z[np.floor((y1 - y) / res).astype(int), np.floor((x - x0) / res).astype(int)]
    wet = f.pond_at(x, y)
    assert wet.any() and np.all(np.abs(z[wet] - pond["level"]) < 1e-3)
    # the shore wobbles: land inside the circle, water outside it
    rr = np.hypot(x - cx, y - cy)
    assert (~wet & (rr < r - 1)).sum() > 100 and (wet & (rr > r + 1)).sum() > 100
    # 1 m inside: every point 0.9 m away is still water, and the band is narrower than the pond
    inner = f.pond_at(x, y, inside=1.0)
    assert inner.sum() < wet.sum() and not (inner & ~wet).any()
    for a in np.radians(np.arange(0, 360, 45)):
        assert f.pond_at(x[inner] + 0.9 * np.cos(a), y[inner] + 0.9 * np.sin(a)).all()
    assert not f.pond_at([np.nan, cx + 10 * r], [cy, cy]).any()


def test_las_and_dem(variant):
    laspy = pytest.importorskip("laspy")
    f = variant
    t = f.truth
    las = laspy.read(str(f.dir / "surface.las"))
    assert (las.header.version.major, las.header.version.minor) == (1, 4)
    assert las.header.point_format.id == 7
    assert las.header.parse_crs().to_epsg() == t["epsg"]
    a = t["area"]
    E, N = np.asarray(las.x), np.asarray(las.y)
    assert E.min() >= t["origin"][0] + a["xmin"] - 10 and E.max() <= t["origin"][0] + a["xmax"] + 10
    cls = np.asarray(las.classification)
    assert {2, 5, 6, 9} <= set(np.unique(cls).tolist())
    water = np.asarray(las.z)[cls == 9]
    assert water == pytest.approx(np.full(len(water), t["pond"]["level_abs"]), abs=2e-3)
    # the DEM: bare earth plus the datum offset, near the markers' surveyed heights
    dem = f.dir / "dem.tif"
    assert t["dem"]["offset"] == -27.5
    for g in f.gcps():
        E, N, _ = f.to_utm(g["local"])
        assert value_at(dem, E, N) == pytest.approx(g["local"][2] + t["dem"]["offset"], abs=1.5)


def test_las_12_geokeys(simflight_factory):
    laspy = pytest.importorskip("laspy")
    f = simflight_factory(photos=1, width=160, height=120, gcps=0, las=True, las_spacing=2.0)
    raw = (f.dir / "surface.las").read_bytes()
    assert raw[:4] == b"LASF" and raw[24:26] == bytes([1, 2])
    las = laspy.read(str(f.dir / "surface.las"))
    assert las.header.point_format.id == 3
    assert las.header.parse_crs().to_epsg() == f.truth["epsg"]
    assert len(las.points) == las.header.point_count > 1000


# ---------------------------------------------------------------------------- the command line


def test_help_lists_every_option_and_bad_input_fails(tmp_path):
    exe = _simflight.simflight_exe()
    out = subprocess.run([exe, "--help"], capture_output=True, text=True)
    assert out.returncode == 0
    for opt in ("--out", "--photos", "--width", "--height", "--seed", "--rtk", "--gnss", "--no-dewarp", "--no-xmp",
                "--old-xmp-prefix", "--rotate-photo", "--displace-photo", "--cross", "--oblique", "--second-altitude",
                "--ring", "--las", "--dem", "--mark-noise", "--lat", "--lon", "--takeoff-alt", "--dsm-cell"):
        assert re.search(rf"^\s+{re.escape(opt)}\b", out.stdout, re.M), opt
    out_dir = str(tmp_path / "x")
    for bad in (["--photos", "2"], ["--out", out_dir, "--photos", "zero"], ["--out", out_dir, "--bogus"],
                ["--out", out_dir, "--oblique", "10"], ["--out", out_dir, "--dist", "1,2,3"]):
        res = subprocess.run([exe, *bad], capture_output=True, text=True)
        assert res.returncode == 2, bad
        assert "simflight:" in res.stderr
    assert not (tmp_path / "x").exists()  # nothing is written before the options are checked


def test_same_seed_same_flight_other_seed_other_scene(tmp_path):
    args = ["--photos", "2", "--width", "160", "--height", "120", "--gcps", "2", "--checks", "0"]
    a = _simflight.generate(tmp_path / "a", args)
    b = _simflight.generate(tmp_path / "b", args)
    c = _simflight.generate(tmp_path / "c", args + ["--seed", "5"])
    assert a.truth["photos"] == b.truth["photos"] and a.truth["buildings"] == b.truth["buildings"]
    assert a.photos[0].read_bytes() == b.photos[0].read_bytes()
    assert c.truth["buildings"] != a.truth["buildings"]


@pytest.mark.parametrize("extra", [["--cross"], ["--oblique", "-50"], ["--second-altitude", "120"]])
def test_extra_passes(tmp_path, extra):
    args = ["--photos", "4", "--width", "160", "--height", "120", "--gcps", "0", *extra]
    f = _simflight.generate(tmp_path / "f", args)
    groups = {e["group"] for e in f.truth["photos"]}
    want = {"--cross": "cross", "--oblique": "oblique", "--second-altitude": "alt2"}[extra[0]]
    assert groups == {"nadir", want}
    extra_photos = [e for e in f.truth["photos"] if e["group"] == want]
    if want == "oblique":
        assert all(abs(e["pitch"] + 50) < 3 for e in extra_photos)
    if want == "alt2":
        assert all(abs(e["C"][2] - 120) < 1 for e in extra_photos)
    if want == "cross":
        assert all(round(e["yaw"] / 90) % 2 != 0 for e in extra_photos)
    assert len(f.photos) == len(f.truth["photos"])


def test_rerun_into_the_same_folder_leaves_no_stale_photos(tmp_path):
    small = ["--width", "160", "--height", "120", "--gcps", "0"]
    _simflight.generate(tmp_path / "f", ["--photos", "4", "--las", *small])
    (tmp_path / "f" / "images" / "notes.txt").write_text("mine")
    f = _simflight.generate(tmp_path / "f", ["--photos", "2", *small])
    assert [p.name for p in f.photos] == ["DJI_0001.JPG", "DJI_0002.JPG"] and len(f.truth["photos"]) == 2
    assert not (tmp_path / "f" / "surface.las").exists()
    assert (tmp_path / "f" / "images" / "notes.txt").read_text() == "mine"  # not ours: kept


def _files(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_photo_cache_gives_the_flight_made_without_it(tmp_path):
    """A flight that differs from a cached one only in what it records takes that one's photos;
    one whose pixels or true poses differ renders its own. Either way every file holds the bytes
    of a run without the cache."""
    base = ["--photos", "3", "--width", "160", "--height", "120", "--gcps", "2", "--checks", "1",
            "--ring", "1", "--movers", "2", "--ortho-cell", "1", "--dsm-cell", "1"]
    cache = tmp_path / "cache"

    def cached():
        return len(list(cache.glob("*.jpg")))

    _simflight.generate(tmp_path / "base", base + ["--photo-cache", str(cache)])
    assert cached() == 4 and not list(cache.glob("*.part*"))
    for k, (extra, new) in enumerate([
        ([], 0),
        (["--focal-error", "10", "--no-calibration", "--yaw-error", "1:180", "--no-dewarp",
          "--attitude-outliers", "2:90", "--yaw-crab", "3", "--attitude-sigma", "1", "--alt-bias", "3",
          "--yaw-bias", "2", "--abs-alt-bias", "30", "--rtk-sigma", "0.05"], 0),
        (["--depth-maps", "--las", "--las-version", "1.4", "--dem", "--mark-noise", "0.5", "--dsm-cell", "2", "--make", "X"], 0),
        (["--rotate-photo", "2"], 1),  # stored turned: an encoding of its own
        (["--gnss", "3"], 4),  # other draws of the true poses and exposures
        (["--exposure-sigma", "0.2"], 4),
        (["--quality", "80"], 4),
    ]):
        before = cached()
        a = _simflight.generate(tmp_path / f"a{k}", base + extra + ["--photo-cache", str(cache)])
        assert cached() - before == new, extra
        assert _files(a.dir) == _files(_simflight.generate(tmp_path / f"b{k}", base + extra).dir), extra
    # The built scene is kept beside the photos: none of those options changes it. A stored
    # scene cut short is built again, and a scene option gives a scene of its own.
    scenes = list(cache.glob("scene-*.bin"))
    assert len(scenes) == 1
    scenes[0].write_bytes(scenes[0].read_bytes()[:4096])
    a = _simflight.generate(tmp_path / "cut", base + ["--photo-cache", str(cache)])
    assert _files(a.dir) == _files(tmp_path / "b0")
    a = _simflight.generate(tmp_path / "trees", base + ["--trees", "0", "--photo-cache", str(cache)])
    assert len(list(cache.glob("scene-*.bin"))) == 2 and not list(cache.glob("*.part*"))
    assert _files(a.dir) == _files(_simflight.generate(tmp_path / "trees-plain", base + ["--trees", "0"]).dir)


def test_flights_made_at_once_share_one_cache(tmp_path):
    """Flights started together on one cache, their photos alike, wait for whichever draws a
    photo or builds the scene and take it from there: each holds the bytes of a run without
    the cache, and the cache holds one copy of each."""
    base = ["--photos", "3", "--width", "160", "--height", "120", "--gcps", "2", "--checks", "1",
            "--ortho-cell", "1", "--dsm-cell", "1", "--threads", "2"]
    extras = [[], [], ["--mark-noise", "0.5", "--no-xmp"], ["--depth-maps"]]
    cache = tmp_path / "cache"
    procs = [subprocess.Popen([_simflight.simflight_exe(), "--out", str(tmp_path / f"a{k}"), *base, *extra,
                               "--photo-cache", str(cache)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for k, extra in enumerate(extras)]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
    assert len(list(cache.glob("*.jpg"))) == 3 and len(list(cache.glob("scene-*.bin"))) == 1
    assert not list(cache.glob("*.part*"))
    for k, extra in enumerate(extras):
        plain = _simflight.generate(tmp_path / f"b{k}", base + extra)
        assert _files(tmp_path / f"a{k}") == _files(plain.dir), extra


def test_wide_frames_carry_their_own_metadata_and_marks(simflight_factory):
    # 16:9 frames: the calibration, the 35 mm equivalent and the marks follow the frame's shape
    w, h = 480, 270
    f = simflight_factory(photos=4, width=w, height=h, marker_size=2.0)
    e = f.entry(0)
    assert (e["w"], e["h"]) == (w, h) and e["stored_size"] == [w, h]
    K = f.K(0)
    fx = (w / 2) / math.tan(math.radians(36))
    assert K == pytest.approx(np.array([[fx, 0, w / 2 + 9.5 * w / 1200], [0, fx, h / 2 - 6.25 * w / 1200], [0, 0, 1]]),
                              abs=1e-6)
    exif, xmp, size, _ = photo_metadata(f.photos[0])
    assert size == (w, h) and (exif["PixelXDimension"], exif["PixelYDimension"]) == (str(w), str(h))
    assert f.image(0).shape == (h, w, 3)
    assert float(xmp["CalibratedFocalLength"]) == pytest.approx(K[0, 0], abs=1e-6)
    assert (float(xmp["CalibratedOpticalCenterX"]), float(xmp["CalibratedOpticalCenterY"])) == pytest.approx(
        (K[0, 2], K[1, 2]), abs=1e-6)
    v = [float(x) for x in xmp["DewarpData"].split(";")[1].split(",")]
    assert (w / 2 + v[2], h / 2 + v[3]) == pytest.approx((K[0, 2], K[1, 2]), abs=1e-6)
    # the 35 mm equivalent of a frame cropped from a 4:3 sensor: the diagonal of the full sensor
    f35 = int(exif["FocalLengthIn35mmFilm"])
    assert f35 * math.hypot(w, 0.75 * w) / 43.27 == pytest.approx(K[0, 0], rel=0.03)
    assert f.truth["camera"]["focal_35mm"] == f35
    # the marks: where the true camera puts the markers, and the checker is there
    marks = f.marks()
    assert marks and all(0 <= m["px_true"] <= w - 1 and 0 <= m["py_true"] <= h - 1 for m in marks)
    for m in marks:
        assert f.project(m["image"], f.gcp(m["name"])["local"]) == pytest.approx([m["px_true"], m["py_true"]], abs=1e-6)
    check_markers(f, 2.0)
