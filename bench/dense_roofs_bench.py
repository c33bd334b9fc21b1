"""Roofs in the dense DSM of a synthetic flight, per building, one run:

    .venv/bin/python bench/dense_roofs_bench.py [--photos N] [--width W --height H] [--lines N]

run_fennik, load_fennik and the sparse DSM of the record, then the dense sweep with the
default half range, with a wide one (--wide, 35 m) and with the coarse pass. Per building:
how many photographs see the centre of its roof (through the record's cameras), the sparse
3D points on its roof, how far the sparse DSM lies under the roof, and the median error of
each dense DSM over the roof (1.5 m inside the outline), with its share of confident cells.
Then the same medians pooled by coverage: roofs seen by at least 3 photographs against the
others (the edge of the flight, where a roof seen by one photograph or none cannot be
measured and the sweep settles where two views overlap).
"""
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))

import _ortho_check as oc  # noqa: E402
from _reconstructed import flight_parser, reconstruct  # noqa: E402
from _dense_flight import true_on  # noqa: E402


def roof_views(F, b, W, H, margin=10):
    P = np.array([b["centre"][0], b["centre"][1], b["base"] + b["height"]])
    n = 0
    for C, R, f, K in zip(F.C, F.R, F.f, F.K):
        c = (P - C) @ R
        u, v = f * c[0] / c[2] + K[0, 2], f * c[1] / c[2] + K[1, 2]
        n += bool(c[2] > 1 and margin < u < W - margin and margin < v < H - margin)
    return n


def main():
    ap = flight_parser()
    ap.add_argument("--wide", type=float, default=35.0)
    a = ap.parse_args()

    from velmora.photo import lumarch as L

    with tempfile.TemporaryDirectory() as td:
        td = Path(td)
        fl, F = reconstruct(td, a)
        report(L, fl, F, a.wide)


def report(L, fl, F, wide):
    # The truth in the record's local frame (its origin differs from the flight's).
    sh = np.asarray(F.origin, float) - np.asarray(fl.truth["origin"][:2], float)
    x0t, y1t, Zt0, cell = fl.true_dsm()
    truth = (x0t - sh[0], y1t - sh[1], Zt0, cell, np.ones_like(Zt0, np.uint8))
    B = [dict(b, centre=[b["centre"][0] - sh[0], b["centre"][1] - sh[1]]) for b in fl.truth["buildings"]]
    X = np.asarray(F.X)
    zX = L.sample_dsm(truth, X[:, 0], X[:, 1])[0].ravel()
    dsm0 = L.build_dsm(X, margin=5.0, res=L.DSM_RES)
    gray = L.prepare_gray(F, L.DSM_RES / 2)[0]
    ph = fl.truth["photos"][0]
    W, H = ph["w"], ph["h"]

    runs = {}
    zr0, c2f0 = L.DENSE_ZR, L.DSM_C2F
    try:
        for name, zr, c2f in (("zr %g" % zr0, zr0, "0"), ("zr %g" % wide, wide, "0"),
                              ("coarse", zr0, "1")):
            L.DENSE_ZR, L.DSM_C2F = zr, c2f
            runs[name] = L.dense_dsm(F, dsm0, lambda s: None, gray)
    finally:
        L.DENSE_ZR, L.DSM_C2F = zr0, c2f0
    x0, y1, Z0, r, _ = dsm0
    GX, GY, Zt = true_on(truth, dsm0)

    print("building  roof    top  views  pts  sparse  " + "  ".join("%-14s" % n for n in runs))
    pooled = {n: ([], []) for n in runs}
    for k, b in enumerate(B):
        roof = oc.wall_distance(GX, GY, [b]) < -1.5
        if roof.sum() < 5:
            continue
        nv = roof_views(F, b, W, H)
        on = (oc.wall_distance(X[:, 0], X[:, 1], [b]) < 0) & (np.abs(X[:, 2] - zX) < 1.0)
        row = "%8d  %-7s %4.1f  %5d  %3d  %+6.1f" % (k, b["roof"], b["height"] + b["ridge"], nv, on.sum(),
                                                    np.median((Z0 - Zt)[roof]))
        for n, ((_, _, Z, _, _), conf) in runs.items():
            e = float(np.median((Z - Zt)[roof]))
            row += "  %+6.1f (%3.0f%%)" % (e, 100 * conf[roof].mean())
            pooled[n][0 if nv >= 3 else 1].append(e)
        print(row)
    for n, (seen, rim) in pooled.items():
        print("%-8s seen by >= 3 photos: %d roofs, %d more than 2 m too low; by fewer: %d roofs, %d too low"
              % (n, len(seen), sum(e < -2 for e in seen), len(rim), sum(e < -2 for e in rim)))


if __name__ == "__main__":
    main()
