"""Control-point evaluation: the leave-one-out test's share, and the ODM list reader.

    .venv/bin/python bench/drimble_bench.py [--points 200] [--cams 30] [--lines 100000]

`evaluate` on N points each marked on every one of C photographs, against `triangulate`
alone in the same run (the leave-one-out refits should add well under 20 %); then
`read_odm_list` of L lines against Python's csv reader splitting the same file.
"""
import argparse
import csv
import math
import tempfile
import time
import types
from pathlib import Path

import numpy as np

from velmora.photo import drimble


def scene(folder, n_pts, n_cams, seed=0):
    rng = np.random.default_rng(seed)
    paths, C, R = [], [], []
    for k in range(n_cams):
        p = Path(folder) / f"IMG_{k:04d}.JPG"
        p.write_bytes(b"not a photograph")  # no metadata: marks are used as written
        paths.append(str(p))
        a = 2 * math.pi * k / n_cams
        C.append([60 * math.cos(a), 60 * math.sin(a), 80.0])
        R.append(np.diag([1.0, -1.0, -1.0]))  # looking straight down
    K = np.array([[1000.0, 0, 2000], [0, 1000.0, 1500], [0, 0, 1]])
    rec = types.SimpleNamespace(paths=paths, C=np.array(C), R=np.array(R), K=np.repeat(K[None], n_cams, 0),
                                f=np.full(n_cams, 1000.0), X=np.zeros((0, 3)), origin=np.array([583145.0, 2322355.0]),
                                epsg=32648, k=None)
    X = np.column_stack([rng.uniform(-80, 80, n_pts), rng.uniform(-80, 80, n_pts), rng.uniform(0, 5, n_pts)])
    marks = []
    for j, x in enumerate(X):
        for i in range(n_cams):
            c = (x - rec.C[i]) @ rec.R[i]
            marks.append((Path(paths[i]).name, f"P{j}", 1000 * c[0] / c[2] + 2000 + rng.normal(0, 0.5),
                          1000 * c[1] / c[2] + 1500 + rng.normal(0, 0.5)))
    pts = [{"name": f"P{j}", "x": rec.origin[0] + x[0], "y": rec.origin[1] + x[1], "z": x[2] + 12.5,
            "kind": "check" if j % 10 == 0 else "drimble"} for j, x in enumerate(X)]
    return rec, pts, marks


def best(f, reps=3):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=200)
    ap.add_argument("--cams", type=int, default=30)
    ap.add_argument("--lines", type=int, default=100000)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        rec, pts, marks = scene(d, a.points, a.cams)
        quiet = [].append
        t_tri = best(lambda: drimble.triangulate(rec, marks, quiet))
        t_eval = best(lambda: drimble.evaluate(rec, pts, marks, "utm", quiet, False))
        print(f"evaluate {a.points} points x {a.cams} marks: {t_eval * 1e3:.1f} ms, triangulation alone "
              f"{t_tri * 1e3:.1f} ms, the rest adds {100 * (t_eval - t_tri) / t_tri:.1f} %")

        odm = Path(d) / "gcp_list.txt"
        rng = np.random.default_rng(1)
        with open(odm, "w") as f:
            f.write("EPSG:32648\n")
            for k in range(a.lines):
                g = k % 500
                f.write(f"{583000 + g:.4f}\t{2322000 + g:.4f}\t{10 + g * 0.01:.4f}\t{rng.uniform(0, 4000):.2f}\t"
                        f"{rng.uniform(0, 3000):.2f}\tIMG_{k % 300:04d}.JPG\tG{g}\n")
        t_odm = best(lambda: drimble.read_odm_list(odm))

        def py_csv():
            with open(odm, newline="") as f:
                return list(csv.reader(f, delimiter="\t"))
        t_csv = best(py_csv)
        print(f"read_odm_list {a.lines} lines: {t_odm * 1e3:.1f} ms; Python csv on the same file {t_csv * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
