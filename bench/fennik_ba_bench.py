"""Seconds per bundle adjustment for 100, 300 and 1000 cameras, exact Schur path versus
the trust-region path: runs the C++ benchmark of the build folder (bench/fennik_ba_bench)."""
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
build = subprocess.run([str(root / "scripts" / "builddir")], capture_output=True, text=True).stdout.strip()
exe = root / build / "bench" / "fennik_ba_bench" if build else None
if not exe or not exe.exists():
    print("fennik_ba_bench is not built (run make build first)")
    sys.exit(1)
sys.exit(subprocess.run([str(exe)] + sys.argv[1:], stderr=subprocess.DEVNULL).returncode)
