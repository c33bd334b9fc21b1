"""The peer: COLMAP (Debian's colmap 3.8, CPU only) on the same photos, and its text model
read back into camera centres, rotations and per-observation reprojection errors."""
from __future__ import annotations

import os
import re
import shutil
import sqlite3
import subprocess
from pathlib import Path

import numpy as np

from . import proc

NAME = "COLMAP"


def colmap_exe() -> str | None:
    return shutil.which("colmap")


def colmap_version(exe: str) -> str:
    try:
        r = subprocess.run([exe, "help"], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    m = re.search(r"COLMAP ([\w.\-]+)[^\n]*\n\s*\(([^)]*)\)", r.stdout + r.stderr)
    return f"{m.group(1)} ({m.group(2)})" if m else "unknown"


def truth_camera(truth: dict) -> tuple[str, str]:
    """The true camera as COLMAP's FULL_OPENCV model: fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6.
    The truth puts pixel (0, 0) at the centre of the top-left pixel, COLMAP at its corner, so the
    principal point moves by half a pixel."""
    cam = truth["camera"]
    K = np.array(cam["K"], float)
    k1, k2, p1, p2, k3 = (float(v) for v in cam["dist"])
    vals = [K[0, 0], K[1, 1], K[0, 2] + 0.5, K[1, 2] + 0.5, k1, k2, p1, p2, k3, 0.0, 0.0, 0.0]
    return "FULL_OPENCV", ",".join(repr(float(v)) for v in vals)


def choose_matcher(requested: str, n_photos: int) -> str:
    if requested != "auto":
        return requested
    # Every pair for small flights; for larger ones the neighbours by recorded GPS position,
    # which suits a survey grid (a sequential matcher misses the neighbouring flight lines).
    return "exhaustive" if n_photos <= 60 else "spatial"


def run(flight_dir: Path, truth: dict, work: Path, cpus: list[int], opts) -> dict:
    """Runs feature extraction, matching and mapping; returns the per-stage figures and the
    model (or the failure)."""
    exe = colmap_exe()
    out: dict = {"tool": NAME}
    if exe is None:
        out["error"] = "colmap is not installed (scripts/setup --bench installs it)"
        return out
    work.mkdir(parents=True, exist_ok=True)
    db = work / "database.db"
    sparse = work / "sparse"
    txt = work / "model_txt"
    for p in (db, sparse, txt):
        if p.is_dir():
            shutil.rmtree(p)
        elif p.exists():
            p.unlink()
    sparse.mkdir()
    txt.mkdir()
    images = flight_dir / "images"
    n_photos = len(list(images.glob("*.JPG")))
    threads = str(len(cpus))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", OMP_NUM_THREADS=threads)

    if opts.peer_camera == "truth":
        model, params = truth_camera(truth)
        cam_args = ["--ImageReader.camera_model", model, "--ImageReader.camera_params", params]
        out["camera"] = f"{model} from the truth (refined by the mapper)"
    else:
        cam_args = ["--ImageReader.camera_model", "OPENCV"]
        out["camera"] = "OPENCV, focal from EXIF, distortion estimated"
    matcher = choose_matcher(opts.peer_matcher, n_photos)
    out["matcher"] = matcher
    match_args = {
        "exhaustive": ["exhaustive_matcher"],
        "spatial": ["spatial_matcher", "--SpatialMatching.is_gps", "1",
                    "--SpatialMatching.max_num_neighbors", str(opts.peer_neighbors),
                    "--SpatialMatching.max_distance", str(opts.peer_max_distance)],
        "sequential": ["sequential_matcher", "--SequentialMatching.overlap", str(opts.peer_neighbors),
                       "--SequentialMatching.loop_detection", "0"],
    }[matcher]

    stages = [
        ("features", [exe, "feature_extractor", "--database_path", db, "--image_path", images,
                      "--ImageReader.single_camera", "1", *cam_args,
                      "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", threads,
                      "--SiftExtraction.max_image_size", str(opts.peer_max_image_size),
                      "--SiftExtraction.max_num_features", str(opts.peer_max_features)]),
        ("matching", [exe, *match_args, "--database_path", db,
                      "--SiftMatching.use_gpu", "0", "--SiftMatching.num_threads", threads]),
        ("reconstruction", [exe, "mapper", "--database_path", db, "--image_path", images,
                            "--output_path", sparse, "--Mapper.num_threads", threads]),
    ]
    out["stages"] = {}
    for name, cmd in stages:
        r = proc.run_child([str(c) for c in cmd], cpus, str(work / f"{name}.log"), env=env,
                           timeout=opts.timeout)
        out["stages"][name] = r.as_dict() | r.extra
        if r.returncode != 0:
            out["error"] = f"colmap {cmd[1]} failed (exit {r.returncode}); log: {work / (name + '.log')}"
            out["log_tail"] = r.log[-2000:]
            return out
        if name == "matching":
            out.update(database_pairs(db))

    models = [d for d in sparse.iterdir() if d.is_dir() and (d / "images.bin").exists()]
    if not models:
        out["error"] = "the mapper made no model"
        return out
    # Several models when the mapper could not join everything: the one with the most photos.
    counts = {d: image_count_bin(d / "images.bin") for d in models}
    best = max(models, key=lambda d: counts[d])
    out["models"] = len(models)
    out["model_sizes"] = sorted(counts.values(), reverse=True)
    conv = subprocess.run([exe, "model_converter", "--input_path", str(best), "--output_path", str(txt),
                           "--output_type", "TXT"], capture_output=True, text=True, env=env)
    if conv.returncode != 0:
        out["error"] = f"colmap model_converter failed: {conv.stderr[-500:]}"
        return out
    out["model"] = read_text_model(txt)
    return out


def database_pairs(db: Path) -> dict:
    """Pairs matched and pairs with a verified two-view geometry in COLMAP's database."""
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            tried = con.execute("SELECT COUNT(*) FROM matches").fetchone()[0]
            verified = con.execute("SELECT COUNT(*) FROM two_view_geometries WHERE rows > 0").fetchone()[0]
            feats = con.execute("SELECT SUM(rows), COUNT(*) FROM keypoints").fetchone()
        finally:
            con.close()
    except sqlite3.Error as e:
        return {"pairs_note": f"database not readable: {e}"}
    return {"pairs_tried": int(tried), "pairs_verified": int(verified),
            "features_mean": float(feats[0] / feats[1]) if feats[1] else 0.0}


def image_count_bin(path: Path) -> int:
    with open(path, "rb") as f:
        return int(np.frombuffer(f.read(8), "<u8")[0])


# ---- the text model

def _lines(path: Path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line


def qvec_to_R(q) -> np.ndarray:
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def read_text_model(folder: Path) -> dict:
    cameras = {}
    for line in _lines(folder / "cameras.txt"):
        f = line.split()
        cameras[int(f[0])] = (f[1], int(f[2]), int(f[3]), np.array([float(v) for v in f[4:]]))
    points = {}
    for line in _lines(folder / "points3D.txt"):
        f = line.split()
        points[int(f[0])] = np.array([float(f[1]), float(f[2]), float(f[3])])
    names, Rs, Cs, errs, per_image = [], [], [], [], []
    # Two lines per image; the second (its observations) may be empty, so only comments are skipped.
    with open(folder / "images.txt") as fh:
        raw = [ln.rstrip("\n") for ln in fh if not ln.startswith("#")]
    it = iter(raw)
    for head in it:
        if not head.strip():
            continue
        f = head.split()
        q = np.array([float(v) for v in f[1:5]])
        t = np.array([float(v) for v in f[5:8]])
        cam_id, name = int(f[8]), " ".join(f[9:])
        obs = next(it, "").split()
        xy = np.array(obs, float).reshape(-1, 3) if obs else np.zeros((0, 3))
        Rw2c = qvec_to_R(q)
        names.append(name)
        Rs.append(Rw2c.T)  # camera to world
        Cs.append(-Rw2c.T @ t)
        ids = xy[:, 2].astype(np.int64)
        keep = np.array([i in points for i in ids], bool) if len(ids) else np.zeros(0, bool)
        if keep.any():
            X = np.stack([points[i] for i in ids[keep]])
            c = X @ Rw2c.T + t
            uv = project(cameras[cam_id], c)
            e = np.linalg.norm(uv - xy[keep, :2], axis=1)
        else:
            e = np.zeros(0)
        errs.append(e)
        per_image.append(int(len(e)))
    model, w, h, params = next(iter(cameras.values()))
    return {
        "names": names,
        "R": np.array(Rs).reshape(-1, 3, 3),
        "C": np.array(Cs).reshape(-1, 3),
        "err": np.concatenate(errs) if errs else np.zeros(0),
        "nobs": np.array(per_image, np.int64),
        "n_points": len(points),
        "camera": {"model": model, "w": w, "h": h, "params": params.tolist()},
    }


def project(camera, c: np.ndarray) -> np.ndarray:
    """Pixels of camera-frame points c (n, 3) through a COLMAP camera model."""
    model, _, _, p = camera
    x, y = c[:, 0] / c[:, 2], c[:, 1] / c[:, 2]
    if model == "SIMPLE_PINHOLE":
        fx = fy = p[0]; cx, cy = p[1], p[2]; xd, yd = x, y
    elif model == "PINHOLE":
        fx, fy, cx, cy = p[:4]; xd, yd = x, y
    elif model in ("SIMPLE_RADIAL", "RADIAL"):
        fx = fy = p[0]; cx, cy = p[1], p[2]
        r2 = x * x + y * y
        rad = 1 + p[3] * r2 + (p[4] * r2 * r2 if model == "RADIAL" else 0.0)
        xd, yd = x * rad, y * rad
    elif model in ("OPENCV", "FULL_OPENCV"):
        fx, fy, cx, cy = p[:4]
        k1, k2, p1, p2 = p[4:8]
        k3, k4, k5, k6 = p[8:12] if model == "FULL_OPENCV" else (0.0, 0.0, 0.0, 0.0)
        r2 = x * x + y * y
        rad = (1 + k1 * r2 + k2 * r2**2 + k3 * r2**3) / (1 + k4 * r2 + k5 * r2**2 + k6 * r2**3)
        xd = x * rad + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        yd = y * rad + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    else:
        raise ValueError(f"camera model {model} is not read by the benchmark")
    return np.stack([fx * xd + cx, fy * yd + cy], axis=1)
