"""The colour balance solver and the hold-out difference of velmora.photo.radiometry, on blocks of
the simulated flight's true orthophoto with known gains, vignetting, gammas and tilt planes."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _radiometry as T  # noqa: E402
import _simflight  # noqa: E402

from velmora.photo import radiometry as R  # noqa: E402


@pytest.fixture(scope="module")
def texture(small_flight):
    """A 280 by 460 patch of the true orthophoto (BGR float32), kept inside 30..220."""
    img = _simflight.decode_photo(small_flight.dir / "ortho.tif")[..., ::-1].astype(np.float32)
    h, w, _ = img.shape
    r0, c0 = (h - 280) // 2, (w - 460) // 2
    patch = img[r0:r0 + 280, c0:c0 + 460]
    assert patch.shape == (280, 460, 3) and patch.std() > 10
    return np.clip(patch, 30, 220)


def gains_match(est, true):
    """Per-photo gains equal up to one factor per channel, relative error."""
    ratio = np.asarray(est) / np.asarray(true)
    ratio /= np.exp(np.log(ratio).mean(axis=0))
    return np.abs(ratio - 1).max()


def test_known_truth_is_recovered(texture):
    params = T.truth_params()
    items = T.make_items(texture, params)
    r = R.solve(items, 12, fit_plane="1", fit_gamma=True)
    assert list(r) == ["gain", "a", "b", "plane", "gamma", "pairs", "used", "residual", "samples",
                       "before", "after"]
    assert r["gain"].shape == (12, 3) and r["gain"].dtype == np.float64
    # One tilt common to all planes is the same as a brightness ramp on the ground plus a
    # gain per photograph growing with its block's position: the differences cannot see it,
    # and the ridge rows settle it. Take it out before comparing.
    true_plane = np.array([p["plane"] for p in params])
    tilt = (r["plane"] - true_plane).mean(axis=0)
    h, w = items[0]["ok"].shape
    offs = np.array([[it["c0"] / ((w - 1) / 2), it["r0"] / ((h - 1) / 2)] for it in items])
    gains = r["gain"] * np.exp(offs @ tilt)[:, None]
    assert gains_match(gains, [p["gain"] for p in params]) < 0.01
    np.testing.assert_allclose(r["plane"] - tilt, true_plane, atol=0.02)
    assert abs(r["a"] - T.A_TRUE) < 0.02 and abs(r["b"] - T.B_TRUE) < 0.02
    np.testing.assert_allclose(r["gamma"], [p["gamma"] for p in params], atol=0.02)
    # without planes the gains themselves come back
    flat = T.make_items(texture, T.truth_params(planes=False))
    rf = R.solve(flat, 12, fit_plane="0", fit_gamma=True)
    assert gains_match(rf["gain"], [p["gain"] for p in T.truth_params(planes=False)]) < 0.01
    assert r["after"] < 0.01 < r["before"] and r["residual"] == r["after"]
    assert r["used"] == 12 and r["pairs"] >= 17 and r["samples"] > 17 * 100
    # two calls with one seed give identical records; another seed other samples
    again = R.solve(items, 12, fit_plane="1", fit_gamma=True)
    for k in r:
        assert np.array_equal(np.asarray(r[k]), np.asarray(again[k])), k
    assert R.solve(items, 12, per_pair=300, seed=5, fit_plane="1")["before"] != \
        R.solve(items, 12, per_pair=300, seed=6, fit_plane="1")["before"]


def test_automatic_plane_choice(texture):
    with_planes = T.make_items(texture, T.truth_params(), noise=0.01)
    r = R.solve(with_planes, 12, fit_plane="auto")
    assert list(r)[-1] == "plane_auto" and r["plane_auto"]["used"] is True and r["plane"] is not None
    assert r["plane_auto"]["on"] <= 0.95 * r["plane_auto"]["off"]
    flat = T.make_items(texture, T.truth_params(planes=False), noise=0.01)
    r = R.solve(flat, 12, fit_plane="auto")
    assert r["plane_auto"]["used"] is False and r["plane"] is None
    # without coordinate layers "auto" is the plane-free solution without the report
    plain = T.make_items(texture, T.truth_params(planes=False), layers=1)
    r = R.solve(plain, 12, fit_plane="auto")
    assert "plane_auto" not in r and r["plane"] is None


def test_solver_edge_cases(texture):
    params = T.truth_params(planes=False, gammas=False)
    items = T.make_items(texture, params, layers=1)
    # None for no overlap at all, or fewer pairs than asked
    assert R.solve([], 0) is None and R.solve([None, None], 2, fit_plane="auto") is None
    far = [items[0], dict(items[1], r0=5000)]
    assert R.solve(far, 2) is None
    assert R.solve(items[:2], 2, min_pairs=2) is None and R.solve(items[:2], 2) is not None
    # a photograph without samples keeps the neutral values and is not counted
    lone = items[:4] + [dict(items[4], r0=9000)]
    r = R.solve(lone, 5, fit_plane=True, fit_gamma=True)
    assert r["plane"] is None  # rr without coordinate layers: no planes
    r = R.solve(T.make_items(texture, params)[:4] + [dict(T.make_items(texture, params)[4], r0=9000)], 5,
                fit_plane=True, fit_gamma=True)
    assert r["used"] == 4
    assert r["gain"][4].tolist() == [1.0, 1.0, 1.0] and r["plane"][4].tolist() == [0.0, 0.0]
    assert r["gamma"][4] == 1.0
    # switches: no vignetting, no gamma
    r = R.solve(items, 12, fit_vignette=False, fit_gamma=False)
    assert r["a"] == 0.0 and r["b"] == 0.0 and r["gamma"] is None
    assert gains_match(r["gain"], [p["gain"] for p in params]) < 0.05


@pytest.mark.parametrize("fit_plane, planes", [
    (False, False), (0, False), (0.0, False), ("0", False), ("False", True), ("1", True), (True, True)])
def test_fit_plane_follows_python_equality(texture, fit_plane, planes):
    items = T.make_items(texture, T.truth_params(), layers=3)[:4]
    r = R.solve(items, 4, per_pair=150, fit_plane=fit_plane)
    assert (r["plane"] is not None) == planes


def test_brighter_corners_drop_the_vignetting(texture):
    params = T.truth_params(planes=False, gammas=False)
    items = T.make_items(texture, params, layers=1, a=0.05, b=0.0)
    r = R.solve(items, 12, fit_gamma=False)
    assert r["a"] == 0.0 and r["b"] == 0.0


def test_clipped_gains_with_unclipped_statistics(texture):
    params = [{"gain": np.full(3, g), "gamma": 1.0, "plane": np.zeros(2)} for g in (0.5, 2.0)]
    dark = np.clip(texture * 0.5, 20, 110)  # both photographs' colours stay inside 8..247
    items = T.make_items(dark, params, boxes=[(0, 0, 120, 150), (0, 60, 120, 150)], layers=1, a=0, b=0)
    r = R.solve(items, 2, fit_vignette=False, fit_gamma=False)
    assert r["gain"][0].tolist() == [0.6] * 3 and r["gain"][1].tolist() == [1.6] * 3
    assert r["after"] < 0.01 < 1.0 < r["before"]


def test_holdout_difference(texture):
    params = T.truth_params(planes=False, gammas=False)
    items = T.make_items(texture, params, layers=1, a=0, b=0)
    none = {"gain": np.ones((12, 3)), "a": 0.0, "b": 0.0}
    assert np.isnan(R.holdout_diff([items[0], dict(items[1], r0=4000)], 2, none))
    truth = {"gain": np.array([p["gain"] for p in params]), "a": 0, "b": 0, "plane": None}
    assert R.holdout_diff(items, 12, truth) < 1e-5
    same = [dict(items[0]), dict(items[0])]
    assert R.holdout_diff(same, 2, none) == 0.0
    brighter = [items[0], dict(items[0], rgb=items[0]["rgb"] * np.float32(1.1))]
    assert abs(R.holdout_diff(brighter, 2, none) - np.log(1.1)) < 1e-5
    one = dict(items[0], rgb=items[0]["rgb"].copy())
    one["rgb"][..., 2] = np.clip(one["rgb"][..., 2], 10, 80)
    e = [one, dict(one, rgb=one["rgb"] * np.array([1, 1, np.e], np.float32))]
    assert abs(R.holdout_diff(e, 2, none) - 1 / 3) < 1e-5
    # repeatable from the seed, another seed other samples
    noisy = T.make_items(texture, params, layers=1, noise=0.02)
    e1 = R.holdout_diff(noisy, 12, none, per_pair=200)
    assert e1 == R.holdout_diff(noisy, 12, none, per_pair=200)
    assert e1 != R.holdout_diff(noisy, 12, none, per_pair=200, seed=2)
    with pytest.raises(KeyError):
        R.holdout_diff(items, 12, {"gain": np.ones((12, 3)), "a": 0.0})
