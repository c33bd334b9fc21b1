"""Reconstruction records and marks made from a synthetic flight's truth, for the
control-point tests."""
import math
import types

import numpy as np


def survey_photos(flight):
    return [e for e in flight.truth["photos"] if e["group"] != "ring"]


def record(flight, extra_points=200, seed=0):
    """A record of the flight's true cameras (full-size focal length fx) and sparse points
    on the ground around the markers."""
    ph = survey_photos(flight)
    rng = np.random.default_rng(seed)
    g = np.array([p["local"] for p in flight.gcps()])
    X = np.vstack([g, g.mean(0) + rng.normal(0, 30, (extra_points, 3)) * [1, 1, 0.1]])
    return types.SimpleNamespace(
        paths=[str(flight.dir / e["file"]) for e in ph],
        C=np.array([e["C"] for e in ph], float),
        R=np.array([e["R"] for e in ph], float),
        K=np.array([e["K"] for e in ph], float),
        f=np.array([e["K"][0][0] for e in ph], float),
        X=X,
        k=None,
        origin=np.array(flight.truth["origin"], float),
        epsg=int(flight.truth["epsg"]),
    )


def rz(th):
    c, s = math.cos(th), math.sin(th)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])


def move(rec, s, th, t):
    """The record carried by p -> s Rz(th) p + t (what a reconstruction off in scale,
    heading and position looks like)."""
    R = rz(th)
    rec.C = s * rec.C @ R.T + t
    rec.X = s * rec.X @ R.T + t
    rec.R = np.einsum("ij,njk->nik", R, rec.R)
    return rec


def marks(flight, true=True):
    """(image file name, point, px, py) of the survey photos; `true`: the unrounded
    positions without noise. Marks of points outside the lens's field of view are left
    out: the distortion polynomial folds some of those back into the frame."""
    out = []
    ph = survey_photos(flight)
    at = {e["file"]: i for i, e in enumerate(ph)}
    g = {p["name"]: np.array(p["local"]) for p in flight.gcps()}
    for m in flight.marks():
        if m["image"] not in at:
            continue
        e = ph[at[m["image"]]]
        if not in_view(flight, at[m["image"]], g[m["name"]]):
            continue
        px, py = (m["px_true"], m["py_true"]) if true else (m["px"], m["py"])
        out.append((m["image"].split("/")[-1], m["name"], px, py))
    return out


def points(flight):
    """The control-point table's dictionaries, at full precision."""
    return [{"name": g["name"], "x": g["E"], "y": g["N"], "z": g["Z"], "kind": g["kind"]} for g in flight.gcps()]


def project(rec, i, X):
    c = (np.asarray(X, float).reshape(-1, 3) - rec.C[i]) @ rec.R[i]
    return np.stack([rec.f[i] * c[:, 0] / c[:, 2] + rec.K[i][0, 2], rec.f[i] * c[:, 1] / c[:, 2] + rec.K[i][1, 2]], 1)


def undistort(flight, photo, uv, iters=200):
    """Ideal pinhole pixels of distorted ones through the true lens (fixed-point iteration)."""
    K, (k1, k2, p1, p2, k3) = flight.K(photo), flight.dist(photo)
    xd = (uv[0] - K[0, 2]) / K[0, 0]
    yd = (uv[1] - K[1, 2]) / K[1, 1]
    x, y = xd, yd
    for _ in range(iters):
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2**2 + k3 * r2**3
        dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x, y = (xd - dx) / rad, (yd - dy) / rad
    return np.array([K[0, 0] * x + K[0, 2], K[1, 1] * y + K[1, 2]])


def in_view(flight, i, X):
    """X lies inside the lens's true field of view of photo i (not merely mapped into the
    frame by the distortion polynomial)."""
    e = survey_photos(flight)[i]
    c = (np.asarray(X, float) - np.array(e["C"])) @ np.array(e["R"])
    if c[2] <= 0:
        return False
    K = np.array(e["K"])
    r2 = (c[0] / c[2]) ** 2 + (c[1] / c[2]) ** 2
    lim = 0.0
    for u, v in ((0, 0), (e["w"] - 1, 0), (0, e["h"] - 1), (e["w"] - 1, e["h"] - 1)):
        uu, vv = undistort(flight, i, (u, v))
        lim = max(lim, ((uu - K[0, 2]) / K[0, 0]) ** 2 + ((vv - K[1, 2]) / K[1, 1]) ** 2)
    uv = flight.project(i, X)
    return r2 <= lim and 0 <= uv[0] <= e["w"] - 1 and 0 <= uv[1] <= e["h"] - 1


def dlt(rec, obs):
    """Intersection of ideal pixel observations (camera index, u, v)."""
    rows = []
    for i, u, v in obs:
        x, y = (u - rec.K[i][0, 2]) / rec.f[i], (v - rec.K[i][1, 2]) / rec.f[i]
        P = np.hstack([rec.R[i].T, -rec.R[i].T @ rec.C[i][:, None]])
        rows += [x * P[2] - P[0], y * P[2] - P[1]]
    h = np.linalg.svd(np.array(rows))[2][-1]
    return h[:3] / h[3]


def similarity(src, dst):
    """Least-squares yaw and scale on the plan coordinates, shift on the centroids."""
    a, b = src[:, :2] - src[:, :2].mean(0), dst[:, :2] - dst[:, :2].mean(0)
    num = np.sum(a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0])
    den = np.sum(a[:, 0] * b[:, 0] + a[:, 1] * b[:, 1])
    th = math.atan2(num, den)
    s = math.hypot(num, den) / np.sum(a * a)
    t = dst.mean(0) - s * rz(th) @ src.mean(0)
    return s, th, t
