"""Triangulation of marks, the fit and the accuracy evaluation on the synthetic flight."""
import copy
import math
import os
import shutil
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _drimble_flight as F  # noqa: E402

from velmora.photo import drimble  # noqa: E402

S, TH, T = 1.01, math.radians(0.5), np.array([2.0, -3.0, 1.5])


@pytest.fixture(scope="module")
def flight(small_flight):
    return small_flight


def _quiet(lines):
    return lines.append


def test_moved_record_is_recovered_and_applied(flight):
    rec = F.move(F.record(flight), S, TH, T)
    before = [F.project(rec, i, rec.X) for i in range(len(rec.paths))]
    pts = F.points(flight)
    rep = drimble.evaluate(rec, pts, F.marks(flight), "utm", _quiet([]), True)
    assert rep["crs"] == "utm" and rep["how"] == "tinh tien + xoay yaw + ty le"
    assert rep["scale"] == pytest.approx(1 / S, abs=1e-6)
    assert rep["yaw_deg"] == pytest.approx(-0.5, abs=1e-4)
    # survey = M^-1(model) + take-off height
    want_t = -F.rz(-TH) @ T / S + [0, 0, flight.truth["takeoff_alt"]]
    np.testing.assert_allclose(rep["shift"], want_t, atol=1e-3)
    assert rep["n_drimble"] == 6 and rep["check"]["n"] == 2 and rep["check"]["T"] < 1e-3
    assert all("E" in p and "Z" in p for p in pts)
    # applied: the points sit on the survey, and every camera still sees them where it did
    want = [[g["local"][0], g["local"][1], g["Z"]] for g in flight.gcps()]
    np.testing.assert_allclose(rec.X[:len(want)], want, atol=2e-3)
    for i in range(len(rec.paths)):
        np.testing.assert_allclose(F.project(rec, i, rec.X), before[i], atol=1e-6)


def test_report_is_the_same_whether_applied_or_not(flight):
    a, b = F.move(F.record(flight), S, TH, T), F.move(F.record(flight), S, TH, T)
    C0 = b.C.copy()
    ra = drimble.evaluate(a, F.points(flight), F.marks(flight), progress=_quiet([]), apply=True)
    rb = drimble.evaluate(b, F.points(flight), F.marks(flight), progress=_quiet([]), apply=False)
    assert ra == rb
    assert np.array_equal(b.C, C0) and not np.allclose(a.C, C0)
    assert list(ra) == ["crs", "how", "scale", "yaw_deg", "shift", "n_drimble", "drimble", "check", "rows",
                        "warnings", "loo"]
    row = next(r for r in ra["rows"] if r["kind"] == "drimble")
    assert list(row) == ["name", "kind", "n_img", "dE", "dN", "dZ", "dH", "d3", "px", "note", "per", "loo_h", "loo_z"]


def test_suspect_mark_and_wrong_control_point_are_named(flight):
    rec = F.move(F.record(flight), S, TH, T)
    marks = F.marks(flight)
    k = next(i for i, m in enumerate(marks) if m[1] == "GCP2")
    marks[k] = (marks[k][0], "GCP2", marks[k][2] + 20.0, marks[k][3])
    pts = F.points(flight)
    bad = next(p for p in pts if p["name"] == "GCP4")
    bad["x"] += 1.0
    rep = drimble.evaluate(rec, pts, marks, "utm", _quiet([]), False)
    rows = {r["name"]: r for r in rep["rows"]}
    assert rows["GCP2"]["note"].startswith("nghi bam nham: anh " + marks[k][0] + " lech ")
    assert "bo diem nay thi sai so doan" in rows["GCP4"]["note"]
    flagged = [w for w in rep["warnings"] if w.startswith("Diem ")]
    assert len(flagged) == 1 and flagged[0].startswith("Diem GCP4 nghi sai (bo-mot-diem-roi-cham lech ")
    assert rep["loo"]["worst"] == "GCP4"


def test_noisy_marks_check_rmse_matches_the_truth(simflight_factory):
    fl = simflight_factory(mark_noise=0.5)
    rec = F.move(F.record(fl), S, TH, T)
    marks = F.marks(fl, true=False)
    rep = drimble.evaluate(rec, F.points(fl), marks, "utm", _quiet([]), False)
    # the same chain computed independently: the true lens, intersection, the fit on the
    # control points, residuals of the check points
    names = {e["file"].split("/")[-1]: i for i, e in enumerate(F.survey_photos(fl))}
    X = {}
    for g in fl.gcps():
        obs = [(names[img], *F.undistort(fl, names[img], (px, py))) for img, n, px, py in marks if n == g["name"]]
        X[g["name"]] = F.dlt(rec, obs)
    surv = {g["name"]: np.array([g["local"][0], g["local"][1], g["Z"]]) for g in fl.gcps()}
    ctl = [g["name"] for g in fl.gcps() if g["kind"] == "drimble"]
    s, th, t = F.similarity(np.array([X[n] for n in ctl]), np.array([surv[n] for n in ctl]))
    d = [s * F.rz(th) @ X[g["name"]] + t - surv[g["name"]] for g in fl.gcps() if g["kind"] == "check"]
    want = math.sqrt(np.mean(np.sum(np.square(d), axis=1)))
    assert rep["check"]["T"] == pytest.approx(want, rel=0.10)
    assert rep["check"]["T"] > 0.01  # the noise is there to be measured


def test_corner_marks_triangulate_like_centre_ones(flight):
    rec = F.record(flight)
    # a ground point seen near the top-left corner of the first photo
    u, v = F.undistort(flight, 0, (6.0, 6.0))
    ray = rec.R[0] @ np.array([(u - rec.K[0][0, 2]) / rec.f[0], (v - rec.K[0][1, 2]) / rec.f[0], 1.0])
    X = rec.C[0] + ray * (rec.C[0][2] - 0.0) / -ray[2]
    marks = []
    for i, e in enumerate(F.survey_photos(flight)):
        if i == 0 or F.in_view(flight, i, X):
            uv = flight.project(i, X)
            marks.append((e["file"].split("/")[-1], "C", float(uv[0]), float(uv[1])))
    assert len(marks) >= 2 and marks[0][2] == pytest.approx(6.0, abs=1e-6)
    tri = drimble.triangulate(rec, marks + F.marks(flight), _quiet([]))
    assert np.linalg.norm(tri["C"]["X"] - X) < 1e-3
    assert max(e for _, e in tri["C"]["per"]) < 0.01
    assert list(tri)[0] == "C" and tri["C"]["n"] == len(marks)


def test_triangulate_skips_and_matches_names(flight, tmp_path):
    rec = F.record(flight)
    src = [rec.paths[0], rec.paths[1], rec.paths[2]]
    # numbering restarts per card folder: two different photos called DJI_0001.JPG
    for card, p in (("card1", src[0]), ("card2", src[1])):
        (tmp_path / card).mkdir()
        shutil.copy(p, tmp_path / card / "DJI_0001.JPG")
    sub = copy.copy(rec)
    sub.paths = [str(tmp_path / "card1" / "DJI_0001.JPG"), str(tmp_path / "card2" / "DJI_0001.JPG"), src[2]]
    sub.C, sub.R, sub.K, sub.f = rec.C[:3], rec.R[:3], rec.K[:3], rec.f[:3]
    X = np.array([rec.C[1][0], rec.C[1][1], 0.0])
    uv = [flight.project(i, X) for i in range(3)]
    lines = []
    marks = [("Card2/dji_0001.jpg", "G", *uv[1]), ("x/" + os.path.basename(src[2]).lower(), "G", *uv[2]),
             ("DJI_0001.JPG", "G", *uv[0]), ("nowhere.jpg", "G", 1.0, 2.0), ("CARD1\\DJI_0001.JPG", "H", *uv[0])]
    tri = drimble.triangulate(sub, marks, lines.append)
    assert lines == ["  Bo qua danh dau: ten anh DJI_0001.JPG trung voi nhieu anh trong mo hinh",
                     "  Bo qua danh dau: khong thay anh nowhere.jpg trong mo hinh"]
    assert [c for c, _ in tri["G"]["per"]] == [1, 2] and "H" not in tri
    assert np.linalg.norm(tri["G"]["X"] - X) < 1e-3
    assert drimble.triangulate(sub, [], lines.append) == {}


def test_few_points_and_missing_pieces(flight):
    rec = F.record(flight)
    pts = F.points(flight)
    keep = {"GCP1"}
    marks = [m for m in F.marks(flight) if m[1] in keep | {"GCP7", "GCP8"}]
    # a point without height, a point marked once, an unlisted marked name
    pts.append({"name": "NOZ", "x": pts[1]["x"], "y": pts[1]["y"], "z": math.nan, "kind": "drimble"})
    marks += [(m[0], "NOZ", m[2], m[3]) for m in F.marks(flight) if m[1] == pts[1]["name"]]
    rep = drimble.evaluate(rec, pts, marks, "utm", _quiet([]), False)
    rows = {r["name"]: r for r in rep["rows"]}
    assert rep["n_drimble"] == 1 and "loo" not in rep and "loo_h" not in rows["GCP1"]
    assert rep["warnings"][-1] == "Chi 1 DRIMBLE: chi tinh tien mo hinh, khong sua xoay/ty le."
    assert rows["GCP2"] == {"name": "GCP2", "kind": "drimble", "n_img": 0, "note": "chua danh dau (can >= 2 anh)"}
    assert math.isnan(rows["NOZ"]["dZ"]) and math.isfinite(rows["NOZ"]["dH"])
    # a point without height leaves Z and T, not the count
    assert rep["drimble"]["n"] == 2 and math.isfinite(rep["drimble"]["Z"]) and math.isfinite(rep["drimble"]["T"])
    with pytest.raises(ValueError, match="Khong co diem DRIMBLE nao co du >= 2 anh danh dau va co do cao."):
        drimble.evaluate(rec, [p for p in pts if p["kind"] == "check"], marks, "utm", _quiet([]))


def test_nan_plan_coordinate_is_kept_out_of_the_fit(flight):
    rec = F.move(F.record(flight), S, TH, T)
    pts = F.points(flight)
    pts[0]["x"] = math.nan
    C0 = rec.C.copy()
    rep = drimble.evaluate(rec, pts, F.marks(flight), "utm", _quiet([]), True)
    assert rep["n_drimble"] == 5 and np.all(np.isfinite(rec.C)) and not np.allclose(rec.C, C0)
    row = next(r for r in rep["rows"] if r["name"] == pts[0]["name"])
    assert "toa do x/y khong huu han" in row["note"]
    assert math.isfinite(rep["drimble"]["H"])


def test_far_shift_warns_of_the_coordinate_system(flight):
    rec = F.record(flight)
    pts = F.points(flight)
    for p in pts:
        p["y"] += 30000.0
    rep = drimble.evaluate(rec, pts, F.marks(flight), "auto", _quiet([]), False)
    assert rep["crs"] == "utm"
    assert rep["warnings"][0].startswith("Mo hinh phai dich ngang 30.0 km (> 5 km)")


def test_fit_and_apply_contracts():
    s, th, t, how = drimble.fit_transform([[0, 0, 0], [1, 0, 0]], [[1, 1, 1], [2, 1, 2]])
    assert (s, th, how) == (1.0, 0.0, "tinh tien") and np.allclose(t, [1, 1, 1.5])
    s, th, t, how = drimble.fit_transform([[0, 0, 0], [100, 0, 0], [0, 100, 0]], [[5, 5, 5], [105, 5, 5], [5, 105, 5]])
    assert how == "tinh tien + xoay yaw + ty le" and s == pytest.approx(1) and abs(th) < 1e-12
    with pytest.raises(ValueError):
        drimble.fit_transform([[0, 0, math.inf], [100, 0, 0], [0, 100, 0]], [[0, 0, 0]] * 3)
    rec = type("R", (), {})()
    rec.C, rec.R, rec.X = np.zeros((1, 3)), np.eye(3)[None], np.ones((2, 3))
    rec.paths, rec.K, rec.f, keep = ["a"], np.eye(3)[None], np.ones(1), object()
    rec.origin = keep
    old = rec.X
    drimble.apply_transform(rec, 1.0, 0.0, (0, 0, 0))
    assert rec.X is not old and np.array_equal(rec.X, old) and rec.origin is keep
    drimble.apply_transform(rec, 2.0, math.pi / 2, 1.0)
    np.testing.assert_allclose(rec.X[0], [-1, 3, 3], atol=1e-12)
    np.testing.assert_allclose(rec.R[0], F.rz(math.pi / 2), atol=1e-12)
