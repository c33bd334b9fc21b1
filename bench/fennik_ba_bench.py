"""Seconds per bundle adjustment for 100, 300 and 1000 cameras, exact Schur path versus
the trust-region path: runs the C++ benchmark of the build folder (bench/fennik_ba_bench)."""
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
# The build folder the Makefile and pyproject.toml name.
exe = root / "build" / "release" / "bench" / "fennik_ba_bench"
if not exe.exists():
    print("fennik_ba_bench is not built (run make build first)")
    sys.exit(1)
sys.exit(subprocess.run([str(exe)] + sys.argv[1:], stderr=subprocess.DEVNULL).returncode)
