"""Synthetic flights from the project's generator simflight, generated once per set of
arguments (and per build of the generator) and kept in a cache folder."""
from __future__ import annotations

import hashlib
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

# Faults of real consumer-drone folders in combination, as the heading check's table has them
# (bench/headings_bench.py and bench/sfm_bench.py --faults): a line half a turn off (the
# middle, the first or the last of three), three photos a quarter turn off, no lens data or
# no calibration, plain 3 m GNSS; and the same flight with every record right. The flights
# have COMBINED_LINES lines, so that line 3 is the last one flown.
COMBINED_FAULTS = {
    "line2-180": ["--yaw-error", "2:180"],
    "line1-180+no-dewarp+gnss3": ["--yaw-error", "1:180", "--no-dewarp", "--gnss", "3"],
    "line-last-180+outliers+no-calibration": ["--yaw-error", "3:180", "--attitude-outliers", "3:90",
                                              "--no-calibration", "--gnss", "3"],
    "outliers+no-dewarp+gnss3": ["--attitude-outliers", "3:90", "--no-dewarp", "--gnss", "3"],
    "records-right": [],
}
COMBINED_LINES = 3
# A recorded focal length 10 % long (every EXIF and XMP focal; the photos drawn by the true
# camera), alone and with the combined table's faults, in the same three lines; and the
# twins with the focal recorded right.
FOCAL_FAULTS = {
    "records-right": [],
    "gnss3": ["--gnss", "3"],
    "no-calibration+gnss3": ["--no-calibration", "--gnss", "3"],
    "focal+10": ["--focal-error", "10"],
    "focal+10+gnss3": ["--focal-error", "10", "--gnss", "3"],
    "focal+10+line2-180": ["--focal-error", "10", "--yaw-error", "2:180"],
    "focal+10+line2-180+no-dewarp+gnss3": ["--focal-error", "10", "--yaw-error", "2:180", "--no-dewarp",
                                           "--gnss", "3"],
    "focal+10+no-calibration+gnss3": ["--focal-error", "10", "--no-calibration", "--gnss", "3"],
    "focal-10+no-calibration+gnss3": ["--focal-error", "-10", "--no-calibration", "--gnss", "3"],
}


def simflight_exe() -> str | None:
    cand = Path(sys.executable).parent / "simflight"
    if cand.exists():
        return str(cand)
    return shutil.which("simflight")


def _sha1(path: str) -> str:
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def flight(cache: Path, photos: int, width: int, height: int, seed: int, threads: int,
           log=print, extra=(), tag="") -> tuple[Path, dict]:
    """The folder of the flight with these settings (generated when missing) and its record.
    `extra`: further simflight options (a fault of real flights), named `tag` in the folder."""
    exe = simflight_exe()
    if exe is None:
        raise RuntimeError("simflight is not installed: run make build")
    args = ["--photos", str(photos), "--width", str(width), "--height", str(height), "--seed", str(seed),
            *extra]
    exe_sha = _sha1(exe)
    key = hashlib.sha1(("\0".join(args) + "\0" + exe_sha).encode()).hexdigest()[:12]
    folder = cache / f"flight-{photos}x{width}x{height}-s{seed}{'-' + tag if tag else ''}-{key}"
    record_path = folder / "bench-flight.json"
    if (folder / "truth.json").exists() and record_path.exists():
        rec = json.loads(record_path.read_text())
        rec["cached"] = True
        return folder, rec
    cache.mkdir(parents=True, exist_ok=True)
    tmp = folder.with_name(folder.name + ".part")
    shutil.rmtree(tmp, ignore_errors=True)
    log(f"  generating {photos} photos of {width}x{height} with simflight ...")
    t0 = time.perf_counter()
    r = subprocess.run([exe, "--out", str(tmp), *args, "--threads", str(threads)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"simflight failed ({r.returncode}): {r.stderr.strip()}")
    rec = {"args": args, "simflight_sha1": exe_sha, "generation_s": time.perf_counter() - t0,
           "simflight_summary": r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""}
    (tmp / "bench-flight.json").write_text(json.dumps(rec, indent=1) + "\n")
    shutil.rmtree(folder, ignore_errors=True)
    tmp.rename(folder)
    rec["cached"] = False
    return folder, rec
