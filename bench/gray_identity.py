"""Writes prepare_gray's output on small flights to an .npz, to compare two builds bit
for bit:

    .venv/bin/python bench/gray_identity.py OUT.npz
    PYTHONPATH=<other build's site-packages> .venv/bin/python bench/gray_identity.py OTHER.npz
    .venv/bin/python bench/gray_identity.py --compare OUT.npz OTHER.npz

Flights: the default one (dewarp maps) and one without dewarp data (the radial terms),
each at two targets (two reductions).
"""
import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))

import _simflight  # noqa: E402
from _dense_flight import true_record  # noqa: E402

FLIGHTS = {"dewarp": dict(photos=8, width=640, height=480),
           "radial": dict(photos=8, width=640, height=480, no_dewarp=True)}


def dump(out):
    from velmora.photo import lumarch as L
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    arrays = {}
    for name, opts in FLIGHTS.items():
        F, _ = true_record(_simflight.cached_flight(root, _simflight.flight_args(**opts)))
        for target in (0.1, 0.25):
            gray, means = L.prepare_gray(F, target)
            arrays[f"{name}/{target}/means"] = np.asarray(means)
            for i, v in gray.items():
                if v is not None:
                    arrays[f"{name}/{target}/{i}/g"] = v[0]
                    arrays[f"{name}/{target}/{i}/sc"] = np.float64(v[1])
    np.savez(out, **arrays)
    print(L.__file__, len(arrays), "arrays")


def compare(a, b):
    A, B = np.load(a), np.load(b)
    bad = sorted(set(A.files) ^ set(B.files))
    for k in sorted(set(A.files) & set(B.files)):
        x, y = A[k], B[k]
        if x.dtype != y.dtype or x.shape != y.shape or x.tobytes() != y.tobytes():
            bad.append(k)
    print(f"{len(A.files)} arrays; {'identical' if not bad else 'DIFFERENT: ' + ', '.join(bad[:10])}")
    return 1 if bad else 0


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="+")
    ap.add_argument("--compare", action="store_true")
    a = ap.parse_args()
    sys.exit(compare(*a.files) if a.compare else dump(a.files[0]))
