"""Cross-strip reliability and the photograph cache, one run:

    .venv/bin/python bench/reliability_cache_bench.py [--quick]

- reliability.compute per photograph x cell against the same rule written in NumPy
  (target: 10 times faster or more);
- ImageCache.prefetch of simflight photographs of 4000 x 3000 at a reduction of 2,
  decoded megapixels a second against the same decodes one after another on one thread
  (target: 3 times or more on 8 cores);
- the hit rate of the cache over the serpentine tile order of a 200-photograph render at
  the default budget, beside the rate of an unbounded cache (the budget's cost in
  re-decodes).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "photo"))

from velmora.photo import lumarch as L  # noqa: E402
from velmora.photo import reliability as REL  # noqa: E402


def square_flight(n_side, spacing=30.0, height=100.0):
    fen = L.Fennik()
    xs = (np.arange(n_side) - n_side / 2) * spacing
    X, Y = np.meshgrid(xs, xs)
    n = X.size
    fen.C = np.c_[X.ravel(), Y.ravel(), np.full(n, height)]
    fen.R = np.tile(np.diag([1.0, -1.0, -1.0]), (n, 1, 1))
    fen.K = np.tile(np.array([[3000.0, 0, 2000], [0, 3000.0, 1500], [0, 0, 1]]), (n, 1, 1))
    fen.f = np.full(n, 3000.0)
    fen.X = np.zeros((10, 3))
    fen.paths = ["none-%d.jpg" % i for i in range(n)]
    return fen


def bench_reliability(quick):
    from test_reliability import _reference_compute
    fen = square_flight(6 if quick else 12)
    side = 400 if quick else 1200
    Z = np.zeros((side, side), np.float32)
    dsm = (-side / 4, side / 4, Z, 0.5, np.ones_like(Z, np.uint8))
    wh = L.image_sizes(fen)
    t = time.perf_counter()
    rel = REL.compute(fen, dsm, L.sample_dsm)
    t_eng = time.perf_counter() - t
    t = time.perf_counter()
    _reference_compute(fen, dsm, wh)
    t_ref = time.perf_counter() - t
    work = len(fen.C) * rel["r"].size
    print(f"reliability.compute: {len(fen.C)} photos x {rel['r'].size} cells: "
          f"{t_eng / work * 1e9:.2f} ns per photo x cell, NumPy {t_ref / work * 1e9:.2f} ns: "
          f"ratio {t_ref / t_eng:.1f} (target >= 10)")


def bench_prefetch(quick):
    import _simflight
    n = 8 if quick else 40
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    args = _simflight.flight_args(photos=n, width=4000, height=3000)
    flight = _simflight.cached_flight(root, args)
    from test_lumarch_cache import _flight_record
    fen = _flight_record(flight)
    res = 2.5 * fen.C[0][2] / fen.f[0]  # a reduction of 2
    ids = list(range(len(fen.paths)))
    serial = L.ImageCache(fen, res, 10 ** 12)
    for i in ids:
        serial.meta(i)
    t = time.perf_counter()
    mp = 0.0
    for i in ids:
        img, k = serial._decode(i)
        mp += img.shape[0] * img.shape[1] / 1e6
    t_serial = time.perf_counter() - t
    cache = L.ImageCache(fen, res, 10 ** 12)
    for i in ids:
        cache.meta(i)
    t = time.perf_counter()
    cache.prefetch(ids)
    t_pool = time.perf_counter() - t
    print(f"ImageCache.prefetch of {n} photos 4000 x 3000 at k = 2: {mp / t_pool:.1f} MP/s, "
          f"serial {mp / t_serial:.1f} MP/s: ratio {t_serial / t_pool:.2f} (target >= 3 on 8 cores; "
          f"{os.cpu_count()} here)")


def bench_hit_rate(quick):
    # 200 photographs in 10 strips of 20 over a 1 km x 0.6 km block; each photograph
    # covers 160 x 120 m, decoded at 2000 x 1500; tiles of 1024 cells at 0.05 m.
    n_strip, per = 10, 20
    cx = np.repeat(np.arange(n_strip) * 60.0, per)
    cy = np.tile(np.arange(per) * 30.0, n_strip)
    half = np.array([80.0, 60.0])
    tile_m = 1024 * 0.05
    W, H = cx.max() + 80, cy.max() + 60
    tiles = []
    for r, ty in enumerate(np.arange(-60, H, tile_m)):
        row = [(tx, ty) for tx in np.arange(-80, W, tile_m)]
        tiles += row if r % 2 == 0 else row[::-1]
    pair = (np.zeros((1500, 2000, 3), np.uint8), 2)

    def run(budget):
        c = L.ImageCache(square_flight(1), 1.0, budget)
        hits = total = 0
        for tx, ty in tiles:
            ids = np.nonzero((np.abs(cx - tx - tile_m / 2) < half[0] + tile_m / 2)
                             & (np.abs(cy - ty - tile_m / 2) < half[1] + tile_m / 2))[0]
            for i in ids:
                total += 1
                if int(i) in c.store:
                    hits += 1
                    c.get(int(i))
                else:
                    c._put(int(i), pair)
        return hits / max(total, 1), total

    default = L._ram_budget()
    hr, total = run(default)
    hu, _ = run(10 ** 15)
    print(f"ImageCache hit rate over {len(tiles)} serpentine tiles ({total} requests): "
          f"{hr:.3f} at the default budget of {default / 1e9:.2f} GB, {hu:.3f} unbounded")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", choices=["reliability", "hits", "prefetch"])
    a = ap.parse_args()
    for name, fn in (("reliability", bench_reliability), ("hits", bench_hit_rate),
                     ("prefetch", bench_prefetch)):
        if a.only in (None, name):
            fn(a.quick)


if __name__ == "__main__":
    main()
