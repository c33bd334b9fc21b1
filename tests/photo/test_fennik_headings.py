"""run_fennik on wrong recorded headings combined with the other faults of real folders: no
lens data, no calibrated focal length, plain 3 m GNSS, on 4:3 and 16:9 frames and several
seeds; the faulty line inner, outer or the first one flown."""
import re
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _progress import stop_at, tracks_counted  # noqa: E402
from _simflight import similarity  # noqa: E402
from test_fennik_realworld import _fit_residuals, _truth_centres, _yaw_faults  # noqa: E402

from velmora.photo import brasken, fennik

FLIGHT = dict(photos=18, width=800, height=600, lines=3, gnss=3)
FIX = re.compile(r"  Sua huong ban dau cua (.*): metadata lech ([0-9.]+) do so voi anh \((\d+) cap\)")



def _relative_rotation_errors(fl, rec):
    """Rotation errors (degrees) once the block is turned by the similarity that fits its
    centres onto the truth: with plain GNSS the block as a whole may lie a degree or two off."""
    _, R, _ = similarity(rec["C"], _truth_centres(fl, rec))
    out = []
    for p, Rc in zip(rec["paths"], rec["R"]):
        dR = fl.R(Path(p).name).T @ R @ Rc
        out.append(np.degrees(np.arccos(np.clip((np.trace(dR) - 1) / 2, -1, 1))))
    return np.asarray(out)


# fault options and the largest centre error after a similarity fit allowed. Small blocks
# under 3 m GNSS without calibration or lens data: the same flights without heading
# faults come out at 0.09 to 0.31 m, the corrected ones at 0.09 to 0.31 m too.
CASES = {
    "inner-line-16:9-no-lens": (dict(yaw_error="2:180", no_dewarp=True, height=450, seed=3), 0.10),
    "singles-16:9-no-lens": (dict(attitude_outliers="3:90", no_dewarp=True, height=450, seed=4),
                             0.35),
    "first-line-no-calibration": (dict(yaw_error="1:180", no_calibration=True, seed=2), 0.35),
    "last-line-16:9-no-calibration": (dict(yaw_error="3:180", no_calibration=True, height=450),
                                      0.35),
    # the first stage's focal ran to +202 % here and the block ended 30 % long, 19.9 m off
    "singles-16:9-no-calibration": (dict(photos=24, attitude_outliers="3:90", no_calibration=True,
                                         height=450, seed=1), 0.35),
}
PARAMS = [pytest.param(*v, id=k) for k, v in CASES.items()]


@pytest.mark.parametrize("fault,centres", PARAMS)
def test_combined_faults_are_corrected_and_the_block_solved(simflight_factory, fault, centres):
    fl = simflight_factory(**dict(FLIGHT, **fault))
    wrong = _yaw_faults(fl)
    lines = []
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0)
    fixed = {Path(m.group(1)).name: float(m.group(2)) for m in map(FIX.fullmatch, lines) if m}
    assert fixed.keys() == wrong.keys(), lines
    assert (np.asarray(rec["nobs"]) >= fennik.REG_MIN_OBS).all(), rec["nobs"]
    res, _ = _fit_residuals(fl, rec)
    assert res.max() <= centres, res
    assert _relative_rotation_errors(fl, rec).max() <= 0.5
    assert float(rec["err_med"]) <= 0.5
    # The focal held near the nominal one: a block can reproject well with a wrong focal.
    assert not any("Canh bao: tieu cu sau giai chum" in l for l in lines), lines
    # The ground-plane start lies on the ground, not at the cameras.
    zg = [float(l.split("zg = ")[1].split()[0]) for l in lines if "do cao mat dat uoc luong" in l]
    assert zg and all(abs(z) < 20.0 for z in zg), zg


def test_replaced_steps_get_the_run_s_values_after_a_heading_fix(simflight_factory, monkeypatch):
    # The heading fix turns cameras and pairs them again, and the guided pass adds matches:
    # a host's steps must see those values, not the objects an earlier step returned.
    fl = simflight_factory(**dict(FLIGHT, **CASES["inner-line-16:9-no-lens"][0]))
    seen = {"pairs": [], "matched": [], "tracks": None}
    orig = {n: getattr(fennik, n) for n in ("candidate_pairs", "match_all", "build_tracks")}

    def candidate_pairs(cams):
        seen["pairs"].append({c.path: np.array(c.R0) for c in cams})
        return orig["candidate_pairs"](cams)

    def match_all(feats, pairs, progress, ck=None, key=None):
        out = orig["match_all"](feats, pairs, progress, ck=ck, key=key)
        seen["matched"].append(set(out))
        return out

    def build_tracks(matches, n, feats):
        seen["tracks"] = set(matches)
        return orig["build_tracks"](matches, n, feats)

    for name, fn in (("candidate_pairs", candidate_pairs), ("match_all", match_all),
                     ("build_tracks", build_tracks)):
        monkeypatch.setattr(fennik, name, fn)
    lines = []
    # what is checked is over once the tracks are counted: the solves are left out
    with pytest.raises(brasken.Cancelled):
        fennik.run_fennik([str(p) for p in fl.photos], progress=stop_at(lines, tracks_counted),
                          seed=0)
    fixed = {m.group(1) for m in map(FIX.fullmatch, lines) if m}
    assert fixed and len(seen["pairs"]) == 2
    first, again = seen["pairs"]
    for path in first:
        assert np.array_equal(first[path], again[path]) == (path not in fixed), path
    # the tracks are built from the matches the run counted last, the guided pass's included
    counted = [int(m.group(1)) for m in map(re.compile(r".*?(\d+)/\d+ cap khop duoc").fullmatch, lines) if m]
    assert len(seen["tracks"]) == counted[-1] and seen["tracks"] >= set().union(*seen["matched"])
