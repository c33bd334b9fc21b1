"""Ground control points inside the reconstruction: the preparation through drimble, the
solves held to the points, their share in the solve fingerprint and checkpoint, and the
result's summary, on a small plain-GNSS flight."""
import math

import numpy as np
import pyproj
import pytest

from _progress import first_stage, stop_at
from velmora.core import _glue, resume
from velmora.geodata import pelsor
from velmora.photo import brasken, drimble, fennik

OPTS = dict(photos=30, width=600, height=450, gnss=1.5, mark_noise=0.3)


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(**OPTS)


@pytest.fixture(scope="module")
def sharp_flight(simflight_factory):
    """Full-width photographs: 0.3 px of mark noise stays well under the 5 cm asked of
    the check points (at 600 px a pixel covers about 20 cm)."""
    return simflight_factory(gnss=1.5, mark_noise=0.3)


def _control(fl):
    return {"drimbles": drimble.read_drimble(str(fl.dir / "gcp.csv")),
            "marks": drimble.read_marks(str(fl.dir / "marks.csv"))}


def _run(fl, lines, **kw):
    return fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0, **kw)


def _solved_points(r, marks):
    rec = type("Rec", (), {})()
    for k in ("paths", "R", "C", "f", "K"):
        setattr(rec, k, r[k])
    return drimble.triangulate(rec, marks)


def test_control_points_hold_the_solve_without_a_later_fit(sharp_flight, monkeypatch):
    flight = sharp_flight
    monkeypatch.setattr(fennik, "BA_EXACT", False)   # control points still take the exact solver
    ctl = _control(flight)
    lines = []
    r = _run(flight, lines, drimble=ctl)
    controls = [p["name"] for p in ctl["drimbles"] if p["kind"] == "drimble"]
    assert list(r["drimble_ba_names"]) == controls
    assert r["drimble_ba_shift"].dtype == np.float64 and r["drimble_ba_shift"].shape == (len(controls),)
    assert np.all(r["drimble_ba_shift"] < 0.05)
    assert any(s.startswith("  Do cao DRIMBLE lech ") for s in lines)   # the datum line
    n_marks = sum(1 for m in ctl["marks"] if m[1] in controls)
    assert f"  DRIMBLE dua vao giai chum: {len(controls)} diem, {n_marks} danh dau" in lines

    # check points, triangulated in the solved cameras, against the survey: heights are
    # take-off relative, the survey's reduced by the datum offset and the shared shift
    datum = drimble.datum_offset([brasken.read_meta(str(p)) for p in flight.photos])
    got = _solved_points(r, ctl["marks"])
    checks = [p for p in ctl["drimbles"] if p["kind"] == "check"]
    assert checks
    for p in checks:
        X = got[p["name"]]["X"]
        dxy = np.hypot(X[0] + r["origin"][0] - p["x"], X[1] + r["origin"][1] - p["y"])
        dz = X[2] - r["drimble_ba_dz"] - (p["z"] - datum)
        assert dxy < 0.05 and abs(dz) < 0.10, (p["name"], dxy, dz)


def test_without_usable_control_the_summary_is_empty(flight):
    lines = []
    r = _run(flight, lines, drimble={"drimbles": _control(flight)["drimbles"]})   # no marks
    assert "  Khong dua duoc DRIMBLE vao giai chum ('marks'); se chi khop cung sau Fennik" in lines
    assert r["drimble_ba_names"].shape == (0,) and r["drimble_ba_names"].dtype.kind == "U"
    assert r["drimble_ba_shift"].shape == (0,) and r["drimble_ba_shift"].dtype == np.float64
    assert r["drimble_ba_dz"] == 0.0


def test_a_stop_during_the_preparation_ends_the_run(flight):
    def progress(line):
        if line.startswith("  Do cao DRIMBLE lech "):
            raise brasken.Cancelled("stop")
    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik([str(p) for p in flight.photos], progress=progress, drimble=_control(flight))


def test_a_malformed_mark_is_reported_and_the_run_goes_on(flight):
    """A mark that does not unpack into four values is a malformed record: reported on the
    preparation's line, not raised (the run is stopped right after the line)."""
    ctl = _control(flight)
    ctl["marks"] = list(ctl["marks"]) + [(flight.photos[0].name, "P1", 10.0)]
    lines = []

    def progress(line):
        lines.append(line)
        if line.startswith("  Khong dua duoc DRIMBLE"):
            raise brasken.Cancelled("enough")
    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik([str(p) for p in flight.photos], progress=progress, drimble=ctl)
    assert lines[-1] == ("  Khong dua duoc DRIMBLE vao giai chum (not enough values to unpack "
                         "(expected 4, got 3)); se chi khop cung sau Fennik")


def test_a_labelled_system_is_resolved_by_the_host_only_when_it_replaced_the_resolver(
        flight, monkeypatch):
    # The points in VN-2000 (a 3-degree zone): pelsor's own resolver runs in the engine; a
    # host's is called with the label, counted, and leads to the same preparation.
    label = "vn2000-tm3:105"
    vn = pelsor.target_crs(label, math.nan, math.nan)[0]
    to_vn = pyproj.Transformer.from_crs(f"EPSG:{flight.truth['epsg']}", vn, always_xy=True)
    ctl = _control(flight)
    for p in ctl["drimbles"]:
        p["x"], p["y"] = to_vn.transform(p["x"], p["y"])
    ctl["crs"] = label

    def prepared():
        lines = []

        def progress(line):
            lines.append(line)
            if line.startswith("  DRIMBLE dua vao giai chum"):
                raise brasken.Cancelled("enough")
        before = _glue.service_calls()
        with pytest.raises(brasken.Cancelled):
            fennik.run_fennik([str(p) for p in flight.photos], progress=progress, seed=0, drimble=ctl)
        return lines[-1], _glue.service_calls() - before

    line, calls = prepared()
    assert line.startswith("  DRIMBLE dua vao giai chum: ") and calls == 0
    seen = []
    own = pelsor.target_crs
    monkeypatch.setattr(pelsor, "target_crs", lambda *a: seen.append(a[0]) or own(*a))
    assert prepared() == (line, 1)
    assert seen == [label]


def test_resume_keeps_the_control_fit_and_moved_points_start_over(flight, tmp_path):
    ck_dir = tmp_path / "ck"
    first = _run(flight, [], drimble=_control(flight), ck=resume.Checkpoint(ck_dir))
    lines = []
    again = _run(flight, lines, drimble=_control(flight), ck=resume.Checkpoint(ck_dir))
    assert any(s.startswith("Chạy tiếp: dùng lại kết quả giải chùm") for s in lines)
    assert not any(s.startswith("  DRIMBLE: ") for s in lines)   # no further solve with control
    for k in ("drimble_ba_names", "drimble_ba_shift", "drimble_ba_dz", "X", "C"):
        np.testing.assert_array_equal(again[k], first[k])

    # one control point moved by 1 cm: the stored solve is not taken over (a run says so
    # before its first stage, so it is stopped there)
    moved = _control(flight)
    moved["drimbles"][0]["x"] += 0.01
    lines = []
    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik([str(p) for p in flight.photos], progress=stop_at(lines, first_stage),
                          seed=0, drimble=moved, ck=resume.Checkpoint(ck_dir))
    assert any(s.startswith("giai doan 1: ") for s in lines)
    assert not any(s.startswith("Chạy tiếp: dùng lại kết quả giải chùm") for s in lines)
