"""Accuracy figures shared by both tools: similarity fit to the truth, centre and rotation
errors, reprojection-error statistics."""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from _simflight import similarity  # noqa: E402


# The least-squares similarity (Umeyama's closed form) is written once, for the tests and the
# benches alike: umeyama(src, dst) -> (s, R, t) with dst ≈ s R src + t.
umeyama = similarity


def rotation_angle_deg(Ra: np.ndarray, Rb: np.ndarray) -> np.ndarray:
    """Angle of Ra_i^T Rb_i per camera, degrees. Ra, Rb: (n, 3, 3)."""
    M = np.einsum("nji,njk->nik", Ra, Rb)
    c = np.clip((np.trace(M, axis1=1, axis2=2) - 1.0) / 2.0, -1.0, 1.0)
    return np.degrees(np.arccos(c))


def pose_errors(C: np.ndarray, R: np.ndarray, C_true: np.ndarray, R_true: np.ndarray) -> dict:
    """Errors of estimated camera centres C (n, 3) and camera-to-world rotations R (n, 3, 3)
    against the truth, after the similarity that best maps C onto C_true."""
    n = len(C)
    out: dict = {"cameras_compared": int(n)}
    if n < 3:
        out["note"] = "fewer than three cameras: no similarity fit"
        return out
    s, Rs, t = umeyama(C, C_true)
    Ca = (s * (Rs @ C.T)).T + t
    d = np.linalg.norm(Ca - C_true, axis=1)
    ang = rotation_angle_deg(np.einsum("ij,njk->nik", Rs, R), R_true)
    out.update({
        "sim_scale": s,
        "centre_err_median_m": float(np.median(d)),
        "centre_err_rms_m": float(np.sqrt(np.mean(d * d))),
        "centre_err_max_m": float(d.max()),
        "rot_err_median_deg": float(np.median(ang)),
        "rot_err_max_deg": float(ang.max()),
    })
    return out


def abs_errors(C: np.ndarray, C_true: np.ndarray) -> dict:
    """Centre errors without any fit (for a georeferenced result in the truth's frame)."""
    d = np.linalg.norm(np.asarray(C) - np.asarray(C_true), axis=1)
    if len(d) == 0:
        return {}
    return {"abs_centre_err_median_m": float(np.median(d)), "abs_centre_err_max_m": float(d.max())}


def reproj_stats(err: np.ndarray) -> dict:
    err = np.asarray(err, float)
    err = err[np.isfinite(err)]
    if len(err) == 0:
        return {"observations": 0}
    return {
        "observations": int(len(err)),
        "reproj_mean_px": float(err.mean()),
        "reproj_median_px": float(np.median(err)),
        "reproj_rms_px": float(np.sqrt(np.mean(err * err))),
    }
