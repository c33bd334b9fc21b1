"""The dense driver on a synthetic flight, one run:

    .venv/bin/python bench/dense_bench.py [--photos 60] [--width W --height H] [--res 0.2] [--quick]
        [--repeats 5] [--verbose]
    .venv/bin/python bench/dense_bench.py --writes DEPTH.npz --record FENNIK.npz [--extra TEXT]
    .venv/bin/python bench/dense_bench.py --writes-of DEPTH.npz [--maps 60] [--cloud CLOUD.npz]
        [--points 451282] [--dir FOLDER]

--writes takes a depth cache saved before (its record archive and the extra text of its key)
and runs only the write rows below.

--writes-of needs no record and no device: it reads a saved cache's maps as they are stored
(depth float32, cost float16, packed mask), repeats them in order up to --maps maps (60 maps
of the 20-photo cache's 600 x 450 are the 60-photo run's 16.2 Mpx, 99 MB) and times
save_depth on that set; then the LAS writer alone on --points points (the first of a stored
cloud's "P", or of a fixed random cloud without --cloud) with fixed colours. No load_depth
and no dense_cloud row. --dir writes there instead of a fresh folder under /tmp.

--quick takes 20 photos of 800 x 600 (a few minutes on PoCL's CPU device). The flight is
generated once under /tmp/velmora-dense-checks/flights and reused.

- compute_depth on the flight's true cameras, seconds per stage from its progress lines
  (loading, half-resolution pass, full-resolution pass, filters), PatchMatch time measured
  alone (the engine's depth_map over every reference with the run's sources and ranges) and
  the driver's overhead (everything but PatchMatch) as a share of it and in s per Mpx;
- depth_key, save_depth and load_depth against a recompute (aim: loading >= 20x faster);
- dense_cloud's LAS file; save_depth and LAS MB/s against the disk's own rate in the same
  run (aim >= 0.5x). The writes and the plain files alternate --repeats times: the median and
  range of each rate and of the ratio of each write to the plain file written just after it.

What is timed. A write is the call from Python to its return: the binding reading the
arrays, the packing, the archive or LAS bytes, the write into the page cache, the fsync of
the temporary and its rename to the target. The plain file ("disk") is what `dd
conv=fsync` does: the same number of bytes, random (so nothing can compress them), written
from memory with os.write in 16 MB pieces to a new file in the same folder, then one fsync,
timed from the open to the fsync's return. Both end with the data on the disk, with one
fsync each, and neither reads anything back. Both write to a name that does not exist: the
last write's target and the last plain file are removed before the next, outside the
timing (a rename over an existing file frees the old one's blocks inside the rename, about
25 ms for 16 MB on this disk, which the plain file would not pay). The writers hand each
8 MB written to the disk while they go on (sync_file_range); the plain file leaves all
writeback to its fsync, as dd does, so the rows also give the plain file written with the
same early writeback ("against early writeback"): the stricter of the two ratios.
"""
import argparse
import ctypes
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))

import _simflight  # noqa: E402
from _dense_flight import true_record  # noqa: E402


_PIECE = 1 << 24
_LIBC = ctypes.CDLL(None, use_errno=True)
_LIBC.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
SYNC_FILE_RANGE_WRITE = 2
_RANDOM = os.urandom(_PIECE)


def disk_rate(path, nbytes, early=False):
    """MB/s of a plain file of nbytes: written, fsynced once, timed from the open. early: each
    8 MB handed to the disk as it is written (os.sync_file_range, no wait), as the writers do."""
    buf = memoryview(_RANDOM)
    t = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        done = 0
        while done < nbytes:
            k = min(_PIECE, nbytes - done)
            for j in range(0, k, 1 << 23):
                piece = buf[j:min(k, j + (1 << 23))]
                w = 0
                while w < len(piece):
                    w += os.write(fd, piece[w:])
                if early:
                    _LIBC.sync_file_range(fd, done + j, len(piece), SYNC_FILE_RANGE_WRITE)
            done += k
        os.fsync(fd)
    finally:
        os.close(fd)
    dt = time.perf_counter() - t
    os.unlink(path)
    return nbytes / dt / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--photos", type=int, default=60)
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--res", type=float, default=0.2)
    ap.add_argument("--quick", action="store_true", help="20 photos of 800 x 600")
    ap.add_argument("--verbose", action="store_true", help="compute_depth's progress lines as they come, timed")
    ap.add_argument("--writes", help="a saved depth cache: the write rows alone")
    ap.add_argument("--record", help="with --writes: the record archive the cache was keyed on")
    ap.add_argument("--extra", default="", help="with --writes: the extra text of the cache's key")
    ap.add_argument("--repeats", type=int, default=5, help="writes alternated with the disk's plain file")
    ap.add_argument("--writes-of", help="a saved depth cache whose maps, repeated, make the written set")
    ap.add_argument("--maps", type=int, default=60, help="with --writes-of: maps in the written set")
    ap.add_argument("--cloud", help="with --writes-of: an archive whose 'P' gives the LAS points")
    ap.add_argument("--points", type=int, default=451282, help="with --writes-of: LAS points")
    ap.add_argument("--dir", help="with --writes-of: the folder written to")
    a = ap.parse_args()
    if a.quick:
        a.photos, a.width, a.height = 20, a.width or 800, a.height or 600

    from velmora.dense import sorvil as S

    if a.writes_of:
        if a.dir:
            writes_of(S, a)
        else:
            with tempfile.TemporaryDirectory() as td:
                a.dir = td
                writes_of(S, a)
        return
    from velmora.core import gpu

    if a.writes:
        from velmora.photo import lumarch as L

        F = L.load_fennik(a.record)
        key = S.depth_key(F, a.res, extra=a.extra)
        t = time.perf_counter()
        got = S.load_depth(F, a.writes, key, progress=lambda s: None)
        if got is None:
            print(f"{a.writes}: not a depth cache of this record and key")
            return
        print(f"{a.writes}: {len(got[0].refs)} references loaded in {time.perf_counter() - t:.2f} s")
        with tempfile.TemporaryDirectory() as td:
            write_rows(S, F, got[0], Path(td), key, a.repeats)
        return
    devs = gpu.available()
    if not devs:
        print("no OpenCL device")
        return
    with tempfile.TemporaryDirectory() as td:
        td = Path(td)
        opts = {k: v for k, v in dict(photos=a.photos, width=a.width, height=a.height).items() if v}
        fl = _simflight.cached_flight(Path("/tmp/velmora-dense-checks/flights"), _simflight.flight_args(**opts))
        F, _ = true_record(fl)
        stamps = []

        def prog(s):
            stamps.append((time.perf_counter(), s))
            if a.verbose:
                print(f"  [{stamps[-1][0] - t0:7.1f} s] {s}", flush=True)

        t0, c0 = time.perf_counter(), time.process_time()
        ds = S.compute_depth(F, res_m=a.res, progress=prog)
        total, total_cpu = time.perf_counter() - t0, time.process_time() - c0
        marks = {"load": None, "coarse": None, "checks": None}
        for t, s in stamps:
            if s.startswith("Khởi tạo") and marks["load"] is None:
                marks["load"] = t - t0
            if s.startswith("  Bản đồ độ sâu") and marks["coarse"] is None:
                marks["coarse"] = t - t0
            if s.startswith("Kiểm tra") and marks["checks"] is None:
                marks["checks"] = t - t0
        print(f"compute_depth: {len(ds.refs)} references of {len(F.C)}, {total:.1f} s ({total_cpu:.0f} processor s) "
              f"on {ds.devices}")
        print("  stages (s from the start): " + ", ".join(f"{k} {v:.1f}" for k, v in marks.items() if v is not None))
        mpx = sum(d.size for d, _, _ in ds.maps.values()) / 1e6

        # PatchMatch alone: the engine over the same references, sources and ranges.
        views = S.load_views(F, list(range(len(F.C))), a.res, progress=lambda s: None)
        e = S.Engine(devs[0], views)
        t, c = time.perf_counter(), time.process_time()
        for k, r in enumerate(ds.refs):
            lo, hi = S.depth_range(F, views[r])
            e.depth_map(r, ds.srcs_of[r], lo, hi)
            if a.verbose:
                print(f"  [{time.perf_counter() - t:7.1f} s] PatchMatch alone {k + 1}/{len(ds.refs)}", flush=True)
        pm, pm_cpu = time.perf_counter() - t, time.process_time() - c
        # On one device the driver's own PatchMatch is the coarse pass (a quarter of the pixels,
        # 4 iterations) plus the full pass. PoCL's CPU device runs in this process, so its
        # processor seconds are counted too: on a shared machine they move much less than the
        # wall seconds.
        scale = (1 + 0.25 * 4 / 6) / len(devs)
        for what, tot, p_ in (("wall", total, pm), ("processor", total_cpu, pm_cpu)):
            pm_run = p_ * scale
            over = max(tot - pm_run, 0.0)
            print(f"  {what}: PatchMatch alone {p_:.1f} s ({mpx:.1f} Mpx); driver overhead {over:.1f} s = "
                  f"{100 * over / pm_run:.0f}% of PatchMatch (aim < 15%), {over / mpx:.3f} s/Mpx")

        write_rows(S, F, ds, td, S.depth_key(F, a.res), a.repeats, total)


def writes_of(S, a):
    """The write rows on a depth set made of a saved cache's stored maps, repeated in order."""
    import types

    z = np.load(a.writes_of)
    key = str(z["key"])
    refs0 = [int(r) for r in z["refs"]]
    maps, masks = {}, {}
    for r in range(a.maps):
        r0 = refs0[r % len(refs0)]
        d, c = z[f"d{r0}"], z[f"c{r0}"]
        m = np.unpackbits(z[f"m{r0}"])[: d.size].reshape(d.shape).astype(bool)
        maps[r], masks[r] = (d, None, c), m
    ds = types.SimpleNamespace(refs=list(maps), res_m=float(z["res_m"]), fennik_zg=float(z["zg"]),
                               devices=["bench"], srcs_of={r: [(r + 1) % a.maps, (r + 2) % a.maps] for r in maps},
                               maps=maps, masks=masks, lidar=None, lidar_info=None)
    td = Path(a.dir)
    mpx = sum(d.size for d, _, _ in maps.values()) / 1e6
    print(f"{a.writes_of}: {len(refs0)} stored maps repeated to {a.maps} ({mpx:.1f} Mpx); writing in {td}")
    p = td / "depth.npz"
    saves, disks, early, size = alternated(a.repeats, p, lambda: S.save_depth(ds, p, key), td / "plain.bin")
    print(f"  cache: {size / 1e6:.1f} MB; {rates('save_depth', saves, disks)}; "
          f"{rates('against early writeback', saves, early)}")
    (td / "depth.npz").unlink()

    from velmora.products import ombrel
    if a.cloud:
        P = np.load(a.cloud)["P"][: a.points]
    else:
        P = np.random.default_rng(0).uniform([0, 0, 0], [600, 400, 40], (a.points, 3))
    world = np.ascontiguousarray(P + [500000.0, 2000000.0, 0.0])
    rgb = ((np.arange(len(world))[:, None] * [3, 5, 7]) % 256).astype(np.uint8)
    writes, disks, early, wb = alternated(
        a.repeats, td / "w.las", lambda: ombrel.write_las_points(world, rgb, 32648, str(td / "w.las")),
        td / "plain.bin")
    print(f"  LAS writer alone ({len(world):,} points, {wb / 1e6:.1f} MB): {rates('LAS', writes, disks)}; "
          f"{rates('against early writeback', writes, early)}")
    (td / "w.las").unlink()


def write_rows(S, F, ds, td, key, repeats, total=None):
    """save_depth and load_depth, dense_cloud's LAS and the LAS writer alone, each write
    alternated with a plain file of its size."""
    p = td / "depth.npz"
    saves, disks, early, size = alternated(repeats, p, lambda: S.save_depth(ds, p, key), td / "plain.bin")
    t = time.perf_counter()
    got = S.load_depth(F, p, key, progress=lambda s: None)
    tl = time.perf_counter() - t
    assert got is not None
    faster = f" = {total / tl:.0f}x faster than recomputing (aim >= 20x)" if total else ""
    print(f"  cache: {size / 1e6:.1f} MB; {rates('save_depth', saves, disks)}; "
          f"{rates('against early writeback', saves, early)}; load {tl:.2f} s{faster}")

    las = td / "cloud.las"
    t = time.perf_counter()
    info = S.dense_cloud(F, las, depth=ds, progress=lambda s: None)
    tc = time.perf_counter() - t
    lb = las.stat().st_size
    from velmora.products import ombrel
    xyz, rgb, _ = S.fuse({r: (d, None, c) for r, (d, _, c) in ds.maps.items()}, ds.masks, ds.views, 0.4)
    world = xyz + [F.origin[0], F.origin[1], 0.0]
    writes, disks, early, wb = alternated(
        repeats, td / "w.las", lambda: ombrel.write_las_points(world, rgb, F.epsg, str(td / "w.las")),
        td / "plain.bin")
    print(f"  dense_cloud: {info['points']:,} points, {tc:.2f} s; LAS {lb / 1e6:.1f} MB; writer alone "
          f"({len(xyz):,} points, {wb / 1e6:.1f} MB): {rates('LAS', writes, disks)}; "
          f"{rates('against early writeback', writes, early)}")


def alternated(repeats, target, write, plain):
    """`write()` (returns the bytes written) timed `repeats` times, each beside a plain file of
    the same size with and without early writeback; the target is removed before each write.
    Gives the MB/s lists (writes, plain, plain with early writeback) and the last size."""
    writes, disks, early = [], [], []
    for _ in range(repeats):
        target.unlink(missing_ok=True)
        t = time.perf_counter()
        size = write()
        writes.append(size / (time.perf_counter() - t) / 1e6)
        disks.append(disk_rate(plain, size))
        early.append(disk_rate(plain, size, early=True))
    return writes, disks, early, size


def rates(name, ours, disk):
    """Median and range of a write's MB/s, of the plain file's and of their ratio pair by pair."""
    ours, disk = np.array(ours), np.array(disk)
    r = ours / disk
    span = lambda x, f: f"{np.median(x):{f}} ({np.min(x):{f}}-{np.max(x):{f}})"
    return (f"{name} {span(ours, '.0f')} MB/s, disk {span(disk, '.0f')} MB/s, ratio {span(r, '.2f')} over "
            f"{len(r)} alternations (aim >= 0.5x)")


if __name__ == "__main__":
    main()
