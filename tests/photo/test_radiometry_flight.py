"""The colour balance on a simulated flight: items made by projecting a 0.5 m grid on the true DSM
into every photo with the true cameras, as the orthophoto driver builds them."""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _simflight  # noqa: E402

from velmora.photo import radiometry as R  # noqa: E402


def read_dsm(flight):
    """Heights (rows north to south) and the local x, y of every cell centre."""
    with tempfile.TemporaryDirectory() as d:
        raw = Path(d) / "dsm.bil"
        subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-ot", "Float32", str(flight.dir / "dsm.tif"), str(raw)],
                       check=True)
        info = json.loads(subprocess.run(["gdalinfo", "-json", str(flight.dir / "dsm.tif")], check=True,
                                         capture_output=True, text=True).stdout)
        cols, rows = info["size"]
        z = np.fromfile(raw, np.float32).reshape(rows, cols).astype(np.float64)
    e0, de, _, n0, _, dn = info["geoTransform"]
    E = e0 + (np.arange(cols) + 0.5) * de
    N = n0 + (np.arange(rows) + 0.5) * dn
    return z, E - flight.origin[0], N - flight.origin[1]


def box_blur(img, k):
    """Mean over k by k pixels (k odd), edges clamped: a grid cell of about half a metre stands
    for the average colour of the photo's pixels over it, not for one pixel of fine texture."""
    p = k // 2
    pad = np.pad(img, ((p + 1, p), (p + 1, p), (0, 0)), mode="edge").astype(np.float64)
    c = pad.cumsum(0).cumsum(1)
    s = c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]
    return (s / (k * k)).astype(np.float32)


def build_items(flight, step_m=0.5, planes=False):
    z, xs, ys = read_dsm(flight)
    cell = xs[1] - xs[0]
    every = max(1, int(round(step_m / cell)))
    z, xs, ys = z[::every, ::every], xs[::every], ys[::every]
    X = np.stack(np.broadcast_arrays(xs[None, :], ys[:, None], z), axis=-1).reshape(-1, 3)
    gh, gw = z.shape
    items = []
    for k, photo in enumerate(flight.photos):
        img = flight.image(photo)[..., ::-1].astype(np.float32)  # BGR
        H, W, _ = img.shape
        K = flight.K(photo)
        gsd = float(np.median(flight.C(photo)[2] - z)) / K[0, 0]
        img = box_blur(img, 2 * int(step_m / gsd / 2) + 1)
        cx, cy = K[0, 2], K[1, 2]
        uv = flight.project(photo, X)
        u, v = uv[:, 0], uv[:, 1]
        m = 0.02 * W
        ok = np.isfinite(u) & (u >= m) & (u <= W - 1 - m) & (v >= m) & (v <= H - 1 - m)
        # the lens polynomial folds rays far outside the field of view back into the frame:
        # keep only points whose undistorted direction lies near the frame
        c = (X - flight.C(photo)) @ flight.R(photo)
        with np.errstate(divide="ignore", invalid="ignore"):
            ok &= (c[:, 2] > 0) & (np.abs(c[:, 0] / c[:, 2]) < 0.7 * W / K[0, 0]) & \
                (np.abs(c[:, 1] / c[:, 2]) < 0.7 * H / K[1, 1])
        ok = ok.reshape(gh, gw)
        if not ok.any():
            items.append(None)
            continue
        rr_, cc_ = np.nonzero(ok)
        r0, r1, c0, c1 = rr_.min(), rr_.max() + 1, cc_.min(), cc_.max() + 1
        okb = ok[r0:r1, c0:c1]
        ub = np.nan_to_num(u.reshape(gh, gw)[r0:r1, c0:c1])
        vb = np.nan_to_num(v.reshape(gh, gw)[r0:r1, c0:c1])
        ui = np.clip(np.rint(ub).astype(int), 0, W - 1)
        vi = np.clip(np.rint(vb).astype(int), 0, H - 1)
        rgb = img[vi, ui]
        rr = (((ub - cx) ** 2 + (vb - cy) ** 2) * (1.0 / (cx * cx + cy * cy))).astype(np.float32)
        if planes:
            rr = np.stack([rr, (ub - cx) / cx, (vb - cy) / cy], axis=2).astype(np.float32)
        items.append({"r0": int(r0), "c0": int(c0), "rgb": np.ascontiguousarray(rgb), "ok": okb, "rr": rr})
    return items


def spread(est, true):
    """Largest deviation from one common factor per channel of est · true."""
    p = np.asarray(est) * np.asarray(true)
    p /= np.exp(np.log(p).mean(axis=0))
    return np.abs(p - 1).max()


def test_gains_and_vignetting_of_a_flight(small_flight):
    items = build_items(small_flight)
    n = len(items)
    r = R.solve(items, n, fit_plane="0", fit_gamma=False)
    assert r["used"] == n and r["after"] < r["before"]
    truth = np.array([[e["gain"]] * 3 for e in small_flight.truth["photos"][:n]])
    assert spread(r["gain"], truth) < 0.01
    rr = np.linspace(0, 1, 101)
    V = np.exp(r["a"] * rr + r["b"] * rr ** 2)
    np.testing.assert_allclose(V, 1 - 0.3 * rr, rtol=0.02)


def test_colour_casts_and_gammas_of_a_flight(simflight_factory):
    flight = simflight_factory(photos=12, width=800, height=600, wb_sigma=0.06, gamma_sigma=0.06)
    items = build_items(flight)
    n = len(items)
    r = R.solve(items, n, fit_plane="0", fit_gamma=True)
    ent = flight.truth["photos"][:n]
    truth = np.array([[e["gain"] * w for w in e["wb"]] for e in ent])
    assert spread(r["gain"], truth) < 0.02
    g = np.array([e["gamma"] for e in ent])
    # the solver holds the mean gamma at 1
    np.testing.assert_allclose(r["gamma"] - r["gamma"].mean(), g - g.mean(), atol=0.03)


def test_glare_is_kept_by_the_automatic_plane_choice(simflight_factory):
    flight = simflight_factory(photos=12, width=800, height=600, glare=0.1)
    r = R.solve(build_items(flight, planes=True), 12, fit_plane="auto", fit_gamma=False)
    assert r["plane_auto"]["used"] is True
