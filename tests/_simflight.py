"""Synthetic survey flights for the tests: runs the installed ``simflight`` tool and reads its truth.

A flight folder holds ``images/DJI_NNNN.JPG`` (and ``ring/`` for a ring of photos without GPS),
``truth.json``, ``dsm.tif``, ``ortho.tif``, ``gcp.csv``, ``marks.csv``, ``gcp_list.txt`` and,
when asked for, ``surface.las`` and ``dem.tif``.

Local frame of the truth: east-north-up metres, x = E - origin[0], y = N - origin[1] in the UTM
zone ``epsg``, z = height above the take-off point.  ``R`` maps camera to world (columns: the
camera's right, down and viewing axes); camera coordinates are R^T (X - C).  Pixel (0, 0) is the
centre of the top-left pixel.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

__all__ = ["Flight", "simflight_exe", "flight_args", "repeat", "generate", "cached_flight", "read_ppm",
           "decode_photo"]


def simflight_exe() -> str:
    """Path of the installed ``simflight`` (the venv's bin/ first, then PATH)."""
    cand = Path(sys.executable).parent / "simflight"
    if cand.exists():
        return str(cand)
    found = shutil.which("simflight")
    if not found:
        raise FileNotFoundError("simflight is not installed: run make build")
    return found


class repeat(tuple):
    """Values of a repeatable option: ``yaw_error=repeat(["2:180", "3:90"])`` gives
    ``--yaw-error 2:180 --yaw-error 3:90``."""


def flight_args(**options) -> list[str]:
    """Command-line arguments from keyword options: ``photos=8`` gives ``--photos 8``,
    ``no_dewarp=True`` gives ``--no-dewarp``; False and None leave the option out; a ``repeat``
    gives the option once per value."""
    args: list[str] = []
    for key in sorted(options):
        value = options[key]
        flag = "--" + key.replace("_", "-")
        if value is None or value is False:
            continue
        if isinstance(value, repeat):
            for v in value:
                args += [flag, str(v)]
        elif value is True:
            args.append(flag)
        elif isinstance(value, (list, tuple)):
            args += [flag, ",".join(repr(float(v)) if not isinstance(v, str) else v for v in value)]
        else:
            args += [flag, str(value)]
    return args


class Flight:
    """A generated flight: ``dir``, ``photos`` (sorted paths of images/*.JPG), ``ring`` (sorted
    paths of ring/*.JPG), ``truth`` (the parsed truth.json) and helpers on the true cameras."""

    def __init__(self, folder: str | os.PathLike):
        self.dir = Path(folder)
        self.truth = json.loads((self.dir / "truth.json").read_text())
        self.photos = sorted((self.dir / "images").glob("*.JPG"))
        self.ring = sorted((self.dir / "ring").glob("*.JPG")) if (self.dir / "ring").is_dir() else []
        self._entries = self.truth["photos"]
        self._by_file = {e["file"]: k for k, e in enumerate(self._entries)}

    # ---- the truth of one photo; `photo` is an index into truth["photos"], a path or a file name
    def index(self, photo) -> int:
        if isinstance(photo, (int, np.integer)):
            return int(photo)
        p = Path(photo)
        keys = [str(p), "images/" + p.name]
        if p.is_absolute() and p.is_relative_to(self.dir):
            keys.insert(0, str(p.relative_to(self.dir)))
        for key in keys:
            if key in self._by_file:
                return self._by_file[key]
        raise KeyError(photo)

    def entry(self, photo) -> dict:
        return self._entries[self.index(photo)]

    def path(self, photo) -> Path:
        return self.dir / self.entry(photo)["file"]

    def K(self, photo) -> np.ndarray:
        return np.array(self.entry(photo)["K"], dtype=float)

    def R(self, photo) -> np.ndarray:
        return np.array(self.entry(photo)["R"], dtype=float)

    def C(self, photo) -> np.ndarray:
        return np.array(self.entry(photo)["C"], dtype=float)

    def dist(self, photo) -> np.ndarray:
        return np.array(self.entry(photo)["dist"], dtype=float)

    def project(self, photo, X) -> np.ndarray:
        """Pixel positions (N, 2) (or (2,) for one point) of local points X through the true
        camera, lens distortion included; points behind the camera give NaN."""
        X = np.asarray(X, dtype=float)
        one = X.ndim == 1
        X = X.reshape(-1, 3)
        c = (X - self.C(photo)) @ self.R(photo)  # rows: R^T (X - C)
        z = c[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            x, y = c[:, 0] / z, c[:, 1] / z
        k1, k2, p1, p2, k3 = self.dist(photo)
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2**2 + k3 * r2**3
        xd = x * rad + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        yd = y * rad + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        K = self.K(photo)
        uv = np.stack([K[0, 0] * xd + K[0, 2], K[1, 1] * yd + K[1, 2]], axis=1)
        uv[z <= 0] = np.nan
        return uv[0] if one else uv

    # ---- frames
    @property
    def origin(self) -> np.ndarray:
        return np.array(self.truth["origin"], dtype=float)

    def to_local(self, E, N, Z=None) -> np.ndarray:
        """UTM (and height above the sea) to the local frame."""
        out = [np.asarray(E, float) - self.origin[0], np.asarray(N, float) - self.origin[1]]
        if Z is not None:
            out.append(np.asarray(Z, float) - self.truth["takeoff_alt"])
        return np.stack(out, axis=-1)

    def to_utm(self, X) -> np.ndarray:
        """Local points to (E, N, height above the sea)."""
        X = np.asarray(X, float)
        return X + np.array([self.origin[0], self.origin[1], self.truth["takeoff_alt"]])

    # ---- ground control
    def gcps(self) -> list[dict]:
        return self.truth["gcps"]

    def gcp(self, name) -> dict:
        return next(g for g in self.truth["gcps"] if g["name"] == name)

    def marks(self) -> list[dict]:
        return self.truth["marks"]

    def image(self, photo) -> np.ndarray:
        """The photo decoded (rows, cols, RGB uint8) as the camera took it (EXIF orientation applied)."""
        return decode_photo(self.path(photo), self.entry(photo).get("orientation", 1))

    def true_dsm(self):
        """The true DSM in the local frame as (x0, y1, Z, res): west and north edges (local
        metres), float32 heights above take-off with row 0 at the north, and the cell size.
        Read through GDAL's tools once per flight."""
        tif = self.dir / "dsm.tif"
        info = json.loads(subprocess.run(["gdalinfo", "-json", str(tif)], capture_output=True,
                                         text=True, check=True).stdout)
        gt = info["geoTransform"]
        w, h = info["size"]
        raw = self.dir / "dsm-local.f32"
        if not raw.exists():
            tmp = self.dir / f"dsm-local.f32.part{os.getpid()}"
            subprocess.run(["gdal_translate", "-q", "-of", "ENVI", "-ot", "Float32", str(tif), str(tmp)],
                           check=True)
            tmp.rename(raw)
            for side in self.dir.glob(f"dsm-local.f32.part{os.getpid()}*"):
                side.unlink()
        Z = np.fromfile(raw, dtype="<f4").reshape(h, w)
        return gt[0] - self.origin[0], gt[3] - self.origin[1], Z, gt[1]

    # ---- the faults (see truth["faults"])
    def depth(self, photo) -> np.ndarray:
        """The photo's depth map (``--depth-maps``): float32 (h // 4, w // 4), camera z in metres of
        the true surface at photo pixel (4 i + 1.5, 4 j + 1.5), 0 where the ray hits nothing."""
        return np.load(self.dir / self.entry(photo)["depth"])

    def depth_pixels(self, photo) -> np.ndarray:
        """Photo pixel (u, v) of each depth-map cell, shape (h // 4, w // 4, 2)."""
        h, w = self.depth(photo).shape
        u, v = np.meshgrid(4.0 * np.arange(w) + 1.5, 4.0 * np.arange(h) + 1.5)
        return np.stack([u, v], axis=-1)

    def movers(self, photo) -> list[dict]:
        """The vehicles (``--movers``) where this photo sees them: id, centre (local, of the base),
        heading_deg, size (length, width, height), rgb."""
        return self.entry(photo).get("movers", [])

    def canopy_areas(self) -> list[dict]:
        """The forest patches of ``--canopy``: boxes xmin, xmax, ymin, ymax in the local frame."""
        return self.truth.get("faults", {}).get("canopy", {}).get("areas", [])

    def __repr__(self):
        return f"Flight({str(self.dir)!r}, {len(self.photos)} photos)"


def generate(out: str | os.PathLike, args: list[str] | None = None, timeout: float = 600) -> Flight:
    """Runs simflight into ``out`` (created) with the given arguments and returns the Flight."""
    out = Path(out)
    cmd = [simflight_exe(), "--out", str(out), *(args or [])]
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if res.returncode != 0:
        raise RuntimeError(f"simflight failed ({res.returncode}): {' '.join(cmd)}\n{res.stderr}")
    return Flight(out)


def cached_flight(root: str | os.PathLike, args: list[str] | None = None) -> Flight:
    """The flight for these arguments under ``root``, generated once: the folder is named by a hash
    of the arguments and guarded by a file lock, so parallel test workers share one copy."""
    args = list(args or [])
    exe = simflight_exe()
    h = hashlib.sha1(("\0".join(args) + "\0" + exe + "\0").encode())
    h.update(Path(exe).read_bytes())  # a rebuilt tool never reuses flights of the old one
    key = h.hexdigest()[:16]
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    folder = root / f"flight-{key}"
    with open(root / f"flight-{key}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not (folder / "truth.json").exists():
                tmp = root / f"flight-{key}.part"
                shutil.rmtree(tmp, ignore_errors=True)
                generate(tmp, args)
                shutil.rmtree(folder, ignore_errors=True)
                tmp.rename(folder)
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    return Flight(folder)


def read_ppm(path: str | os.PathLike) -> np.ndarray:
    """A binary PPM (P6, 8 bit) as (rows, cols, 3) uint8."""
    data = Path(path).read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"{path}: not an 8-bit P6 file")
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data, np.uint8, count=w * h * 3, offset=pos).reshape(h, w, 3)


def decode_photo(path: str | os.PathLike, orientation: int = 1) -> np.ndarray:
    """Decodes a JPEG through GDAL's command-line tools (no Python imaging library is needed) and
    applies an EXIF orientation of 1, 3, 6 or 8."""
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        ppm = Path(d) / "p.ppm"
        res = subprocess.run(["gdal_translate", "-q", "-of", "PNM", str(path), str(ppm)], capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"gdal_translate failed on {path}: {res.stderr}")
        img = read_ppm(ppm).copy()
    if orientation == 3:
        img = img[::-1, ::-1]
    elif orientation == 6:  # stored turned a quarter anticlockwise: turn it back clockwise
        img = np.rot90(img, k=-1)
    elif orientation == 8:
        img = np.rot90(img, k=1)
    return np.ascontiguousarray(img)
