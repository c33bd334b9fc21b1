"""The 2D mosaic's tile phase on a synthetic flight over flat ground (photos placed by the
flight's truth): output MP/s in the feathered, seam-weighted and multiband modes at one
tile thread and at TILE_WORKERS, side by side with the decode floor measured in the same
run (every photo decoded and undistorted once at its reduction); the cache's hit rate and
most concurrent preparations; peak RSS against nw x per-tile + budget; build_seams split
into warps, colour solve and graph cut. Runs the C++ benchmark mosaic2d_render_bench and
prints its JSON record.

    .venv/bin/python bench/mosaic2d_render_bench.py            # 60 photos of 4000 x 3000, --ss 1
    .venv/bin/python bench/mosaic2d_render_bench.py --quick    # 12 photos of 800 x 600
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--photos", type=int)
    ap.add_argument("--workers", type=int, help="tile threads (default: TILE_WORKERS' rule)")
    a = ap.parse_args()
    photos, width, height = (12, 800, 600) if a.quick else (60, 4000, 3000)
    photos = a.photos or photos
    root = Path(__file__).resolve().parent.parent
    exe = root / "build" / "release" / "bench" / "mosaic2d_render_bench"  # make build's folder
    if not exe.exists():
        sys.exit(f"{exe} is missing: run make build")
    sim = Path(sys.executable).parent / "simflight"
    with tempfile.TemporaryDirectory() as td:
        subprocess.run([str(sim), "--out", td, "--photos", str(photos), "--width", str(width), "--height",
                        str(height), "--ss", "1", "--relief", "0", "--buildings", "0", "--trees", "0",
                        "--tilt-sigma", "0"], check=True, capture_output=True)
        gsd = 2 * 80 * 0.7265 / width  # flying height 80 m, 72 degree field of view
        args = [str(exe), td, repr(round(2 * gsd, 4))] + ([str(a.workers)] if a.workers else [])
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rec = json.loads(out)
    rec["flight"] = {"photos": photos, "width": width, "height": height}
    print(json.dumps(rec))
    return 0


if __name__ == "__main__":
    sys.exit(main())
