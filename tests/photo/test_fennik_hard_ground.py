"""run_fennik over ground as poorly textured as real grass and asphalt, at 60 % forward and
50 % side overlap: at the detector's default contrast threshold most neighbour pairs fail
and photos are lost; the photos of those pairs are extracted again at a lower threshold,
their pairs matched again, and every photo registers."""
import re
from pathlib import Path

import numpy as np
import pytest

from _simflight import similarity
from velmora.photo import fennik

FLIGHT = dict(photos=9, lines=3, width=800, height=600, hard_ground=0.3, forward_overlap=0.6,
              side_overlap=0.5, seed=1)


@pytest.fixture(scope="module")
def hard_run(simflight_factory):
    flight = simflight_factory(**FLIGHT)
    lines = []
    rec = fennik.run_fennik([str(p) for p in flight.photos], progress=lines.append, seed=0)
    return flight, rec, lines


def test_every_photo_registers_close_to_the_truth(hard_run):
    flight, rec, lines = hard_run
    # before the second extraction 6 of these 9 photos registered
    assert (np.asarray(rec["nobs"]) >= fennik.REG_MIN_OBS).all()
    src = np.asarray(rec["C"])
    dst = []
    for p in rec["paths"]:
        e = flight.entry(Path(p).name)
        dst.append([e["C_utm"][0] - rec["origin"][0], e["C_utm"][1] - rec["origin"][1], e["C"][2]])
    dst = np.asarray(dst)
    s, R, t = similarity(src, dst)
    assert np.linalg.norm(src @ (s * R).T + t - dst, axis=1).max() < 0.5
    assert rec["err_med"] < 0.5


def test_one_line_names_the_photos_extracted_again(hard_run):
    _, _, lines = hard_run
    got = [l for l in lines if l.startswith("  Trich lai dac trung")]
    assert len(got) == 1
    m = re.fullmatch(r"  Trich lai dac trung cua (\d+)/(\d+) anh it chi tiet \(nguong tuong phan 0\.01\)", got[0])
    assert m and 0 < int(m.group(1)) <= int(m.group(2)) <= 9
    # it comes before the count of matched pairs, which includes the pairs matched again
    at = lines.index(got[0])
    assert any("cap khop duoc" in l for l in lines[at + 1:])
    # no heading is corrected on a flight whose records are right
    assert not any("Sua huong" in l for l in lines)
