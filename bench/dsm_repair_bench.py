"""Water and low-texture flattening and pit removal of velmora.photo.lumarch, one run:

    .venv/bin/python bench/dsm_repair_bench.py [--quick] [--cells N]

- flatten_lowtex + remove_pits on a synthetic DSM of N cells (default 64 M; 4 M with
  --quick) holding ponds, sand patches and planted pits, against a scipy implementation
  of the same steps (opening, labelling, per-region percentiles and plane fits, Gaussian
  soft edge with the nearest-plane extension by a full distance transform, 5 m median);
- peak resident memory of each against the grids the steps must hold.

- texture_map over the photographs of a synthetic flight (130, or 20 with --quick) on its
  sparse DSM, against decoding the same files alone (image_means, 1/8 decode) as the
  floor the map's own reduced decoding cannot go below.
"""
import argparse
import resource
import sys
import time

import tempfile
from pathlib import Path

import numpy as np
from scipy import ndimage as ndi

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))


def synthetic(cells, res=0.5, seed=0):
    rng = np.random.default_rng(seed)
    side = int(np.sqrt(cells))
    Z = (10 + rng.normal(0, 0.05, (side, side))).astype(np.float32)
    tex = np.full(Z.shape, 20.0, np.float32)
    bright = np.full(Z.shape, 150.0, np.float32)
    for _ in range(max(1, side // 200)):
        r, c = rng.integers(0, side - 120, 2)
        h, w = rng.integers(30, 110, 2)
        dark = rng.random() < 0.6
        Z[r:r + h, c:c + w] = (9.0 if dark else 10.3) + rng.normal(0, 0.5, (h, w))
        tex[r:r + h, c:c + w] = 1.0
        bright[r:r + h, c:c + w] = 50.0 if dark else 200.0
    pits = rng.integers(0, side, (side, 2))
    Z[pits[:, 0], pits[:, 1]] -= 4.0
    return (0.0, side * res, Z, res, np.ones(Z.shape, np.uint8)), tex, bright


def scipy_steps(dsm, tex, bright):
    """The same steps with scipy: the reference the engine is held against."""
    x0, y1, Z, res, sup = dsm
    low = ndi.binary_opening((np.nan_to_num(tex, nan=99.0) < 3.0) & (sup > 0))
    lab, n = ndi.label(low)
    Zn = Z.copy()
    out = np.zeros(Z.shape, bool)
    plane = np.zeros(Z.shape, np.float32)
    for k, sl in enumerate(ndi.find_objects(lab)):
        box = tuple(slice(max(s.start - 3, 0), s.stop + 3) for s in sl)
        reg = lab[box] == k + 1
        if reg.sum() * res * res < 25.0:
            continue
        ring = ndi.binary_dilation(reg, iterations=2) & ~reg & ~low[box]
        zr, zin = Z[box][ring], Z[box][reg]
        if zr.size < 8:
            continue
        lo = np.percentile(zr, 25)
        gy, gx = np.nonzero(reg)
        A = np.c_[gx * res, gy * res, np.ones(gx.size)]
        cf = np.linalg.lstsq(A, zin, rcond=None)[0]
        if np.percentile(np.abs(A @ cf - zin), 90) <= 0.5 or np.nanmean(bright[box][reg]) >= 110:
            continue
        plane[box][reg] = lo
        out[box] |= reg
    w = ndi.gaussian_filter(out.astype(np.float32), 2.0)
    w = np.where(out, 1.0, np.minimum(2 * w, 1.0)) * ndi.binary_dilation(out, iterations=4)
    _, (ir, ic) = ndi.distance_transform_edt(~out, return_indices=True)
    Zn = (1 - w) * Zn + w * plane[ir, ic]
    med = ndi.median_filter(Zn, 11)
    pit = (med - Zn > 1.5) & ndi.binary_dilation(out, iterations=10)
    return Zn, pit


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cells", type=float, default=None)
    a = ap.parse_args()
    cells = int(a.cells or (4e6 if a.quick else 64e6))
    dsm, tex, bright = synthetic(cells)
    print(f"grid {dsm[2].shape}, {dsm[2].size / 1e6:.1f} M cells, base RSS {peak_mb():.0f} MB")

    from velmora.photo import lumarch as L
    t = time.perf_counter()
    out, done, frac, mask = L.flatten_lowtex(dsm, tex, bright=bright, water_v=110.0)
    t_flat = time.perf_counter() - t
    t = time.perf_counter()
    _, pits = L.remove_pits(out, near=mask if mask.any() else None)
    t_pits = time.perf_counter() - t
    rss_engine = peak_mb()
    print(f"engine: flatten {t_flat:.2f} s ({done} regions, {frac:.3%}), pits {t_pits:.2f} s "
          f"({pits} removed), peak RSS {rss_engine:.0f} MB")
    t = time.perf_counter()
    scipy_steps(dsm, tex, bright)
    t_ref = time.perf_counter() - t
    print(f"scipy:  {t_ref:.2f} s, peak RSS {peak_mb():.0f} MB; "
          f"ratio engine/scipy {(t_flat + t_pits) / t_ref:.2f}")
    import _simflight
    from _dense_flight import sweep_dsm, true_record
    root = Path(tempfile.gettempdir()) / "velmora-bench-flights"
    fl = _simflight.cached_flight(root, _simflight.flight_args(photos=20 if a.quick else 130))
    F, _ = true_record(fl)
    dsm0 = sweep_dsm(F)
    t = time.perf_counter()
    L.texture_map(F, dsm0, lambda s: None)
    t_tex = time.perf_counter() - t
    t = time.perf_counter()
    L.image_means(F)
    t_dec = time.perf_counter() - t
    print(f"texture_map: {len(F.paths)} photos {t_tex:.2f} s; 1/8 decode alone {t_dec:.2f} s, "
          f"ratio {t_tex / t_dec:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
