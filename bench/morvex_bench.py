"""Base-map alignment: where the time of one estimate goes, templates per second against
one FFT correlation per search window, and six download threads against one.

    .venv/bin/python bench/morvex_bench.py [--latency 0.02] [--keep DIR]

Generates the 60-photo flight at 150 m (a frame of about 500 x 600 m) with base-map tiles
moved by a known similarity, serves them from a loopback server with the given latency per
tile, and times `morvex.estimate` on its true orthophoto.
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

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "photo"))
from _tileserver import TileServer  # noqa: E402

from velmora.geodata import tralmet  # noqa: E402
from velmora.photo import morvex  # noqa: E402


def flight(folder):
    exe = shutil.which("simflight", path=os.path.dirname(sys.executable)) or shutil.which("simflight")
    if not exe:
        sys.exit("simflight is not installed: run make build")
    if not (folder / "truth.json").exists():
        subprocess.run([exe, "--out", str(folder), "--photos", "60", "--altitude", "150", "--width", "800",
                        "--height", "600", "--ss", "1", "--ortho-cell", "0.25", "--xyz", "tiles",
                        "--xyz-similarity", "5,-2,0.3,1.002"], check=True, stdout=subprocess.DEVNULL)
    return folder


def bounds(path):
    g = json.loads(subprocess.run(["gdalinfo", "-json", str(path)], check=True, capture_output=True,
                                  text=True).stdout)
    c, a, _, f, _, e = g["geoTransform"]
    w, h = g["size"]
    return (c, f + h * e, c + w * a, f)


def tiles(b, epsg, z):
    from pyproj import Transformer
    tr = Transformer.from_crs(epsg, 4326, always_xy=True)
    lon, lat = tr.transform([b[0], b[0], b[2], b[2]], [b[1], b[3], b[1], b[3]])
    x0, y1 = morvex._tile_xy(min(lon), min(lat), z)
    x1, y0 = morvex._tile_xy(max(lon), max(lat), z)
    return [(x, y) for x in range(x0, x1 + 1) for y in range(y0, y1 + 1)]


def fft_correlations(n, P=28, SR=180, seed=0):
    """Seconds for n normalised-numerator correlations of a 2P template in a 2P+2SR window by FFT."""
    rng = np.random.default_rng(seed)
    win = rng.integers(0, 255, (2 * P + 2 * SR, 2 * P + 2 * SR)).astype(np.float64)
    tpl = rng.integers(0, 255, (2 * P, 2 * P)).astype(np.float64)
    t = time.perf_counter()
    for _ in range(n):
        W = np.fft.rfft2(win)
        T = np.fft.rfft2(tpl - tpl.mean(), s=win.shape)
        np.fft.irfft2(W * np.conj(T), s=win.shape)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--latency", type=float, default=0.02)
    ap.add_argument("--keep", type=Path, help="keep the flight in this folder")
    a = ap.parse_args()
    root = a.keep or Path(tempfile.mkdtemp(prefix="morvex-bench-"))
    f = flight(root / "flight")
    ortho = f / "ortho.tif"
    with TileServer(f / "tiles", latency=a.latency) as srv:
        os.environ["VELMORA_TILE_CACHE"] = str(root / "cache-est")
        t = time.perf_counter()
        res = morvex.estimate(ortho, srv.url, progress=lambda s: None)
        total = time.perf_counter() - t
        tm = dict(morvex._LAST_TIMING)
        print(f"estimate {total:.2f} s: ok {res['ok']}, {res['matches']} pairs, shift {res.get('shift_center')}")
        for k in ("download", "warp_read", "corners", "match", "fit"):
            print(f"  {k:10s} {tm[k]:7.3f} s")
        n = int(tm["templates"])
        ref = fft_correlations(n)
        print(f"templates: {n} correlated, {n / tm['match']:.0f}/s; one FFT correlation per window: "
              f"{n / ref:.0f}/s (ratio {ref / tm['match']:.2f})")

        # six download threads (the mosaic download) against one thread fetching the same tiles
        b, epsg = bounds(ortho), json.loads((f / "truth.json").read_text())["epsg"]
        os.environ["VELMORA_TILE_CACHE"] = str(root / "cache-6")
        t = time.perf_counter()
        z = morvex._fetch_basemap(b, f"EPSG:{epsg}", srv.url, "bench", lambda s: None)[3]
        six = time.perf_counter() - t
        keys = tiles(b, epsg, z)
        os.environ["VELMORA_TILE_CACHE"] = str(root / "cache-1")
        t = time.perf_counter()
        for x, y in keys:
            tralmet.fetch_url_tile(srv.url, "bench", z, x, y)
        one = time.perf_counter() - t
        print(f"download of {len(keys)} tiles at zoom {z}, {a.latency * 1000:.0f} ms latency: six threads "
              f"{six:.3f} s, one thread {one:.3f} s (ratio {one / six:.1f}, target >= 4)")


if __name__ == "__main__":
    main()
