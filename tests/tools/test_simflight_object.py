"""The object scene of simflight (--object): photos all round one object on a textured mat, EXIF
only, with its true surface, silhouettes and depth; each checked against the pixels and against
the primitives the truth lists."""

import shutil
import subprocess
import time

import numpy as np
import pytest
from scipy import ndimage

import _simflight
from velmora.photo import brasken, fennik

SMALL = dict(photos=0, object=True, width=800, height=600)


@pytest.fixture(scope="module")
def obj(simflight_factory):
    """20 small photos in three rings."""
    return simflight_factory(photos=0, object=True, width=320, height=240,
                             object_rings="15:8,35:8,60:4")


@pytest.fixture(scope="module")
def pinhole(simflight_factory):
    """Four photos without lens distortion, anti-aliasing, noise or shading changes, plain
    colours, stored losslessly: what the renderer drew is readable pixel for pixel."""
    return simflight_factory(**SMALL, object_rings="15:2,60:2", object_lens="0,0", ss=1,
                             object_texture="none", noise=0, vignetting=0, exposure_sigma=0,
                             object_depth=True, object_formats="png", object_format_every=1)


def object_field(obj, X):
    """The object's signed field from the truth's primitives: negative inside, zero on the
    surface, about the distance to the nearest face close to it."""
    P = {p["name"]: p for p in obj["primitives"]}
    X = np.asarray(X, float)
    x, y, z = X[..., 0], X[..., 1], X[..., 2]

    def box(lo, hi):
        lo, hi = np.asarray(lo, float), np.asarray(hi, float)
        q = np.abs(X - (lo + hi) / 2) - (hi - lo) / 2
        return np.linalg.norm(np.maximum(q, 0), axis=-1) + np.minimum(q.max(-1), 0)

    def rounded(a, b):  # both of two fields across each other (a 2-D box)
        return np.hypot(np.maximum(a, 0), np.maximum(b, 0)) + np.minimum(np.maximum(a, b), 0)

    body, pocket = P["body"], P["pocket"]
    cut = box(pocket["min"], np.add(pocket["max"], [0, 0, 1]))  # open at the top
    parts = [np.maximum(box(body["min"], body["max"]), -cut)]
    c = P["cylinder"]
    parts.append(rounded(np.hypot(x - c["centre"][0], y - c["centre"][1]) - c["radius"],
                         np.maximum(c["z"][0] - z, z - c["z"][1])))
    s = P["sphere"]
    parts.append(np.linalg.norm(X - s["centre"], axis=-1) - s["radius"])
    a = P["handle"]
    r = np.hypot(x - a["centre"][0], z - a["centre"][1])
    parts.append(np.maximum.reduce([r - a["r_out"], a["r_in"] - r, a["y"][0] - y, y - a["y"][1],
                                    a["centre"][1] - z]))
    return np.minimum.reduce(parts)


def rays(K, R, w, h):
    """Directions (h, w, 3) of the pinhole grid's pixels, camera z = 1."""
    u, v = np.meshgrid(np.arange(w, dtype=float), np.arange(h, dtype=float))
    c = np.stack([(u - K[0, 2]) / K[0, 0], (v - K[1, 2]) / K[1, 1], np.ones_like(u)], -1)
    return c @ R.T


def test_pinhole_render_agrees_with_masks_depth_surface_and_volume(pinhole):
    f, o = pinhole, pinhole.object
    L = o["L"]
    for k, e in enumerate(o["photos"]):
        img = f.object_image(k).astype(int)
        drawn = img[..., 0] - np.maximum(img[..., 1], img[..., 2]) > 30  # the plain red object
        mask = f.true_mask(k)
        assert mask.shape == (e["h"], e["w"]) and mask.any()
        assert np.array_equal(drawn, mask), (k, (drawn != mask).sum())  # IoU 1.0
        depth = f.true_depth(k)
        assert depth.dtype == np.float32 and depth.shape == mask.shape
        X = f.object_C(k) + depth[..., None] * rays(f.object_K(k), f.object_R(k), e["w"], e["h"])
        F = np.abs(object_field(o, X))
        tol = 1e-5 * depth
        assert (F[mask] <= tol[mask]).all(), F[mask].max()
        # the rest of the photo: outside the object, mostly the mat and the floor
        rest = ~mask & (depth > 0)
        assert (object_field(o, X[rest]) > -tol[rest]).all()
        assert (np.abs(X[..., 2]) <= tol)[rest].mean() > 0.3
        gone = depth == 0
        if gone.any():
            assert (rays(f.object_K(k), f.object_R(k), e["w"], e["h"])[gone][:, 2] > 0).all()
    X, n, views = f.surface()
    assert 190000 < len(X) < 210000
    assert np.abs(object_field(o, X)).max() <= 1e-6 * L
    assert np.allclose(np.linalg.norm(n, axis=1), 1, atol=1e-6)
    # the normals point out: a step along them leaves the object
    assert (object_field(o, X + 1e-5 * L * n) > 0).mean() > 0.998  # but where two parts touch
    # the analytic volume against a count on a jittered grid of about 2.4 million cells
    lo, hi = np.array(o["bbox"]["min"]), np.array(o["bbox"]["max"])
    cell = L / 300
    shape = np.ceil((hi - lo) / cell).astype(int)
    rng = np.random.default_rng(0)
    inside = 0
    for i in range(shape[0]):
        g = np.stack(np.meshgrid([i], np.arange(shape[1]), np.arange(shape[2]), indexing="ij"), -1)
        P = lo + (g.reshape(-1, 3) + rng.random((g[..., 0].size, 3))) * cell
        inside += int((object_field(o, P) < 0).sum())
    assert inside * cell**3 == pytest.approx(o["volume"], rel=0.005)


def test_surface_views_agree_with_the_depth_maps(pinhole):
    """A point counts the photos that see it: in front, in the frame, nothing in between."""
    f = pinhole
    X, n, views = f.surface()
    seen = np.zeros(len(X), int)
    for k, e in enumerate(f.object["photos"]):
        uv = f.object_project(k, X)
        z = (X - f.object_C(k)) @ f.object_R(k)[:, 2]
        ui, vi = np.rint(uv[:, 0]).astype(int), np.rint(uv[:, 1]).astype(int)
        inside = (ui >= 0) & (ui < e["w"]) & (vi >= 0) & (vi < e["h"])
        facing = ((f.object_C(k) - X) * n).sum(1) > 0
        # seen where the point's depth lies within that of the pixels round it (faces seen
        # edge-on and occluding edges change the depth within a pixel)
        D = f.true_depth(k).astype(float)
        lo = ndimage.minimum_filter(np.where(D > 0, D, np.inf), 3)
        hi = ndimage.maximum_filter(D, 3)
        a, b = np.full(len(X), np.inf), np.zeros(len(X))
        a[inside], b[inside] = lo[vi[inside], ui[inside]], hi[vi[inside], ui[inside]]
        seen += inside & facing & (z >= a * (1 - 1e-3)) & (z <= b * (1 + 1e-3))
    assert (views == seen).mean() > 0.97
    assert (views > seen).mean() < 0.005
    # the pocket's floor: only the high ring looks into it
    floor = np.isclose(X[:, 2], f.object["primitives"][1]["min"][2]) & (n[:, 2] > 0.5)
    assert floor.sum() > 100 and views[floor].max() <= 2
    # the helpers measure against the same points
    assert f.surface_distance(X[:1000]).max() == 0
    assert f.completeness(X, 1e-9, min_views=1) == 1.0
    assert f.completeness(X[views < 2], 1e-9) == 0.0
    off = X[:1000] + 0.004 * f.object["L"] * n[:1000]
    assert np.median(f.surface_distance(off)) == pytest.approx(0.004 * f.object["L"], rel=0.2)


def _undistort(f, k, uv):
    K, (k1, k2, *_) = f.object_K(k), f.object_dist(k)
    xd, yd = (uv[:, 0] - K[0, 2]) / K[0, 0], (uv[:, 1] - K[1, 2]) / K[1, 1]
    x, y = xd.copy(), yd.copy()
    for _ in range(20):
        r2 = x * x + y * y
        fac = 1 + k1 * r2 + k2 * r2 * r2
        x, y = xd / fac, yd / fac
    return np.stack([x, y], 1)


def test_sift_matches_triangulate_with_the_true_cameras(simflight_factory):
    # photos 2 degrees apart: SIFT's own error grows with the change of view (about 0.05 px at
    # 5 degrees, 0.08 at 10 on this scene, whatever the lens and the anti-aliasing)
    f = simflight_factory(**SMALL, object_rings="35:6", object_arc=10)
    cams = []
    for path in f.object_photos:
        m = brasken.Meta()
        m.path, m.w, m.h, m.dewarp = str(path), 800, 600, None
        c = fennik.Cam()
        c.meta, c.path, c.w, c.h = m, m.path, 800, 600
        cams.append(c)
    feats = fennik.extract_features(cams, nfeat=4000, side=2400, progress=lambda t: None)
    pairs = [(a, a + 1) for a in range(len(cams) - 1)] + [(a, a + 2) for a in range(len(cams) - 2)]
    matches = fennik.match_all(feats, pairs, lambda t: None)
    jpgs = list(range(len(cams)))
    errs = []
    for (a, b), idx in matches.items():
        i, j = jpgs[a], jpgs[b]
        pa, pb = feats[a][0][idx[:, 0]].astype(float), feats[b][0][idx[:, 1]].astype(float)
        na, nb = _undistort(f, i, pa), _undistort(f, j, pb)
        Ps = [np.hstack([f.object_R(q).T, -(f.object_R(q).T @ f.object_C(q))[:, None]]) for q in (i, j)]
        A = np.stack([na[:, :1] * Ps[0][2] - Ps[0][0], na[:, 1:] * Ps[0][2] - Ps[0][1],
                      nb[:, :1] * Ps[1][2] - Ps[1][0], nb[:, 1:] * Ps[1][2] - Ps[1][1]], 1)
        Xh = np.linalg.svd(A)[2][:, -1]
        X = Xh[:, :3] / Xh[:, 3:]
        e = np.concatenate([np.linalg.norm(f.object_project(i, X) - pa, axis=1),
                            np.linalg.norm(f.object_project(j, X) - pb, axis=1)])
        errs.append(e)
    errs = np.concatenate(errs)
    assert len(matches) == len(pairs) and len(errs) > 5000
    assert np.nanmedian(errs) < 0.05, np.nanmedian(errs)


def _local_sd(grey, sigma=3.0):
    mu = ndimage.gaussian_filter(grey, sigma)
    return np.sqrt(np.maximum(ndimage.gaussian_filter((grey - mu) ** 2, sigma), 0))


def test_texture_variants(simflight_factory):
    """Full: the object's faces keep local contrast at working widths of 400 and 800 px; low: a
    few grey levels there, the mat unchanged; none: plain colours everywhere (the flat-shaded
    insides of its faces tell where to look)."""
    opts = dict(SMALL, object_rings="35:2", noise=0)
    fl = {t: simflight_factory(**opts, object_texture=t) for t in ("full", "low", "none")}
    for k in (2, 1):
        sd = {}
        for name, f in fl.items():
            grey = f.object_image(0).astype(float) @ [0.299, 0.587, 0.114]
            sd[name] = _local_sd(grey.reshape(600 // k, k, 800 // k, k).mean((1, 3)))
        mask = fl["none"].true_mask(0).reshape(600 // k, k, 800 // k, k).all((1, 3))
        flat = ndimage.binary_erosion(mask, iterations=2) & (sd["none"] < 1.0)
        assert flat.sum() > 300
        assert np.percentile(sd["full"][flat], 10) >= 8, np.percentile(sd["full"][flat], 10)
        assert 2.5 < np.median(sd["low"][flat]) < 6, np.median(sd["low"][flat])
    # the mat of "low" is that of "full", pixel for pixel away from the object
    far = ndimage.distance_transform_edt(~fl["full"].true_mask(0)) > 32  # beyond its JPEG blocks
    assert np.array_equal(fl["full"].object_image(0)[far], fl["low"].object_image(0)[far])
    # "none": the mat is plain too, and so are the floor, backdrop and blocks beyond it (the
    # top of the picture)
    assert not np.array_equal(fl["none"].object_image(0)[far], fl["full"].object_image(0)[far])
    sd_none = _local_sd(fl["none"].object_image(0)[..., 1].astype(float))
    assert np.median(sd_none[400:, :]) < 1 and np.median(sd_none[:150, :]) < 1


def test_rings_and_aim(obj, simflight_factory):
    o = obj.object
    rad = o["bounding_radius"]
    assert rad == pytest.approx(o["L"] / 2)
    assert o["bbox"]["max"][2] <= 1.2 * rad  # squat: the hull's default region holds it
    centre = np.array(o["centre"])
    for ring, (elev, count) in enumerate([(15, 8), (35, 8), (60, 4)], start=1):
        es = [e for e in o["photos"] if e["ring"] == ring]
        assert len(es) == count and all(e["elevation"] == elev for e in es)
        az = np.array([e["azimuth"] for e in es])
        assert np.allclose(np.diff(az), 360 / count)
        for e in es:
            v = np.array(e["C"]) - centre
            assert np.linalg.norm(v) == pytest.approx(4 * rad)
            assert np.degrees(np.arcsin(v[2] / np.linalg.norm(v))) == pytest.approx(elev)
            axis = np.array(e["R"])[:, 2]
            miss = np.linalg.norm(np.cross(axis, -v / np.linalg.norm(v))) * 4 * rad
            assert miss < 0.1 * rad  # aimed at the centre, 2 % jitter
    # the failure set: three photos within one degree
    few = simflight_factory(photos=0, object=True, width=160, height=120, object_rings="35:3",
                            object_arc=1).object
    assert [e["azimuth"] for e in few["photos"]] == [-0.5, 0.0, 0.5]


@pytest.mark.parametrize("tier", ["35mm", "plane", "none"])
def test_exif_tiers_and_formats_read_back(simflight_factory, tier):
    f = simflight_factory(photos=0, object=True, width=320, height=240, object_rings="35:4",
                          object_exif=tier, object_rotate=True, object_formats="jpg,png,tif,heic",
                          object_format_every=1)
    assert [e["format"] for e in f.object["photos"]] == ["jpg", "png", "tif", "heic"]
    for k, e in enumerate(f.object["photos"]):
        path = f.object_photos[k]
        assert path.suffix == {"jpg": ".JPG", "png": ".PNG", "tif": ".TIF", "heic": ".HEIC"}[e["format"]]
        tags = _simflight.exif_tags(path)
        assert {t: tags.get(t) for t in e["exif"]} == e["exif"], (path, tags)
        assert tags["Orientation"] == 6 and (tags["PixelXDimension"], tags["PixelYDimension"]) == (320, 240)
        assert "GPSLatitude" not in tags
        if e["format"] != "heic":  # exiv2 inside brasken's header reader: the portrait size
            assert brasken.oriented_size(str(path)) == (240, 320)
        assert f.object_image(k).shape == (240, 320, 3)
        # the focal length each tier gives, against the truth
        fx = e["K"][0][0]
        if tier == "35mm":
            assert set(tags) >= {"FocalLengthIn35mmFilm"} and "FocalPlaneXResolution" not in tags
            got = tags["FocalLengthIn35mmFilm"] * np.hypot(320, 240) / 43.27
            assert got == pytest.approx(fx, rel=0.02)
        elif tier == "plane":
            assert "FocalLengthIn35mmFilm" not in tags and tags["FocalPlaneResolutionUnit"] == 3
            sensor_mm = 320 / tags["FocalPlaneXResolution"] * 10.0
            assert tags["FocalLength"] / sensor_mm * 320 == pytest.approx(fx, rel=1e-3)
        else:
            assert not {"FocalLength", "FocalLengthIn35mmFilm", "FocalPlaneXResolution"} & set(tags)
        # held as a portrait: the world's up runs to the stored picture's left
        up = np.array(e["R"]).T @ [0, 0, 1]
        assert up[0] < -0.5 and abs(up[1]) < 0.2


def test_heic_decodes_close_to_its_png_twin(simflight_factory):
    opts = dict(photos=0, object=True, width=400, height=300, object_rings="35:2", object_format_every=1)
    heic = simflight_factory(**opts, object_formats="heic")
    png = simflight_factory(**opts, object_formats="png")
    for k in range(2):
        a, b = heic.object_image(k).astype(float), png.object_image(k).astype(float)
        psnr = 10 * np.log10(255**2 / np.mean((a - b) ** 2))
        assert psnr >= 40, psnr
        assert np.array_equal(heic.true_mask(k), png.true_mask(k))


def _files(d):
    return {p.relative_to(d): p.read_bytes() for p in sorted(d.rglob("*")) if p.is_file()}


def test_same_seed_same_files_and_the_survey_untouched(tmp_path):
    opts = ["--photos", "2", "--width", "240", "--height", "180", "--gcps", "2", "--checks", "0"]
    obj = ["--object", "--object-rings", "35:3", "--object-formats", "png,tif,heic",
           "--object-format-every", "1", "--object-depth"]
    a = _simflight.generate(tmp_path / "a", opts + obj)
    b = _simflight.generate(tmp_path / "b", opts + obj)
    fa, fb = _files(a.dir), _files(b.dir)
    assert fa.keys() == fb.keys() and all(fa[k] == fb[k] for k in fa)
    assert len([k for k in fa if k.parts[0] == "object"]) == 3 * 3 + 1
    # the survey of the same flight without the object, byte for byte
    c = _simflight.generate(tmp_path / "c", opts)
    fc = _files(c.dir)
    for k, v in fc.items():
        if k.name != "truth.json":
            assert fa[k] == v, k
    ta = dict(a.truth)
    assert ta.pop("object") and ta["files"].pop("object") == "object"
    assert ta == c.truth
    # another seed, another object scene
    d = _simflight.generate(tmp_path / "d", opts + obj + ["--seed", "2"])
    assert d.object_image(0).tobytes() != a.object_image(0).tobytes()


def test_interrupted_run_leaves_no_truth(tmp_path):
    out = tmp_path / "f"
    args = ["--photos", "0", "--object", "--width", "320", "--height", "240", "--threads", "1"]
    _simflight.generate(out, ["--photos", "1", "--width", "160", "--height", "120", "--gcps", "0"])
    f = _simflight.generate(out, args + ["--object-rings", "35:2"])
    assert f.photos == [] and len(f.object_photos) == 2  # no survey photo of the earlier run
    assert (out / "truth.json").exists()
    cmd = [_simflight.simflight_exe(), "--out", str(out), *args, "--object-rings", "35:60"]
    p = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while len(list((out / "object" / "masks").glob("*.png"))) < 3 and time.time() < deadline:
            time.sleep(0.05)
        p.kill()
    finally:
        p.wait()
    assert not (out / "truth.json").exists()
    # what the earlier run left does not pass for part of the next
    _simflight.generate(out, args + ["--object-rings", "35:1"])
    assert [q.name for q in (out / "object" / "images").iterdir()] == ["IMG_0001.JPG"]
    assert not (out / "object" / "depth").exists()


@pytest.mark.parametrize("bad", [
    ["--object-rings", "35"], ["--object-rings", "35:0"], ["--object-rings", "95:4"],
    ["--object-rings", "35:4,"], ["--object-rings", "a:4"], ["--object-rings", "35:2.5"],
    ["--object-lens", "0.1"], ["--object-lens", "0.1,x"], ["--object-lens", "1,2,3"],
    ["--object-exif", "EXIF"], ["--object-texture", "some"], ["--object-formats", "bmp"],
    ["--object-arc", "0"], ["--object-distance", "1"], ["--object-format-every", "0"],
])
def test_bad_object_options_fail_before_writing(tmp_path, bad):
    out = tmp_path / "never"
    res = subprocess.run([_simflight.simflight_exe(), "--out", str(out), "--photos", "0", "--object", *bad],
                         capture_output=True, text=True)
    assert res.returncode == 2 and res.stderr.startswith("simflight:"), res.stderr
    assert not out.exists()


def test_photos_zero_needs_the_object(tmp_path):
    res = subprocess.run([_simflight.simflight_exe(), "--out", str(tmp_path / "x"), "--photos", "0"],
                         capture_output=True, text=True)
    assert res.returncode == 2 and "--photos" in res.stderr
    help_text = subprocess.run([_simflight.simflight_exe(), "--help"], capture_output=True, text=True).stdout
    for opt in ("--object", "--object-rings", "--object-arc", "--object-distance", "--object-roll",
                "--object-hfov", "--object-lens", "--object-exif", "--object-rotate",
                "--object-formats", "--object-texture", "--object-depth"):
        assert opt + " " in help_text
