"""run_fennik on a recorded focal length 10 % off under RTK: the photographs are drawn by the
true camera, so the solve settles at a small reprojection error with every depth 10 % off,
and only the recorded positions resist. The centres' offset from the records must say so;
the same flight with its records right must not."""
import pytest

from velmora.photo import fennik

FLIGHT = dict(photos=24, width=800, height=600, lines=3, seed=1)
WARNING = "  Canh bao: tam camera sau giai chum lech khoi vi tri ghi"

# flight options, whether the run warns, and the bounds of the block's median offset in
# position sigmas (sound blocks end near 0.2, the focal rows at 0.75 to 2.4)
CASES = {
    "focal+10": (dict(focal_error=10), True, (0.75, 3.0)),
    "focal-10-16:9": (dict(focal_error=-10, height=450), True, (0.75, 3.0)),
    "records-right": ({}, False, (0.0, 0.3)),
}


@pytest.mark.parametrize("fault,warns,bounds", [pytest.param(*v, id=k) for k, v in CASES.items()])
def test_centres_against_precise_records(simflight_factory, fault, warns, bounds):
    fl = simflight_factory(**dict(FLIGHT, **fault))
    lines = []
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lines.append, seed=0)
    # every photo registers at a small error either way: nothing else shows the fault
    assert (rec["nobs"] >= fennik.REG_MIN_OBS).all() and float(rec["err_med"]) < 0.5
    figure, offset, sigma, cams = fennik.centre_agreement(rec)
    assert cams == len(fl.photos) and sigma == pytest.approx(0.085, abs=0.005)
    assert bounds[0] <= figure <= bounds[1], figure
    warned = [l for l in lines if l.startswith(WARNING)]
    assert len(warned) == (1 if warns else 0), lines
    if warns:
        assert f" = {figure:.1f} sigma (sigma vi tri {sigma:.3f} m, nguong 0.5 sigma, 24 anh)" in warned[0]
        # said after the solve, before the photographs left out and the count
        assert lines.index(warned[0]) == len(lines) - 2
