"""The true-orthophoto driver orthorectify on a synthetic flight, one run:

    .venv/bin/python bench/ortho_bench.py [--quick] [--photos N] [--width W --height H]

- run_fennik, then orthorectify at the flight's ground resolution with a checkpoint;
  the time of each phase (dense sweep, colour and seams, tiles, crops and coverage) from
  the moments its progress lines arrive;
- floors measured in the same run: decoding every photograph at the reduction the tiles
  use (the module's ImageCache), and GDAL writing an RGBA raster of the orthophoto's
  profile (gdal_translate of the result with the same creation options, which also
  decodes the source); the tile phase against their sum as a ratio, and output MP/s;
- peak resident memory against the image-cache budget plus 0.6 of the free memory;
- a resumed run with the same fingerprint (every tile stored): the share of its time
  spent before the preparation checkpoint is consulted (the repeated dense sweep).

Defaults: 200 photos of 4000 x 3000 (8 cores); --quick: 20 photos of 1200 x 900.
"""
import argparse
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import _simflight  # noqa: E402


def timed_lines():
    marks = []

    def say(line):
        marks.append((time.perf_counter(), line))

    return marks, say


def first(marks, pred, default=None):
    for t, line in marks:
        if pred(line):
            return t
    return default


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--photos", type=int)
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    a = ap.parse_args()
    photos = a.photos or (20 if a.quick else 200)
    width = a.width or (1200 if a.quick else 4000)
    height = a.height or (900 if a.quick else 3000)

    from velmora.core import resume
    from velmora.photo import fennik
    from velmora.photo import lumarch as L

    with tempfile.TemporaryDirectory() as td:
        td = Path(td)
        t0 = time.perf_counter()
        fl = _simflight.generate(td / "flight", ["--photos", str(photos), "--width", str(width),
                                                 "--height", str(height)], timeout=3600)
        print(f"flight: {photos} photos of {width} x {height} in {time.perf_counter() - t0:.1f} s")
        t0 = time.perf_counter()
        rec = fennik.run_fennik([str(p) for p in fl.photos], progress=lambda s: None, seed=0)
        arch = fennik.save_archive(rec, str(td / "fennik.npz"))
        print(f"run_fennik: {time.perf_counter() - t0:.1f} s")
        F = L.load_fennik(arch)
        gsd = float(fl.truth["ortho"]["cell"])
        out = td / "ortho.tif"
        marks, say = timed_lines()
        ck = resume.Checkpoint(td / "ortho_dang_xu_ly")
        t0 = time.perf_counter()
        L.orthorectify(F, str(out), gsd, progress=say, ck=ck, ck_key="bench", rim="none")
        t_end = time.perf_counter()
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        t_sweep0 = first(marks, lambda s: s.startswith("Dung DSM day"), t0)
        t_sweep1 = first(marks, lambda s: s.startswith("  DSM day:"), t_sweep0)
        t_seam0 = first(marks, lambda s: s.startswith("Can mau giua cac anh"), t_sweep1)
        t_size = first(marks, lambda s: s.startswith("Anh truc giao "), t_sweep1)
        tile_lines = [t for t, s in marks if s.startswith("  o ")]
        t_tiles0 = first(marks, lambda s: s.startswith("  Nan ") or s.startswith("  o "), t_end)
        t_tiles0 = max(t for t, s in marks if t <= t_tiles0)
        t_tiles1 = tile_lines[-1] if tile_lines else t_end
        size_line = next(s for _, s in marks if s.startswith("Anh truc giao "))
        W, H = int(size_line.split()[3]), int(size_line.split()[5])
        mp = W * H / 1e6
        tiles_s = max(t_tiles1 - t_tiles0, 1e-9)
        print(f"orthorectify: {t_end - t0:.1f} s for {W} x {H} px ({mp:.1f} MP), "
              f"{L.INFO['tile_workers']} tile threads")
        print(f"  surface up to the dense sweep {t_sweep0 - t0:.1f} s, sweep {t_sweep1 - t_sweep0:.1f} s, "
              f"repair/side files/extension {t_size - t_sweep1:.1f} s, "
              f"colour and seams {t_tiles0 - t_seam0:.1f} s, tiles {tiles_s:.1f} s, "
              f"crops and coverage {t_end - t_tiles1:.1f} s")

        # floors
        cache = L.ImageCache(F, gsd)
        t0 = time.perf_counter()
        for i in range(len(F.C)):
            img, k = cache._decode(i)
        t_dec = time.perf_counter() - t0
        t0 = time.perf_counter()
        subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=512",
                        "-co", "BLOCKYSIZE=512", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
                        "-co", "BIGTIFF=IF_SAFER", "-co", "PHOTOMETRIC=RGB", "-co", "ALPHA=YES",
                        str(out), str(td / "copy.tif")], check=True)
        t_write = time.perf_counter() - t0
        print(f"  tile phase {mp / tiles_s:.1f} MP/s; floors: decoding every photo {t_dec:.1f} s, "
              f"GDAL RGBA copy {t_write:.1f} s; tiles / (decode + write) = "
              f"{tiles_s / max(t_dec + t_write, 1e-9):.2f}")
        total, free = L._mem_status()
        budget = cache.budget
        print(f"  peak RSS {peak_mb:.0f} MB; image-cache budget {budget / 1e6:.0f} MB + 0.6 x free "
              f"{0.6 * free / 1e6:.0f} MB = {(budget + 0.6 * free) / 1e6:.0f} MB")

        marks2, say2 = timed_lines()
        t0 = time.perf_counter()
        L.orthorectify(F, str(out), gsd, progress=say2, ck=resume.Checkpoint(td / "ortho_dang_xu_ly"),
                       ck_key="bench", rim="none")
        t1 = time.perf_counter()
        t_prep = first(marks2, lambda s: s.startswith("Chay tiep: dung lai ban do do cao da xu ly"), t1)
        print(f"resumed run (all tiles stored): {t1 - t0:.1f} s, of which {t_prep - t0:.1f} s "
              f"({100 * (t_prep - t0) / max(t1 - t0, 1e-9):.0f}%) before the preparation checkpoint "
              f"is consulted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
