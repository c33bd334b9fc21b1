"""The depth scale a reconstruction's camera gives a nearly nadir block, against a synthetic
flight's true camera, for the accuracy benchmarks.

A block flown at one height that looks straight down cannot tell its focal length from its
depths: multiplying every depth below the camera plane by k and the focal length by k leaves
each image point where it was. Once the record is taken onto the truth by the similarity of
its camera centres (which lie in that plane), the ground sits at depth k D for true depth D,
that is -(k - 1) D too high, with

    k = (s / s_h) (f_record / f_true)

s the similarity's scale and s_h that of the horizontal centres alone (the block's scale in
the plane: s / s_h is what the similarity's scale takes off the depths beyond it).
"""
import numpy as np


def similarity_2d(est, true):
    """The scale of the 2D similarity (Umeyama) taking the points `est` (n, 2) onto `true`."""
    a, b = np.asarray(est, float), np.asarray(true, float)
    a, b = a - a.mean(0), b - b.mean(0)
    U, S, Vt = np.linalg.svd(b.T @ a / len(a))
    d = np.sign(np.linalg.det(U @ Vt)) or 1.0
    return float((S[0] + d * S[1]) / (a * a).sum(1).mean())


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
    """(k, flying height above the median ground, lines): the depth scale the record's focal
    length and the similarity give, and its parts."""
    from pathlib import Path

    files = [Path(p).name for p in F.paths]
    Ct = np.array([fl.C(f) for f in files])
    s = sim[0]
    sh = similarity_2d(np.asarray(F.C, float)[:, :2], Ct[:, :2])
    fe = float(np.median(np.broadcast_to(np.asarray(F.f, float), (len(F.paths),))))
    k = (s / sh) * fe / float(fl.truth["camera"]["K"][0][0])
    x0, y1, Z, cell = fl.true_dsm()
    H = float(np.median(Ct[:, 2])) - float(np.median(Z[Z > -1000]))
    lines = [f"similarity scale {s:.4f}, horizontal centres alone {sh:.4f} (ratio {s / sh:.5f})",
             f"predicted depth scale after the similarity k = {k:.5f}; flying height above the median ground "
             f"{H:.1f} m: ground {-(k - 1) * H:+.3f} m off"]
    return k, H, lines


def offsets(e, tol=0.5):
    """Median, NMAD and share within `tol` of the errors `e`, and that share once the median
    is taken off."""
    e = np.asarray(e, float)
    e = e[np.isfinite(e)]
    med = float(np.median(e))
    nm = 1.4826 * float(np.median(np.abs(e - med)))
    return med, nm, float((np.abs(e) <= tol).mean()), float((np.abs(e - med) <= tol).mean())
