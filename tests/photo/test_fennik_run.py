"""run_fennik end to end on small synthetic flights: registration, reprojection error,
camera centres and sparse heights against the truth, the rescue of a photo with a wrong
GPS position, resume after a stop, and the archive of the command line."""
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from _progress import stop_at, tracks_counted
from velmora.core import _glue, resume
from velmora.photo import brasken, fennik

FLIGHT = dict(photos=12, width=800, height=600)


@pytest.fixture(scope="module")
def flight(simflight_factory):
    return simflight_factory(**FLIGHT)


# Entries into Python service wrappers during the fixture's run, which replaces nothing.
RUN_FACTS = {}


@pytest.fixture(scope="module")
def run(flight):
    lines = []
    before = _glue.service_calls()
    rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lines.append, seed=0)
    RUN_FACTS["service_calls"] = _glue.service_calls() - before
    return rec, lines


def test_an_ordinary_run_never_enters_the_interpreter_between_steps(run):
    assert RUN_FACTS["service_calls"] == 0


def test_replaced_steps_are_called_with_the_run_s_records(run, flight, monkeypatch):
    # A host wraps two steps around the originals: each is called once, with the very
    # objects the run made, and the run ends exactly as it does without them.
    seen = {}
    orig_feats, orig_pairs = fennik.extract_features, fennik.candidate_pairs

    def extract_features(cams, progress=None, ck=None):
        seen["feats"] = [c.path for c in cams]
        assert all(c.meta.path == c.path for c in cams) and ck is None
        return orig_feats(cams, progress=progress, ck=ck)

    def candidate_pairs(cams):
        seen["pairs"] = cams
        return orig_pairs(cams)

    monkeypatch.setattr(fennik, "extract_features", extract_features)
    monkeypatch.setattr(fennik, "candidate_pairs", candidate_pairs)
    before = _glue.service_calls()
    rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lambda m: None, seed=0)
    assert _glue.service_calls() - before == 2
    assert seen["feats"] == [str(p) for p in flight.photos]
    assert [c.path for c in seen["pairs"]] == seen["feats"]
    want, _ = run
    for k in ("C", "R", "X", "err", "nobs"):
        assert np.array_equal(rec[k], want[k]), k


def test_pairs_the_guided_pass_adds_reach_a_replaced_track_builder(flight, monkeypatch):
    # The host's matching loses a neighbour pair, which the run's guided pass matches again:
    # a replaced build_tracks gets the matches with it, not the dictionary the host returned.
    got = {}
    orig_match, orig_tracks = fennik.match_all, fennik.build_tracks

    def match_all(feats, pairs, progress, ck=None, key=None):
        out = orig_match(feats, pairs, progress, ck=ck, key=key)
        got["lost"] = next(iter(out))
        del out[got["lost"]]
        return out

    def build_tracks(matches, n, feats):
        got["tracks"] = set(matches)
        return orig_tracks(matches, n, feats)

    monkeypatch.setattr(fennik, "match_all", match_all)
    monkeypatch.setattr(fennik, "build_tracks", build_tracks)
    lines = []
    # the tracks are all this test looks at: the solves are left out
    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik([str(p) for p in flight.photos], progress=stop_at(lines, tracks_counted),
                          seed=0)
    counted = int(next(l for l in lines if l.endswith(" cap khop duoc")).split("/")[0])
    assert got["lost"] in got["tracks"] and len(got["tracks"]) == counted


def _truth_centres(flight, rec):
    """True centres in the run's local frame (its origin in UTM; heights above take-off),
    row for row with rec["C"]."""
    out = []
    for p in rec["paths"]:
        e = flight.entry(str(p))
        E, N, _ = e["C_utm"]
        out.append([E - rec["origin"][0], N - rec["origin"][1], e["C"][2]])
    return np.asarray(out)


def _similarity(src, dst):
    """Scale, rotation and shift of the least-squares similarity src -> dst (Umeyama)."""
    ms, md = src.mean(0), dst.mean(0)
    a, b = src - ms, dst - md
    U, S, Vt = np.linalg.svd(b.T @ a / len(src))
    D = np.eye(3)
    D[2, 2] = np.sign(np.linalg.det(U @ Vt))
    R = U @ D @ Vt
    s = np.trace(np.diag(S) @ D) / (a ** 2).sum(1).mean()
    return s, R, md - s * R @ ms


def _dsm_heights(flight, E, N):
    """True DSM heights (above take-off) at UTM points, bilinear, through GDAL's tools."""
    tif = flight.dir / "dsm.tif"
    info = json.loads(subprocess.run(["gdalinfo", "-json", str(tif)], capture_output=True, text=True,
                                     check=True).stdout)
    gt = info["geoTransform"]
    w, h = info["size"]
    raw = flight.dir / "dsm-test.f32"
    if not raw.exists():
        tmp = flight.dir / "dsm-test.f32.part"
        subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-ot", "Float32", str(tif), str(tmp)],
                       check=True)
        tmp.rename(raw)
    Z = np.fromfile(raw, dtype="<f4").reshape(h, w).astype(float)
    c = (np.asarray(E) - gt[0]) / gt[1] - 0.5
    r = (np.asarray(N) - gt[3]) / gt[5] - 0.5
    c0 = np.clip(np.floor(c).astype(int), 0, w - 2)
    r0 = np.clip(np.floor(r).astype(int), 0, h - 2)
    fc, fr = np.clip(c - c0, 0, 1), np.clip(r - r0, 0, 1)
    z = (Z[r0, c0] * (1 - fc) * (1 - fr) + Z[r0, c0 + 1] * fc * (1 - fr)
         + Z[r0 + 1, c0] * (1 - fc) * fr + Z[r0 + 1, c0 + 1] * fc * fr)
    inside = (c >= 0) & (c <= w - 1) & (r >= 0) & (r <= h - 1)
    return np.where(inside, z, np.nan)


def test_every_camera_registered_with_subpixel_errors(run, flight):
    rec, lines = run
    assert len(rec["paths"]) == len(flight.photos)
    assert (rec["nobs"] >= fennik.REG_MIN_OBS).all(), rec["nobs"]
    assert float(rec["err_med"]) < 0.5
    assert np.nanmax(rec["err_cam"]) < 0.5
    assert rec["n_points"] == len(rec["X"]) == len(rec["pt_views"]) > 500
    assert rec["thr_adaptive"] >= 1.0
    assert any(l.startswith("giai doan 4: nguong ") for l in lines)


def test_camera_centres_against_the_truth(run, flight):
    rec, _ = run
    got, want = rec["C"], _truth_centres(flight, rec)
    d = got - want
    # absolute: within the RTK noise (0.02 m horizontal, 0.03 m vertical)
    assert np.abs(d[:, :2]).max() < 0.08, d
    assert np.abs(d[:, 2]).max() < 0.12, d
    # shape of the block: a few centimetres after a similarity fit
    s, R, t = _similarity(got, want)
    res = np.linalg.norm(got @ (s * R).T + t - want, axis=1)
    assert res.max() < 0.05, res
    assert abs(s - 1) < 1e-3


def test_camera_rotations_against_the_truth(run, flight):
    rec, _ = run
    for p, R in zip(rec["paths"], rec["R"]):
        dR = flight.R(str(p)).T @ R
        ang = np.degrees(np.arccos(np.clip((np.trace(dR) - 1) / 2, -1, 1)))
        assert ang < 0.1, (p, ang)


def test_sparse_heights_against_the_dsm(run, flight):
    rec, _ = run
    X = rec["X"]
    z = _dsm_heights(flight, X[:, 0] + rec["origin"][0], X[:, 1] + rec["origin"][1])
    ok = np.isfinite(z)
    assert ok.mean() > 0.95
    dz = X[ok, 2] - z[ok]
    med = np.median(dz)
    nmad = 1.4826 * np.median(np.abs(dz - med))
    # the ground pixel is about 0.15 m
    assert abs(med) < 0.10, med
    assert nmad < 0.12, nmad


def test_a_photo_with_gps_40_m_off_is_rescued(simflight_factory):
    fl = simflight_factory(displace_photo=5, displace_m=40, **FLIGHT)
    lines = []
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0)
    names = [Path(p).name for p in rec["paths"]]
    w = names.index(fl.photos[4].name)
    assert any("dinh vi lai" in l for l in lines), lines
    assert (rec["nobs"] >= fennik.REG_MIN_OBS).all(), rec["nobs"]
    d = rec["C"] - _truth_centres(fl, rec)
    assert np.linalg.norm(d[w]) < 0.15, d[w]
    assert np.linalg.norm(rec["dC"][w]) > 30.0  # the correction took the 40 m back
    assert float(rec["err_med"]) < 0.5


@pytest.fixture(scope="module")
def uninterrupted(flight):
    """A run with seed 3 and a budget below the track count, so that the final
    re-triangulation takes part too."""
    lines = []
    rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lines.append, seed=3, max_points=900)
    return rec, lines


def test_final_retriangulation_adds_left_out_tracks(uninterrupted):
    rec, lines = uninterrupted
    added = [l for l in lines if l.startswith("  Tam giac hoa lai: them ")]
    assert len(added) == 1 and not added[0].startswith("  Tam giac hoa lai: them 0 ")
    n_added = int(added[0].split()[5])
    assert rec["n_points"] == len(rec["X"]) > n_added
    assert (rec["pt_views"][-n_added:] >= 3).all()  # two-view points only with TWO_VIEW
    assert "chi thay o 2 anh" not in added[0]


# A stop on the stage line itself leaves at once (phase 0 stored); one from a line of the
# stage's solve is held back until stage 2 is finished and stored (phase 1).
@pytest.mark.parametrize("held", [False, True], ids=["on-the-stage-line", "inside-the-solve"])
def test_resume_after_a_stop_in_stage_2_gives_the_same_result(flight, uninterrupted, tmp_path, held):
    files = [str(p) for p in flight.photos]
    want, _ = uninterrupted
    ck = resume.Checkpoint(tmp_path / "ck")
    seen = []

    def stop_in_stage_2(line):
        seen.append(line)
        started = [l for l in seen if l.startswith("giai doan 2:")]
        if started and (line is not started[0] if held else line is started[0]):
            raise brasken.Cancelled()

    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik(files, progress=stop_in_stage_2, seed=3, max_points=900, ck=ck)
    assert not any(l.startswith("giai doan 3:") for l in seen)
    assert (tmp_path / "ck" / fennik.BA_CK).exists()

    lines = []
    got = fennik.run_fennik(files, progress=lines.append, seed=3, max_points=900, ck=ck)
    stages = [l.split(":")[0] for l in lines if l.startswith("giai doan ")]
    assert stages == (["giai doan 3", "giai doan 4"] if held else ["giai doan 2", "giai doan 3", "giai doan 4"])
    assert list(got) == list(want)
    for key in want:
        a, b = np.asarray(want[key]), np.asarray(got[key])
        assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), key


def test_command_line_writes_the_archive(flight, tmp_path):
    out = tmp_path / "rec"
    exe = Path(sys.executable).parent / "velmora-fennik"
    res = subprocess.run([str(exe), str(flight.dir / "images"), "--out", str(out)], capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    written = tmp_path / "rec.npz"
    assert res.stdout.splitlines()[-1].split(" -> ")[1].startswith(str(written))
    with np.load(written, allow_pickle=False) as z:
        assert len(z.files) == 27
        assert z["C"].shape == (len(flight.photos), 3)
        assert z["paths"].dtype.kind == "U"
        assert float(z["err_med"]) < 0.5
