"""The alignment estimate: the similarity fit and its acceptance tests on given point
pairs, and the orderly failures before any matching."""

import math

import numpy as np
import pytest

from velmora.photo import morvex

from _gdal import write_tif

FRAME = (500000.0, 2000000.0, 501000.0, 2001000.0)   # 1000 m x 1000 m


def pairs(n, sim=(0, 0, 0, 1), box=(0, 1000, 0, 1000), noise=0.0, seed=1):
    rng = np.random.default_rng(seed)
    e = FRAME[0] + rng.uniform(box[0], box[1], n)
    nn = FRAME[1] + rng.uniform(box[2], box[3], n)
    de, dn, rot, s = sim
    th = math.radians(rot)
    cx, cy = 500500.0, 2000500.0
    x, y = e - cx, nn - cy
    E2 = cx + de + s * (math.cos(th) * x - math.sin(th) * y) + rng.normal(0, noise, n)
    N2 = cy + dn + s * (math.sin(th) * x + math.cos(th) * y) + rng.normal(0, noise, n)
    return list(zip(e, nn)), list(zip(E2, N2))


FULL = ["ok", "matches", "inliers", "rms_m", "scale", "rot_deg", "spread", "zoom", "cover"]


def test_too_few_pairs():
    src, dst = pairs(24)
    r = morvex._fit_pairs(src, dst, FRAME)
    assert r == {"ok": False, "reason": "Chi khop duoc 24 diem voi ban do nen (can >= 25); "
                                        "vung it cong trinh / khac thoi diem chup", "matches": 24}
    assert list(r) == ["ok", "reason", "matches"]


def test_accepted_shift_and_rotation():
    src, dst = pairs(60, sim=(5, -2, 0, 1), noise=0.05)
    r = morvex._fit_pairs(src, dst, FRAME, 17, 0.9)
    assert list(r) == FULL + ["A", "shift_center"] and r["ok"] is True
    assert (r["matches"], r["inliers"], r["zoom"], r["cover"]) == (60, 60, 17, 0.9)
    A = r["A"]
    assert (A.a, A.b, A.d, A.e) == pytest.approx((1, 0, 0, 1), abs=1e-4)
    x, y = 500500.0, 2000500.0
    assert (A.a * x + A.b * y + A.c, A.d * x + A.e * y + A.f) == pytest.approx((x + 5, y - 2), abs=0.05)
    assert r["shift_center"] == pytest.approx((5, -2), abs=0.05)
    # with a turn, the shift of the frame centre differs from the translation terms
    src, dst = pairs(60, sim=(5, -2, 0.5, 1.001))
    r = morvex._fit_pairs(src, dst, FRAME)
    assert r["ok"] and r["rot_deg"] == pytest.approx(0.5, abs=1e-6) and r["scale"] == pytest.approx(1.001)
    assert r["shift_center"] == pytest.approx((5, -2), abs=1e-4)
    assert abs(r["A"].c - 5) > 100


def test_outliers_are_not_inliers():
    src, dst = pairs(20, sim=(3, 3, 0, 1))
    s2, d2 = pairs(20, seed=7)
    rng = np.random.default_rng(2)
    d2 = [(x + rng.uniform(20, 80), y - rng.uniform(20, 80)) for x, y in d2]
    r = morvex._fit_pairs(src + s2, dst + d2, FRAME)
    assert list(r) == FULL + ["reason"]
    assert (r["matches"], r["inliers"]) == (40, 20)
    assert r["reason"] == "Chi 20 diem khop dong nhat (can >= 25)"


@pytest.mark.parametrize("sim,box,reason", [
    ((0, 0, -0.5, 1.1234), (0, 1000, 0, 1000), "Phep bien doi bat thuong (ty le 1.123, xoay -0.50 do): khong ap dung"),
    ((0, 0, 3.5, 1.0), (0, 1000, 0, 1000), "Phep bien doi bat thuong (ty le 1.000, xoay 3.50 do): khong ap dung"),
    ((0, 0, 0, 1), (0, 349, 0, 1000), "Diem khop chi tap trung o mot goc (35% khung): khong du de sua ty le/xoay"),
])
def test_rejected_fits(sim, box, reason):
    src, dst = pairs(40, sim=sim, box=box)
    if box[1] == 349:   # spread exactly 0.349: the extreme points sit on the box edges
        src[0] = (FRAME[0], src[0][1])
        dst[0] = (FRAME[0], dst[0][1])
        src[1] = (FRAME[0] + 349, src[1][1])
        dst[1] = (FRAME[0] + 349, dst[1][1])
    r = morvex._fit_pairs(src, dst, FRAME)
    assert r["ok"] is False and r["reason"] == reason and "A" not in r


def test_rms_limit_text(monkeypatch):
    monkeypatch.setattr(morvex, "MAX_RMS_M", 0.1)
    src, dst = pairs(80, noise=0.25)
    r = morvex._fit_pairs(src, dst, FRAME)
    assert r["reason"] == f"Sai so du {r['rms_m']:.1f} m qua lon (> 0.1 m): khong tin cay"


# ---------------------------------------------------------------- before any matching

def fake_tiles(monkeypatch, tile):
    calls = []

    def f(*a, **k):
        calls.append(a)
        return tile
    monkeypatch.setattr(morvex.tralmet, "fetch_url_tile", f)
    return calls


def grey_png():
    from test_morvex_tiles import encode_png
    return encode_png(np.full((256, 256, 3), 120, np.uint8))


def test_geographic_raster_fetches_nothing(tmp_path, monkeypatch):
    calls = fake_tiles(monkeypatch, grey_png())
    p = write_tif(tmp_path / "g.tif", np.ones((3, 10, 10), np.uint8), res=0.0001, origin=(105.8, 21.0),
                  srs="EPSG:4326")
    lines = []
    assert morvex.estimate(p, progress=lines.append) == {"ok": False, "reason": "Anh khong o he toa do chieu (met)"}
    assert calls == [] and lines == []


@pytest.mark.parametrize("texture,want", [
    (False, {"ok": False, "reason": "Anh khong co du goc canh de khop"}),
    # 200 m: 400 working pixels, less than 2·(P + SR) = 416, so every corner is off the grid
    (True, {"ok": False, "reason": "Chi khop duoc 0 diem voi ban do nen (can >= 25); "
                                   "vung it cong trinh / khac thoi diem chup", "matches": 0}),
])
def test_no_corners_or_no_room(tmp_path, monkeypatch, texture, want):
    fake_tiles(monkeypatch, grey_png())
    bands = np.full((3, 400, 400), 90, np.uint8)
    if texture:
        bands[:, ::40, :] = 250
        bands[:, :, ::40] = 250
    p = write_tif(tmp_path / "o.tif", bands, res=0.5, origin=(582900.0, 2322600.0))
    r = morvex.estimate(p, "u/{z}/{y}/{x}", progress=lambda s: None)
    assert r == want and list(r) == list(want)
