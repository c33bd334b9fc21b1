"""Accuracy figures shared by both tools: similarity fit to the truth, centre and rotation
errors, reprojection-error statistics."""
from __future__ import annotations

import numpy as np


def umeyama(src: np.ndarray, dst: np.ndarray):
    """Similarity (s, R, t) minimising sum |s R src_i + t - dst_i|^2 (Umeyama 1991).
    src, dst: (n, 3), n >= 3 and not all on a line."""
    src = np.asarray(src, float)
    dst = np.asarray(dst, float)
    if src.shape != dst.shape or src.ndim != 2 or src.shape[1] != 3 or len(src) < 3:
        raise ValueError("umeyama needs two (n, 3) arrays with n >= 3")
    mu_s, mu_d = src.mean(0), dst.mean(0)
    a, b = src - mu_s, dst - mu_d
    var_s = (a * a).sum() / len(src)
    if var_s <= 0:
        raise ValueError("umeyama: the source points coincide")
    cov = b.T @ a / len(src)
    U, D, Vt = np.linalg.svd(cov)
    S = np.eye(3)
    if np.linalg.det(U) * np.linalg.det(Vt) < 0:
        S[2, 2] = -1.0
    R = U @ S @ Vt
    s = float(np.trace(np.diag(D) @ S) / var_s)
    t = mu_d - s * R @ mu_s
    return s, R, t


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
