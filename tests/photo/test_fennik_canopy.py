"""run_fennik on small flights over forest: one whose crown texture moves between the
photos, and one whose strongest detail is new in every photo (a forest in sun). Every
photo registered, the neighbouring photos over the forest matched, and a run stopped after
matching resumed to the same result."""
import contextlib

import numpy as np
import pytest

from velmora.core import resume
from velmora.photo import brasken, fennik

FLIGHT = dict(photos=12, width=800, height=600, canopy=True)


def _over(flight, xy):
    return any(a["xmin"] <= xy[0] <= a["xmax"] and a["ymin"] <= xy[1] <= a["ymax"] for a in flight.canopy_areas())


@pytest.fixture(scope="module")
def canopy_run(simflight_factory):
    flight = simflight_factory(**FLIGHT)
    got = {}
    orig = fennik.match_all

    def match_all(*a, **k):
        got["matches"] = m = orig(*a, **k)
        return m

    mp = pytest.MonkeyPatch()
    mp.setattr(fennik, "match_all", match_all)
    try:
        rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lambda t: None, seed=0)
    finally:
        mp.undo()
    return flight, rec, got["matches"]


def test_every_photo_over_the_forest_registered(canopy_run):
    flight, rec, matches = canopy_run
    assert flight.canopy_areas()
    assert len(rec["paths"]) == len(flight.photos)
    assert (rec["nobs"] >= fennik.REG_MIN_OBS).all(), rec["nobs"]
    assert float(rec["err_med"]) < 0.5
    # Neighbours along the line whose nadir points both lie over the forest: each pair
    # is accepted. The flight's forward spacing is the smallest distance between centres.
    C = np.array([flight.C(p) for p in flight.photos])
    over = [_over(flight, c[:2]) for c in C]
    assert sum(over) >= 3, over
    step = min(np.linalg.norm(C[i] - C[j]) for i in range(len(C)) for j in range(i))
    near = [(i, j) for i in range(len(C)) for j in range(i + 1, len(C))
            if over[i] and over[j] and np.linalg.norm(C[i] - C[j]) < 1.5 * step]
    assert near
    for p in near:
        assert p in matches and len(matches[p]) >= 100, (p, len(matches.get(p, ())))


# ---------------------------------------------------------------- a forest as real canopy photographs

HARD = dict(photos=12, width=800, height=600, canopy_hard=True)
# A keypoint cap that binds on these small photos as 6000 keypoints do on full-size ones.
NFEAT = 800


def _forest_neighbours(flight):
    C = np.array([flight.C(p) for p in flight.photos])
    over = [_over(flight, c[:2]) for c in C]
    step = min(np.linalg.norm(C[i] - C[j]) for i in range(len(C)) for j in range(i))
    return [(i, j) for i in range(len(C)) for j in range(i + 1, len(C))
            if over[i] and over[j] and np.linalg.norm(C[i] - C[j]) < 1.5 * step]


@contextlib.contextmanager
def _capped(got):
    """The run's features with the small cap; the features and the matches the tracks
    were built from recorded in `got`."""
    orig_f, orig_t = fennik.extract_features, fennik.build_tracks

    def extract_features(cams, progress=None, ck=None):
        got["feats"] = f = orig_f(cams, nfeat=NFEAT, progress=progress, ck=ck)
        return f

    def build_tracks(matches, n, feats):
        got["matches"] = matches
        return orig_t(matches, n, feats)

    mp = pytest.MonkeyPatch()
    mp.setattr(fennik, "extract_features", extract_features)
    mp.setattr(fennik, "build_tracks", build_tracks)
    try:
        yield
    finally:
        mp.undo()


@pytest.fixture(scope="module")
def hard_runs(simflight_factory):
    """The hard forest reconstructed as a run does it, the matches its tracks were built
    from, and match_all's matches of the forest neighbours alone (no second pass)."""
    flight = simflight_factory(**HARD)
    got = {}
    with _capped(got):
        rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lambda t: None, seed=0)
    plain = fennik.match_all(got["feats"], _forest_neighbours(flight), lambda t: None)
    return flight, rec, got["matches"], plain


def test_every_photo_over_the_hard_forest_registered(hard_runs):
    # Matched on their own features, most neighbours over the forest are rejected; the run
    # recovers every one of them and registers every photo.
    flight, rec, matches, plain = hard_runs
    near = _forest_neighbours(flight)
    assert len(near) >= 4
    assert len([p for p in near if p in plain]) <= len(near) // 2, plain.keys()
    assert all(p in matches for p in near), [p for p in near if p not in matches]
    assert all(len(matches[p]) >= fennik.REG_MIN_OBS for p in near)
    assert len(rec["paths"]) == len(flight.photos)
    assert float(rec["err_med"]) < 0.5


def test_a_run_stopped_after_matching_resumes_to_the_same_result(hard_runs, tmp_path):
    # The stored matches come back, the guided pairs are found again, and the result is
    # the uninterrupted run's.
    flight, want, _, _ = hard_runs
    files = [str(p) for p in flight.photos]
    ck = resume.Checkpoint(tmp_path / "ck")

    def stop_after_matching(line):
        if line.endswith(" cap khop duoc"):
            raise brasken.Cancelled()

    lines, got = [], {}
    with _capped(got):
        with pytest.raises(brasken.Cancelled):
            fennik.run_fennik(files, progress=stop_after_matching, seed=0, ck=ck)
        rec = fennik.run_fennik(files, progress=lines.append, seed=0, ck=ck)
    assert any(l.endswith(" cap da khop o lan truoc (chay tiep)") for l in lines), lines
    assert list(rec) == list(want)
    for key in want:
        a, b = np.asarray(want[key]), np.asarray(rec[key])
        assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), key
