"""Runs every benchmark in this folder (bench/*_bench.py), one after another."""
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
status = 0
for script in sorted(here.glob("*_bench.py")):
    print(f"== {script.name}", flush=True)
    r = subprocess.run([sys.executable, str(script)] + sys.argv[1:])
    status = status or r.returncode
sys.exit(status)
