"""run_fennik on the faults of real drone folders, end to end on small synthetic flights:
photographs left out are named with their reason, wrong recorded headings are found and
corrected from the photographs, lens distortion is estimated when a photograph has a
calibrated focal length but no lens data."""
import re
import shutil
import struct
from pathlib import Path

import numpy as np
import pytest

from _progress import first_stage, stop_at
from _simflight import similarity
from velmora.photo import brasken, fennik

# Three lines of four, so that one whole line is a minority of the block.
FLIGHT = dict(photos=12, width=800, height=600, lines=3)


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(**FLIGHT)


def _segments(data):
    """(start, end) of each marker segment before the first scan of a JPEG."""
    out, p = [], 2
    while p + 4 <= len(data) and data[p] == 0xFF and data[p + 1] != 0xDA:
        n = struct.unpack(">H", data[p + 2:p + 4])[0]
        out.append((p, p + 2 + n))
        p += 2 + n
    return out


def _xmp_segment(data):
    for a, b in _segments(data):
        if data[a + 1] == 0xE1 and b"<x:xmpmeta" in data[a:b]:
            return a, b
    raise AssertionError("no XMP segment")


def _copy(flight, tmp_path):
    out = tmp_path / "images"
    shutil.copytree(flight.dir / "images", out)
    return sorted(out.glob("*.JPG"))


def _truth_centres(flight, rec):
    out = []
    for p in rec["paths"]:
        e = flight.entry(Path(p).name)
        E, N, _ = e["C_utm"]
        out.append([E - rec["origin"][0], N - rec["origin"][1], e["C"][2]])
    return np.asarray(out)


def _fit_residuals(flight, rec):
    """Distances of the centres from the truth after a least-squares similarity fit."""
    src, dst = rec["C"], _truth_centres(flight, rec)
    s, R, t = similarity(src, dst)
    return np.linalg.norm(src @ (s * R).T + t - dst, axis=1), s


def _rotation_errors(flight, rec):
    out = []
    for p, R in zip(rec["paths"], rec["R"]):
        dR = flight.R(Path(p).name).T @ R
        out.append(np.degrees(np.arccos(np.clip((np.trace(dR) - 1) / 2, -1, 1))))
    return np.asarray(out)


def _well_solved(flight, rec, centres=0.05):
    assert (rec["nobs"] >= fennik.REG_MIN_OBS).all(), rec["nobs"]
    assert float(rec["err_med"]) < 0.5
    res, _ = _fit_residuals(flight, rec)
    assert res.max() < centres, res


def test_photographs_left_out_are_named_with_their_reason(flight, tmp_path, capfd):
    # One file cut short and one without XMP among good ones, through the command line.
    photos = _copy(flight, tmp_path)
    cut, bare = photos[3], photos[8]
    data = cut.read_bytes()
    cut.write_bytes(data[: int(len(data) * 0.6)])
    data = bare.read_bytes()
    a, b = _xmp_segment(data)
    bare.write_bytes(data[:a] + data[b:])
    out = tmp_path / "rec.npz"
    assert fennik.main([str(tmp_path / "images"), "--out", str(out)]) == 0
    captured = capfd.readouterr()
    lines = captured.out.splitlines()
    skipped = [l for l in lines if l.startswith("  Bo qua ")]
    assert skipped == [
        f"  Bo qua {cut}: khong giai ma duoc anh (tep hong hoac bi cat cut)",
        f"  Bo qua {bare}: khong co du lieu drone dung duoc (XMP cua DJI)",
    ], lines
    assert f"registered 10/12 anh" in lines
    # the decoder never saw the file cut short
    assert "Premature end" not in captured.err
    with np.load(out, allow_pickle=False) as z:
        paths = [Path(p) for p in z["paths"]]
        nobs = z["nobs"]
    assert bare not in paths and len(paths) == 11
    assert nobs[paths.index(cut)] == 0
    assert (np.delete(nobs, paths.index(cut)) >= fennik.REG_MIN_OBS).all()


def test_a_good_flight_keeps_its_attitudes_and_registers_all(flight):
    lines = []
    rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lines.append, seed=0)
    assert not any("Sua huong" in l for l in lines), lines
    assert not any(l.startswith("  Bo qua ") for l in lines), lines
    assert lines[-1] == "registered 12/12 anh"
    _well_solved(flight, rec)


def _yaw_faults(fl):
    """Photo name -> the deliberate error of its recorded yaw, for the photos that have one."""
    return {Path(e["file"]).name: e["recorded"]["faults"]["yaw"] for e in fl.truth["photos"]
            if e["recorded"]["faults"]["yaw"] != 0}


@pytest.mark.parametrize("fault", [dict(yaw_error="2:180"), dict(attitude_outliers="3:90")],
                         ids=["line-2-off-by-180", "three-off-by-90"])
def test_wrong_recorded_headings_are_corrected_from_the_photographs(simflight_factory, fault):
    fl = simflight_factory(**FLIGHT, **fault)
    wrong = _yaw_faults(fl)
    assert len(wrong) in (3, 4)
    lines = []
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0)
    fixed = {}
    for l in lines:
        m = re.fullmatch(r"  Sua huong ban dau cua (.*): metadata lech ([0-9.]+) do so voi anh "
                         r"\((\d+) cap\)", l)
        if m:
            fixed[Path(m.group(1)).name] = float(m.group(2))
    assert fixed.keys() == wrong.keys(), lines
    for name, deg in fixed.items():
        assert abs(deg - abs(wrong[name])) < 5.0, (name, deg)
    _well_solved(fl, rec)
    assert _rotation_errors(fl, rec).max() < 0.1


@pytest.mark.parametrize("positions,centres_max,centres_med", [
    # RTK: the camera positions pin the block, and what is left is the lens model's own
    ("rtk", 0.05, 0.03),
    # GNSS of 3 m: the same flight with its lens data comes out at 0.059 m (largest)
    # and 0.026 m (median); without lens data before they were estimated, 0.81 / 0.44 m
    ("gnss", 0.15, 0.08),
])
def test_lens_distortion_and_principal_point_are_estimated_without_lens_data(
        simflight_factory, positions, centres_max, centres_med):
    # A calibrated focal length and no DewarpData: the default lens distortion and the
    # principal-point offset are in the pixels, and the block must not bend.
    fl = simflight_factory(no_dewarp=True, gnss=3 if positions == "gnss" else None, **FLIGHT)
    lines = []
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0)
    _well_solved(fl, rec, centres=centres_max)
    res, _ = _fit_residuals(fl, rec)
    assert np.median(res) < centres_med, res
    k = np.asarray(rec["k"])
    assert -0.13 < k[0] < -0.07, k  # the lens's k1 is -0.112 (with k3 -0.027 beside it)
    assert abs(float(rec["sf"])) < 0.001  # the calibrated focal stays held
    # the principal point found again: the lens's is (+6.33, -4.17) px off the centre
    K = np.asarray(rec["K"])
    e = fl.entry(Path(rec["paths"][0]).name)
    true_pp = np.array(e["K"])[:2, 2]
    assert np.abs(K[:, :2, 2] - true_pp).max() < 1.5, K[0]
    assert any("tam anh " in l for l in lines)


def test_corrected_headings_are_part_of_the_run_fingerprint(simflight_factory, tmp_path,
                                                             monkeypatch):
    # A checkpoint of a run that corrected a line's heading is not taken over by a run that
    # keeps the recorded headings: that one starts afresh.
    from velmora.core import resume
    fl = simflight_factory(**FLIGHT, yaw_error="2:180")
    files = [str(p) for p in fl.photos]
    ck = resume.Checkpoint(tmp_path / "ck")
    lines = []
    rec = fennik.run_fennik(files, progress=lines.append, seed=0, ck=ck, robust=False)
    assert (rec["nobs"] >= fennik.REG_MIN_OBS).all()
    # the same run again takes the stored solve over
    lines.clear()
    again = fennik.run_fennik(files, progress=lines.append, seed=0, ck=ck, robust=False)
    assert any(l.startswith("Chạy tiếp") for l in lines), lines
    assert np.array_equal(again["C"], rec["C"])
    monkeypatch.setattr(fennik, "ATTITUDE_TOL", 1000.0)
    lines.clear()
    # whether the stored solve is taken over is said before the first stage
    try:
        fennik.run_fennik(files, progress=stop_at(lines, first_stage), seed=0, ck=ck,
                          robust=False)
    except RuntimeError as e:
        assert "Qua it diem sau loc" in str(e)
    except brasken.Cancelled:
        assert lines[-1].startswith("giai doan 1: ")
    assert not any(l.startswith("Chạy tiếp") for l in lines)
    assert not any("Sua huong" in l for l in lines)


def test_an_uncalibrated_gnss_flight_of_16_9_frames(simflight_factory):
    # No calibrated focal length and no lens data: EXIF's 35 mm equivalent only, as older
    # consumer drones write; 3 m GNSS positions.
    fl = simflight_factory(gnss=3, no_calibration=True, **dict(FLIGHT, height=450))
    lines = []
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0)
    assert bool(rec["uncalibrated"])
    _well_solved(fl, rec, centres=0.10)
    f_true = np.array(fl.entry(fl.photos[0].name)["K"])[0, 0]
    assert abs(rec["f"][0] / f_true - 1) < 0.01, (rec["f"][0], f_true)
