"""Times the synthetic flight generator: the default small flight, and with --big the 200-photo
flight of 4000 by 3000 pixels used for the large benchmarks.

    .venv/bin/python bench/bench_simflight.py [--big] [--threads N]
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--big", action="store_true", help="also time the 200-photo 4000x3000 flight")
    ap.add_argument("--threads", type=int, default=0, help="worker threads (0: all cores)")
    a = ap.parse_args(argv)
    exe = str(Path(sys.executable).parent / "simflight")
    runs = [("small: 20 photos 1200x900", [])]
    if a.big:
        runs.append(("big: 200 photos 4000x3000", ["--photos", "200", "--width", "4000", "--height", "3000"]))
    for name, args in runs:
        with tempfile.TemporaryDirectory() as d:
            t = time.perf_counter()
            subprocess.run([exe, "--out", d, "--threads", str(a.threads), *args], check=True)
            print(f"{name}: {time.perf_counter() - t:.1f} s")


if __name__ == "__main__":
    main()
