"""Base-map alignment end to end on synthetic flights whose base-map tiles (served from a
loopback server) show the true orthophoto moved by a known similarity."""

import math
import shutil
import time
from pathlib import Path

import pytest

from velmora.photo import morvex

from _gdal import info
from _tileserver import TileServer

FLIGHT = dict(photos=60, altitude=150, width=800, height=600, ss=1, ortho_cell=0.25, xyz="tiles")
INJECTED = (5.0, -2.0, 0.3, 1.002)


@pytest.fixture(scope="module")
def turned(simflight_factory):
    return simflight_factory(**FLIGHT, xyz_similarity=INJECTED)


@pytest.fixture(scope="module")
def plain(simflight_factory):
    return simflight_factory(**FLIGHT)


@pytest.fixture(autouse=True)
def own_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("VELMORA_TILE_CACHE", str(tmp_path / "tile-cache"))


def copies(flight, folder):
    folder.mkdir(exist_ok=True)
    o = shutil.copy(flight.dir / "ortho.tif", folder / "ortho.tif")
    d = shutil.copy(flight.dir / "dsm.tif", folder / "dsm.tif")
    return Path(o), Path(d)


def gt(path):
    return info(path)["geoTransform"]


def test_recovers_the_injected_similarity(turned, tmp_path):
    ortho, dsm = copies(turned, tmp_path)
    lines = []
    with TileServer(turned.dir / "tiles") as srv:
        res = morvex.align(ortho, [None, dsm, str(ortho)], srv.url, lines.append)
        assert res["ok"] and res["applied"] is True and res["inliers"] >= 25 and res["rms_m"] <= 1.0
        assert res["shift_center"] == pytest.approx(INJECTED[:2], abs=0.3)
        assert res["rot_deg"] == pytest.approx(INJECTED[2], abs=0.05)
        assert res["scale"] == pytest.approx(INJECTED[3], abs=0.001)
        assert list(res)[-1] == "applied" and res["zoom"] == 18 and res["cover"] == 1.0
        e, n = res["shift_center"]
        assert lines[0].startswith("  Tai ") and lines[0].endswith("o ban do nen (zoom 18)\u2026")
        # the orthophoto named again is corrected once
        assert lines[1:] == [
            "  Nan ortho.tif ve luoi huong Bac\u2026", "  Nan dsm.tif ve luoi huong Bac\u2026",
            f"  Da can chinh theo ban do nen: ty le {res['scale']:.4f}, xoay {res['rot_deg']:+.2f} do, dich o giua "
            f"({e:+.1f}, {n:+.1f}) m; {res['inliers']}/{res['matches']} diem khop, sai so du {res['rms_m']:.1f} m"]
        # both north-up on one grid, nothing left beside them
        assert gt(ortho) == pytest.approx(gt(dsm), abs=1e-9) and gt(ortho)[2] == gt(ortho)[4] == 0
        assert info(ortho)["size"] == info(dsm)["size"]
        assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["dsm.tif", "ortho.tif"]
        again = morvex.estimate(ortho, srv.url, progress=lambda s: None)
    assert again["ok"] and math.hypot(*again["shift_center"]) < 0.5
    s = morvex.summary(res)
    assert s[0] == (f"Căn chỉnh theo bản đồ nền (ảnh vệ tinh, zoom 18): tỷ lệ {res['scale']:.4f}, xoay "
                    f"{res['rot_deg']:+.2f}°, dịch tại tâm ({e:+.1f}, {n:+.1f}) m; {res['inliers']}/"
                    f"{res['matches']} điểm khớp, sai số dư {res['rms_m']:.1f} m.")
    assert len(s) == 2 and s[1].startswith("Độ chính xác tuyệt đối")


def test_a_failing_side_raster_restores_the_orthophoto(turned, tmp_path):
    ortho, _ = copies(turned, tmp_path)
    side = tmp_path / "coverage.tif"
    side.write_text("not a raster")
    before = info(ortho)
    lines = []
    with TileServer(turned.dir / "tiles") as srv:
        with pytest.raises(RuntimeError):
            morvex.align(ortho, [side], srv.url, lines.append)
    # the orthophoto had been warped north-up: the original file is back, with its old georeferencing
    assert "  Nan ortho.tif ve luoi huong Bac\u2026" in lines
    after = info(ortho)
    assert after["geoTransform"] == before["geoTransform"] and after["size"] == before["size"]
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["coverage.tif", "dsm.tif", "ortho.tif"]


def test_already_aligned_changes_nothing(plain, tmp_path):
    ortho, dsm = copies(plain, tmp_path)
    before = ortho.read_bytes(), dsm.read_bytes()
    lines = []
    with TileServer(plain.dir / "tiles") as srv:
        res = morvex.align(ortho, [dsm], srv.url, lines.append)
    reason = "Da khop tot voi ban do nen (lech < 2 m, ty le < 0.3%)"
    assert res["ok"] and res["applied"] is False and res["reason"] == reason
    assert list(res)[-2:] == ["applied", "reason"] and lines[-1] == "  " + reason
    assert (ortho.read_bytes(), dsm.read_bytes()) == before
    assert morvex.summary(res) == ["Căn chỉnh theo bản đồ nền: không áp dụng — " + reason]


def test_shift_only_moves_the_offsets(plain, tmp_path):
    # (the fitted turn is tiny but not zero, so whether a warp follows depends on the fit)
    ortho, _ = copies(plain, tmp_path)
    g0 = gt(ortho)
    morvex.apply_affine(ortho, (1, 0, -5.0, 0, 1, 2.0))   # the orthophoto now lies 5 m west, 2 m north
    lines = []
    with TileServer(plain.dir / "tiles") as srv:
        res = morvex.align(ortho, (), srv.url, lines.append)
    assert res["applied"] and res["shift_center"] == pytest.approx((5, -2), abs=0.3)
    g1 = gt(ortho)
    assert g1[0] == pytest.approx(g0[0], abs=0.3) and g1[3] == pytest.approx(g0[3], abs=0.3)
    assert g1[1] == pytest.approx(0.25, rel=1e-4) and g1[5] == pytest.approx(-0.25, rel=1e-4)
    assert not list(tmp_path.glob("*.bac.*"))


def test_missing_tiles_fall_back_to_zoom_17(plain, tmp_path):
    tiles = shutil.copytree(plain.dir / "tiles", tmp_path / "tiles")
    z18 = sorted((tiles / "18").rglob("*.jpg"))
    for f in z18[::4]:
        f.unlink()
    ortho, _ = copies(plain, tmp_path)
    lines = []
    with TileServer(tiles) as srv:
        res = morvex.estimate(ortho, srv.url, progress=lines.append)
    assert lines[1].startswith("  Zoom 18: chi co ") and lines[1].endswith(" o -> thu zoom thap hon")
    assert "(zoom 17)" in lines[2] and res["zoom"] == 17 and res["ok"]


def test_no_server_is_an_error_within_seconds(plain, tmp_path):
    import socket
    ortho, _ = copies(plain, tmp_path)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{s.getsockname()[1]}/MapServer/tile/{{z}}/{{y}}/{{x}}"
    s.close()
    before = ortho.read_bytes()
    t = time.monotonic()
    with pytest.raises(RuntimeError, match="Khong tai du o ban do nen"):
        morvex.align(ortho, (), url, lambda s: None)
    assert time.monotonic() - t < 30 and ortho.read_bytes() == before


def test_not_applied_lines():
    assert morvex.summary({"ok": False, "reason": "R", "applied": False}) == ["Căn chỉnh theo bản đồ nền: không áp dụng — R"]
    assert morvex.summary({}) == [] and morvex.summary(None) == []
    assert morvex.summary({"applied": False}) == ["Căn chỉnh theo bản đồ nền: không áp dụng — "]
    with pytest.raises(KeyError):
        morvex.summary({"applied": True, "zoom": 18})


def test_failed_measurement_is_reported_not_raised(tmp_path):
    import numpy as np
    from _gdal import write_tif
    p = write_tif(tmp_path / "g.tif", np.ones((3, 10, 10), np.uint8), res=0.0001, origin=(105.8, 21.0),
                  srs="EPSG:4326")
    lines = []
    res = morvex.align(p, [p], "http://127.0.0.1:9/{z}/{y}/{x}", lines.append)
    assert res == {"ok": False, "reason": "Anh khong o he toa do chieu (met)", "applied": False}
    assert lines == ["  Khong can chinh theo ban do nen: Anh khong o he toa do chieu (met)"]
