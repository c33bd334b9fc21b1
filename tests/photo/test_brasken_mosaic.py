"""The rendering side of the fast 2D mode: prepared photos, warping, the prepared-photo
cache, colour balance and seam building, on a flight over flat ground placed by the truth."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import shapely.geometry as sg
import shapely.ops as so
from pyproj import Transformer

from velmora.photo import brasken as b
from velmora.photo import radiometry as R
from velmora.photo import seams

FLAT = dict(photos=30, relief=0, buildings=0, trees=0, tilt_sigma=0, width=400, height=300,
            vignetting=0.15, exposure_sigma=0.1)
RES = 0.5


@pytest.fixture(scope="module")
def flat(simflight_factory):
    """The flight, its Meta records and the true pixel-to-map transforms (each photo of
    flat ground seen straight down is exactly a similarity)."""
    fl = simflight_factory(**FLAT)
    x0, y1, Z, _ = fl.true_dsm()
    zg = float(np.median(Z))
    metas, Ls, ts = [], [], []
    for k, p in enumerate(fl.photos):
        metas.append(b.read_meta(p))
        K, Rm, C = fl.K(k), fl.R(k), fl.C(k)

        def ground(u, v):
            d = Rm @ np.linalg.solve(K, [u, v, 1.0])
            X = C + d * (zg - C[2]) / d[2]
            return X[:2] + fl.origin

        p0 = ground(0, 0)
        Ls.append(np.column_stack([ground(1, 0) - p0, ground(0, 1) - p0]))
        ts.append(p0)
    corners = [np.array([L @ c + t for c in ([0, 0], [m.w, 0], [m.w, m.h], [0, m.h])])
               for m, L, t in zip(metas, Ls, ts)]
    allc = np.vstack(corners)
    minE, maxN = allc[:, 0].min(), allc[:, 1].max()
    W = int(np.ceil((allc[:, 0].max() - minE) / RES))
    H = int(np.ceil((maxN - allc[:, 1].min()) / RES))
    return dict(flight=fl, metas=metas, Ls=Ls, ts=ts, corners=corners, minE=minE, maxN=maxN, W=W, H=H)


def seams_args(f, n=None):
    n = n or len(f["metas"])
    return (f["metas"][:n], f["Ls"][:n], f["ts"][:n], f["corners"][:n], np.ones(n), np.full(n, 100.0),
            RES, f["minE"], f["maxN"], f["W"], f["H"], lambda fr: None, lambda: False)


@pytest.fixture
def info():
    b.INFO.clear()
    yield b.INFO
    b.INFO.clear()


def test_prepare_image_record(flat, monkeypatch):
    m = flat["metas"][0]
    pr = b.prepare_image(m, RES)
    assert list(pr) == ["img", "wm", "rr", "sx", "sy", "q"]
    assert pr["img"].dtype == np.uint8 and pr["img"].shape == (m.h, m.w, 3)  # gsd 0.29: k = 1
    assert pr["wm"].dtype == np.float32 and pr["wm"].shape == (m.h, m.w) and pr["q"] == 1
    assert pr["rr"] is None and pr["sx"] == 1.0 and pr["sy"] == 1.0
    assert 0.9 < pr["wm"].max() <= 1 and pr["wm"][0, 0] < 0.05
    monkeypatch.setattr(R, "PLANE", False)
    assert b.prepare_image(m=m, res=RES, want_rr=True)["rr"].shape == (m.h, m.w)
    monkeypatch.setattr(R, "PLANE", True)
    assert b.prepare_image(m, RES, True)["rr"].shape == (m.h, m.w, 3)
    assert b.prepare_image(m, RES)["rr"] is None  # not asked for: the switch is not read
    # coarser map: decoded at 1/4 (ratio 0.29 / 2 = 0.145), then no further shrink
    small = b.prepare_image(m, 2.0)
    assert small["img"].shape == (75, 100, 3) and small["sx"] == 0.25
    gone = b.Meta()
    gone.path, gone.w, gone.h, gone.gsd, gone.dewarp = str(flat["flight"].dir / "no.JPG"), 400, 300, 0.3, None
    assert b.prepare_image(gone, RES) is None
    L = np.diag([0.3, -0.3])
    assert b.warp_window(gone, L, [0, 0], RES, 0, 0, 0, 0, (10, 10)) is None


def test_warp_prepared_identity_tuples_and_singular():
    rng = np.random.default_rng(0)
    img = rng.integers(0, 255, (20, 30, 3), dtype=np.uint8)
    pr = {"img": img, "wm": np.ones((20, 30), np.float32), "rr": None, "sx": 1.0, "sy": 1.0}  # no q
    g, E0, N0 = 0.25, 500.0, 800.0
    L, t = np.diag([g, -g]), np.array([E0, N0])
    out = b.warp_prepared(pr, L, t, g, E0, N0, 0, 0, (30, 20))
    assert len(out) == 2 and (out[0] == img).all() and (out[1] == 1).all()
    out = b.warp_prepared(pr=pr, L=L, t=t, res=g, minE=E0, maxN=N0, grow=0, c0=-10, size=(30, 20))
    assert (out[0][:, :10] == 0).all() and (out[1][:, :10] == 0).all() and (out[0][:, 10:] == img[:, :20]).all()
    for rr in (np.full((20, 30), 0.5, np.float32), np.full((20, 30, 3), 0.5, np.float32)):
        far = b.warp_prepared(dict(pr, rr=rr), L, t, g, E0, N0, 1000, 1000, (7, 5))
        assert len(far) == 3 and far[2].shape == (5, 7) + rr.shape[2:] and (far[2] == 0.5).all()
        assert (far[0] == 0).all() and (far[1] == 0).all()
    with pytest.raises(np.linalg.LinAlgError):
        b.warp_prepared(pr, np.zeros((2, 2)), t, g, E0, N0, 0, 0, (3, 3))


def test_prepared_cache(flat):
    metas = flat["metas"][:5]
    c = b.PreparedCache(metas, RES, False, 0)
    assert (c.metas is metas, c.res, c.want_rr, c.budget, c.bytes, dict(c.store)) == (True, RES, False, 0, 0, {})
    first = c.get(0)
    size = b.PreparedCache._size(first)
    assert size == first["img"].nbytes + first["wm"].nbytes and b.PreparedCache._size(None) == 0
    c.prefetch([1, 2])  # two missing: prepared on the cache's own pool
    assert list(c.store) == [1, 2] and c.bytes == 2 * size  # budget 0: two entries stay
    c._put(2, dict(first, img=np.zeros_like(first["img"])))  # present: the first value stays
    assert (c.get(2)["img"] == b.prepare_image(metas[2], RES)["img"]).all()
    c.prefetch([3])  # one missing: left to get
    assert list(c.store) == [1, 2]
    # the cache's values are shared with the tile threads: read-only; a preparation is the caller's
    assert not first["img"].flags.writeable and b.prepare_image(metas[0], RES)["img"].flags.writeable


def test_balance_colors_replaces_layer_colours_and_reports(flat, info):
    f = flat
    resl = 2.0
    layers, items = [], []
    for k in range(8):
        c = f["corners"][k]
        x, y = (c[:, 0] - f["minE"]) / resl, (f["maxN"] - c[:, 1]) / resl
        r0, c0 = int(np.floor(y.min())), int(np.floor(x.min()))
        r1, c1 = int(np.ceil(y.max())), int(np.ceil(x.max()))
        img, w, rr = b.warp_window(f["metas"][k], f["Ls"][k], f["ts"][k], resl, f["minE"], f["maxN"],
                                   r0, c0, (c1 - c0, r1 - r0), True)
        L = seams.Layer(r0, c0, img.astype(np.float32), np.clip(w, 0, 1))
        layers.append(L)
        items.append({"r0": r0, "c0": c0, "rgb": L.rgb, "ok": L.w > 1e-4, "rr": rr})
    old = [L.rgb for L in layers]
    lines = []
    fit = b.balance_colors(layers, items, np.ones(8), np.full(8, 100.0), lines.append)
    gain3, vig, plane, gamma = fit
    assert gain3.shape == (8, 3) and len(vig) == 2 and plane is None
    assert len(lines) == 1 and lines[0].startswith("  Can mau: 8 anh, ")
    assert list(info["color_balance"]) == ["pairs", "images", "max_gain_dev", "a", "b", "diff_before",
                                           "diff_after", "gamma"]
    for k in range(8):
        assert items[k]["rgb"] is old[k] and layers[k].rgb is not old[k]
        assert layers[k].rgb.dtype == np.float32 and layers[k].rgb.shape == old[k].shape
    # no fit: nothing changes, nothing is said
    info.clear()
    none_items = [None] * 8
    kept = [L.rgb for L in layers]
    assert b.balance_colors(layers, none_items, np.ones(8), np.ones(8), lines.append) is None
    assert len(lines) == 1 and info == {} and all(L.rgb is r for L, r in zip(layers, kept))


def test_colour_items_that_do_not_fit_their_layer_are_refused(flat, info):
    L = [seams.Layer(0, 0, np.full((4, 5, 3), 100, np.float32), np.ones((4, 5))) for _ in range(2)]
    good = {"r0": 0, "c0": 0, "rgb": L[1].rgb, "ok": np.ones((4, 5), bool), "rr": np.zeros((4, 5), np.float32)}
    for bad in (dict(good, ok=np.ones((2, 2), bool)), dict(good, rgb=L[0].rgb[..., 0])):
        with pytest.raises(ValueError):
            b.balance_colors(L, [bad, good], np.ones(2), np.ones(2))
    assert info == {} and L[1].rgb is good["rgb"]
    with pytest.raises(KeyError):
        b.balance_colors(L, [{k: v for k, v in good.items() if k != "rr"}, good], np.ones(2), np.ones(2))


def test_a_singular_transform_fails_before_any_photograph_is_read(flat, info):
    args = list(seams_args(flat, 3))
    args[1] = [args[1][0], np.zeros((2, 2)), args[1][2]]
    calls = []
    args[11] = calls.append
    args[12] = lambda: calls.append("cancel")
    with pytest.raises(np.linalg.LinAlgError, match="^Singular matrix$"):
        b.build_seams(*args, log=calls.append)
    assert calls == [] and info == {}
    m = flat["metas"][0]
    with pytest.raises(np.linalg.LinAlgError):
        b.warp_window(m, [[1, 2], [2, 4]], [0, 0], RES, 0, 0, 0, 0, (3, 3))
    # not finite: a plain value error, as before
    with pytest.raises(ValueError, match="^Singular matrix$") as e:
        b.warp_window(m, [[np.inf, 0], [0, 1]], [0, 0], RES, 0, 0, 0, 0, (3, 3))
    assert not isinstance(e.value, np.linalg.LinAlgError)


def _features(path):
    return json.loads(open(path).read())["features"]


def test_build_seams_geojson_edit_round_trip(flat, info, tmp_path, monkeypatch):
    monkeypatch.delenv("VELMORA_SEAM_CONSENSUS_2D", raising=False)
    gj = tmp_path / "mosaic_duong_ghep.geojson"
    lines = []
    f_, soft, color = b.build_seams(*seams_args(flat), log=lines.append, geojson=str(gj), epsg=32648)
    n = len(flat["metas"])
    resl = RES * f_
    assert isinstance(f_, int) and f_ >= 2 and len(soft) == n and color is not None
    assert info["seam_cell_m"] == resl and info["seam_geojson"] == str(gj)
    assert "seam_edit" not in info and "seam_consensus" not in info
    assert lines[0].startswith("  Can mau: ") and lines[-1].startswith("  Ghi duong ghep: ")
    assert lines[-1].endswith(" vung anh -> mosaic_duong_ghep.geojson")
    # GDAL's OGR reads it: polygons in WGS84 with the three properties
    ogr = subprocess.run(["ogrinfo", "-so", "-al", str(gj)], capture_output=True, text=True, check=True).stdout
    feats = _features(gj)
    assert "Layer name: duong_ghep" in ogr and f"Feature Count: {len(feats)}" in ogr and "WGS 84" in ogr
    assert {ft["geometry"]["type"] for ft in feats} <= {"Polygon", "MultiPolygon"}
    assert all(set(ft["properties"]) >= {"anh", "so", "dien_tich_m2"} for ft in feats)
    covered = so.unary_union([sg.Polygon(c) for c in flat["corners"]]).area
    total = sum(ft["properties"]["dien_tich_m2"] for ft in feats)
    assert abs(total / covered - 1) < 0.02, (total, covered)

    # Edit: hand the part of a region that a neighbour's photo covers to that neighbour.
    to_utm = Transformer.from_crs(4326, 32648, always_xy=True)
    to_ll = Transformer.from_crs(32648, 4326, always_xy=True)
    best = None
    for ft in feats:
        if ft["geometry"]["type"] != "Polygon":
            continue
        ring = np.array(ft["geometry"]["coordinates"][0])
        E, N = to_utm.transform(ring[:, 0], ring[:, 1])
        region = sg.Polygon(np.column_stack([E, N]))
        old = int(ft["properties"]["so"])
        for k in range(n):
            if k != old:
                part = region.intersection(sg.Polygon(flat["corners"][k]).buffer(-8))
                if best is None or part.area > best[0].area:
                    best = (part, k, ft)
    part, other, big = best
    assert part.area > 100
    ring = np.array(part.exterior.coords if part.geom_type == "Polygon" else
                    max(part.geoms, key=lambda g: g.area).exterior.coords)
    lon, lat = to_ll.transform(ring[:, 0], ring[:, 1])
    big = {"type": "Feature", "properties": {"anh": os.path.basename(flat["metas"][other].path)},
           "geometry": {"type": "Polygon", "coordinates": [np.column_stack([lon, lat]).tolist()]}}
    inner = part.buffer(-2 * resl)
    edit = tmp_path / "edit.geojson"
    edit.write_text(json.dumps({"type": "FeatureCollection", "features": [big]}))
    lines.clear()
    _, soft2, _ = b.build_seams(*seams_args(flat), log=lines.append, epsg=32648, edit=str(edit))
    assert info["seam_edit"]["cells"] > 0 and info["seam_edit"]["regions"] == 1
    assert info["seam_edit"]["unknown"] == []
    assert any(l.startswith("  Sua duong ghep theo tep: 1 vung, ") for l in lines)
    # the edited cells now come from the other photo
    c = inner.representative_point()
    r, col = int((flat["maxN"] - c.y) / resl), int((c.x - flat["minE"]) / resl)
    r0, c0, m = soft2[other]
    assert m[r - r0, col - c0] > 0.9
    r0, c0, m = soft[other]
    assert m[r - r0, col - c0] < 0.5


def test_build_seams_switches_failures_and_cancel(flat, info, tmp_path, monkeypatch):
    n = 6
    lines = []
    # colour balance off, seams off: scalar road, no INFO key touched
    info["seam_cell_m"] = "kept"
    f_, soft, color = b.build_seams(*seams_args(flat, n), color_balance=False, find_seams=False,
                                    log=lines.append)
    assert soft is None and color is None and lines == [] and info == {"seam_cell_m": "kept"}
    # consensus only for CONS and exactly "1"
    for cons, env, want in [(False, "1", False), (True, "true", False), (True, " 1", False), (True, "1", True)]:
        monkeypatch.setattr(seams, "CONS", cons)
        monkeypatch.setenv("VELMORA_SEAM_CONSENSUS_2D", env)
        b.build_seams(*seams_args(flat, n), color_balance=False)
        assert ("seam_consensus" in info) == want, (cons, env)
    monkeypatch.setattr(seams, "CONS", False)
    # a broken edit file and an unwritable seam file are reported and skipped
    bad = tmp_path / "bad.geojson"
    bad.write_text('{"features": [')
    lines.clear()
    b.build_seams(*seams_args(flat, n), color_balance=False, log=lines.append, epsg=32648, edit=str(bad),
                  geojson=str(tmp_path / "no" / "dir" / "x.geojson"))
    assert lines[0].startswith("  Khong doc duoc tep sua duong ghep (") and lines[0].endswith("); bo qua")
    assert lines[1].startswith("  Khong ghi duoc tep duong ghep (") and "seam_edit" not in info
    assert "seam_geojson" not in info
    # an unreadable photo: a placeholder, no error
    metas = list(flat["metas"][:n])
    gone = b.Meta()
    for k, v in vars(metas[2]).items():
        setattr(gone, k, v)
    gone.path = str(tmp_path / "gone.JPG")
    metas[2] = gone
    args = list(seams_args(flat, n))
    args[0] = metas
    _, soft, color = b.build_seams(*args)
    assert soft[2][2].max() == 0 and soft[3][2].max() > 0 and color is not None
    # cancelled after the second photo
    calls = []
    args[12] = lambda: calls.append(1) or len(calls) >= 2
    with pytest.raises(b.Cancelled):
        b.build_seams(*args)
    assert len(calls) == 2


def test_colour_balance_switch_from_the_environment(tmp_path):
    code = "import velmora.photo.brasken as b; print(b.COLOR_BALANCE, b.MULTIBAND)"
    env = dict(os.environ, VELMORA_COLORBAL="0", VELMORA_MULTIBAND="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, cwd=tmp_path)
    assert out.stdout.split() == ["False", "False"]
