"""LiDAR height control inside the reconstruction, through the fenwor stand-in: the run
ends in the cloud's absolute heights, its report is strict JSON, control points take
priority, and a cloud that cannot be read leaves a normal run."""
import json

import numpy as np
import pytest

from velmora.photo import drimble, fennik

OPTS = dict(photos=30, width=600, height=450, gnss=1.5, las=True, mark_noise=0.3)
PRIORITY = "  Co DRIMBLE: bo qua diem khong che tu LiDAR (DRIMBLE uu tien)"


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(**OPTS)


def _run(fl, lines, **kw):
    return fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0, **kw)


@pytest.fixture(scope="module")
def las_run(flight):
    """The run with the flight's cloud as height control, and its progress lines."""
    lines = []
    return _run(flight, lines, lidar={"path": str(flight.dir / "surface.las")}), lines


def _laz_of(las, out):
    laspy = pytest.importorskip("laspy")
    if not laspy.LazBackend.detect_available():
        pytest.skip("no LAZ backend")
    laspy.read(str(las)).write(str(out), laz_backend=laspy.LazBackend.Lazrs)
    return out


def _height_error(fl, r, lift):
    C = np.asarray(r["C"]).reshape(-1, 3)
    truth = np.array([fl.truth["photos"][fl.index(p)]["C"][2] for p in r["paths"]])
    return np.median(C[:, 2] - (truth + lift))


def _strict(text):
    def refuse(name):
        raise ValueError(name)
    return json.loads(text, parse_constant=refuse)


def test_a_cloud_lifts_the_run_to_its_absolute_heights(flight, las_run):
    r, lines = las_run
    rep = _strict(str(r["lidar_ctl_json"]))
    assert list(rep)[:7] == ["datum", "dz", "z_shift", "n_use", "n_hold", "n_stable", "before"]
    assert rep["n_use"] >= 50 and rep["hold"]["n"] > 0
    assert rep["z_shift"] == pytest.approx(rep["datum"] - rep["dz"])
    assert any(s.startswith("  Truoc khi ep LiDAR (tren diem dung): lech cao ") for s in lines)
    assert any(s.startswith("  Kiem tra LiDAR tren ") for s in lines)
    # the markers on the ground, triangulated in the solved cameras, carry the survey's
    # heights above the sea; the cameras follow within what the focal scale leaves open
    rec = type("Rec", (), {})()
    for k in ("paths", "R", "C", "f", "K"):
        setattr(rec, k, r[k])
    got = drimble.triangulate(rec, drimble.read_marks(str(flight.dir / "marks.csv")))
    dz = [got[p["name"]]["X"][2] - p["z"] for p in drimble.read_drimble(str(flight.dir / "gcp.csv"))
          if p["name"] in got]
    # (600 px photographs: a marker pixel is about 20 cm, so the markers agree to ~0.1 m)
    assert len(dz) >= 4 and abs(np.median(dz)) < 0.15, dz
    assert abs(_height_error(flight, r, flight.truth["takeoff_alt"])) < 0.5


def test_a_laz_cloud_controls_the_run_as_its_las_does(flight, las_run, tmp_path):
    laz = _laz_of(flight.dir / "surface.las", tmp_path / "surface.laz")
    r = _run(flight, [], lidar={"path": str(laz)})
    for k in ("X", "C", "lidar_ctl_json"):
        np.testing.assert_array_equal(r[k], las_run[0][k])


@pytest.mark.parametrize("case", ["missing cloud", "damaged LAZ", "control points first"])
def test_runs_without_height_control(flight, tmp_path, case):
    lines = []
    if case != "control points first":
        path = tmp_path / "none.las"
        if case == "damaged LAZ":
            path = _laz_of(flight.dir / "surface.las", tmp_path / "cut.laz")
            path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])
        r = _run(flight, lines, lidar={"path": str(path)})
        why = "Tep LAZ cut.laz hong: " if case == "damaged LAZ" else ""
        assert any(s.startswith("  Khong chon duoc diem khong che tu LiDAR (" + why) and
                   s.endswith("); giai chum nhu thuong") for s in lines)
        assert abs(_height_error(flight, r, 0.0)) < 0.5       # take-off relative
    else:
        ctl = {"drimbles": drimble.read_drimble(str(flight.dir / "gcp.csv")),
               "marks": drimble.read_marks(str(flight.dir / "marks.csv"))}
        r = _run(flight, lines, drimble=ctl, lidar={"path": str(flight.dir / "surface.las")})
        assert PRIORITY in lines and len(r["drimble_ba_names"]) > 0
        assert not any("LiDAR" in s and s != PRIORITY for s in lines)
    assert str(r["lidar_ctl_json"]) == ""


def test_a_bad_sigma_fails_before_any_work(flight):
    lines = []
    with pytest.raises((TypeError, ValueError)):
        _run(flight, lines, lidar={"path": str(flight.dir / "surface.las"), "sigma": "wide"})
    assert lines == []


def test_a_run_stopped_past_the_last_stage_resumes_with_its_height_control(flight, las_run,
                                                                          tmp_path):
    from velmora.core import resume
    from velmora.photo import brasken
    spec = {"path": str(flight.dir / "surface.las")}
    whole = las_run[0]

    def stop_after_last_stage(line):
        if line.startswith("  Loc ngoai le thich nghi"):
            raise brasken.Cancelled()
    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik([str(p) for p in flight.photos], progress=stop_after_last_stage, seed=0,
                          lidar=spec, ck=resume.Checkpoint(tmp_path / "ck"))
    lines = []
    again = _run(flight, lines, lidar=spec, ck=resume.Checkpoint(tmp_path / "ck"))
    assert any(s.startswith("Chạy tiếp: dùng lại kết quả giải chùm") for s in lines)
    for k in ("X", "C", "lidar_ctl_json"):
        np.testing.assert_array_equal(again[k], whole[k])


def test_a_common_bias_of_the_absolute_altitudes_is_removed(simflight_factory):
    # the recorded absolute altitudes all 30 m high: the datum takes it up, the cloud's
    # heights take it out again
    fl = simflight_factory(**OPTS, abs_alt_bias=30.0)
    r = _run(fl, [], lidar={"path": str(fl.dir / "surface.las")})
    rep = _strict(str(r["lidar_ctl_json"]))
    assert rep["datum"] == pytest.approx(fl.truth["takeoff_alt"] + 30.0, abs=1.0)
    assert abs(_height_error(fl, r, fl.truth["takeoff_alt"])) < 0.5
