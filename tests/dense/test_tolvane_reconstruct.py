"""The object reconstruction on simflight's object scene (24 photos of 800 by 600 all round
one object on a textured mat), held against the scene's true cameras after a similarity fit,
and its failures."""
import math
import re
import subprocess

import numpy as np
import pytest

import _simflight
from velmora.core import _glue
from velmora.dense import tolvane

KEYS = ["reg", "Rwc", "C", "f", "k", "X", "err", "paths", "K", "wh", "info", "nobs", "ang"]


def rot_deg(R):
    return math.degrees(math.acos(np.clip((np.trace(R) - 1) / 2, -1, 1)))


def truth_of(fl):
    ph = fl.object["photos"]
    return (np.array([e["R"] for e in ph]), np.array([e["C"] for e in ph]),
            np.array(ph[0]["K"]), np.array(ph[0]["dist"]))


def run(files, cancel=None):
    lines = []
    before = _glue.service_calls()
    r = tolvane.reconstruct(files, lines.append, cancel)
    return r, lines, _glue.service_calls() - before


def check_cameras(r, fl, centre_pct, rot_deg_max=0.1):
    Rt, Ct, Kt, dt = truth_of(fl)
    reg = r["reg"]
    s, Rs, ts = _simflight.similarity(r["C"][reg], Ct[reg])
    fit = (s * r["C"][reg] @ Rs.T) + ts
    p_true = _simflight.axis_point(Rt[reg], Ct[reg])
    dist = np.median(np.linalg.norm(Ct[reg] - p_true, axis=1))
    rms = np.sqrt(np.mean(np.sum((fit - Ct[reg]) ** 2, axis=1)))
    assert rms <= centre_pct / 100 * dist
    rot = [rot_deg((Rs @ r["Rwc"][i]).T @ Rt[i]) for i in reg]
    assert np.median(rot) <= rot_deg_max
    return Kt, dt, p_true, dist


@pytest.fixture(scope="module")
def object_flight(simflight_factory):
    return simflight_factory(object=True, photos=0, width=800, height=600,
                             object_rings="15:10,35:10,60:4")


@pytest.fixture(scope="module")
def main_run(object_flight):
    return run([str(p) for p in object_flight.object_photos])


def test_object_scene_registers_all_and_matches_the_truth(main_run, object_flight):
    r, lines, calls = main_run
    fl = object_flight
    n = len(fl.object_photos)
    assert n == 24 and calls == 0  # a plain run enters Python only for progress and cancel
    assert list(r) == KEYS
    assert r["reg"] == list(range(n))
    assert not any(l.startswith("  Không đăng ký được ") for l in lines)
    Kt, dt, p_true, dist = check_cameras(r, fl, 0.2)
    assert r["f"] == pytest.approx(Kt[0, 0], rel=3e-3)
    assert abs(r["k"][0] - dt[0]) <= 0.005
    assert np.median(r["err"]) <= 0.6
    # the result's layout
    assert r["Rwc"].shape == (n, 3, 3) and r["C"].shape == (n, 3) and r["K"].shape == (n, 3, 3)
    assert r["wh"].dtype == np.float64 and r["wh"][0].tolist() == [800.0, 600.0]
    assert len(r["X"]) == len(r["nobs"]) == len(r["ang"]) > 1000
    assert r["nobs"].dtype == np.int32 and r["ang"].dtype == np.float32
    assert r["paths"] == [str(p) for p in fl.object_photos]
    assert all(k[0, 0] == r["K"][0][0, 0] for k in r["K"]) and r["K"][0][0, 0] != r["f"]
    ia, ib = map(int, re.match(r"Cặp khởi tạo: ảnh (\d+) và (\d+), \d+ điểm, góc tam giác hóa "
                               r"trung vị \d+\.\d°$",
                               next(l for l in lines if l.startswith("Cặp khởi tạo: "))).groups())
    assert np.linalg.norm(r["C"][ia] - r["C"][ib]) == pytest.approx(1.0, abs=1e-9)
    assert np.array_equal(r["Rwc"][ia], np.eye(3)) and not r["C"][ia].any()
    # the lines of the run, in order
    heads = [l.split(":")[0] for l in lines if not l.startswith("  ")]
    assert lines[0].startswith("24 ảnh 800×600, tiêu cự ban đầu ")
    assert heads[1].endswith(" cặp khớp được") and heads[2].endswith(" track (>=2 ảnh)")
    assert sum(l.startswith("Đăng ký ảnh ") for l in lines) == n - 2
    assert sum(l.startswith("  BA: ") for l in lines) == 1 + (n - 2) + 3
    assert sum(l.startswith("  Lọc ngoại lệ (ngưỡng ") for l in lines) == 2
    assert lines[-1].startswith("  Tam giác hóa lại các track chưa dùng: thêm ")

    # the object frame: origin at the true cameras' axis intersection, z up
    Rn, Cn, Xn, s = tolvane.normalize_frame(r)
    reg = r["reg"]
    assert np.median(np.linalg.norm(Cn[reg], axis=1)) == pytest.approx(tolvane.UNIT_DIST)
    sc, Rs, ts = _simflight.similarity(Cn[reg], truth_of(fl)[1][reg])
    assert np.linalg.norm(ts - p_true) * tolvane.UNIT_DIST / dist <= 0.01 * tolvane.UNIT_DIST
    assert math.degrees(math.acos(np.clip(Rs[:, 2] @ [0, 0, 1.0], -1, 1))) <= 1.0


def test_repeated_run_gives_the_same_model(main_run, object_flight):
    files = [str(p) for p in object_flight.object_photos][:14]
    a, _, _ = run(files)
    b, _, _ = run(files)
    assert a["reg"] == b["reg"] and np.array_equal(a["C"], b["C"]) and a["f"] == b["f"]


def test_cancel_from_the_start_stops_after_the_first_adjustment(object_flight):
    files = [str(p) for p in object_flight.object_photos][:12]
    lines = []
    with pytest.raises(RuntimeError, match=r"^Đã hủy\.$"):
        tolvane.reconstruct(files, lines.append, lambda: True)
    assert lines[-1].startswith("  BA: 2 ảnh, ")
    assert lines[-2].startswith("Tam giác hóa ban đầu: ")


def blank_jpeg(path, w=800, h=600):
    pgm = path.with_suffix(".pgm")
    pgm.write_bytes(b"P5 %d %d 255\n" % (w, h) + bytes([128]) * (w * h))
    subprocess.run(["gdal_translate", "-q", "-of", "JPEG", str(pgm), str(path)], check=True)
    return path


def test_features_skip_blank_and_missing_photos(object_flight, tmp_path):
    photos = [str(p) for p in object_flight.object_photos[:2]]
    files = [photos[0], str(blank_jpeg(tmp_path / "blank.jpg")), str(tmp_path / "gone.jpg"),
             photos[1]]
    lines = []
    feats = tolvane.extract_features(files, [800] * 4, progress=lines.append)
    assert [f[0] is None for f in feats] == [False, True, True, False]
    assert feats[1] == (None, None)
    assert [l.split(":")[0] for l in lines] == ["  đặc trưng 1/4", "  đặc trưng 4/4"]
    pts, des = feats[0]
    assert pts.dtype == np.float32 and des.dtype == np.float32 and des.shape == (len(pts), 128)
    assert lines[0] == f"  đặc trưng 1/4: {len(pts)} điểm" and 50 <= len(pts) <= 8000
    # full-resolution pixels of the stored image, whatever the working size
    assert pts[:, 0].max() > 600 and pts[:, 0].max() < 800 and pts[:, 1].max() < 600
    half = tolvane.extract_features(files[:1], [400], progress=lambda s: None)[0][0]
    assert np.allclose(half * 2, pts)
    small = tolvane.extract_features(files[:1], [800], side=300, nfeat=500,
                                     progress=lambda s: None)[0][0]
    assert len(small) <= 500 and small[:, 0].max() > 600


def test_blank_photo_is_never_a_candidate(object_flight, tmp_path):
    files = [str(p) for p in object_flight.object_photos][:20]
    files.insert(5, str(blank_jpeg(tmp_path / "blank.jpg")))
    r, lines, _ = run(files)
    # every real photo registers, the two rings' first ones included; only the blank is named
    assert r["reg"] == [i for i in range(len(files)) if i != 5]
    assert "  Không đăng ký được 1 ảnh (quá ít điểm chung): [5]" in lines
    assert np.array_equal(r["Rwc"][5], np.eye(3)) and not r["C"][5].any()


@pytest.mark.parametrize("options, message", [
    # plain colours everywhere: the object, the mat and all round it
    (dict(object_texture="none", object_rings="15:10,35:10,60:4"), "Quá ít điểm khớp giữa các ảnh"),
    (dict(object_rings="35:3", object_arc=1), "Không tìm được cặp ảnh khởi tạo đủ tốt"),
])
def test_failures(simflight_factory, options, message):
    fl = simflight_factory(object=True, photos=0, width=800, height=600, **options)
    with pytest.raises(RuntimeError, match="^" + message):
        tolvane.reconstruct([str(p) for p in fl.object_photos], lambda s: None)


def test_a_survey_flights_ring_without_gps_registers_all(simflight_factory):
    # the ring round a survey flight's site: photos with no position at all, a wide lens
    # with strong barrel distortion and the principal point at the centre
    fl = simflight_factory(photos=4, width=800, height=600, ring=24, pp="0,0",
                           dist="-0.1,0.01,0,0,0")
    r, lines, calls = run([str(p) for p in fl.ring])
    assert len(r["reg"]) == len(fl.ring) == 24
    assert r["k"][0] == pytest.approx(-0.1, abs=0.005)
    assert calls == 0
