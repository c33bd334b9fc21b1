"""The object mode's dense pipeline: depth levels.

tolvane.depth_pyramid on simflight's object scene, the record built from the true cameras moved
into the object frame (no reconstruction), PoCL's CPU device: the multi-level run and the single
("legacy") level on the same photos, side by side. Per level: wall and processor seconds from one
progress line to the next, and megapixel-iterations per second (references x working pixels x
PatchMatch iterations over the level's wall seconds); per run: the median relative depth error
of the kept samples against the scene's true depth and the share of the pixels with a true depth
that kept one; the time ratio multi-level / single level.

    python bench/object_dense_bench.py                 # 40 photos of 1600 x 1200, size 800 and 1600
    python bench/object_dense_bench.py --quick         # 14 photos of 640 x 480, size 640
    python bench/object_dense_bench.py --rings 20:8,45:6 --width 640 --height 480 --sizes 640 --iters 4
    python bench/object_dense_bench.py --rings 30:8 --arc 105 --width 800 --height 600 --sizes 800 --rounds 2

`--rounds N` runs the two roads in turn N times (multi-level, single level, multi-level, ...), so
that a change of machine load touches both alike; the ratio is taken over the sums. Each run's
maps are also judged under the other road's filter settings (multi-level maps under the
geometric filter's defaults, single-level maps under `tolvane.RELAXED_FILTER`). Each level's
work counts the half-resolution start pass of the depth driver (4 iterations at half the first
level's size) in the first level, and the ratio of the two roads' work from the level rules is
printed beside the time ratio.
"""
import argparse
import os
import resource
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import _simflight  # noqa: E402

from velmora.dense import sorvil, tolvane  # noqa: E402


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def object_record(fl):
    """The record of the scene's true cameras in the object frame (median camera distance
    tolvane.UNIT_DIST) and the scale applied."""
    return _simflight.object_true_record(fl, tolvane.UNIT_DIST)


def quality(fl, ds, s, masks=None):
    masks = ds.masks if masks is None else masks
    errs, kept, seen = [], 0, 0
    for r, (dep, _, _) in ds.maps.items():
        v = ds.views[r]
        true = fl.true_depth(r) * s
        if true.shape != (v.h, v.w):  # working size below the stored one: nearest true sample
            ys = np.minimum(((np.arange(v.h) + 0.5) * true.shape[0] / v.h).astype(int), true.shape[0] - 1)
            xs = np.minimum(((np.arange(v.w) + 0.5) * true.shape[1] / v.w).astype(int), true.shape[1] - 1)
            true = true[np.ix_(ys, xs)]
        ok = true > 0
        mk = masks[r] & (dep > 0) & ok
        errs.append(np.abs(dep[mk] - true[mk]) / true[mk])
        kept, seen = kept + int(mk.sum()), seen + int(ok.sum())
    return float(np.median(np.concatenate(errs))), kept / max(seen, 1)


def run(fl, rec, s, size, iters, multiscale, rho):
    marks = []  # (wall, cpu, line)

    def progress(line):
        marks.append((time.time(), cpu_s(), line))

    t0, c0 = time.time(), cpu_s()
    ds = tolvane.depth_pyramid(rec, list(range(len(rec.paths))), size, rho, iters, multiscale,
                               progress, None)
    t1, c1 = time.time(), cpu_s()
    # Level boundaries: the level lines (multi-level) or the load line (single level).
    starts = [k for k, (_, _, l) in enumerate(marks) if l.startswith(("Độ sâu mức ", "Nạp ảnh ở "))]
    levels = []
    for n, k in enumerate(starts):
        w0, cc0, line = marks[k]
        w1, cc1 = (marks[starts[n + 1]][:2]) if n + 1 < len(starts) else (t1, c1)
        levels.append((line, w1 - w0, cc1 - cc0))
    first = marks[starts[0]][0] if starts else t0
    views_s = first - t0  # decoding of every level's photographs before the first line
    err, share = quality(fl, ds, s)
    # The same maps under the other road's filter settings: what of the difference is the filter's.
    other = {} if multiscale else dict(tolvane.RELAXED_FILTER)
    alt = sorvil.geometric_filter({r: (e[0], None, np.asarray(e[2], np.float32)) for r, e in ds.maps.items()},
                                  ds.views, ds.srcs_of, **other)
    alt_err, alt_share = quality(fl, ds, s, alt)
    return SimpleNamespace(ds=ds, wall=t1 - t0, cpu=c1 - c0, levels=levels, views_s=views_s,
                           err=err, share=share, alt_err=alt_err, alt_share=alt_share)


def report(name, r, nrefs_pix):
    print(f"  {name}: {r.wall:.1f} s wall, {r.cpu:.1f} s processor; median relative error "
          f"{r.err * 100:.3f} %, kept share {r.share * 100:.1f} %", flush=True)
    print(f"    under the other road's filter: median relative error {r.alt_err * 100:.3f} %, kept share "
          f"{r.alt_share * 100:.1f} %")
    if r.views_s > 0.05:
        print(f"    views before the first level: {r.views_s:.1f} s")
    for (line, wall, cpu), mpix_it in zip(r.levels, nrefs_pix):
        print(f"    {line}: {wall:.1f} s wall, {cpu:.1f} s processor, "
              f"{mpix_it / max(wall, 1e-9):.3f} Mpx-iterations/s", flush=True)


def level_work(fl, rec, size, iters, multiscale):
    """Megapixel-iterations of each level: references x working pixels x iterations."""
    n = len(rec.paths)
    w, h = fl.object["photos"][0]["w"], fl.object["photos"][0]["h"]

    def px(ls):
        k = min(1.0, ls / max(w, h))
        return round(w * k) * round(h * k) / 1e6

    if not multiscale:
        return [n * (px(size) * iters + px(size // 2) * 4)]
    sizes = sorted({max(size // 4, 320), max(size // 2, 480), size})
    its = [max(iters + 2, 8), iters, max(iters - 1, 4)] if len(sizes) == 3 else [iters, iters]
    out = [n * px(s) * i for s, i in zip(sizes, its)]
    out[0] += n * px(sizes[0] // 2) * 4
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="14 photos of 640 x 480, size 640")
    ap.add_argument("--rings", help="simflight --object-rings (default: its own 40 photos)")
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--sizes", help="comma-separated long sides (default 800,1600)")
    ap.add_argument("--arc", type=float, help="simflight --object-arc (span of every ring, degrees)")
    ap.add_argument("--iters", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=1, help="run the two roads in turn this many times")
    ap.add_argument("--rho", type=float, help="the search radius about the object centre, object-frame "
                    "units (default 1.1 bounding radii; the driver's visibility box on the 40-photo "
                    "scene gives 190.7)")
    a = ap.parse_args()
    if a.quick:
        a.rings = a.rings or "20:8,45:6"
        a.width, a.height = a.width or 640, a.height or 480
        a.sizes = a.sizes or "640"
        a.iters = 4
    w, h = a.width or 1600, a.height or 1200
    sizes = [int(x) for x in (a.sizes or "800,1600").split(",")]
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    opts = dict(photos=0, object=True, object_depth=True, width=w, height=h)
    if a.rings:
        opts["object_rings"] = a.rings
    if a.arc is not None:
        opts["object_arc"] = a.arc
    fl = _simflight.cached_flight(root, _simflight.flight_args(**opts))
    rec, s = object_record(fl)
    rho = a.rho if a.rho else s * fl.object["bounding_radius"] * 1.1
    print(f"object scene: {len(rec.paths)} photos of {w} x {h}, iters {a.iters}, rho {rho:.1f}, "
          f"load {os.getloadavg()[0]:.0f}", flush=True)
    for size in sizes:
        print(f"size {size}")
        wm = level_work(fl, rec, size, a.iters, True)
        wo = level_work(fl, rec, size, a.iters, False)
        ms, ones = [], []
        for k in range(a.rounds):
            ms.append(run(fl, rec, s, size, a.iters, True, rho))
            report(f"multi-level (round {k + 1}, load {os.getloadavg()[0]:.0f})", ms[-1], wm)
            ones.append(run(fl, rec, s, size, a.iters, False, rho))
            report(f"single level (round {k + 1}, load {os.getloadavg()[0]:.0f})", ones[-1], wo)
        m, one = ms[-1], ones[-1]
        wall_m, wall_o = sum(r.wall for r in ms), sum(r.wall for r in ones)
        cpu_m, cpu_o = sum(r.cpu for r in ms), sum(r.cpu for r in ones)
        print(f"  multi-level / single level: wall {wall_m / wall_o:.2f}x, processor "
              f"{cpu_m / cpu_o:.2f}x (work from the level rules {sum(wm) / sum(wo):.2f}x); kept share "
              f"{m.share * 100:.1f} % against {one.share * 100:.1f} %, median relative error "
              f"{m.err * 100:.3f} % against {one.err * 100:.3f} %", flush=True)


if __name__ == "__main__":
    main()
