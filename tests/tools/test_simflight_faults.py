"""The synthetic flights' faults of the real world: wrong attitudes and altitudes in the metadata,
missing calibration, vehicles that drive between exposures, water and crowns that look different
in every photo, and the per-photo depth maps; each checked against the truth."""

import json
import math
import os
import re
import subprocess

import numpy as np
import pytest

import _simflight
from _simflight import repeat

XMP_PAIR = re.compile(r'drone(?:-dji)?:(\w+)="([^"]*)"')

SMALL = dict(photos=4, width=240, height=180, gcps=0)


def photo_metadata(path):
    """(EXIF tags, XMP map) as GDAL's JPEG driver reads them."""
    res = subprocess.run(["gdalinfo", "-json", "-mdd", "xml:XMP", str(path)], capture_output=True, text=True,
                         check=True)
    md = json.loads(res.stdout)["metadata"]
    exif = {k[5:]: v for k, v in md[""].items() if k.startswith("EXIF_")}
    packet = md.get("xml:XMP") or ""
    if isinstance(packet, list):
        packet = packet[0]
    return exif, dict(XMP_PAIR.findall(packet))


def wrap(a):
    return (np.asarray(a, float) + 180.0) % 360.0 - 180.0


def bilinear(img, uv):
    """Luma of img (rows, cols, 3) at pixel positions uv (N, 2), bilinear."""
    g = img.astype(float).mean(axis=2)
    u, v = uv[:, 0], uv[:, 1]
    i, j = np.floor(u).astype(int), np.floor(v).astype(int)
    tx, ty = u - i, v - j
    return ((g[j, i] * (1 - tx) + g[j, i + 1] * tx) * (1 - ty) + (g[j + 1, i] * (1 - tx) + g[j + 1, i + 1] * tx) * ty)


def dsm_at(f, xy):
    """The true DSM (bilinear between cell centres) at local points xy (N, 2)."""
    x0, y1, Z, res = f.true_dsm()
    fx = (xy[:, 0] - x0) / res - 0.5
    fy = (y1 - xy[:, 1]) / res - 0.5
    i, j = np.floor(fx).astype(int), np.floor(fy).astype(int)
    tx, ty = fx - i, fy - j
    return (Z[j, i] * (1 - tx) + Z[j, i + 1] * tx) * (1 - ty) + (Z[j + 1, i] * (1 - tx) + Z[j + 1, i + 1] * tx) * ty


def in_frame(f, photo, uv, margin=2):
    e = f.entry(photo)
    return (np.isfinite(uv).all(axis=1) & (uv[:, 0] >= margin) & (uv[:, 0] <= e["w"] - 1 - margin)
            & (uv[:, 1] >= margin) & (uv[:, 1] <= e["h"] - 1 - margin))


def correlation(f, a, b, X):
    """Normalised cross-correlation of the luma where the local points X show in photos a and b
    (only points inside both frames), and how many points that was."""
    ua, ub = f.project(a, X), f.project(b, X)
    keep = in_frame(f, a, ua) & in_frame(f, b, ub)
    if keep.sum() < 2:
        return float("nan"), int(keep.sum())
    ga, gb = bilinear(f.image(a), ua[keep]), bilinear(f.image(b), ub[keep])
    ga, gb = ga - ga.mean(), gb - gb.mean()
    return float((ga * gb).sum() / np.sqrt((ga * ga).sum() * (gb * gb).sum())), int(keep.sum())


# ---------------------------------------------------------------------------- metadata faults

META = dict(photos=8, width=160, height=120, gcps=0, lines=4, yaw_error=repeat(["2:180", "3:-100"]),
            attitude_outliers="2:45", yaw_bias=1.5, alt_bias=-3.0, no_calibration=True)


def test_recorded_yaw_altitude_and_calibration_faults(simflight_factory):
    f = simflight_factory(**META)
    t = f.truth
    faults = t["faults"]
    assert faults["yaw_error"] == [{"line": 2, "deg": 180.0}, {"line": 3, "deg": -100.0}]
    assert faults["yaw_bias"] == 1.5 and faults["alt_bias"] == -3.0 and faults["no_calibration"] is True
    out = faults["attitude_outliers"]
    assert out["count"] == 2 and out["deg"] == 45.0 and len(set(out["photos"])) == 2
    lines = [e["line"] for e in t["photos"]]
    assert lines == sorted(lines) and set(lines) == {1, 2, 3, 4}
    for k, e in enumerate(t["photos"]):
        rec = e["recorded"]
        want = 1.5 + {2: 180.0, 3: -100.0}.get(e["line"], 0.0) + (45.0 if e["file"] in out["photos"] else 0.0)
        assert rec["faults"]["yaw"] == pytest.approx(want)
        assert rec["faults"]["outlier"] == (e["file"] in out["photos"])
        # recorded minus true: the fault plus the attitude noise (0.3 degrees)
        assert abs(wrap(rec["yaw"] - e["yaw"] - want)) < 1.3, e["file"]
        assert abs(wrap(rec["flight_yaw"] - e["yaw"] - want)) < 8, e["file"]
        assert rec["rel_alt"] - e["C"][2] == pytest.approx(-3.0, abs=0.15)
        assert rec["abs_alt"] - (t["takeoff_alt"] + e["C"][2]) == pytest.approx(0.0, abs=0.15)
        exif, xmp = photo_metadata(f.photos[k])
        for key, field in (("GimbalYawDegree", "yaw"), ("FlightYawDegree", "flight_yaw"),
                           ("RelativeAltitude", "rel_alt")):
            assert float(xmp[key]) == pytest.approx(rec[field], abs=0.006)
        for key in ("GimbalYawDegree", "FlightYawDegree"):
            assert -180 < float(xmp[key]) <= 180
        # the true camera does not follow the recorded yaw
        assert abs(wrap(e["yaw"] - {1: 0, 2: 180, 3: 0, 4: 180}[e["line"]])) < 5
        # an older consumer drone: EXIF focal lengths only
        for key in ("CalibratedFocalLength", "CalibratedOpticalCenterX", "CalibratedOpticalCenterY", "DewarpData",
                    "DewarpFlag"):
            assert key not in xmp
        assert float(exif["FocalLength"].strip("()")) > 0 and int(exif["FocalLengthIn35mmFilm"]) > 0


def test_focal_error_changes_the_recorded_focal_lengths_only(simflight_factory):
    base = dict(photos=2, width=240, height=180, gcps=0)
    plain, off = simflight_factory(**base), simflight_factory(**base, focal_error=10)
    K = np.array(off.K(0))
    assert K == pytest.approx(np.array(plain.K(0)))
    fe = off.truth["faults"]["focal_error"]
    assert fe["percent"] == 10.0 and fe["recorded_fx"] == pytest.approx(1.1 * K[0, 0])
    assert fe["recorded_fy"] == pytest.approx(1.1 * K[1, 1])
    for k in range(2):
        (ex0, xmp0), (ex1, xmp1) = photo_metadata(plain.photos[k]), photo_metadata(off.photos[k])
        assert float(xmp1["CalibratedFocalLength"]) == pytest.approx(1.1 * float(xmp0["CalibratedFocalLength"]))
        d0, d1 = ([float(v) for v in x["DewarpData"].split(";")[1].split(",")] for x in (xmp0, xmp1))
        assert d1[:2] == pytest.approx([1.1 * d0[0], 1.1 * d0[1]]) and d1[2:] == d0[2:]
        for key in ("CalibratedOpticalCenterX", "CalibratedOpticalCenterY", "GimbalYawDegree", "GpsLatitude"):
            assert xmp1[key] == xmp0[key], key
        mm0, mm1 = (float(e["FocalLength"].strip("()")) for e in (ex0, ex1))
        assert mm1 == pytest.approx(1.1 * mm0, abs=1e-3)
        f35 = int(ex1["FocalLengthIn35mmFilm"])
        assert f35 == round(1.1 * K[0, 0] * 43.27 / math.hypot(240, 180)) == off.truth["camera"]["focal_35mm"]
        # the photos are drawn by the true camera: the same pixels
        assert np.array_equal(off.image(k), plain.image(k))
    # the recorded attitudes and positions are the twin's
    assert [e["recorded"]["yaw"] for e in off.truth["photos"]] == [e["recorded"]["yaw"] for e in plain.truth["photos"]]


def test_faults_off_keep_the_truth_free_of_them(simflight_factory):
    f = simflight_factory(photos=2, width=160, height=120, gcps=0)
    assert "faults" not in f.truth
    e = f.truth["photos"][0]
    assert "line" not in e and "faults" not in e["recorded"] and "movers" not in e


@pytest.mark.parametrize("bad", [["--yaw-error", "0:10"], ["--yaw-error", "2"], ["--attitude-outliers", "x:3"],
                                 ["--movers", "-1"], ["--canopy-wind", "-0.1"], ["--focal-error", "10%"],
                                 ["--focal-error", "-90"]])
def test_bad_fault_options_fail(tmp_path, bad):
    res = subprocess.run([_simflight.simflight_exe(), "--out", str(tmp_path / "x"), *bad], capture_output=True,
                         text=True)
    assert res.returncode == 2 and "simflight:" in res.stderr
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("bad, says", [(["--attitude-outliers", "3:90"], "outliers"),
                                       (["--lines", "2", "--yaw-error", "3:180"], "no flight line 3")])
def test_faults_the_flight_cannot_have_fail(tmp_path, bad, says):
    res = subprocess.run([_simflight.simflight_exe(), "--out", str(tmp_path / "x"), "--photos", "2", "--width", "64",
                          "--height", "48", *bad], capture_output=True, text=True)
    assert res.returncode != 0 and says in res.stderr
    assert not (tmp_path / "x" / "truth.json").exists()


def test_help_names_the_fault_options():
    out = subprocess.run([_simflight.simflight_exe(), "--help"], capture_output=True, text=True).stdout
    for opt in ("--yaw-error", "--attitude-outliers", "--yaw-bias", "--alt-bias", "--no-calibration", "--focal-error",
                "--canopy",
                "--canopy-wind", "--movers", "--depth-maps", "--real-water"):
        assert re.search(rf"^\s+{re.escape(opt)}\b", out, re.M), opt
    assert "numbered from 1 in flight order" in out


# ---------------------------------------------------------------------------- depth maps


def undistort(f, photo, uv):
    """Normalised undistorted coordinates (N, 2) of pixels uv through the true lens (fixed point)."""
    K, (k1, k2, p1, p2, k3) = f.K(photo), f.dist(photo)
    xd = (uv[:, 0] - K[0, 2]) / K[0, 0]
    yd = (uv[:, 1] - K[1, 2]) / K[1, 1]
    x, y = xd.copy(), yd.copy()
    for _ in range(200):
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2**2 + k3 * r2**3
        x = (xd - 2 * p1 * x * y - p2 * (r2 + 2 * x * x)) / rad
        y = (yd - p1 * (r2 + 2 * y * y) - 2 * p2 * x * y) / rad
    return np.stack([x, y], axis=1)


def test_depth_maps_hold_the_distance_to_the_true_surface(simflight_factory):
    f = simflight_factory(photos=2, width=200, height=150, gcps=0, oblique=-30, depth_maps=True)
    t = f.truth
    assert t["files"]["depth"] == "depth" and t["faults"]["depth_maps"]["shape"] == [37, 50]
    x0, y1, Z, res = f.true_dsm()
    for k, e in enumerate(t["photos"]):
        assert e["depth"] == f"depth/{f.path(k).stem}.npy"
        d = f.depth(k)
        assert d.dtype == np.float32 and d.shape == (37, 50) and d.flags.c_contiguous
        if e["group"] == "oblique":
            # looking out towards the horizon: the top rows leave the scene
            assert (d[0] == 0).any() and (d[-1] > 0).all()
            continue
        assert ((d > 40) & (d < 120)).all()  # 80 m above the take-off, over 25 m of relief
        # back along each ray by the depth: on the true surface, where that surface is smooth
        uv = f.depth_pixels(k).reshape(-1, 2)
        n = undistort(f, k, uv)
        c = np.concatenate([n, np.ones((len(n), 1))], axis=1) * d.reshape(-1, 1)
        X = c @ f.R(k).T + f.C(k)
        i = np.clip(((X[:, 0] - x0) / res).astype(int), 1, Z.shape[1] - 2)
        j = np.clip(((y1 - X[:, 1]) / res).astype(int), 1, Z.shape[0] - 2)
        patch = np.stack([Z[j + dj, i + di] for dj in (-1, 0, 1) for di in (-1, 0, 1)])
        smooth = patch.max(axis=0) - patch.min(axis=0) < 0.15
        assert smooth.sum() > 200
        err = np.abs(X[smooth, 2] - dsm_at(f, X[smooth, :2]))
        assert np.median(err) < 0.01 and err.max() < 0.05
        # and the ray of a cell goes through that cell's pixel
        assert f.project(k, X[::97]) == pytest.approx(uv[::97], abs=1e-3)


# ---------------------------------------------------------------------------- the scene's faults


def ortho_at(f, xy):
    """RGB of ortho.tif at local points xy (N, 2), nearest cell; read through GDAL's tools."""
    raw = f.dir / "ortho-local.rgb"
    res = subprocess.run(["gdalinfo", "-json", str(f.dir / "ortho.tif")], capture_output=True, text=True, check=True)
    info = json.loads(res.stdout)
    gt, (w, h) = info["geoTransform"], info["size"]
    if not raw.exists():  # written aside and renamed: the flight folder is shared and kept
        tmp = f.dir / f"ortho-local.rgb.part{os.getpid()}"
        subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-co", "INTERLEAVE=BIP", str(f.dir / "ortho.tif"),
                        str(tmp)], check=True)
        tmp.rename(raw)
        for side in f.dir.glob(f"ortho-local.rgb.part{os.getpid()}*"):
            side.unlink()
    img = np.fromfile(raw, dtype=np.uint8).reshape(h, w, 3)
    i = ((xy[:, 0] + f.origin[0] - gt[0]) / gt[1]).astype(int)
    j = ((xy[:, 1] + f.origin[1] - gt[3]) / gt[5]).astype(int)
    return img[j, i].astype(float)


def test_movers_drive_between_photos_and_stay_out_of_the_truth_rasters(simflight_factory):
    base = simflight_factory(**SMALL)
    f = simflight_factory(**SMALL, movers=4)
    assert f.truth["faults"]["movers"]["count"] == 4
    # the true rasters know nothing of the vehicles
    for name in ("dsm.tif", "ortho.tif"):
        assert (f.dir / name).read_bytes() == (base.dir / name).read_bytes()
    seen = 0
    for k in range(len(f.photos) - 1):
        a, b = f.movers(k), f.movers(k + 1)
        assert [m["id"] for m in a] == [m["id"] for m in b] == [0, 1, 2, 3]
        for ma, mb in zip(a, b):
            assert np.hypot(*np.subtract(ma["centre"][:2], mb["centre"][:2])) > 2.0
        img_a, img_b = f.image(k), f.image(k + 1)
        for ma, mb in zip(a, b):
            roof = np.array(ma["centre"]) + [0, 0, ma["size"][2]]
            ground = np.array(ma["centre"])[None, :2]
            ua, ub = f.project(k, roof[None])[0:1], f.project(k + 1, np.array(ma["centre"])[None])
            if not (in_frame(f, k, ua, 4) & in_frame(f, k + 1, ub, 4)).all():
                continue
            road = ortho_at(f, ground)[0]
            # the ortho shows plain road there, grey
            assert road.max() - road.min() < 30 and 50 < road.mean() < 150
            pa = img_a[int(round(ua[0, 1])), int(round(ua[0, 0]))].astype(float)
            pb = img_b[int(round(ub[0, 1])), int(round(ub[0, 0]))].astype(float)
            # photo k shows the car on the road, the next photo the road where the car was
            # (the exposure gain and the vignetting darken it by up to a third)
            assert np.abs(pa - np.array(ma["rgb"])).max() < 0.35 * max(ma["rgb"]) + 20, (k, ma)
            assert np.abs(pa - road).max() > 40, (k, ma)
            assert np.abs(pb - road).max() < 40, (k, ma)
            seen += 1
    assert seen >= 2


def test_real_water_changes_between_photos_and_keeps_its_height(simflight_factory):
    base = simflight_factory(**SMALL)
    f = simflight_factory(**SMALL, real_water=True)
    assert "real_water" in f.truth["faults"]
    for name in ("dsm.tif", "ortho.tif"):
        assert (f.dir / name).read_bytes() == (base.dir / name).read_bytes()
    pond = f.truth["pond"]
    cx, cy, r = *pond["centre"], pond["radius"]
    g = np.arange(-2.2 * r, 2.2 * r, 0.25)
    xx, yy = np.meshgrid(cx + g, cy + g)
    xy = np.stack([xx.ravel(), yy.ravel()], axis=1)
    rr = np.hypot(xy[:, 0] - cx, xy[:, 1] - cy)
    water = np.concatenate([xy[rr < 0.6 * r], np.full(((rr < 0.6 * r).sum(), 1), pond["level"])], axis=1)
    land = xy[(rr > 1.5 * r) & (rr < 2.2 * r)]
    land = np.concatenate([land, dsm_at(f, land)[:, None]], axis=1)
    assert dsm_at(f, water[:, :2]) == pytest.approx(pond["level"], abs=1e-4)
    pairs = 0
    for k in range(len(f.photos) - 1):
        cw, nw = correlation(f, k, k + 1, water)
        if nw < 300:
            continue
        cl, nl = correlation(f, k, k + 1, land)
        assert nl > 300 and cl > 0.7, (k, cl)
        assert abs(cw) < 0.3, (k, cw)
        # a dark surface with ripples and glints, not a flat colour
        lum = bilinear(f.image(k), f.project(k, water)[in_frame(f, k, f.project(k, water))])
        assert lum.std() > 4 and np.median(lum) < 60
        pairs += 1
    assert pairs >= 1


def crown_tops(f, a):
    """Local points on the tops of the crowns of forest patch a (within half a radius of each
    tree's centre, where that crown is the surface), heights from the true DSM."""
    pts = []
    for x, y, r, top in f.truth["trees"]:
        if not (a["xmin"] <= x <= a["xmax"] and a["ymin"] <= y <= a["ymax"]):
            continue
        g = np.arange(-0.5 * r, 0.5 * r, 0.08)
        xx, yy = np.meshgrid(x + g, y + g)
        xy = np.stack([xx.ravel(), yy.ravel()], axis=1)
        xy = xy[np.hypot(xy[:, 0] - x, xy[:, 1] - y) < 0.5 * r]
        z = dsm_at(f, xy)
        keep = z > top - 1.5
        pts.append(np.concatenate([xy[keep], z[keep, None]], axis=1))
    return np.concatenate(pts)


def test_canopy_crowns_move_in_the_wind_and_keep_their_shape(simflight_factory):
    # no vignetting and no sensor noise: what differs between the photos is the scene's own doing
    opts = dict(photos=4, width=400, height=300, gcps=0, lines=1, altitude=40, relief=2, canopy=True, dsm_cell=0.1,
                vignetting=0, noise=0)
    windy, still = simflight_factory(**opts), simflight_factory(**opts, canopy_wind=0)
    areas = windy.canopy_areas()
    assert areas and windy.truth["faults"]["canopy"]["wind"] == 0.3
    assert still.truth["trees"] == windy.truth["trees"]
    assert (still.dir / "dsm.tif").read_bytes() == (windy.dir / "dsm.tif").read_bytes()
    pairs = []
    for a in areas:
        X = crown_tops(windy, a)
        for k in range(len(windy.photos) - 1):
            cs, n = correlation(still, k, k + 1, X)
            # where the still forest matches (the crowns seen alike from both photos) the windy
            # one matches less: the leaves' detail moves, the crowns' shapes and shading stay
            if n > 500 and cs > 0.4:
                pairs.append((cs, correlation(windy, k, k + 1, X)[0]))
    assert len(pairs) >= 2
    still_c, windy_c = np.mean(pairs, axis=0)
    assert 0.1 < windy_c < still_c - 0.15, pairs
    # the ground beside the forest is as stable as ever
    a = areas[0]
    xx, yy = np.meshgrid(np.linspace(a["xmin"] - 15, a["xmax"] + 15, 120), np.linspace(a["ymin"] - 15, a["ymax"] + 15, 120))
    xy = np.stack([xx.ravel(), yy.ravel()], axis=1)
    z = dsm_at(windy, xy)
    ground = z < np.percentile(z, 20) + 0.3
    c, n = correlation(windy, 1, 2, np.concatenate([xy[ground], z[ground, None]], axis=1))
    assert n > 300 and c > 0.85
