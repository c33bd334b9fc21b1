"""Module switches, the vignetting divisor, apply and center_mask of velmora.photo.radiometry."""
import os
import subprocess
import sys

import numpy as np
import pytest

from velmora.photo import radiometry as R


def _switches(env):
    code = ("from velmora.photo import radiometry as R;"
            "print(repr((R.PLANE_MODE, R.PLANE, R.GAMMA, R.GAMMA_LUMA)))")
    full = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_COLORBAL_")}
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, cwd="/",
                         check=True).stdout
    return eval(out)


@pytest.mark.parametrize("env, want", [
    ({}, ("0", False, True, True)),
    ({"VELMORA_COLORBAL_PLANE": "auto"}, ("auto", True, True, True)),
    ({"VELMORA_COLORBAL_PLANE": ""}, ("", True, True, True)),
    ({"VELMORA_COLORBAL_PLANE": " 0"}, (" 0", True, True, True)),
    ({"VELMORA_COLORBAL_PLANE": "0", "VELMORA_COLORBAL_GAMMA": "chan"}, ("0", False, True, False)),
    ({"VELMORA_COLORBAL_GAMMA": "0"}, ("0", False, False, True)),
    ({"VELMORA_COLORBAL_GAMMA": "Chan"}, ("0", False, True, True)),
    ({"VELMORA_COLORBAL_GAMMA": "chan "}, ("0", False, True, True)),
])
def test_environment_switches_are_exact_texts(env, want):
    assert _switches(env) == want


def test_constants():
    assert R.GAIN_LIM == (0.6, 1.6) and R.VIG_LIM == (0.8, 1.6) and R.GAMMA_LIM == (0.7, 1.4)
    assert (R.SAMPLE_BUDGET, R.PER_PAIR_MIN, R.PER_PAIR_MAX) == (2000000, 150, 500)
    assert R.PLANE_LIM == 0.3 and R.PLANE_AUTO_GAIN == 0.05


@pytest.mark.parametrize("rr, a, b, want", [
    (0.0, 5.0, -3.0, 1.0),
    (0.7, 0.0, 0.0, 1.0),
    (1.0, 2.0, 0.0, 1.6),
    (1.0, -1.0, 0.0, 0.8),
    (1.0, -0.1, -0.05, np.exp(-0.15)),
    (0.5, -0.3, -0.05, np.exp(-0.3 * 0.5 - 0.05 * 0.25)),
])
def test_vig_factor_values(rr, a, b, want):
    for dt, tol in ((np.float32, 1e-6), (np.float64, 1e-12)):
        v = R.vig_factor(np.full((2, 3), rr, dt), a, b)
        assert v.dtype == dt and v.shape == (2, 3)
        np.testing.assert_allclose(v, want, rtol=tol)
    assert R.vig_factor(np.zeros(4, np.float32), 3.0, 1.0).tolist() == [1.0] * 4


def test_vig_factor_keeps_dtype_and_shape():
    v = R.vig_factor(0.5, -0.2, 0.0)
    assert isinstance(v, np.ndarray) and v.shape == () and v.dtype == np.float64
    assert R.vig_factor(np.zeros((2, 2, 2), np.float32), 1.0, 1.0).shape == (2, 2, 2)
    with pytest.raises(TypeError):
        R.vig_factor(np.zeros(3, np.float32), None, 0.0)


def px(*rgb):
    return np.array([[rgb]], np.float32)


ONE = np.zeros((1, 1), np.float32)


@pytest.mark.parametrize("gamma, changes", [(None, False), (1.0, False), (1.0000005, False), (1.000002, True)])
def test_gamma_step_threshold(gamma, changes):
    out = R.apply(px(100, 100, 100), (1, 1, 1), ONE, 0, 0, gamma=gamma)
    assert (out[0, 0, 0] != np.float32(100)) == changes


@pytest.mark.parametrize("pix, gamma, want", [
    ((100, 100, 100), 0.7, (132.42,) * 3),
    ((2, 2, 2), 0.7, (5.65,) * 3),
    ((0, 0, 0), 0.7, (0.0,) * 3),
    ((50, 100, 200), 0.8, (58.46, 116.93, 233.86)),
])
def test_luma_gamma(pix, gamma, want):
    out = R.apply(px(*pix), (1, 1, 1), ONE, 0, 0, gamma=gamma)
    np.testing.assert_allclose(out[0, 0], want, atol=0.01)


def test_per_channel_gamma(monkeypatch):
    monkeypatch.setattr(R, "GAMMA_LUMA", False)
    out = R.apply(px(50, 100, 200), (1, 1, 1), ONE, 0, 0, gamma=0.8)
    np.testing.assert_allclose(out[0, 0], (69.26, 120.59, 209.96), atol=0.01)
    out = R.apply(px(-5, 0, 255), (1, 1, 1), ONE, 0, 0, gamma=0.8)
    np.testing.assert_allclose(out[0, 0], (0, 0, 255), atol=1e-4)


def test_vignetting_plane_and_gain():
    img = np.full((2, 2, 3), 100, np.float32)
    rr = np.zeros((2, 2, 3), np.float32)
    rr[..., 0] = 1.0
    rr[..., 1] = 0.5
    rr[..., 2] = -1.0
    plain = R.apply(img, (1, 1, 1), rr, 0, 0)
    assert np.array_equal(plain, img) and plain is not img
    assert np.array_equal(R.apply(img, (1, 1, 1), rr, None, None), img)
    # a = 0 with b set does apply the divisor
    np.testing.assert_allclose(R.apply(img, (1, 1, 1), rr, 0, -0.1), 100 / np.exp(-0.1), rtol=1e-6)
    np.testing.assert_allclose(R.apply(img, (1, 1, 1), rr, 0, 0, plane=(0.1, -0.2)), 100 * np.exp(-0.25),
                               rtol=1e-6)
    assert np.array_equal(R.apply(img, (1, 1, 1), rr, 0, 0, plane=(0, 0)), img)
    # with a plain rr the plane is not read
    assert np.array_equal(R.apply(img, (1, 1, 1), rr[..., 0].copy(), 0, 0, plane=(0.1, 0.2)), img)
    out = R.apply(px(250, 10, 20), (1.6, 1, 0.5), ONE, 0, 0)
    np.testing.assert_allclose(out[0, 0], (400, 10, 10), rtol=1e-6)


def test_apply_leaves_input_and_stays_float32():
    rng = np.random.default_rng(0)
    img = rng.uniform(0, 255, (5, 4, 3)).astype(np.float32)
    keep = img.copy()
    rr = rng.uniform(0, 1, (5, 4, 3)).astype(np.float32)
    out = R.apply(img, np.array([1.1, 0.9, 1.0]), rr, -0.3, -0.05, plane=np.array([0.1, 0.05]),
                  gamma=np.float64(0.9))
    assert out.dtype == np.float32 and out.shape == img.shape
    assert np.array_equal(img, keep)
    # the whole model in float64 for comparison
    lum = np.maximum(img.astype(np.float64).mean(2, keepdims=True), 8.0) / 255
    ref = img * lum ** (0.9 - 1) * np.array([1.1, 0.9, 1.0])
    ref /= np.clip(np.exp(-0.3 * rr[..., :1] - 0.05 * rr[..., :1] ** 2), 0.8, 1.6)
    ref /= np.exp(0.1 * rr[..., 1:2] + 0.05 * rr[..., 2:3])
    np.testing.assert_allclose(out, ref, rtol=2e-5)


def test_apply_errors():
    img = np.ones((2, 2, 3), np.float32)
    with pytest.raises(TypeError):
        R.apply(img, (1, 1, 1), np.zeros((2, 2), np.float32), 0, 0, gamma=[1.1, 1.2, 1.3])
    with pytest.raises(ValueError):
        R.apply(img, (1, 1, 1), np.zeros((3, 2), np.float32), 0, 0)
    with pytest.raises(TypeError):
        R.apply(img, (1, 1, 1), np.zeros((2, 2), np.float32), None, 0.1)


def test_center_mask():
    rr = np.linspace(0, 1, 100, dtype=np.float32).reshape(10, 10)
    ok = np.ones((10, 10), bool)
    assert R.center_mask(np.zeros((10, 10), bool), rr) is not None
    none = np.zeros((10, 10), bool)
    assert R.center_mask(none, rr) is none
    # 25 central cells of 100 valid: threshold 16 (the floor)
    m = R.center_mask(ok, rr)
    assert m is not ok and m.dtype == bool and m.sum() == np.count_nonzero(rr < 0.25)
    # exactly as many central cells as the threshold
    ok16 = np.zeros((10, 10), bool)
    ok16.flat[:16] = True
    ok16.flat[50:] = True
    assert R.center_mask(ok16, rr).sum() == 16
    ok15 = ok16.copy()
    ok15.flat[0] = False
    assert R.center_mask(ok15, rr) is ok15
    # frac_min above the floor, and only the first layer of a three-layer rr
    assert R.center_mask(ok, rr, frac_min=0.3) is ok
    rr3 = np.stack([rr, np.ones_like(rr), np.ones_like(rr)], axis=2)
    assert np.array_equal(R.center_mask(ok, rr3), m)
