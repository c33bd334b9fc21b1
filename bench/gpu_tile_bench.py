"""Tile engine of velmora.core.gpu (OpenCL) against the processor path, one run:

    .venv/bin/python bench/gpu_tile_bench.py [--quick] [--threads T]

The device's own threads are capped at T (POCL_MAX_PTHREAD_COUNT, for PoCL's CPU device),
the processor path runs the sweep on T threads. Reported, side by side:
- tiles a second: the engine's `tile_volume` on the tiles of the sweep (recorded from a
  sweep, then replayed one after another) against the whole processor sweep on T threads
  (its tiles over its time; the sweep's own filling is included);
- the engine's bytes moved per tile (base heights, cameras and per-level scalars in,
  volume out; photographs stay on the device) against the volume's own size;
- the largest difference between the engine's volumes and the surface of both sweeps.
On PoCL's CPU device parity is the most to expect. The full run uses a 40-photo
2000 x 1500 flight; --quick a 40-photo 600 x 450 one.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--dir", default=None, help="flight cache folder")
    args = ap.parse_args()
    # Read by PoCL when its device starts: set before the module is imported.
    os.environ.setdefault("POCL_MAX_PTHREAD_COUNT", str(args.threads))

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "photo"))
    import numpy as np
    import _simflight
    from _dense_flight import sweep_dsm, true_record
    from velmora.core import gpu
    from velmora.photo import lumarch as L

    devices = gpu.available()
    if not devices:
        print("no OpenCL device: nothing to compare")
        return 0
    dev = devices[0]
    opts = dict(photos=40, width=600, height=450) if args.quick else dict(photos=40, width=2000, height=1500)
    root = Path(args.dir or tempfile.gettempdir()) / "velmora-bench-flights"
    fl = _simflight.cached_flight(root, _simflight.flight_args(**opts))
    F, _ = true_record(fl)
    gray = L.prepare_gray(F, 0.25 if args.quick else 0.1)[0]
    dsm0 = sweep_dsm(F, res=0.5 if args.quick else 0.25)
    print(f"flight {opts}, grid {dsm0[2].shape}, device {dev.name.strip()!r}, threads {args.threads}")

    # The processor sweep on T threads.
    L.USE_GPU = False
    L.WORKERS = args.threads
    lines = []
    t = time.perf_counter()
    ref, _ = L.dense_dsm(F, dsm0, lines.append, gray)
    t_cpu = time.perf_counter() - t
    ntile = int([l for l in lines if l.startswith("  DSM day o ")][-1].split("/")[1])

    # The sweep with a recording engine: every tile the engine's thread takes is kept.
    calls = []

    class Recording(gpu.DenseGPU):
        def tile_volume(self, *a, **kw):
            calls.append((a, kw))
            return super().tile_volume(*a, **kw)

    real = gpu.DenseGPU
    gpu.DenseGPU = Recording
    L.USE_GPU = True
    L.WORKERS = 2
    got, _ = L.dense_dsm(F, dsm0, lambda s: None, gray)
    gpu.DenseGPU = real
    levels = np.arange(-L.DENSE_ZR, L.DENSE_ZR + L.DENSE_DZ / 2, L.DENSE_DZ)
    t = time.perf_counter()
    e = gpu.DenseGPU(dev, F, gray, levels)
    t_make = time.perf_counter() - t
    moved, size, t_gpu = 0, 0, 0.0
    for a, kw in calls:
        t = time.perf_counter()
        vol = e.tile_volume(*a, **kw)
        t_gpu += time.perf_counter() - t
        moved += sum(e.last_bytes)
        size += vol.nbytes
    n = max(len(calls), 1)
    cpu_rate, gpu_rate = ntile / t_cpu, len(calls) / max(t_gpu, 1e-9)
    print(f"engine made in {t_make:.2f} s (program build and photographs uploaded)")
    print(f"tiles/s: engine {gpu_rate:.2f} ({len(calls)} tiles), processor on {args.threads} threads "
          f"{cpu_rate:.2f} ({ntile} tiles); ratio engine/processor {gpu_rate / cpu_rate:.2f}")
    print(f"bytes moved per tile {moved / n / 1e6:.3f} MB against the volume's {size / n / 1e6:.3f} MB "
          f"(ratio {moved / max(size, 1):.2f})")
    d = np.abs(got[2] - ref[2])
    print(f"surface with the engine against the processor's: max |dZ| {np.nanmax(d):.3g} m, "
          f"median {np.nanmedian(d):.3g} m")
    return 0


if __name__ == "__main__":
    sys.exit(main())
