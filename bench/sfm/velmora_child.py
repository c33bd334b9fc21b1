"""Runs velmora's run_fennik on one flight in a process of its own (so that its peak memory is
its own), timestamping every progress line. Started by velmora_side.py:

    python velmora_child.py --images DIR --out DIR [--max-points N] [--seed S]

Exit status 3: velmora's run_fennik is not built yet, or a step of it is not (then the lines
up to that step are still written).
"""
import argparse
import json
import sys
import threading
import time
import traceback
from pathlib import Path

NOT_BUILT = 3


def vm_hwm_mib() -> float:
    """Peak resident set of this process so far."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--max-points", type=int, default=None)
    ap.add_argument("--seed", type=int, default=0)
    a = ap.parse_args()
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        import velmora.photo.fennik as fennik
        run_fennik = fennik.run_fennik
    except (ImportError, AttributeError) as e:
        print(f"velmora: run_fennik is not built yet ({type(e).__name__}: {e})", flush=True)
        return NOT_BUILT
    import numpy as np

    files = sorted(str(p) for p in Path(a.images).iterdir() if p.suffix.lower() in (".jpg", ".jpeg"))
    lines = []
    lock = threading.Lock()
    t0 = time.perf_counter()

    def progress(text):
        # Called from the driver and from the feature and matching workers.
        t = time.perf_counter() - t0
        hwm = vm_hwm_mib()
        with lock:
            lines.append((t, hwm, str(text)))
            print(f"[{t:9.2f}s] {text}", flush=True)

    kw = {"progress": progress, "seed": a.seed}
    if a.max_points is not None:
        kw["max_points"] = a.max_points
    status = 0
    result = None
    try:
        result = run_fennik(files, **kw)
    except NotImplementedError as e:
        # A step of the driver that is not built yet: the stages before it were still timed.
        print(f"velmora: run_fennik is not built yet ({e})", flush=True)
        (out / "error.txt").write_text(f"{type(e).__name__}: {e}\n")
        status = NOT_BUILT
    except BaseException as e:  # the failure is a figure of the benchmark, not a crash of it
        traceback.print_exc()
        (out / "error.txt").write_text(f"{type(e).__name__}: {e}\n")
        status = 1
    run_s = time.perf_counter() - t0
    meta = {"run_s": run_s, "files": len(files), "lines": lines, "peak_mib_end": vm_hwm_mib(),
            "reg_min_obs": int(getattr(fennik, "REG_MIN_OBS", 30))}
    if result is not None:
        arrays = {}
        for key in ("C", "R", "err", "nobs", "err_cam", "f", "k", "origin", "X"):
            if key in result:
                arrays[key] = np.asarray(result[key])
        arrays["paths"] = np.array([str(p) for p in result.get("paths", [])], dtype=str)
        np.savez(out / "result.npz", **arrays)
        # The run's archive as well, for the benches that start from one (ortho_bench.py).
        fennik.save_archive(result, str(out / "fennik.npz"))
        for key in ("epsg", "sf", "err_med", "err_rms", "n_points", "n_tracks_ba", "thr_adaptive"):
            if key in result:
                v = result[key]
                meta[key] = v.item() if hasattr(v, "item") else v
        # the block's median centre offset from the recorded positions, in their sigmas
        # (a build without the figure gives none)
        if hasattr(fennik, "centre_agreement"):
            meta["centre_sigmas"] = float(fennik.centre_agreement(result)[0])
    (out / "run.json").write_text(json.dumps(meta) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
