"""The true-orthophoto driver orthorectify on a synthetic flight, side by side in one run:

    .venv/bin/python bench/ortho_bench.py [--quick | --full | --survey] [--photos N]
                                          [--width W --height H] [--gnss SIGMA_M]
                                          [--workers N] [--cache DIR] [--no-resume] [--no-mem]
                                          [--res M] [--seed N]

- the flight (simflight) and its run_fennik archive are made once and kept under --cache
  (default /tmp/velmora-ortho-bench), one folder per flight size, so that a second run of
  the bench, or one at another worker count, starts at orthorectify;
- orthorectify at the cell of the flight's true orthophoto (--res M for another; the
  photos' own ground resolution, from the archive, is printed beside) with a checkpoint, in a child process of
  its own (so that its peak resident memory is its own): seconds and output megapixels a
  second for each phase (dense sweep, colour and seams, tiles, crops and coverage), from
  the moments its progress lines arrive;
  (with the processor seconds of all its threads in each phase, whose ratio to the wall
  seconds shows how many cores the phase kept busy);
- floors measured in the same run, after it: decoding every photograph at the reduction
  the tiles use, through the module's ImageCache, on one thread and on the tile-thread
  count; and GDAL writing an RGBA raster of the orthophoto's profile (gdal_translate of the
  result with the same creation options and compression threads, which also decodes the
  source); the tile phase against them as ratios;
- peak resident memory against the image-cache budget plus 0.6 of the free memory;
- the per-tile memory estimate the run sized its pool by (measured on its worst tile),
  against what a tile really adds: the peak resident memory of the run less that of the
  same run on one tile thread, over the extra threads (a third child; --no-mem skips it);
- a resumed run with the same fingerprint (every tile stored), in a second child: the
  share of its time spent before the preparation checkpoint is consulted.

Sizes: --quick 20 photos of 1200 x 900; default 60 photos of 2000 x 1500; --full the
200-photo 4000 x 3000 flight; --survey 60 photos of 5472 x 3648, the common 20 MP survey
frame (--photos 200 for the large block). Positions are RTK unless --gnss gives a plain
GNSS standard deviation; --seed N gives simflight's seed (its own default otherwise). The large flights' generation and run_fennik take long (hours on
a loaded machine): each flight is kept in its folder under --cache.
The tile threads are the module's TILE_WORKERS unless --workers is given.
"""
import argparse
import concurrent.futures
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import _simflight  # noqa: E402


def first(marks, pred, default=None):
    for t, line in marks:
        if pred(line):
            return t
    return default


def cpu_at(cpu, t):
    """The process's processor seconds (every thread) at the mark of wall time `t`."""
    return cpu.get(t, time.process_time())


def prepare(folder: Path, photos: int, width: int, height: int, gnss=None, seed=None) -> Path:
    """The flight and its fennik archive under `folder`, made when missing."""
    folder.mkdir(parents=True, exist_ok=True)
    flight = folder / "flight"
    if not (flight / "truth.json").exists():
        t0 = time.perf_counter()
        part = folder / "flight.part"
        shutil.rmtree(part, ignore_errors=True)
        _simflight.generate(part, ["--photos", str(photos), "--width", str(width),
                                   "--height", str(height)]
                            + (["--gnss", str(gnss)] if gnss else [])
                            + (["--seed", str(seed)] if seed is not None else []), timeout=12 * 3600)
        shutil.rmtree(flight, ignore_errors=True)
        part.rename(flight)
        print(f"flight: {photos} photos of {width} x {height} in {time.perf_counter() - t0:.1f} s",
              flush=True)
    arch = folder / "fennik.npz"
    if not arch.exists():
        from velmora.photo import fennik
        fl = _simflight.Flight(flight)
        t0 = time.perf_counter()
        rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lambda s: None, seed=0)
        fennik.save_archive(rec, str(folder / "fennik.part.npz"))
        (folder / "fennik.part.npz").rename(arch)
        print(f"run_fennik: {time.perf_counter() - t0:.1f} s", flush=True)
    return arch


def photo_gsd(F) -> float:
    """The photos' ground resolution in metres: the median camera height above the median
    sparse point over the median focal length in pixels."""
    import numpy as np

    agl = np.asarray(F.C, float)[:, 2] - float(np.median(np.asarray(F.X, float)[:, 2]))
    return float(np.median(agl) / np.median(np.asarray(F.f, float)))


def read_chars() -> int:
    """Bytes this process has read so far (every read call, cached or not)."""
    for line in Path("/proc/self/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    return 0


def run_ortho(folder: Path, workers: int | None, floors: bool, res: float | None = None) -> dict:
    """One orthorectify in this process (the child): its phase times, and the floors."""
    from velmora.core import resume
    from velmora.photo import lumarch as L

    if workers:
        L.TILE_WORKERS = workers
    fl = _simflight.Flight(folder / "flight")
    F = L.load_fennik(str(folder / "fennik.npz"))
    gsd = float(res or fl.truth["ortho"]["cell"])
    out = folder / "ortho.tif"
    marks, cpu, chars = [], {}, {}

    def say(line):
        t = time.perf_counter()
        marks.append((t, line))
        cpu[t] = time.process_time()
        chars[t] = read_chars()

    ck = resume.Checkpoint(folder / "ortho_dang_xu_ly")
    t0 = time.perf_counter()
    cpu[t0] = time.process_time()
    io0 = read_chars()
    L.orthorectify(F, str(out), gsd, progress=say, ck=ck, ck_key="bench", rim="none")
    t_end = time.perf_counter()
    cpu[t_end] = time.process_time()
    photo_bytes = sum(p.stat().st_size for p in (folder / "flight" / "images").iterdir())
    r = {"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
         "total": t_end - t0, "workers": L.INFO.get("tile_workers"), "res": gsd,
         "photo_gsd": photo_gsd(F), "reads": (read_chars() - io0) / max(photo_bytes, 1)}
    nan = next((s for _, s in marks if s.startswith("  Nan ")), None)
    r["tile_mb"] = float(nan.split("~")[1].split()[0]) if nan else None
    t_prep = first(marks, lambda s: s.startswith("Chay tiep: dung lai ban do do cao da xu ly"))
    r["before_prep"] = (t_prep - t0) if t_prep is not None else None
    if not floors:
        return r
    t_sweep0 = first(marks, lambda s: s.startswith("Dung DSM day"), t0)
    t_sweep1 = first(marks, lambda s: s.startswith("  DSM day:"), t_sweep0)
    t_seam0 = first(marks, lambda s: s.startswith("Can mau giua cac anh"), t_sweep1)
    t_size = first(marks, lambda s: s.startswith("Anh truc giao "), t_sweep1)
    tile_lines = [t for t, s in marks if s.startswith("  o ")]
    t_tiles0 = first(marks, lambda s: s.startswith("  Nan ") or s.startswith("  o "), t_end)
    # The tiles start right after the last line before their first one (the worst tile,
    # rendered alone to measure a tile's memory, comes before the pool's line).
    t_tiles0 = max([t for t, s in marks if t < t_tiles0] or [t_tiles0])
    t_tiles1 = tile_lines[-1] if tile_lines else t_end
    size_line = next(s for _, s in marks if s.startswith("Anh truc giao "))
    W, H = int(size_line.split()[3]), int(size_line.split()[5])
    # (name, wall seconds, processor seconds of every thread)
    spans = [("surface before the dense sweep", t0, t_sweep0), ("dense sweep", t_sweep0, t_sweep1),
             ("repair, side files, extension", t_sweep1, t_size),
             ("seam grid, colour and seams", t_seam0, t_tiles0), ("tiles", t_tiles0, t_tiles1),
             ("crops and coverage", t_tiles1, t_end)]
    # Bytes read by the tiles over the photos' size: how often each photo was decoded there.
    r["tile_reads"] = (chars.get(t_tiles1, 0) - chars.get(t_tiles0, 0)) / max(photo_bytes, 1)
    r.update(W=W, H=H, phases=[(name, max(b - a, 1e-9), cpu_at(cpu, b) - cpu_at(cpu, a))
                               for name, a, b in spans])

    # Floors: every photograph decoded as the tiles' cache decodes it, once on one thread
    # and once on the tile-thread count (the decoder runs without the interpreter lock).
    n = len(F.C)
    cache = L.ImageCache(F, gsd)
    for i in range(n):
        cache.meta(i)
    t0 = time.perf_counter()
    for i in range(n):
        cache._decode(i)
    r["decode_1"] = time.perf_counter() - t0
    nw = max(int(r["workers"] or 1), 1)
    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(nw) as ex:
        list(ex.map(cache._decode, range(n)))
    r["decode_n"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=512",
                    "-co", "BLOCKYSIZE=512", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
                    "-co", "BIGTIFF=IF_SAFER", "-co", "PHOTOMETRIC=RGB", "-co", "ALPHA=YES",
                    "-co", f"NUM_THREADS={min(nw, 4)}", str(out), str(folder / "copy.tif")],
                   check=True)
    r["write"] = time.perf_counter() - t0
    c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    # Its decompression of the source is in this too: an upper bound of the write's cost.
    r["write_cpu"] = (c1.ru_utime - c0.ru_utime) + (c1.ru_stime - c0.ru_stime)
    (folder / "copy.tif").unlink()
    total, free = L._mem_status()
    r["budget"] = cache.budget
    r["free"] = free
    return r


def child(folder: Path, workers: int | None, floors: bool, res: float | None = None) -> dict:
    cmd = [sys.executable, __file__, "--child", str(folder)]
    if workers:
        cmd += ["--workers", str(workers)]
    if res:
        cmd += ["--res", repr(res)]
    if floors:
        cmd.append("--floors")
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"orthorectify child failed ({res.returncode}):\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true")
    size.add_argument("--full", action="store_true")
    size.add_argument("--survey", action="store_true")
    ap.add_argument("--photos", type=int)
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--gnss", type=float)
    ap.add_argument("--seed", type=int, help="simflight's seed (default its own)")
    ap.add_argument("--no-mem", action="store_true")
    ap.add_argument("--workers", type=int)
    ap.add_argument("--cache", default="/tmp/velmora-ortho-bench")
    ap.add_argument("--no-resume", action="store_true")
    ap.add_argument("--res", type=float, help="output cell in metres (default the true orthophoto's)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--floors", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        print(json.dumps(run_ortho(Path(a.child), a.workers, a.floors, a.res)))
        return 0
    photos, width, height = ((20, 1200, 900) if a.quick else (200, 4000, 3000) if a.full else
                             (60, 5472, 3648) if a.survey else (60, 2000, 1500))
    photos, width, height = a.photos or photos, a.width or width, a.height or height
    folder = Path(a.cache) / (f"{photos}_{width}x{height}" + (f"_gnss{a.gnss:g}" if a.gnss else "")
                              + (f"_seed{a.seed}" if a.seed is not None else ""))
    prepare(folder, photos, width, height, a.gnss, a.seed)
    shutil.rmtree(folder / "ortho_dang_xu_ly", ignore_errors=True)

    r = child(folder, a.workers, True, a.res)
    mp = r["W"] * r["H"] / 1e6
    print(f"orthorectify: {r['total']:.1f} s for {r['W']} x {r['H']} px ({mp:.1f} MP) at "
          f"{r['res']:.4g} m (the photos' ground resolution {r['photo_gsd']:.4g} m), "
          f"{r['workers']} tile threads, {len(os.sched_getaffinity(0))} of {os.cpu_count()} processors")
    print(f"  bytes read during the run: {r['reads']:.2f} x the photos' size (each photo read "
          f"about that many times), {r['tile_reads']:.2f} x by the tiles")
    print(f"  {'phase':32s} {'s':>8s} {'share':>6s} {'MP/s':>8s} {'cpu s':>8s} {'cpu/s':>6s}")
    for name, s, c in r["phases"]:
        print(f"  {name:32s} {s:8.2f} {100 * s / r['total']:5.0f}% {mp / s:8.2f} {c:8.2f} "
              f"{c / s:6.2f}")
    tiles = next(s for name, s, c in r["phases"] if name == "tiles")
    print(f"  floors: decoding every photo {r['decode_1']:.2f} s on 1 thread, {r['decode_n']:.2f} s "
          f"on {r['workers']}; GDAL RGBA write {r['write']:.2f} s ({mp / r['write']:.1f} MP/s)")
    print(f"  tiles / (decode on {r['workers']} + write) = "
          f"{tiles / max(r['decode_n'] + r['write'], 1e-9):.2f}; tiles / write = "
          f"{tiles / r['write']:.2f}; tiles / decode on {r['workers']} = {tiles / r['decode_n']:.2f}")
    # What a tile phase at 20 output MP/s leaves on these threads, against what decoding
    # the photos as often as the tiles read them and writing the raster cost by themselves.
    nw = max(int(r["workers"] or 1), 1)
    aim_s = mp / 20.0
    dec_cpu = r["decode_1"] * max(r["tile_reads"], 1.0)
    print(f"  at 20 MP/s the tiles have {aim_s:.2f} s, {nw * aim_s:.1f} processor s on {nw} threads; "
          f"decoding the photos as often as the tiles read them ({r['tile_reads']:.2f} x) costs "
          f"{dec_cpu:.1f} processor s ({r['decode_n']:.2f} s on {nw} threads), GDAL's write "
          f"{r['write_cpu']:.1f} processor s (its decompression of the source included): "
          f"{100 * (dec_cpu + r['write_cpu']) / (nw * aim_s):.0f} % of those processor s "
          f"before any photo is blended")
    limit = r["budget"] + 0.6 * r["free"]
    print(f"  peak RSS {r['peak_mb']:.0f} MB = {r['peak_mb'] * 2**20 / r['budget']:.2f} x the "
          f"image-cache budget ({r['budget'] / 2**20:.0f} MB), "
          f"{r['peak_mb'] * 2**20 / limit:.2f} x budget + 0.6 x free ({limit / 2**20:.0f} MB)")
    if not a.no_mem and (r["workers"] or 1) > 1:
        shutil.rmtree(folder / "ortho_dang_xu_ly", ignore_errors=True)
        one = child(folder, 1, False, a.res)
        real = (r["peak_mb"] - one["peak_mb"]) / (r["workers"] - 1)
        est = r["tile_mb"]
        print(f"  tile memory: estimate {est:.0f} MB a tile (measured on the worst tile), "
              f"really added {real:.0f} MB a tile (peak RSS {r['peak_mb']:.0f} MB on "
              f"{r['workers']} threads, {one['peak_mb']:.0f} MB on 1): estimate / real = "
              f"{est / max(real, 1e-9):.2f}")
    if not a.no_resume:
        q = child(folder, a.workers, False, a.res)
        b = q["before_prep"]
        share = f"{b:.1f} s ({100 * b / max(q['total'], 1e-9):.0f}%)" if b is not None else "n/a"
        print(f"resumed run (every tile stored): {q['total']:.1f} s = "
              f"{q['total'] / r['total']:.2f} x the first, of which {share} before the "
              f"preparation checkpoint is consulted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
