"""The object mode's dense driver on simflight's object scene, fresh reconstruction then two
more runs on its archive:

    .venv/bin/python bench/object_run_bench.py [--width 800 --height 600] [--size 800]
                                                 [--no-legacy] [--no-tsdf] [--scene KEY=VALUE ...]
                                                 [--fennik-in ARCHIVE] [--keep FOLDER]

`--scene object_texture=low --scene exposure_sigma=0.2` passes more simflight options;
`--fennik-in` reuses an archive of the same scene instead of reconstructing.

- "kin" (fresh): seconds per stage from the progress lines (reconstruction, each depth level,
  cut + fusion, closed mesh, finishing and texture); the cloud "dam_may.ply" after the camera
  similarity fit to the truth: median distance to the true surface and completeness (object
  samples seen by two photos with a fused point within 1 % L), the median over the points
  about the object (the keep region also holds mat and floor round it), and the share of
  points farther than 5 % L from both the object and the floor plane (backdrop), and how many
  of those lie on the scene's background blocks or its backdrop wall; the mesh:
  watertight, median distance, completeness.
- "tsdf" on the stored archive: the measured-surface mesh's completeness.
- legacy (one depth level) on the stored archive: cloud completeness and median beside the
  multi-level run's, and the depth seconds of both.
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import _simflight  # noqa: E402


def read_mesh(path):
    """Vertices and faces of a binary PLY written by the mesh module."""
    data = Path(path).read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    head = data[:end].decode("ascii").splitlines()
    nv = nf = 0
    fields = []
    types = {"double": "<f8", "float": "<f4", "uchar": "u1", "int": "<i4", "uint": "<u4"}
    cur = None
    for line in head:
        w = line.split()
        if w[:2] == ["element", "vertex"]:
            nv, cur = int(w[2]), "v"
        elif w[:2] == ["element", "face"]:
            nf, cur = int(w[2]), "f"
        elif w[:1] == ["property"] and cur == "v":
            fields.append((w[2], types[w[1]]))
    v = np.frombuffer(data, np.dtype(fields), count=nv, offset=end)
    V = np.stack([v["x"], v["y"], v["z"]], 1).astype(float)
    off = end + nv * v.dtype.itemsize
    f = np.frombuffer(data, np.dtype([("n", "u1"), ("i", "<i4", 3)]), count=nf, offset=off)
    return V, f["i"].astype(np.int64)


def watertight(F):
    e = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), 1)
    _, cnt = np.unique(e, axis=0, return_counts=True)
    return bool(len(F)) and bool((cnt == 2).all())


class Clock:
    """Progress lines with their arrival times."""

    def __init__(self):
        self.t0 = time.time()
        self.lines = []

    def __call__(self, s):
        self.lines.append((time.time() - self.t0, s))
        print(f"  [{time.time() - self.t0:7.1f}s] {s}", flush=True)

    def at(self, prefix, last=False):
        hits = [t for t, s in self.lines if s.startswith(prefix)]
        return (hits[-1] if last else hits[0]) if hits else float("nan")


def stages(clock, end):
    levels = [t for t, s in clock.lines if s.startswith("Độ sâu mức") or s.startswith("Nạp ảnh ở")]
    fuse, cloud = clock.at("Hợp nhất"), clock.at("Đám mây điểm:")
    mesh = clock.at("Dựng lưới")
    # The finishing starts with its fragment line or its mesh file line.
    after_mesh = [t for t, s in clock.lines if t > mesh and (s.startswith("  Bỏ ") or s.startswith("Lưới"))]
    start = clock.at("Fennik xong")
    if start != start:  # archive reused
        start = clock.at("Dùng lại")
    out = {"reconstruction": start}
    marks = levels + [fuse]
    for k in range(len(levels)):
        out[f"depth level {k + 1}"] = marks[k + 1] - marks[k]
    out["depth total"] = fuse - (levels[0] if levels else start)
    out["fusion + cloud file"] = cloud - fuse
    mesh_end = after_mesh[0] if after_mesh else end
    out["mesh"] = mesh_end - mesh
    out["finishing + texture"] = end - mesh_end
    return out


def cloud_points(path):
    raw = Path(path).read_bytes()
    end = raw.index(b"end_header\n") + 11
    return np.frombuffer(raw[end:], dtype=[("p", "<f4", 3), ("c", "u1", 3)])["p"].astype(float)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("--height", type=int, default=600)
    ap.add_argument("--size", type=int, default=800)
    ap.add_argument("--no-legacy", action="store_true")
    ap.add_argument("--no-tsdf", action="store_true")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "velmora-bench-flights"))
    ap.add_argument("--fennik-in", help="reuse this archive instead of reconstructing")
    ap.add_argument("--keep", help="write the runs into this folder and keep them")
    ap.add_argument("--scene", action="append", default=[], help="more simflight options, KEY=VALUE")
    a = ap.parse_args()

    from velmora.core import gpu
    from velmora.dense import tolvane

    if not gpu.available():
        print("no OpenCL device")
        return
    more = dict(kv.split("=", 1) for kv in a.scene)
    fl = _simflight.cached_flight(a.cache, _simflight.flight_args(object=True, photos=0, width=a.width,
                                                                  height=a.height, **more))
    L = fl.object["L"]
    ph = fl.object["photos"]
    Ct = np.array([e["C"] for e in ph], float)
    images = fl.dir / "object" / "images"
    print(f"object scene: {len(ph)} photos of {a.width}x{a.height}, size {a.size}, L = {L:.3f} m")

    def fit(archive):
        with np.load(archive) as z:
            C, reg = z["C"], z["reg"]
        s, R, t = _simflight.similarity(C[reg], Ct[reg])
        return lambda P: s * P @ R.T + t, len(reg)

    lo = np.array(fl.object["bbox"]["min"]) - 0.05 * L
    hi = np.array(fl.object["bbox"]["max"]) + 0.05 * L

    def figures(P, complete_points):
        """Median distance to the true object of the points about it (in its box grown by
        5 % L, above 2 % L: off the floor), the share of all points farther than 5 % L from
        both the object and the floor plane (the mat and the floor under the keep region),
        and the object's completeness."""
        d_obj = fl.surface_distance(P)
        about = (P >= lo).all(1) & (P <= hi).all(1) & (P[:, 2] > 0.02 * L)
        off = (d_obj > 0.05 * L) & (np.abs(P[:, 2]) > 0.05 * L)
        return dict(points=len(P), object_points=int(about.sum()),
                    median_pct=100 * np.median(d_obj[about]) / L,
                    completeness=100 * fl.completeness(complete_points, 0.01 * L),
                    backdrop_pct=100 * float(np.mean(off)),
                    on_background_pct=100 * float(np.mean(on_background(P[off]))) if off.any() else 0.0)

    bg = fl.object["background"]

    def on_background(P):
        """Points within 5 % L of a background block or of the backdrop wall."""
        near = np.zeros(len(P), bool)
        for b in bg["blocks"]:
            gap = np.maximum(np.maximum(np.array(b["min"]) - P, P - np.array(b["max"])), 0)
            near |= np.linalg.norm(gap, axis=1) <= 0.05 * L
        wall = bg["backdrop"]
        r = np.hypot(P[:, 0] - wall["centre"][0], P[:, 1] - wall["centre"][1])
        return near | (np.abs(r - wall["radius"]) <= 0.05 * L)

    def cloud_figures(out, to_true):
        P = to_true(cloud_points(out / "dam_may.ply"))
        return figures(P, P)

    def mesh_figures(out, to_true):
        V, F = read_mesh(out / "luoi.ply")
        V = to_true(V)
        # The mat takes most of the area: the vertices and dense samples both count.
        P = np.concatenate([V, _simflight.sample_mesh(V, F, 2000000)])
        f = figures(_simflight.sample_mesh(V, F, 400000), P)
        f.update(faces=len(F), watertight=watertight(F))
        return f

    with tempfile.TemporaryDirectory() as tmp:
        td = Path(a.keep or tmp)
        print("\n== kin, " + ("archive reused" if a.fennik_in else "fresh reconstruction"))
        clock = Clock()
        res = tolvane.run(images, td / "kin", size=a.size, fennik_in=a.fennik_in, progress=clock)
        end = time.time() - clock.t0
        to_true, nreg = fit(a.fennik_in or td / "kin" / "fennik.npz")
        st = stages(clock, end)
        for k, v in st.items():
            print(f"  {k:24s} {v:8.1f} s")
        print(f"  total {end:.1f} s; registered {nreg}/{len(ph)}; points {res['points']:,}; tris {res['tris']:,}")
        cf = cloud_figures(td / "kin", to_true)
        mf = mesh_figures(td / "kin", to_true)
        print(f"  cloud: median {cf['median_pct']:.3f} % L over {cf['object_points']:,} points about the object, "
              f"completeness {cf['completeness']:.1f} %, off object and floor {cf['backdrop_pct']:.2f} % "
              f"({cf['on_background_pct']:.1f} % of them on the background blocks or the backdrop)")
        print(f"  kin mesh: watertight {mf['watertight']}, median {mf['median_pct']:.3f} % L, "
              f"completeness {mf['completeness']:.1f} %, off object and floor {mf['backdrop_pct']:.2f} %, "
              f"{mf['faces']:,} faces")
        archive = a.fennik_in or td / "kin" / "fennik.npz"
        if not a.no_tsdf:
            print("\n== tsdf, archive reused")
            c2 = Clock()
            tolvane.run(images, td / "tsdf", size=a.size, fennik_in=archive, mesher="tsdf", texture=False,
                        progress=c2)
            tf = mesh_figures(td / "tsdf", to_true)
            print(f"  tsdf mesh: median {tf['median_pct']:.3f} % L, completeness {tf['completeness']:.1f} %")
        if not a.no_legacy:
            print("\n== legacy (one depth level), archive reused")
            c3 = Clock()
            tolvane.run(images, td / "legacy", size=a.size, fennik_in=archive, multiscale=False, texture=False,
                        progress=c3)
            lf = cloud_figures(td / "legacy", to_true)
            ml = st["depth total"]
            ll = c3.at("Hợp nhất") - c3.at("Nạp ảnh ở")
            print(f"  multi-level: completeness {cf['completeness']:.1f} %, median {cf['median_pct']:.3f} % L, "
                  f"depth {ml:.1f} s")
            print(f"  legacy:      completeness {lf['completeness']:.1f} %, median {lf['median_pct']:.3f} % L, "
                  f"depth {ll:.1f} s (multi-level / legacy {ml / ll:.2f}x)")


if __name__ == "__main__":
    main()
