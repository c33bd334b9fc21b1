"""Orthophoto tile throughput on a synthetic flight, through the C++ benchmark ortho_tile_bench.

The renderer runs on one core with the flight's true cameras and surface. It prints, side by
side in one run: the render with a warm cache against its floor (one cv::remap of the same maps
per contributing photograph), the render with a cold cache against cv::imread of the needed
photographs at their reduction, and the DEFLATE writes of the tiles against the render time.

    python bench/ortho_tile_bench.py [--quick] [--digest]

With --digest it prints instead one digest of the rendered tiles' bytes per blend scheme and
option set: two builds that render alike print the same digests.
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

root = Path(__file__).resolve().parent.parent


def tool(name: str, folder: str) -> Path | None:
    for cand in (root / "build" / "release" / folder / name, Path(sys.executable).parent / name):
        if cand.exists():
            return cand
    found = shutil.which(name)
    return Path(found) if found else None


def main(argv: list[str]) -> int:
    quick = "--quick" in argv
    exe = tool("ortho_tile_bench", "bench")
    sim = tool("simflight", "tools/simflight")
    if exe is None or sim is None:
        print("ortho_tile_bench: build the project first (make build)")
        return 1
    # Full size: 40 photographs of 4000 x 3000 rendered at 3 cm in 1024-pixel tiles.
    photos, width, height, res, tile = (12, 800, 600, "0.1", "512") if quick else (40, 4000, 3000, "0.03", "1024")
    with tempfile.TemporaryDirectory() as d:
        flight = Path(d) / "flight"
        subprocess.run([str(sim), "--out", str(flight), "--photos", str(photos), "--width", str(width),
                        "--height", str(height), "--dist", "0,0,0,0,0"], check=True, stdout=subprocess.DEVNULL)
        r = subprocess.run([str(exe), str(flight), res, tile] + (["--digest"] if "--digest" in argv else []))
        return r.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
