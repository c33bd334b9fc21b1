"""Checks of a rendered orthophoto against a flight's truth: the planimetric shift of
256-px blocks by phase correlation, and the DSM's heights against the true DSM."""
import subprocess
import tempfile
from pathlib import Path

import numpy as np

import _gdal


def on_grid(src, like, resampling="bilinear"):
    """Bands of `src` warped onto the grid of the GeoTIFF `like` (gdalwarp)."""
    inf = _gdal.info(like)
    W, H = inf["size"]
    gt = inf["geoTransform"]
    x0, y1, res = gt[0], gt[3], gt[1]
    with tempfile.TemporaryDirectory() as td:
        out = Path(td) / "w.tif"
        subprocess.run(["gdalwarp", "-q", "-r", resampling, "-te", repr(x0), repr(y1 - H * res),
                        repr(x0 + W * res), repr(y1), "-ts", str(W), str(H), str(src), str(out)],
                       check=True, capture_output=True)
        n = len(_gdal.info(out)["bands"])
        return np.stack([_gdal.read_band(out, b + 1) for b in range(n)])


def _grey(rgb):
    return rgb[:3].astype(np.float64).mean(axis=0)


def _shift(a, b):
    """Sub-pixel (dy, dx) by which b is displaced from a, and the correlation peak."""
    win = np.outer(np.hanning(a.shape[0]), np.hanning(a.shape[1]))
    fa = np.fft.fft2((a - a.mean()) * win)
    fb = np.fft.fft2((b - b.mean()) * win)
    r = fb * np.conj(fa)
    r /= np.abs(r) + 1e-12
    c = np.real(np.fft.ifft2(r))
    iy, ix = np.unravel_index(np.argmax(c), c.shape)
    peak = c[iy, ix]

    def sub(cm, c0, cp):
        d = cm - 2 * c0 + cp
        return 0.0 if d == 0 else 0.5 * (cm - cp) / d

    h, w = c.shape
    dy = iy + sub(c[(iy - 1) % h, ix], c[iy, ix], c[(iy + 1) % h, ix])
    dx = ix + sub(c[iy, (ix - 1) % w], c[iy, ix], c[iy, (ix + 1) % w])
    dy = dy - h if dy > h / 2 else dy
    dx = dx - w if dx > w / 2 else dx
    return dy, dx, peak


def block_shifts(ours, truth, block=256, min_peak=0.05):
    """Shifts in pixels of the fully covered, textured 256-px blocks of `ours` (4 bands,
    on the truth's grid) against `truth` (3 or 4 bands)."""
    g1, g2 = _grey(ours), _grey(truth)
    alpha = ours[3] if ours.shape[0] > 3 else np.full(g1.shape, 255)
    out = []
    for r in range(0, g1.shape[0] - block + 1, block):
        for c in range(0, g1.shape[1] - block + 1, block):
            if (alpha[r:r + block, c:c + block] < 255).any():
                continue
            a, b = g2[r:r + block, c:c + block], g1[r:r + block, c:c + block]
            if a.std() < 8:
                continue
            dy, dx, peak = _shift(a, b)
            if peak >= min_peak:
                out.append((dy, dx))
    return np.asarray(out, float).reshape(-1, 2)


def dsm_errors(dsm_path, true_dsm_path):
    """Median and NMAD (1.4826 MAD) of our DSM minus the true DSM on our supported cells,
    in metres; `n` cells compared."""
    ours = _gdal.read_band(dsm_path).astype(np.float64)
    truth = on_grid(true_dsm_path, dsm_path)[0].astype(np.float64)
    ok = (ours != -9999) & np.isfinite(truth) & (truth > -1000)
    d = (ours - truth)[ok]
    med = float(np.median(d))
    return med, float(1.4826 * np.median(np.abs(d - med))), int(ok.sum())
