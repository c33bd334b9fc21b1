"""Edge crop and re-crop of velmora.photo.cressin against GDAL on the same orthophoto.

    .venv/bin/python bench/cressin_bench.py [--size N] [--dir DIR] [--keep]

Builds an N x N RGBA orthophoto (0.1 m pixels, tiled 512, DEFLATE with predictor 2, as the
orthophoto driver writes it) with its coverage, then times, each in a fresh process that
reports its peak memory:
  crop     `crop_outputs` at level 3 (in-place cut of the alpha band, strips of 512 rows)
  recrop   `recrop` to level 2 (restore from the backup, cut again)
  gdal -b4 `gdal_translate -b 4` of the same file with the same compression: the reference
           for crop and recrop (target: ratio <= 2)
  cog      `_rewrite_cog` of the orthophoto against `gdal_translate -of COG` with the same
           options (target: ratio about 1)
Peak memory is compared with one strip (512 full-width rows of the float32 mask, its keep
mask and one band) plus GDAL's block cache.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ORIGIN = (500000.0, 2000000.0)
RES = 0.1
TILE = 1000


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


def make_ortho(folder, n):
    """A textured RGBA orthophoto: one smooth noise tile repeated through a VRT, alpha 255
    inside an irregular flight footprint."""
    rng = np.random.default_rng(0)
    side = min(TILE, n)
    base = rng.normal(size=(4, side // 8 + 2, side // 8 + 2))
    tex = np.kron(base, np.ones((1, 8, 8)))[:, :side, :side]
    tex = np.clip(128 + 40 * tex + rng.normal(scale=6, size=tex.shape), 0, 255).astype(np.uint8)
    raw = folder / "tile.bin"
    tex[:3].tofile(raw)
    (folder / "tile.hdr").write_text(
        f"ENVI\nsamples = {side}\nlines = {side}\nbands = 3\nheader offset = 0\n"
        "file type = ENVI Standard\ndata type = 1\ninterleave = bsq\nbyte order = 0\n")
    # The footprint: an ellipse with a ragged rim, as a downsampled alpha raster.
    m = max(64, n // 16)
    yy, xx = np.mgrid[0:m, 0:m] / m - 0.5
    ang = np.arctan2(yy, xx)
    r = 0.42 + 0.04 * np.sin(7 * ang)
    alpha = np.where(np.hypot(xx, yy * 1.3) < r, 255, 0).astype(np.uint8)
    alpha.tofile(folder / "alpha.bin")
    (folder / "alpha.hdr").write_text(
        f"ENVI\nsamples = {m}\nlines = {m}\nbands = 1\nheader offset = 0\n"
        "file type = ENVI Standard\ndata type = 1\ninterleave = bsq\nbyte order = 0\n")
    vrt = [f'<VRTDataset rasterXSize="{n}" rasterYSize="{n}">']
    for b in range(1, 5):
        ci = ["Red", "Green", "Blue", "Alpha"][b - 1]
        vrt.append(f'<VRTRasterBand dataType="Byte" band="{b}"><ColorInterp>{ci}</ColorInterp>')
        if b < 4:
            for ty in range(0, n, side):
                for tx in range(0, n, side):
                    w, h = min(side, n - tx), min(side, n - ty)
                    vrt.append(f'<SimpleSource><SourceFilename>{raw}</SourceFilename>'
                               f'<SourceBand>{b}</SourceBand>'
                               f'<SrcRect xOff="0" yOff="0" xSize="{w}" ySize="{h}"/>'
                               f'<DstRect xOff="{tx}" yOff="{ty}" xSize="{w}" ySize="{h}"/></SimpleSource>')
        else:
            vrt.append(f'<SimpleSource resampling="nearest"><SourceFilename>{folder / "alpha.bin"}'
                       f'</SourceFilename><SourceBand>1</SourceBand>'
                       f'<SrcRect xOff="0" yOff="0" xSize="{m}" ySize="{m}"/>'
                       f'<DstRect xOff="0" yOff="0" xSize="{n}" ySize="{n}"/></SimpleSource>')
        vrt.append("</VRTRasterBand>")
    vrt.append("</VRTDataset>")
    (folder / "src.vrt").write_text("\n".join(vrt))
    ortho = folder / "ortho.tif"
    run("gdal_translate", "-q", "-a_srs", "EPSG:32648", "-a_ullr", ORIGIN[0], ORIGIN[1],
        ORIGIN[0] + n * RES, ORIGIN[1] - n * RES, "-co", "TILED=YES", "-co", "BLOCKXSIZE=512",
        "-co", "BLOCKYSIZE=512", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
        "-co", "BIGTIFF=IF_SAFER", folder / "src.vrt", ortho)
    return ortho, alpha


CHILD = r"""
import json, resource, sys, time
import numpy as np
from velmora.photo import cressin
op, ortho, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = time.perf_counter()
if op == "crop":
    alpha = np.fromfile(sys.argv[4], np.uint8)
    m = int(round(alpha.size ** 0.5))
    alpha = alpha.reshape(m, m)
    cov = cressin.Coverage(n, n, 0.1, 500000.0, 2000000.0)
    for y0 in range(0, n, 1024):
        for x0 in range(0, n, 1024):
            h, w = min(1024, n - y0), min(1024, n - x0)
            yy = (np.arange(y0, y0 + h) * m // n)[:, None]
            xx = (np.arange(x0, x0 + w) * m // n)[None, :]
            inside = alpha[yy, xx] > 0
            ring = np.minimum(3, 1 + ((np.arange(y0, y0 + h)[:, None] // 700 + np.arange(x0, x0 + w)[None, :] // 900) % 4))
            cov.add(y0, x0, np.where(inside, ring, 0).astype(np.uint8))
    t = time.perf_counter()  # the cut alone
    cressin.crop_outputs(cov, ortho, progress=lambda s: None)
    dt = time.perf_counter() - t
    cressin.save_coverage(cov, ortho, crop_run=3)
elif op == "recrop":
    cressin.recrop(ortho, [ortho], int(sys.argv[4]), progress=lambda s: None)
elif op == "cog":
    cressin._rewrite_cog(ortho, "ortho")
if op != "crop":
    dt = time.perf_counter() - t
print(json.dumps({"s": dt, "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def child(*args):
    # Run outside the source tree, so that the installed package is imported.
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], check=True,
                         capture_output=True, text=True, cwd=tempfile.gettempdir()).stdout
    return json.loads(out.strip().splitlines()[-1])


def timed(*args):
    t = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, args)], check=True,
                       capture_output=True, text=True)
    return {"s": time.perf_counter() - t, "rss_mb": int(r.stderr.strip().splitlines()[-1]) / 1024}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=30000)
    ap.add_argument("--dir", type=Path, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the files")
    a = ap.parse_args()
    folder = Path(a.dir or tempfile.mkdtemp(prefix="cressin_bench_"))
    folder.mkdir(parents=True, exist_ok=True)
    n = a.size
    try:
        t = time.perf_counter()
        ortho, _ = make_ortho(folder, n)
        print(f"orthophoto {n} x {n} RGBA: {ortho.stat().st_size / 2**20:.0f} MiB, built in "
              f"{time.perf_counter() - t:.1f} s", flush=True)
        pristine = folder / "pristine.tif"
        shutil.copy(ortho, pristine)

        gdal_b4 = timed("gdal_translate", "-q", "-b", "4", "-co", "TILED=YES", "-co", "BLOCKXSIZE=512",
                        "-co", "BLOCKYSIZE=512", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
                        "-co", "BIGTIFF=IF_SAFER", pristine, folder / "b4.tif")
        # The crop as the driver runs it: coverage gathered tile by tile (not timed), then
        # the cut at level 3 and the coverage file.
        crop = child("crop", ortho, n, folder / "alpha.bin")
        shutil.copy(pristine, ortho)  # the re-crop starts from an uncut result
        first = child("recrop", ortho, n, 3)   # backup + cut
        again = child("recrop", ortho, n, 2)   # restore + cut
        undo = child("recrop", ortho, n, 0)    # restore
        cog = child("cog", ortho, n)
        gdal_cog = timed("gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE",
                         "-co", "BLOCKSIZE=512", "-co", "OVERVIEW_RESAMPLING=AVERAGE",
                         "-co", "NUM_THREADS=ALL_CPUS", "-co", "BIGTIFF=IF_SAFER", pristine,
                         folder / "gdal_cog.tif")

        strip_mb = 512 * n * (4 + 1 + 1) / 2**20
        cache_mb = float(os.environ.get("GDAL_CACHEMAX", 0) or 0) or None
        print(f"one strip: {strip_mb:.0f} MiB; GDAL cache: "
              f"{'%g MiB' % cache_mb if cache_mb else 'default (5 % of RAM)'}")
        ref = gdal_b4["s"]
        rows = [("gdal_translate -b 4", gdal_b4, None),
                ("crop_outputs (level 3)", crop, crop["s"] / ref),
                ("recrop 0 -> 3 (backup + cut)", first, first["s"] / ref),
                ("recrop 3 -> 2 (restore + cut)", again, again["s"] / ref),
                ("recrop 2 -> 0 (restore)", undo, undo["s"] / ref),
                ("gdal_translate -of COG", gdal_cog, None),
                ("_rewrite_cog", cog, cog["s"] / gdal_cog["s"])]
        for name, r, ratio in rows:
            extra = f"  ratio {ratio:.2f}" if ratio is not None else ""
            print(f"{name:32s} {r['s']:8.2f} s  peak {r['rss_mb']:7.0f} MiB{extra}")
    finally:
        if not a.keep and a.dir is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
