"""Seam optimiser: 2 sweeps of expansion moves, the engine against the same moves in NumPy and
SciPy (bench/seams_ref.py), and each move against one bare BK max-flow of the same size.

    python bench/seams_bench.py            200 layers of 256 x 256 over a 3000 x 3000 grid
    python bench/seams_bench.py --small    30 layers of 96 x 96 over 600 x 600 (a quick look)
    python bench/seams_bench.py --no-ref   the engine and the floor only

Each implementation runs in a process of its own, so that its peak memory is its own. The
labels of both must be identical.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

here = Path(__file__).resolve().parent
root = here.parent


def config(small):
    return dict(n=30, side=96, grid=600) if small else dict(n=200, side=256, grid=3000)


def make_layers(Layer, n, side, grid, seed=5):
    """Photographs on a jittered lattice over a smooth texture, each with its own exposure and
    noise, weights falling off from the box centre."""
    rng = np.random.default_rng(seed)
    coarse = rng.uniform(40, 220, size=(grid // 24 + 2, grid // 24 + 2, 3)).astype(np.float32)
    yy = np.linspace(0, coarse.shape[0] - 1.001, grid)
    i0 = yy.astype(int)
    f = (yy - i0).astype(np.float32)
    tex = coarse[i0] * (1 - f)[:, None, None] + coarse[i0 + 1] * f[:, None, None]
    tex = tex[:, i0] * (1 - f)[None, :, None] + tex[:, i0 + 1] * f[None, :, None]
    per_row = int(np.ceil(np.sqrt(n)))
    step = (grid - side) / max(per_row - 1, 1)
    r = np.hypot(*np.mgrid[-1 : 1 : side * 1j, -1 : 1 : side * 1j])
    layers = []
    for k in range(n):
        r0 = int(min(grid - side, max(0, (k // per_row) * step + rng.integers(-8, 9))))
        c0 = int(min(grid - side, max(0, (k % per_row) * step + rng.integers(-8, 9))))
        rgb = tex[r0 : r0 + side, c0 : c0 + side] * rng.uniform(0.9, 1.1) + rng.normal(0, 3, (side, side, 3))
        w = np.clip(0.7 - 0.3 * r * rng.uniform(0.8, 1.2), 0, None)
        layers.append(Layer(r0, c0, np.clip(rgb, 0, 255), w))
    return layers


def reset_peak():
    """Restarts the peak resident size from the current one (Linux)."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass


def peak_mb():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def run_one(impl, small, out):
    """Child process: one implementation, times and peak memory at the end of each sweep."""
    cfg = config(small)
    if impl == "engine":
        from velmora.photo import seams

        layers = make_layers(seams.Layer, **cfg)
        reset_peak()
        base = peak_mb()
        marks = []
        t0 = time.perf_counter()

        def progress(f):
            if abs(f * 2 - round(f * 2)) < 1e-9 and f > 0:
                marks.append((time.perf_counter() - t0, peak_mb() - base))

        lab = seams.optimize(layers, cfg["grid"], cfg["grid"], progress=progress)
    else:
        sys.path.insert(0, str(here))
        import seams_ref

        class Layer:
            def __init__(self, r0, c0, rgb, w):
                self.r0, self.c0 = r0, c0
                self.rgb, self.w = np.array(rgb, np.float32), np.array(w, np.float32)
                self.h, self.wd = self.w.shape
                self.pen = None

        layers = make_layers(Layer, **cfg)
        reset_peak()
        base = peak_mb()
        marks = []
        t0 = time.perf_counter()
        lab = seams_ref.optimize(layers, cfg["grid"], cfg["grid"],
                                 on_sweep=lambda s: marks.append((time.perf_counter() - t0, peak_mb() - base)))
    np.save(out, lab)
    sweeps = [(t - (marks[i - 1][0] if i else 0.0), m) for i, (t, m) in enumerate(marks)]
    print(json.dumps({"sweeps": sweeps, "moves_per_sweep": cfg["n"]}))


def floor(side):
    exe = root / "build" / "release" / "bench" / "seams_floor_bench"  # make build's folder
    if not exe.exists():
        return None
    out = subprocess.run([str(exe), str(side + 2), str(side + 2)], capture_output=True, text=True).stdout.split()
    return float(out[0]) if out else None


def main(argv):
    if argv and argv[0] == "--child":
        run_one(argv[1], argv[2] == "small", argv[3])
        return 0
    small, ref = "--small" in argv, "--no-ref" not in argv
    cfg = config(small)
    print(f"seams: {cfg['n']} layers of {cfg['side']} x {cfg['side']} over {cfg['grid']} x {cfg['grid']}, 2 sweeps")
    results = {}
    with tempfile.TemporaryDirectory() as d:
        for impl in ["engine"] + (["ref"] if ref else []):
            out = Path(d) / f"{impl}.npy"
            r = subprocess.run([sys.executable, __file__, "--child", impl, "small" if small else "full", str(out)],
                               capture_output=True, text=True, cwd=d)
            if r.returncode != 0:
                print(r.stderr)
                return 1
            results[impl] = json.loads(r.stdout.strip().splitlines()[-1])
            results[impl]["lab"] = np.load(out)
    eng = results["engine"]
    for s, (t, m) in enumerate(eng["sweeps"]):
        line = f"  sweep {s}: engine {t:8.2f} s, peak +{m:7.1f} MB"
        if ref and s < len(results["ref"]["sweeps"]):
            rt, rm = results["ref"]["sweeps"][s]
            line += f" | reference {rt:8.2f} s, peak +{rm:7.1f} MB | time x{rt / t:6.1f}, memory x{rm / max(m, 1e-3):6.2f}"
        print(line)
    status = 0
    if ref:
        same = np.array_equal(eng["lab"], results["ref"]["lab"])
        print(f"  labels identical: {same}")
        status = 0 if same else 1
    f = floor(cfg["side"])
    if f:
        per_move = eng["sweeps"][0][0] / eng["moves_per_sweep"]
        print(f"  per move {per_move * 1e3:.1f} ms against one bare BK max-flow on a "
              f"{cfg['side'] + 2} x {cfg['side'] + 2} grid {f * 1e3:.1f} ms: x{per_move / f:.2f}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
