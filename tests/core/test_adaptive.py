"""Otsu's split with its separability, and the image noise of single images and sets."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from velmora.core import adaptive as ad


def test_settings_and_environment():
    assert (ad.ADAPTIVE, ad.ADAPTIVE_LOWTEX, ad.NOISE_BLOCK, ad.NOISE_PCT) == (True, False, 8, 5.0)
    assert ad._LAPLACE.dtype == np.float32
    assert ad._LAPLACE.tolist() == [[1, -2, 1], [-2, 4, -2], [1, -2, 1]]
    code = "from velmora.core import adaptive as a; print(a.ADAPTIVE, a.ADAPTIVE_LOWTEX)"
    for value, want in [(None, "True False"), ("", "True True"), (" ", "True True"),
                        ("no", "True True"), ("0", "False False")]:
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_ADAPTIVE")}
        if value is not None:
            env["VELMORA_ADAPTIVE"] = env["VELMORA_ADAPTIVE_LOWTEX"] = value
        out = subprocess.run([sys.executable, "-c", code], env=env, cwd="/",
                             capture_output=True, text=True, check=True).stdout.strip()
        assert out == want, value


@pytest.mark.parametrize("values, kw, want", [
    ([1, np.nan, 2], {}, (1.5, 1.0)),
    ([1, 2, 9, 10], {}, (5.5, 0.9850)),
    (list(range(1, 11)), {}, (5.5, 0.7594)),
    ([0] * 10 + [100] * 10, {}, (50.0, 1.0)),
    ([1, 2, 9, 10], {"weights": [1, 1, 0, 0]}, (1.5, 1.0)),
    ([1, 2, 9, 10], {"weights": [1, 1, 1, np.inf]}, (5.5, 0.9867)),
    ([10, 10, 10, 20], {"weights": [1, 1, 1, 3]}, (15.0, 1.0)),
    ([1, 2, 9, 10], {"bins": 2}, (5.5, 1.0)),
])
def test_otsu_worked_values(values, kw, want):
    t, eta = ad.otsu(values, **kw)
    assert type(t) is float and type(eta) is float
    assert t == pytest.approx(want[0], abs=1e-12) and eta == pytest.approx(want[1], abs=1e-4)


@pytest.mark.parametrize("values", [[], [4.0], [3, 3, 3], [np.nan, np.inf, 1]])
def test_otsu_no_split(values):
    t, eta = ad.otsu(values)
    assert math.isnan(t) and eta == 0.0


def reference_otsu(v, bins=256, w=None):
    v = np.asarray(v, float).ravel()
    ok = np.isfinite(v) if w is None else np.isfinite(v) & np.isfinite(w) & (w > 0)
    v = v[ok]
    w = None if w is None else np.asarray(w, float)[ok]
    h, e = np.histogram(v, bins=bins, range=(v.min(), v.max()), weights=w)
    c = 0.5 * (e[:-1] + e[1:])
    w0 = np.cumsum(h); tot = w0[-1]; w1 = tot - w0; s0 = np.cumsum(h * c)
    m0 = s0 / np.maximum(w0, 1e-12); m1 = (s0[-1] - s0) / np.maximum(w1, 1e-12)
    sb = w0 * w1 * (m0 - m1) ** 2 / tot ** 2
    i = int(np.argmax(sb[:-1]))
    var = np.sum(h * (c - s0[-1] / tot) ** 2) / tot
    cut = e[i + 1]
    lo, hi = v[v <= cut], v[v > cut]
    if lo.size and hi.size:
        cut = 0.5 * (lo.max() + hi.min())
    return float(cut), float(sb[i] / var)


def test_otsu_matches_numpy_histogram_on_random_sets():
    rng = np.random.default_rng(3)
    for trial in range(20):
        n = int(rng.integers(2, 3000))
        v = np.concatenate([rng.normal(0, 1, n), rng.normal(rng.uniform(1, 6), 0.5, n // 3)])
        w = rng.uniform(-0.2, 2.0, v.size) if trial % 2 else None
        bins = int(rng.integers(2, 300))
        assert ad.otsu(v, bins, weights=w) == reference_otsu(v, bins, w)


def test_otsu_errors():
    with pytest.raises(ValueError):
        ad.otsu([1, 2, 3], bins=1)
    with pytest.raises(ValueError):
        ad.otsu([1, 2, 3], weights=[1, 1])
    with pytest.raises(ValueError):
        ad.otsu(["a", "b"])


def test_image_noise_cases():
    rng = np.random.default_rng(1)
    assert ad.image_noise(np.full((64, 64), 77, np.uint8)) == 0.0
    r, c = np.mgrid[0:50, 0:70]
    for img in [(3 * r + c).astype(np.uint8), ((r % 7) * 11 + (c % 3) * 5).astype(np.uint8)]:
        assert ad.image_noise(img) == 0.0  # row function plus column function
    # Neighbouring Laplacian responses are correlated, so a block of 64 holds only about
    # 17 independent values: the 5th percentile of the block RMS lies near 0.75 sigma.
    noisy = 128 + rng.normal(0, 2.0, (256, 256))
    assert 1.4 <= ad.image_noise(noisy) <= 2.0
    ring = np.full((64, 64), 100.0)
    ring[:7] += rng.normal(0, 5, (7, 64)); ring[-7:] += rng.normal(0, 5, (7, 64))
    ring[:, :7] += rng.normal(0, 5, (64, 7)); ring[:, -7:] += rng.normal(0, 5, (64, 7))
    assert ad.image_noise(ring) == 0.0


def box(a, b):
    """OpenCV's normalised box filter, default anchor and reflect-101 border."""
    p = np.pad(a.astype(np.float64), ((b // 2, b - 1 - b // 2),) * 2, mode="reflect")
    s = np.lib.stride_tricks.sliding_window_view(p, (b, b)).mean(axis=(2, 3))
    return s.astype(np.float32)


def test_image_noise_against_the_filter_steps():
    rng = np.random.default_rng(5)
    img = rng.normal(100, 3, (37, 53)).astype(np.float32)
    p = np.pad(img.astype(np.float64), 1, mode="reflect")
    r = np.zeros(img.shape)
    for dy in range(3):
        for dx in range(3):
            r += ad._LAPLACE[dy, dx] * p[dy:dy + img.shape[0], dx:dx + img.shape[1]]
    r = r.astype(np.float32)
    loc = np.sqrt(box(r * r, 8))[4::8, 4::8] / 6.0
    loc = loc[1:-1, 1:-1]
    assert ad.image_noise(img) == pytest.approx(float(np.percentile(loc, 5.0)), rel=1e-6)
    # Settings are read at the call: a coarser block and the median.
    old = ad.NOISE_BLOCK, ad.NOISE_PCT
    try:
        ad.NOISE_BLOCK, ad.NOISE_PCT = 4, 50.0
        loc = np.sqrt(box(r * r, 4))[2::4, 2::4][1:-1, 1:-1] / 6.0
        assert ad.image_noise(img) == pytest.approx(float(np.median(loc)), rel=1e-6)
    finally:
        ad.NOISE_BLOCK, ad.NOISE_PCT = old
    with pytest.raises(IndexError):
        ad.image_noise(np.zeros((3, 30)))


def write_pgm(path, img):
    path.write_bytes(b"P5\n%d %d\n255\n" % (img.shape[1], img.shape[0]) + img.tobytes())


def test_dataset_noise(tmp_path):
    rng = np.random.default_rng(2)
    paths, each = [], []
    for i, s in enumerate([1, 2, 3, 10]):
        img = np.clip(128 + rng.normal(0, s, (96, 96)), 0, 255).astype(np.uint8)
        p = tmp_path / f"im{i}.pgm"
        write_pgm(p, img)
        paths.append(p)
        each.append(ad.image_noise(img))
    assert ad.dataset_noise(paths) == pytest.approx(float(np.median(each)))
    assert ad.dataset_noise(paths, n=1) == pytest.approx(each[0])
    missing = [tmp_path / "none.png", str(tmp_path / "also.jpg")]
    assert math.isnan(ad.dataset_noise(missing)) and math.isnan(ad.dataset_noise([]))
    assert math.isnan(ad.dataset_noise(paths, n=0))
    # Evenly spaced picks: of 7 paths, 0 1 3 4 6; of 100, 0 24 49 74 99.
    seven = [missing[0]] * 7
    for i in (0, 1, 3, 4, 6):
        seven[i] = paths[3]
    seven[2] = seven[5] = paths[0]  # never read
    assert ad.dataset_noise(seven) == pytest.approx(each[3])
    hundred = [paths[0]] * 100
    for i in (0, 24, 49, 74, 99):
        hundred[i] = paths[2]
    assert ad.dataset_noise(hundred) == pytest.approx(each[2])
    with pytest.raises(ValueError):
        ad.dataset_noise(paths, n=-1)


def test_dataset_noise_follows_the_sensor_noise_of_a_flight(simflight_factory):
    # JPEG coding (quality 90) takes most of the pixel-scale noise out of the photographs,
    # so the estimate sits well below the sensor's setting; its order and its growth with
    # the setting must survive.
    got = {}
    for sigma in (1.5, 3.0):
        flight = simflight_factory(photos=5, width=600, height=450, noise=sigma)
        got[sigma] = ad.dataset_noise([str(p) for p in flight.photos])
    assert 0 < got[1.5] and 1.4 * got[1.5] < got[3.0] < 3.0 * got[1.5], got


def test_documentation_strings():
    assert ad.otsu.__doc__.startswith("Nguong Otsu cua mot tap gia tri. Tra ve (nguong, eta)")
    assert "\n    (gan 1: hai nhom tach ro;" in ad.otsu.__doc__
    assert ad.image_noise.__doc__.startswith("Do lech chuan nhieu (0..255)")
    assert ad.dataset_noise.__doc__.endswith("nan neu khong doc duoc anh nao.")
    assert ad.__doc__.splitlines()[-1] == \
        "Tat bang bien moi truong VELMORA_ADAPTIVE=0 (quay ve hang so cu de so sanh)."
