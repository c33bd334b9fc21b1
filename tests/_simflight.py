"""Synthetic survey flights for the tests: runs the installed ``simflight`` tool and reads its truth.

A flight folder holds ``images/DJI_NNNN.JPG`` (and ``ring/`` for a ring of photos without GPS),
``truth.json``, ``dsm.tif``, ``ortho.tif``, ``gcp.csv``, ``marks.csv``, ``gcp_list.txt`` and,
when asked for, ``surface.las`` and ``dem.tif``.  With ``--object`` it also holds the object scene
under ``object/``: ``images/IMG_NNNN.*`` (photos all round one object, EXIF only),
``masks/IMG_NNNN.png``, ``depth/IMG_NNNN.npy`` and ``surface.ply``, its truth in
``truth["object"]`` (its own frame: the mat is the plane z = 0).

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

__all__ = ["Flight", "simflight_exe", "flight_args", "repeat", "generate", "cached_flight", "tool_digest",
           "drop_other_builds", "read_ppm",
           "decode_photo", "similarity", "exif_tags", "read_ply", "sample_mesh"]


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
        self._entries = self.truth.get("photos", [])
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

    def pond_at(self, x, y, inside=0.0) -> np.ndarray:
        """Whether local points (x, y) lie on the pond's water, at least `inside` metres from
        its shore. The water is the true DSM's cells at the pond's level near its centre: the
        pond's shore wobbles about truth["pond"]["radius"] (by up to a quarter of it), so a
        circle of that radius holds land and leaves water out."""
        x, y = np.asarray(x, float), np.asarray(y, float)
        if inside not in getattr(self, "_ponds", {}):
            from scipy import ndimage

            x0, y1, Z, res = self.true_dsm()
            pd = self.truth["pond"]
            h, w = Z.shape
            gx = x0 + (np.arange(w) + 0.5) * res
            gy = y1 - (np.arange(h) + 0.5) * res
            near = np.hypot(gx[None, :] - pd["centre"][0], gy[:, None] - pd["centre"][1]) < 1.3 * pd["radius"] + 1
            wet = near & (np.abs(Z - pd["level"]) < 1e-3)
            if inside > 0:  # cell centres at least `inside` from the nearest dry cell's edge
                wet &= ndimage.distance_transform_edt(wet) * res - 0.5 * res >= inside
            self.__dict__.setdefault("_ponds", {})[inside] = (x0, y1, res, wet)
        x0, y1, res, wet = self._ponds[inside]
        with np.errstate(invalid="ignore"):
            c, r = np.floor((x - x0) / res), np.floor((y1 - y) / res)
        ok = np.isfinite(c) & np.isfinite(r) & (c >= 0) & (c < wet.shape[1]) & (r >= 0) & (r < wet.shape[0])
        out = np.zeros(np.shape(x), bool)
        out[ok] = wet[r[ok].astype(int), c[ok].astype(int)]
        return out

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

    def view_depth(self, photo, v) -> np.ndarray:
        """True depths (camera z, metres) of the pixels of a working view ``v`` (a pinhole
        camera with fields ``w``, ``h``, ``fx``, ``fy``, ``cx``, ``cy``, ``Rcw``, ``C`` on or
        near the true camera of ``photo``): each pixel's ray is taken to its raw photo pixel
        through the true lens, where the depth map (``--depth-maps``) is read bilinearly; NaN
        where the four cells around it do not agree within 1 % (an edge) or the map has no
        value. A view placed elsewhere than the true camera (a reconstruction's camera carried
        onto the truth) follows each ray to the surface the map holds: the point one metre
        along the ray would be seen from the true centre in another direction (5 cm off the
        centre is 3 degrees), so the ray is walked to the depth found, twice more, and the
        depth is the view's own camera z of that surface point."""
        D = self.depth(photo).astype(float)
        Rt, C0 = np.asarray(v.Rcw, float).T, np.asarray(v.C, float)
        if not (np.array_equal(C0, self.C(photo)) and np.array_equal(Rt.T, self.R(photo))):
            return self._placed_view_depth(photo, v, D)
        du = (np.arange(v.w, dtype=float) - v.cx) / v.fx
        out = np.full((v.h, v.w), np.nan)
        # A band of rows at a time, so that the arrays stay in the processor's cache; every
        # pixel gets the same arithmetic as in one pass over the whole view.
        band = max(1, 65536 // max(1, v.w))
        for r0 in range(0, v.h, band):
            r1 = min(v.h, r0 + band)
            d = np.empty((r1 - r0, v.w, 3))
            d[..., 0] = du
            d[..., 1] = ((np.arange(r0, r1, dtype=float) - v.cy) / v.fy)[:, None]
            d[..., 2] = 1.0
            X = C0 + d.reshape(-1, 3) @ Rt  # one metre along each ray
            out[r0:r1] = self._map_at(photo, D, X).reshape(r1 - r0, v.w)
        # The map holds depths of the true camera, whose centre and axes the view shares.
        return out

    def _map_at(self, photo, D, X):
        """The true camera's depth map read bilinearly where the points X (n, 3) project, as in
        view_depth; NaN off the map, on edges and where it has no value."""
        pu, pv = self.project(photo, X).T
        gi, gj = (pv - 1.5) / 4.0, (pu - 1.5) / 4.0
        ok = np.isfinite(gi) & np.isfinite(gj) & (gi >= 0) & (gj >= 0) & (gi < D.shape[0] - 1) & (gj < D.shape[1] - 1)
        i0, j0 = np.floor(gi[ok]).astype(int), np.floor(gj[ok]).astype(int)
        ai, aj = gi[ok] - i0, gj[ok] - j0
        c = np.stack([D[i0, j0], D[i0, j0 + 1], D[i0 + 1, j0], D[i0 + 1, j0 + 1]])
        agree = (c.min(0) > 0) & (c.max(0) <= 1.01 * c.min(0))
        out = np.full(len(X), np.nan)
        out[ok] = np.where(agree, (c[0] * (1 - aj) + c[1] * aj) * (1 - ai) + (c[2] * (1 - aj) + c[3] * aj) * ai,
                           np.nan)
        return out

    def _placed_view_depth(self, photo, v, D, passes=3):
        """view_depth of a view off the true camera: from one metre along each ray, the true
        surface point where the true camera sees the ray's point, then the ray walked to that
        point's depth, `passes` times in all."""
        Rv, C0 = np.asarray(v.Rcw, float), np.asarray(v.C, float)
        Ct, zt = self.C(photo), self.R(photo)[:, 2]
        out = np.full((v.h, v.w), np.nan)
        band = max(1, 65536 // max(1, v.w))
        for r0 in range(0, v.h, band):
            r1 = min(v.h, r0 + band)
            d = np.empty((r1 - r0, v.w, 3))
            d[..., 0] = ((np.arange(v.w, dtype=float) - v.cx) / v.fx)[None, :]
            d[..., 1] = ((np.arange(r0, r1, dtype=float) - v.cy) / v.fy)[:, None]
            d[..., 2] = 1.0
            ray = d.reshape(-1, 3) @ Rv.T  # camera z 1 along the view's axis
            t = np.ones(len(ray))
            got = np.full(len(ray), np.nan)
            for _ in range(passes):
                X = C0 + ray * t[:, None]
                z = self._map_at(photo, D, X)
                with np.errstate(invalid="ignore", divide="ignore"):
                    P = Ct + (X - Ct) * (z / ((X - Ct) @ zt))[:, None]  # on the true ray, at its depth
                    got = (P - C0) @ Rv[:, 2]
                good = np.isfinite(got) & (got > 0)
                got[~good] = np.nan
                t = np.where(good, got, t)
            out[r0:r1] = got.reshape(r1 - r0, v.w)
        return out

    def movers(self, photo) -> list[dict]:
        """The vehicles (``--movers``) where this photo sees them: id, centre (local, of the base),
        heading_deg, size (length, width, height), rgb."""
        return self.entry(photo).get("movers", [])

    def canopy_areas(self) -> list[dict]:
        """The forest patches of ``--canopy``: boxes xmin, xmax, ymin, ymax in the local frame."""
        return self.truth.get("faults", {}).get("canopy", {}).get("areas", [])

    # ---- the object scene (``--object``); `photo` is an index into truth["object"]["photos"], a
    # path or a file name
    @property
    def object(self) -> dict:
        return self.truth["object"]

    @property
    def object_photos(self) -> list[Path]:
        """Paths of the object photos in the order of the truth (IMG_0001 first)."""
        return [self.dir / e["file"] for e in self.object["photos"]] if "object" in self.truth else []

    def object_index(self, photo) -> int:
        if isinstance(photo, (int, np.integer)):
            return int(photo)
        name = Path(photo).name
        for k, e in enumerate(self.object["photos"]):
            if Path(e["file"]).name == name:
                return k
        raise KeyError(photo)

    def object_entry(self, photo) -> dict:
        return self.object["photos"][self.object_index(photo)]

    def object_K(self, photo) -> np.ndarray:
        return np.array(self.object_entry(photo)["K"], dtype=float)

    def object_R(self, photo) -> np.ndarray:
        return np.array(self.object_entry(photo)["R"], dtype=float)

    def object_C(self, photo) -> np.ndarray:
        return np.array(self.object_entry(photo)["C"], dtype=float)

    def object_dist(self, photo) -> np.ndarray:
        return np.array(self.object_entry(photo)["dist"], dtype=float)

    def object_project(self, photo, X) -> np.ndarray:
        """Pixel positions (N, 2) of object-frame points through the true camera of an object
        photo (its stored pixels), lens included; points behind it give NaN."""
        X = np.asarray(X, dtype=float).reshape(-1, 3)
        c = (X - self.object_C(photo)) @ self.object_R(photo)
        with np.errstate(divide="ignore", invalid="ignore"):
            x, y = c[:, 0] / c[:, 2], c[:, 1] / c[:, 2]
        k1, k2, p1, p2, k3 = self.object_dist(photo)
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2**2 + k3 * r2**3
        xd = x * rad + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        yd = y * rad + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        K = self.object_K(photo)
        uv = np.stack([K[0, 0] * xd + K[0, 2], K[1, 1] * yd + K[1, 2]], axis=1)
        uv[c[:, 2] <= 0] = np.nan
        return uv

    def object_image(self, photo, oriented: bool = False) -> np.ndarray:
        """An object photo decoded (rows, cols, RGB uint8) through GDAL, whatever its format; as
        stored (what K describes) unless `oriented`, which applies its EXIF orientation."""
        e = self.object_entry(photo)
        return decode_photo(self.dir / e["file"], e["orientation"] if oriented else 1)

    def true_mask(self, photo) -> np.ndarray:
        """The object's true silhouette (h, w) bool on the pinhole grid of the true K."""
        return decode_photo(self.dir / self.object_entry(photo)["mask"]) > 0

    def true_depth(self, photo) -> np.ndarray:
        """Depth along the optical axis (h, w) float32 on the pinhole grid of the true K, 0 where
        the ray leaves the scene (``--object-depth``)."""
        return np.load(self.dir / self.object_entry(photo)["depth"])

    def surface(self):
        """The true surface: points (n, 3), outward normals (n, 3) and the number of photos that
        see each point (n,), read from object/surface.ply once."""
        if getattr(self, "_surface", None) is None:
            v = read_ply(self.dir / self.object["surface"]["file"])
            self._surface = (np.stack([v["x"], v["y"], v["z"]], 1),
                             np.stack([v["nx"], v["ny"], v["nz"]], 1).astype(float),
                             v["views"].astype(int))
        return self._surface

    def surface_distance(self, points) -> np.ndarray:
        """Distance of each point (n, 3) from the true surface, through a KD-tree over
        surface.ply's points (their spacing, about 0.3 % of L, bounds the error). A mesh given as
        (vertices, faces) is first sampled evenly over its area."""
        from scipy.spatial import cKDTree

        if isinstance(points, tuple):
            points = sample_mesh(*points)
        X, _, _ = self.surface()
        if getattr(self, "_surface_tree", None) is None:
            self._surface_tree = cKDTree(X)
        return self._surface_tree.query(np.asarray(points, float).reshape(-1, 3))[0]

    def completeness(self, points, tol: float, min_views: int = 2) -> float:
        """Share of the true surface's points seen by at least `min_views` photos that have one of
        `points` (or of a (vertices, faces) mesh sampled evenly) within `tol`."""
        from scipy.spatial import cKDTree

        if isinstance(points, tuple):
            points = sample_mesh(*points)
        X, _, views = self.surface()
        X = X[views >= min_views]
        points = np.asarray(points, float).reshape(-1, 3)
        if len(X) == 0:
            raise ValueError("no surface point is seen by that many photos")
        if len(points) == 0:
            return 0.0
        d = cKDTree(points).query(X, distance_upper_bound=tol)[0]
        return float(np.mean(d <= tol))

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


def tool_digest() -> str:
    """A short digest of the installed simflight's bytes: flights of one build are alike."""
    return hashlib.sha1(Path(simflight_exe()).read_bytes()).hexdigest()[:16]


def drop_other_builds(base: str | os.PathLike, keep: str) -> None:
    """Removes the subfolders of ``base`` (one per build of the tool) other than ``keep``."""
    base = Path(base)
    if not base.is_dir():
        return
    for sub in base.iterdir():
        if sub.is_dir() and sub.name != keep:
            shutil.rmtree(sub, ignore_errors=True)


def cached_flight(root: str | os.PathLike, args: list[str] | None = None,
                  photo_cache: str | os.PathLike | None = None) -> Flight:
    """The flight for these arguments under ``root``, generated once: the folder is named by a hash
    of the arguments and guarded by a file lock, so parallel test workers share one copy. With
    ``photo_cache`` (a folder) simflight keeps its rendered photos there: a flight that differs
    from an earlier one only in what it records (faults of the metadata, side files) takes that
    one's photos, and its files are the bytes it would have without the cache."""
    args = list(args or [])
    exe = simflight_exe()
    h = hashlib.sha1(("\0".join(args) + "\0" + exe + "\0").encode())
    h.update(Path(exe).read_bytes())  # a rebuilt tool never reuses flights of the old one
    key = h.hexdigest()[:16]
    root = Path(root)
    folder = root / f"flight-{key}"

    def make():
        tmp = root / f"flight-{key}.part"
        shutil.rmtree(tmp, ignore_errors=True)
        generate(tmp, args + (["--photo-cache", str(photo_cache)] if photo_cache else []))
        shutil.rmtree(folder, ignore_errors=True)
        tmp.rename(folder)

    made_once(root, f"flight-{key}", (folder / "truth.json").exists, make)
    return Flight(folder)


def made_once(root: str | os.PathLike, name: str, ready, make) -> None:
    """Calls ``make()`` unless ``ready()`` holds, under an exclusive lock on ``root/name.lock``,
    so that parallel test workers make a shared file or folder once."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not ready():
                make()
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def axis_point(Rs, Cs):
    """The point nearest, in least squares, to every camera's optical axis (the third column of
    each camera-to-world rotation in ``Rs`` through the centre in ``Cs``)."""
    M, b = np.zeros((3, 3)), np.zeros(3)
    for R, C in zip(np.asarray(Rs, float), np.asarray(Cs, float)):
        P = np.eye(3) - np.outer(R[:, 2], R[:, 2])
        M += P
        b += P @ C
    return np.linalg.solve(M, b)


def object_true_frame(fl, unit=60.0):
    """The object scene's true cameras moved into the object mode's frame: origin where the
    optical axes meet, median camera distance ``unit``. Returns (R, C, K, scale, origin)."""
    ph = fl.object["photos"]
    R = np.array([e["R"] for e in ph], float)
    C = np.array([e["C"] for e in ph], float)
    K = np.array([e["K"] for e in ph], float)
    o = axis_point(R, C)
    s = unit / np.median(np.linalg.norm(C - o, axis=1))
    return R, (C - o) * s, K, s, o


def object_true_record(fl, unit=60.0):
    """A reconstruction record (attribute record: paths, _wh, f, K, R, C, k, X) of the object
    scene's true cameras in the object frame, and the scale from the scene's metres."""
    from types import SimpleNamespace
    ph = fl.object["photos"]
    R, C, K, s, _ = object_true_frame(fl, unit)
    rec = SimpleNamespace(paths=[str(fl.dir / e["file"]) for e in ph],
                          _wh=np.array([[e["w"], e["h"]] for e in ph], float), f=K[:, 0, 0].copy(),
                          K=K, R=R, C=C, k=np.array(ph[0]["dist"][:2]), X=np.zeros((10, 3)))
    return rec, s


def write_object_archive(fl, path, n_mat, n_surf, skip=None, extra=0, reg=True):
    """fennik.npz from the object scene's truth in the object frame: ``n_mat`` sparse points
    on the mat round the object and ``n_surf`` on the object; photograph ``skip`` left out;
    ``extra`` more photographs (copies of the first ones) with the placeholder pose of a
    photograph that did not register, left out of reg (no reg at all when ``reg`` is false).
    Returns (scale, origin)."""
    R, C, K, s, o = object_true_frame(fl)
    rng = np.random.default_rng(0)
    mat = np.column_stack([rng.uniform(-2, 2, (n_mat, 2)) + o[:2], np.zeros(n_mat)])
    surf = fl.surface()[0]
    surf = surf[rng.choice(len(surf), n_surf, replace=False)]
    X = (np.vstack([mat, surf]) - o) * s
    paths = np.array([str(p) for p in fl.object_photos])
    if skip is not None:
        keep = np.arange(len(paths)) != skip
        R, C, K, paths = R[keep], C[keep], K[keep], paths[keep]
    n = len(paths)
    if extra:
        R = np.concatenate([R, np.repeat(np.eye(3)[None], extra, 0)])
        C = np.concatenate([C, np.zeros((extra, 3))])
        K = np.concatenate([K, K[:extra]])
        paths = np.concatenate([paths, paths[:extra]])
    entries = dict(R=R, C=C, f=K[:, 0, 0].copy(), K=K, X=X,
                   k=np.array(fl.object["photos"][0]["dist"][:2]), paths=paths,
                   origin=np.zeros(2), epsg=np.array(0))
    if reg:
        entries["reg"] = np.arange(n)
    np.savez(path, **entries)
    return s, o


def similarity(est, true):
    """The similarity (s, R, t) that best maps the points ``est`` onto ``true`` in least squares,
    ``true ≈ s R est + t`` (Umeyama's closed form; both (n, 3), n >= 3, not all on one line).
    A reconstruction in a frame of its own is compared with the truth through it."""
    src, dst = np.asarray(est, float), np.asarray(true, float)
    if src.shape != dst.shape or src.ndim != 2 or src.shape[1] != 3 or len(src) < 3:
        raise ValueError("similarity needs two (n, 3) arrays with n >= 3")
    ms, md = src.mean(0), dst.mean(0)
    a, b = src - ms, dst - md
    var = (a * a).sum(1).mean()
    if var <= 0:
        raise ValueError("similarity: the estimated points coincide")
    U, S, Vt = np.linalg.svd(b.T @ a / len(src))
    D = np.eye(3)
    D[2, 2] = np.sign(np.linalg.det(U @ Vt)) or 1.0
    R = U @ D @ Vt
    s = float(np.trace(np.diag(S) @ D) / var)
    return s, R, md - s * R @ ms


def read_ply(path: str | os.PathLike) -> np.ndarray:
    """The vertices of a binary little-endian PLY file as a numpy record array."""
    data = Path(path).read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    types = {"double": "<f8", "float": "<f4", "uchar": "u1", "ushort": "<u2", "int": "<i4",
             "uint": "<u4"}
    n, fields = 0, []
    for line in data[:end].decode("ascii").splitlines():
        w = line.split()
        if w[:2] == ["format", "binary_little_endian"]:
            continue
        if w[:1] == ["format"]:
            raise ValueError(f"{path}: not a binary little-endian PLY file")
        if w[:2] == ["element", "vertex"]:
            n = int(w[2])
        elif w[:1] == ["element"]:
            break
        elif w[:1] == ["property"]:
            fields.append((w[2], types[w[1]]))
    return np.frombuffer(data, np.dtype(fields), count=n, offset=end)


def sample_mesh(vertices, faces, n: int = 200000, seed: int = 0) -> np.ndarray:
    """About `n` points spread evenly over the area of a triangle mesh."""
    V = np.asarray(vertices, float)
    F = np.asarray(faces, int).reshape(-1, 3)
    a, b, c = V[F[:, 0]], V[F[:, 1]], V[F[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    if area.sum() <= 0:
        return np.zeros((0, 3))
    rng = np.random.default_rng(seed)
    k = rng.choice(len(F), size=n, p=area / area.sum())
    u, v = rng.random(n), rng.random(n)
    flip = u + v > 1
    u[flip], v[flip] = 1 - u[flip], 1 - v[flip]
    # a[k] + u (b[k] - a[k]) + v (c[k] - a[k]), a block of points at a time and each corner
    # gathered once: the same sums in the same order
    out = np.empty((n, 3))
    for s in range(0, n, 1 << 16):
        kk = k[s:s + (1 << 16)]
        ak, r = a[kk], out[s:s + (1 << 16)]
        np.subtract(b[kk], ak, out=r)
        r *= u[s:s + (1 << 16), None]
        r += ak
        r += v[s:s + (1 << 16), None] * (c[kk] - ak)
    return out


_EXIF_TAGS = {0x010F: "Make", 0x0110: "Model", 0x0112: "Orientation", 0x0132: "DateTime",
              0x920A: "FocalLength", 0xA002: "PixelXDimension", 0xA003: "PixelYDimension",
              0xA20E: "FocalPlaneXResolution", 0xA20F: "FocalPlaneYResolution",
              0xA210: "FocalPlaneResolutionUnit", 0xA405: "FocalLengthIn35mmFilm"}


def _exif_block(data: bytes) -> bytes | None:
    if data[:2] == b"\xff\xd8":  # JPEG: the APP1 segment
        pos = 2
        while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] not in (0xDA, 0xD9):
            n = int.from_bytes(data[pos + 2:pos + 4], "big")
            if data[pos + 1] == 0xE1 and data[pos + 4:pos + 10] == b"Exif\0\0":
                return data[pos + 10:pos + 2 + n]
            pos += 2 + n
        return None
    if data[:8] == b"\x89PNG\r\n\x1a\n":  # PNG: an eXIf chunk or exiv2's text profile
        import zlib

        pos = 8
        while pos + 8 <= len(data):
            n = int.from_bytes(data[pos:pos + 4], "big")
            kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
            if kind == b"eXIf":
                return body
            if kind == b"zTXt" and body.startswith(b"Raw profile type exif\0\0"):
                text = zlib.decompress(body[len(b"Raw profile type exif\0\0"):]).decode("ascii")
                raw = bytes.fromhex("".join(text.split("\n")[3:]))
                return raw[6:] if raw.startswith(b"Exif\0\0") else raw
            pos += 12 + n
        return None
    if data[:4] in (b"II*\0", b"MM\0*"):  # TIFF: the file itself
        return data
    for head in (b"Exif\0\0II*\0", b"Exif\0\0MM\0*"):  # HEIF: the Exif item's data
        k = data.find(head)
        if k >= 0:
            return data[k + 6:]
    return None


def exif_tags(path: str | os.PathLike) -> dict:
    """The EXIF tags of a JPEG, PNG, TIFF or HEIC photo that the object mode reads (IFD0 and the
    Exif sub-directory), by name; rationals as floats."""
    import struct

    t = _exif_block(Path(path).read_bytes())
    if not t:
        return {}
    e = "<" if t[:2] == b"II" else ">"
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}
    out: dict = {}

    def ifd(at):
        sub = None
        n = struct.unpack_from(e + "H", t, at)[0]
        for k in range(n):
            tag, typ, count = struct.unpack_from(e + "HHI", t, at + 2 + 12 * k)
            size = sizes.get(typ, 1) * count
            off = at + 10 + 12 * k if size <= 4 else struct.unpack_from(e + "I", t, at + 10 + 12 * k)[0]
            if typ == 3:
                val = struct.unpack_from(e + "H", t, off)[0]
            elif typ == 4:
                val = struct.unpack_from(e + "I", t, off)[0]
            elif typ == 5:
                num, den = struct.unpack_from(e + "II", t, off)
                val = num / den if den else 0.0
            elif typ == 2:
                val = t[off:off + count].split(b"\0")[0].decode("latin-1")
            else:
                continue
            if tag == 0x8769:
                sub = val
            elif tag in _EXIF_TAGS:
                out[_EXIF_TAGS[tag]] = val
        return sub

    sub = ifd(struct.unpack_from(e + "I", t, 4)[0])
    if sub:
        ifd(sub)
    return out


def read_ppm(path: str | os.PathLike) -> np.ndarray:
    """A binary PPM (P6, 8 bit) as (rows, cols, 3) uint8, or a PGM (P5) as (rows, cols)."""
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
    if fields[0] not in (b"P5", b"P6") or int(fields[3]) != 255:
        raise ValueError(f"{path}: not an 8-bit P5 or P6 file")
    w, h = int(fields[1]), int(fields[2])
    if fields[0] == b"P5":
        return np.frombuffer(data, np.uint8, count=w * h, offset=pos).reshape(h, w)
    return np.frombuffer(data, np.uint8, count=w * h * 3, offset=pos).reshape(h, w, 3)


def decode_photo(path: str | os.PathLike, orientation: int = 1) -> np.ndarray:
    """Decodes a JPEG (or a PNG, TIFF or HEIC file; a grey one as (rows, cols)) through GDAL's
    command-line tools (no Python imaging library is needed) and applies an EXIF orientation of
    1, 3, 6 or 8."""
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
