"""The depth scale a reconstruction's camera gives a nearly nadir block, against a synthetic
flight's true camera, for the accuracy benchmarks.

A block flown at one height that looks straight down cannot tell its focal length from its
depths: multiplying every depth below the camera plane by k and the focal length by k leaves
each image point where it was. Once the record is taken onto the truth by the similarity of
its camera centres (which lie in that plane), the ground sits at depth k D for true depth D,
that is -(k - 1) D too high, where k is the ratio of the record's rays to the true ones:

    k = (s / s_h) / J

with s the similarity's scale, s_h that of the horizontal centres alone (the block's scale
in the plane: s / s_h is what the similarity's scale takes off the depths beyond it), and J
the local scale of the map from true normalised image coordinates to the record's at the
same pixel (f_true / f_record for a pinhole; the radial terms make it vary over the frame).
"""
import numpy as np


def similarity_2d(est, true):
    """The scale of the 2D similarity (Umeyama) taking the points `est` (n, 2) onto `true`."""
    a, b = np.asarray(est, float), np.asarray(true, float)
    a, b = a - a.mean(0), b - b.mean(0)
    U, S, Vt = np.linalg.svd(b.T @ a / len(a))
    d = np.sign(np.linalg.det(U @ Vt)) or 1.0
    return float((S[0] + d * S[1]) / (a * a).sum(1).mean())


def _undistort(xd, yd, dist, it=40):
    """Normalised undistorted coordinates of distorted ones under the OpenCV model
    (k1, k2, p1, p2, k3); fixed-point iteration as OpenCV's undistortPoints does."""
    k1, k2, p1, p2, k3 = (list(dist) + [0.0] * 5)[:5]
    x, y = xd.copy(), yd.copy()
    for _ in range(it):
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 ** 3
        dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x, y = (xd - dx) / rad, (yd - dy) / rad
    return x, y


def ray_scale(fl, F, cam=0, step=8):
    """The local scale J of the map from the true camera's normalised image coordinates to
    the record's camera `cam` over its frame: (J at the principal point, mean J, 10th and
    90th percentiles), on a grid of pixels every `step` pixels. The truth puts pixel (0, 0)'s
    centre at 0, the record at 0.5."""
    c = fl.truth["camera"]
    w, h = c["w"], c["h"]
    Kt, dt = np.asarray(c["K"], float), c["dist"]
    Ke = np.asarray(F.K, float)[cam]
    fe = float(np.broadcast_to(np.asarray(F.f, float), (len(F.paths),))[cam])
    k = [0.0, 0.0] if getattr(F, "k", None) is None else [float(v) for v in np.asarray(F.k).ravel()[:2]]
    uu, vv = np.meshgrid(np.arange(0, w, step, dtype=float), np.arange(0, h, step, dtype=float))
    xt, yt = _undistort((uu - Kt[0, 2]) / Kt[0, 0], (vv - Kt[1, 2]) / Kt[1, 1], dt)
    xe, ye = _undistort((uu + 0.5 - Ke[0, 2]) / fe, (vv + 0.5 - Ke[1, 2]) / fe, k + [0, 0, 0])

    def grad(a):
        gy, gx = np.gradient(a)
        return gx, gy

    ax, ay = grad(xe)
    bx, by = grad(ye)
    cx_, cy_ = grad(xt)
    dx_, dy_ = grad(yt)
    J = np.sqrt(np.abs((ax * by - ay * bx) / (cx_ * dy_ - cy_ * dx_)))
    J = J[1:-1, 1:-1]
    pp = Kt[0, 0] / fe
    return pp, float(J.mean()), float(np.percentile(J, 10)), float(np.percentile(J, 90))


def camera_report(fl, F):
    """Lines comparing the record's camera with the flight's true one: focal length in pixels
    of the full photo (the record's `f`, the adjusted one; `K` holds the starting one) and its
    error, principal point (both in the truth's pixel convention), radial terms."""
    c = fl.truth["camera"]
    Kt = np.asarray(c["K"], float)
    Ke = np.asarray(F.K, float)
    f = np.broadcast_to(np.asarray(F.f, float), (len(F.paths),))
    fe, f0 = float(np.median(f)), float(np.median(Ke[:, 0, 0]))
    k = None if getattr(F, "k", None) is None else np.asarray(F.k, float).ravel()
    lines = [f"camera: focal {fe:.2f} px against the true {Kt[0, 0]:.2f} ({100 * (fe / Kt[0, 0] - 1):+.2f} %; "
             f"spread over the cameras {np.ptp(f):.3f} px; started from {f0:.2f}, {100 * (f0 / Kt[0, 0] - 1):+.2f} %), "
             "principal point "
             f"({np.median(Ke[:, 0, 2]) - 0.5:.2f}, {np.median(Ke[:, 1, 2]) - 0.5:.2f}) against "
             f"({Kt[0, 2]:.2f}, {Kt[1, 2]:.2f}), radial terms "
             f"{'none' if k is None else ', '.join(f'{v:+.4f}' for v in k)} against "
             f"{', '.join(f'{v:+.4f}' for v in c['dist'])} (k1, k2, p1, p2, k3)"]
    return fe / Kt[0, 0] - 1, lines


def depth_prediction(fl, F, sim):
    """(k over the frame, flying height above the ground, lines): the depth scale the record's
    camera and the similarity give, and its parts."""
    from pathlib import Path

    files = [Path(p).name for p in F.paths]
    Ct = np.array([fl.C(f) for f in files])
    s = sim[0]
    sh = similarity_2d(np.asarray(F.C, float)[:, :2], Ct[:, :2])
    pp, Jm, J10, J90 = ray_scale(fl, F)
    k = (s / sh) / Jm
    x0, y1, Z, cell = fl.true_dsm()
    ground = float(np.median(Z[Z > -1000]))
    H = float(np.median(Ct[:, 2])) - ground
    lines = [f"similarity scale {s:.4f}, horizontal centres alone {sh:.4f} (ratio {s / sh:.5f})",
             f"ray scale true -> record: {pp:.5f} at the principal point (f_true / f_record), {Jm:.5f} over the "
             f"frame (10th-90th percentile {J10:.5f}-{J90:.5f})",
             f"predicted depth scale after the similarity k = {k:.5f} (at the principal point "
             f"{(s / sh) / pp:.5f}); flying height above the median ground {H:.1f} m: ground "
             f"{-(k - 1) * H:+.3f} m off ({-((s / sh) / pp - 1) * H:+.3f} m by the focal alone)"]
    return k, H, lines


def offsets(e, tol=0.5):
    """Median, NMAD and share within `tol` of the errors `e`, and that share once the median
    is taken off."""
    e = np.asarray(e, float)
    e = e[np.isfinite(e)]
    med = float(np.median(e))
    nm = 1.4826 * float(np.median(np.abs(e - med)))
    return med, nm, float((np.abs(e) <= tol).mean()), float((np.abs(e - med) <= tol).mean())
