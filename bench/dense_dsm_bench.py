"""Dense height sweep of velmora.photo.lumarch, one run:

    .venv/bin/python bench/dense_dsm_bench.py [--quick]

- one 128 x 128 tile on one thread (level projection + 4-direction SGM + height choice)
  against a numpy implementation of the same steps on the same tile, as cell-level-view
  evaluations per second: for the whole dense_dsm call, and for its sweep alone (the call
  less the same call with a single grey image, which leaves out the tile work). The three
  timings take turns and each keeps its best of several runs;
- the whole sweep on 1 thread and on WORKERS threads;
- prepare_gray in megapixels a second against the 1/8 decode of image_means of the same
  files (the decode alone, no undistortion or normalisation), and the processor time of
  each;
- the whole sweep's time and peak resident memory, and the grey-set bytes per photo.
The full run uses a 60-photo 4000 x 3000 flight; --quick a 20-photo 1200 x 900 one.
"""
import argparse
import resource
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))

import _simflight  # noqa: E402
from _dense_flight import sweep_dsm, true_record  # noqa: E402
from velmora.photo import lumarch as L  # noqa: E402

BIG = np.float32(1e9)


def np_step(P, cur, p1, p2):
    mn = P.min(axis=0)
    up = np.concatenate([np.full((1,) + P.shape[1:], BIG, P.dtype), P[:-1]]) + p1
    dn = np.concatenate([P[1:], np.full((1,) + P.shape[1:], BIG, P.dtype)]) + p1
    return cur + np.minimum(np.minimum(P, np.minimum(up, dn)), mn + p2) - mn


def np_sgm(vol, p1=np.float32(0.1), p2=np.float32(0.6)):
    acc = np.zeros_like(vol)
    for axis in (1, 2):
        for rev in (False, True):
            v = np.moveaxis(vol, axis, 0)
            v = v[::-1] if rev else v
            out = np.empty_like(v)
            out[0] = prev = v[0]
            for t in range(1, len(v)):
                out[t] = prev = np_step(prev, v[t], p1, p2)
            out = out[::-1] if rev else out
            acc += np.moveaxis(out, 0, axis)
    return acc / 4.0


def bilinear(g, mx, my):
    x0 = np.floor(mx).astype(int)
    y0 = np.floor(my).astype(int)
    ax, ay = mx - x0, my - y0
    x0 = np.clip(x0, 0, g.shape[1] - 2)
    y0 = np.clip(y0, 0, g.shape[0] - 2)
    return ((1 - ay) * ((1 - ax) * g[y0, x0] + ax * g[y0, x0 + 1])
            + ay * ((1 - ax) * g[y0 + 1, x0] + ax * g[y0 + 1, x0 + 1])).astype(np.float32)


def box3(a):
    p = np.pad(a, 1, mode="reflect")
    return sum(p[i:i + a.shape[0], j:j + a.shape[1]] for i in range(3) for j in range(3)) / np.float32(9)


def np_tile(F, gray, views, XX, YY, pz, levels):
    base = []
    for i in views:
        R, C = F.R[i], F.C[i]
        d = np.stack([XX - C[0], YY - C[1], pz - C[2]], -1) @ R
        if d[..., 2].min() + min(levels[0] * R[2, 2], levels[-1] * R[2, 2]) <= 1:
            continue
        g, sc = gray[i]
        k = F.f[i] * sc
        base.append((g, (k * d[..., 0]).astype(np.float32), (k * d[..., 1]).astype(np.float32),
                     d[..., 2].astype(np.float32), k * R[2, 0], k * R[2, 1], R[2, 2],
                     F.K[i][0, 2] * sc - 0.5, F.K[i][1, 2] * sc - 0.5))
    vol = np.empty((len(levels),) + XX.shape, np.float32)
    for li, dl in enumerate(levels):
        S, M = [], []
        for g, A0, B0, W0, a, b, wz, bx, by in base:
            zc = 1 / (W0 + np.float32(dl * wz))
            mx = (A0 + np.float32(dl * a)) * zc + np.float32(bx)
            my = (B0 + np.float32(dl * b)) * zc + np.float32(by)
            ok = (mx >= 2.5) & (mx <= g.shape[1] - 3.5) & (my >= 2.5) & (my <= g.shape[0] - 3.5)
            S.append(bilinear(g, mx, my) * ok)
            M.append(ok.astype(np.float32))
        S, M = np.array(S), np.array(M)
        cnt = M.sum(0)
        den = np.maximum(cnt, 1)
        mean = S.sum(0) / den
        mad = (np.abs(S - mean) * M).sum(0) / den
        vol[li] = box3(np.where(cnt >= 2, mad, np.float32(2.0)).astype(np.float32))
    vol = np_sgm(vol)
    return vol.argmin(0), len(base)


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    opts = dict(photos=20) if args.quick else dict(photos=60, width=4000, height=3000)
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    fl = _simflight.cached_flight(root, _simflight.flight_args(**opts))
    F, _ = true_record(fl)
    L.USE_GPU = False
    dsm0 = sweep_dsm(F)
    x0, y1, Z0, res, sup = dsm0

    # Taking turns, best of three each: wall time, and the processor time of all threads
    # (which a loaded machine disturbs less).
    wh = L.image_sizes(F)
    mp = wh.prod(1).sum() / 1e6
    t_gray = t_dec = c_gray = c_dec = np.inf
    for _ in range(3):
        c, t = time.process_time(), time.perf_counter()
        gray, means = L.prepare_gray(F, res / 2)
        t_gray, c_gray = min(t_gray, time.perf_counter() - t), min(c_gray, time.process_time() - c)
        c, t = time.process_time(), time.perf_counter()
        L.image_means(F)
        t_dec, c_dec = min(t_dec, time.perf_counter() - t), min(c_dec, time.process_time() - c)
    gbytes = np.mean([v[0].nbytes for v in gray.values() if v is not None])
    print(f"prepare_gray: {mp / t_gray:.1f} MP/s ({t_gray:.2f} s), 1/8 decode only {mp / t_dec:.1f} MP/s, "
          f"ratio {t_gray / t_dec:.2f}; processor time {c_gray:.2f} s vs {c_dec:.2f} s; "
          f"grey set {gbytes / 1e6:.2f} MB a photo")

    # One tile in the middle of the grid, one thread.
    r0, c0 = Z0.shape[0] // 2 - 64, Z0.shape[1] // 2 - 64
    tile = (x0 + c0 * res, y1 - r0 * res, Z0[r0:r0 + 128, c0:c0 + 128].copy(), res,
            sup[r0:r0 + 128, c0:c0 + 128].copy())
    L.WORKERS = 1
    L.EDGE_FILTER = True

    def best_call(g, reps=3):
        ts = []
        for _ in range(reps):
            t = time.perf_counter()
            L.dense_dsm(F, tile, lambda s: None, g)
            ts.append(time.perf_counter() - t)
        return min(ts)

    from scipy import ndimage
    size = max(3, int(np.round(8.0 / res)) | 1)
    prior = ndimage.median_filter(tile[2], size=size, mode="reflect")
    levels = np.arange(-L.DENSE_ZR, L.DENSE_ZR + 1e-6, L.DENSE_DZ)
    xs = tile[0] + (np.arange(128) + 0.5) * res
    ys = tile[1] - (np.arange(128) + 0.5) * res
    XX, YY = np.meshgrid(xs, ys)
    C = F.C
    views = [i for i in range(len(C)) if gray[i] is not None
             and abs(C[i, 0] - xs.mean()) < 120 and abs(C[i, 1] - ys.mean()) < 120]
    # The machine may be shared: the three timings take turns and each keeps its best.
    one = {i: (v if i == min(gray) else None) for i, v in gray.items()}
    t_cpp = t_rest = t_np = np.inf
    for _ in range(3):
        t_cpp = min(t_cpp, best_call(gray))
        # The same call with one grey image: no tile has two views, so this is the call's
        # work around the sweep (prior median, view boxes, filling, filters).
        t_rest = min(t_rest, best_call(one))
        t = time.perf_counter()
        _, nv = np_tile(F, gray, views, XX, YY, prior.astype(float), levels)
        t_np = min(t_np, time.perf_counter() - t)
    evals = 128 * 128 * len(levels) * nv
    t_sweep = max(t_cpp - t_rest, 1e-9)
    print(f"tile 128x128, {len(levels)} levels, {nv} views: whole call on 1 thread {evals / t_cpp / 1e6:.1f} M evals/s "
          f"({t_cpp:.3f} s), of it the sweep (cost volume, SGM, height choice) {evals / t_sweep / 1e6:.1f} M evals/s "
          f"({t_sweep:.3f} s); numpy {evals / t_np / 1e6:.2f} M evals/s ({t_np:.2f} s); "
          f"whole call {t_np / t_cpp:.1f}x, sweep {t_np / t_sweep:.1f}x")

    times = {}
    for n in sorted({1, L.dense_workers if hasattr(L, "dense_workers") else 2, 2, 4, 6}):
        L.WORKERS = n
        t = time.perf_counter()
        L.dense_dsm(F, dsm0, lambda s: None, gray)
        times[n] = time.perf_counter() - t
    print("whole sweep " + str(Z0.shape) + ": " + ", ".join(f"{n} threads {s:.2f} s" for n, s in times.items())
          + f"; scaling 1->6 {times[1] / times[6]:.2f}x; peak RSS {peak_rss_mb():.0f} MB")


if __name__ == "__main__":
    main()
