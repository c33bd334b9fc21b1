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


def block_shifts(ours, truth, block=256, min_peak=0.05, centres=False):
    """Shifts in pixels of the fully covered, textured 256-px blocks of `ours` (4 bands,
    on the truth's grid) against `truth` (3 or 4 bands); with `centres` also the (row,
    column) of each block's centre."""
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
                out.append((dy, dx, r + block / 2, c + block / 2))
    out = np.asarray(out, float).reshape(-1, 4)
    return (out[:, :2], out[:, 2:]) if centres else out[:, :2]


def dsm_errors(dsm_path, true_dsm_path):
    """Median and NMAD (1.4826 MAD) of our DSM minus the true DSM on our supported cells,
    in metres; `n` cells compared."""
    ours = _gdal.read_band(dsm_path).astype(np.float64)
    truth = on_grid(true_dsm_path, dsm_path)[0].astype(np.float64)
    ok = (ours != -9999) & np.isfinite(truth) & (truth > -1000)
    d = (ours - truth)[ok]
    med = float(np.median(d))
    return med, float(1.4826 * np.median(np.abs(d - med))), int(ok.sum())


def _pixel_of(gt, origin):
    """(x, y) local metres -> (row, col) of pixel centres on the grid of geotransform `gt`."""
    def f(x, y):
        col = (np.asarray(x) + origin[0] - gt[0]) / gt[1] - 0.5
        row = (gt[3] - (np.asarray(y) + origin[1])) / -gt[5] - 0.5
        return row, col
    return f


def _sample(img, rc):
    from scipy import ndimage
    return ndimage.map_coordinates(img, rc, order=1, mode="nearest")


def _sides(b):
    """The four sides of a building's roof rectangle: (outward normal, along, distance from
    the centre, half length along the side)."""
    a = np.radians(b["angle_deg"])
    u = np.array([np.cos(a), np.sin(a)])
    v = np.array([-np.sin(a), np.cos(a)])
    hl, hw = b["half_size"]
    return [(u, v, hl, hw), (-u, v, hl, hw), (v, u, hw, hl), (-v, u, hw, hl)]


def roof_edges(ours, truth, gt, origin, buildings, reach=2.5, step=0.25):
    """Where each roof side lies in `ours` against `truth` (both 3/4-band on the grid of
    geotransform `gt`, pixels of gt[1] metres): per side the outward shift in pixels found by
    correlating the mean grey profiles across the side (corners left out), and per building
    the least-squares roof displacement (dx, dy) east/north in pixels.  Sides whose truth
    profile shows no edge are left out.  Returns (sides [(building, side, shift, contrast)],
    moves {building: (dx, dy)})."""
    g1, g2 = _grey(ours), _grey(truth)
    alpha = ours[3] if ours.shape[0] > 3 else None
    px = _pixel_of(gt, origin)
    res = gt[1]
    off = np.arange(-reach, reach + 1e-9, step * res)
    sides, moves = [], {}
    for k, b in enumerate(buildings):
        c = np.asarray(b["centre"], float)
        got = []
        for s, (n, t, d, half) in enumerate(_sides(b)):
            tau = np.linspace(-0.7 * half, 0.7 * half, max(8, int(1.4 * half / res)))
            P = c[None, None] + n[None, None] * (d + off)[:, None, None] + t[None, None] * tau[None, :, None]
            rc = px(P[..., 0], P[..., 1])
            rc = np.stack([rc[0].ravel(), rc[1].ravel()])
            if alpha is not None and (_sample(alpha.astype(float), rc) < 254.5).any():
                continue
            pt = _sample(g2, rc).reshape(len(off), len(tau)).mean(axis=1)
            po = _sample(g1, rc).reshape(len(off), len(tau)).mean(axis=1)
            inner, outer = pt[off < -0.3].mean(), pt[off > 0.3].mean()
            contrast = abs(inner - outer)
            if contrast < 10:
                continue
            gt_, go = np.gradient(pt), np.gradient(po)
            m = len(off) // 2
            lags = np.arange(-m // 2, m // 2 + 1)
            cc = np.array([np.dot(gt_[m // 2:-m // 2 or None],
                                  np.roll(go, -l)[m // 2:-m // 2 or None]) for l in lags])
            i = int(np.argmax(cc))
            sub = 0.0
            if 0 < i < len(cc) - 1:
                den = cc[i - 1] - 2 * cc[i] + cc[i + 1]
                sub = 0.0 if den == 0 else 0.5 * (cc[i - 1] - cc[i + 1]) / den
            shift = (lags[i] + sub) * step
            sides.append((k, s, float(shift), float(contrast)))
            got.append((n, shift))
        if len(got) >= 3:
            A = np.array([g[0] for g in got])
            y = np.array([g[1] for g in got])
            moves[k] = tuple(np.linalg.lstsq(A, y, rcond=None)[0])
    return sides, moves


def beside_walls(ours, truth, gt, origin, buildings, near=(0.3, 4.0), tol=40.0):
    """Ghosts beside walls: the share of ground pixels within `near` metres outside the roof
    rectangles whose grey level departs from the truth by more than `tol` (after one linear
    fit of our grey on the truth's over all ground), against the same share on the ground
    farther away.  Returns (share beside walls, share elsewhere)."""
    g1, g2 = _grey(ours), _grey(truth)
    H, W = g1.shape
    res = gt[1]
    rows, cols = np.mgrid[0:H, 0:W]
    x = gt[0] + (cols + 0.5) * res - origin[0]
    y = gt[3] - (rows + 0.5) * res - origin[1]
    dist = wall_distance(x, y, buildings)
    ok = ours[3] == 255 if ours.shape[0] > 3 else np.ones((H, W), bool)
    ground = ok & (dist > near[0])
    A = np.stack([g2[ground], np.ones(ground.sum())], axis=1)
    coef = np.linalg.lstsq(A, g1[ground], rcond=None)[0]
    bad = np.abs(g1 - (coef[0] * g2 + coef[1])) > tol
    band = ground & (dist <= near[1])
    far = ok & (dist > 2 * near[1])
    return float(bad[band].mean()), float(bad[far].mean())


def wall_distance(x, y, buildings, tile=128):
    """Signed distance in metres from local points (x, y) to the nearest roof outline of
    truth's `buildings` (negative inside a roof)."""
    x, y = np.broadcast_arrays(np.asarray(x, float), np.asarray(y, float))
    shape = x.shape
    if x.size == 0:
        return np.full(shape, np.inf)
    # A grid of points goes by square tiles; a tile skips the buildings that cannot be the
    # nearest to any of its points: every point of the tile lies closer to some building's
    # outline than the closest a skipped one's circumscribed circle comes. The kept ones are
    # taken in the same order with the same arithmetic, so each value is what one pass over
    # all points and all buildings gives. Scattered points (fewer than two axes) go in one.
    x2, y2 = x.reshape(-1, shape[-1] if shape else 1), y.reshape(-1, shape[-1] if shape else 1)
    tr, tc = (tile, tile) if x.ndim >= 2 else x2.shape
    out = np.empty(x2.shape)
    geo = []
    for b in buildings:
        a = np.radians(b["angle_deg"])
        hl, hw = b["half_size"]
        geo.append((b["centre"][0], b["centre"][1], np.cos(a), np.sin(a), hl, hw))
    cx_all = np.array([g[0] for g in geo], float)
    cy_all = np.array([g[1] for g in geo], float)
    rad = np.array([np.hypot(g[4], g[5]) for g in geo], float)
    for r in range(0, x2.shape[0], tr):
        for c in range(0, x2.shape[1], tc):
            xs, ys = x2[r:r + tr, c:c + tc], y2[r:r + tr, c:c + tc]
            dist = np.full(xs.shape, np.inf)
            x0, x1, y0, y1 = xs.min(), xs.max(), ys.min(), ys.max()
            # the tile's box against each building's circle: how close it may come, and how
            # far its outline may lie from the box's farthest point
            gap = np.hypot(np.maximum(np.maximum(x0 - cx_all, cx_all - x1), 0),
                           np.maximum(np.maximum(y0 - cy_all, cy_all - y1), 0)) - rad
            reach = np.hypot(np.maximum(np.abs(x0 - cx_all), np.abs(x1 - cx_all)),
                             np.maximum(np.abs(y0 - cy_all), np.abs(y1 - cy_all))) + rad
            bound = reach.min() if len(geo) else np.inf
            for k, (cx, cy, ca, sa, hl, hw) in enumerate(geo):
                if gap[k] > bound:
                    continue
                dx, dy = xs - cx, ys - cy
                u = dx * ca + dy * sa
                v = -dx * sa + dy * ca
                ou, ov = np.abs(u) - hl, np.abs(v) - hw
                d = np.hypot(np.maximum(ou, 0), np.maximum(ov, 0)) + np.minimum(np.maximum(ou, ov), 0)
                dist = np.where(np.abs(d) < np.abs(dist), d, dist)
            out[r:r + tr, c:c + tc] = dist
    return out.reshape(shape)


def textured_ground(dsm_path, truth_ortho, truth, wall_band=1.5, win=1.0, min_std=6.0):
    """Cells of the DSM GeoTIFF `dsm_path` on textured ground: the truth orthophoto's grey
    varies (local standard deviation over `win` metres at least `min_std`), farther than
    `wall_band` metres from any roof outline and off the pond."""
    from scipy import ndimage

    g = _grey(np.stack([read_band_u8(truth_ortho, b) for b in (1, 2, 3)]))
    tg = _gdal.info(truth_ortho)["geoTransform"]
    n = max(3, int(round(win / tg[1])))
    m1 = ndimage.uniform_filter(g, n)
    sd = np.sqrt(np.maximum(ndimage.uniform_filter(g * g, n) - m1 * m1, 0))
    dg = _gdal.info(dsm_path)
    gt, (W, H) = dg["geoTransform"], dg["size"]
    origin = truth["origin"]
    rows, cols = np.mgrid[0:H, 0:W]
    x = gt[0] + (cols + 0.5) * gt[1] - origin[0]
    y = gt[3] + (rows + 0.5) * gt[5] - origin[1]
    rc = _pixel_of(tg, origin)(x, y)
    s = ndimage.map_coordinates(sd, [rc[0].ravel(), rc[1].ravel()], order=1, cval=0).reshape(H, W)
    pond = truth["pond"]
    off_pond = np.hypot(x - pond["centre"][0], y - pond["centre"][1]) > pond["radius"] + wall_band
    return (s >= min_std) & (np.abs(wall_distance(x, y, truth["buildings"])) > wall_band) & off_pond


def read_band_u8(path, b):
    return _gdal.read_band(path, b).astype(np.float64)


def dsm_errors_on(dsm_path, true_dsm_path, mask=None):
    """As dsm_errors, on the supported cells inside `mask` (a boolean grid of the DSM's)."""
    ours = _gdal.read_band(dsm_path).astype(np.float64)
    truth = on_grid(true_dsm_path, dsm_path)[0].astype(np.float64)
    ok = (ours != -9999) & np.isfinite(truth) & (truth > -1000)
    if mask is not None:
        ok &= mask
    d = (ours - truth)[ok]
    med = float(np.median(d))
    return med, float(1.4826 * np.median(np.abs(d - med))), int(ok.sum())


def at_pixels(path, gt, origin, rc):
    """Values of band 1 of the GeoTIFF `path` (nearest cell) at pixel centres `rc` (rows,
    columns) of the grid of geotransform `gt`; NaN outside the file."""
    inf = _gdal.info(path)
    g, (W, H) = inf["geoTransform"], inf["size"]
    v = _gdal.read_band(path).astype(np.float64)
    x = gt[0] + (rc[:, 1] + 0.5) * gt[1]
    y = gt[3] + (rc[:, 0] + 0.5) * gt[5]
    c = np.floor((x - g[0]) / g[1]).astype(int)
    r = np.floor((y - g[3]) / g[5]).astype(int)
    inside = (r >= 0) & (r < H) & (c >= 0) & (c < W)
    out = np.full(len(rc), np.nan)
    out[inside] = v[r[inside], c[inside]]
    return out
