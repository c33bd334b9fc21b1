"""PatchMatch depth maps on the OpenCL device: a 1200 x 900 reference with 4 sources and 6
iterations, on a textured plane tilted 20 degrees and on a photo of the default synthetic
flight. Runs the C++ benchmark of the build folder (bench/sorvil_bench), which times full
and windowed engines and the builds of a first and a second engine, and sets the time
against its floor: the floating-point operations of the cost evaluations the run makes
(counted by a host port of the kernels on the same inputs) at the multiply-add peak of
the device, timed in the same run. Aim: floor / time >= 0.25."""
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

root = Path(__file__).resolve().parent.parent
exe = root / "build" / "release" / "bench" / "sorvil_bench"
sys.path.insert(0, str(root / "tests"))
sys.path.insert(0, str(root / "tests" / "photo"))


def flight_views(path):
    """The views file of the most central photo of the default flight and its sources."""
    import _simflight
    from _dense_flight import true_record
    from velmora.dense import sorvil as S

    fl = _simflight.cached_flight(Path(tempfile.gettempdir()) / "velmora-bench-flights", _simflight.flight_args())
    F, _ = true_record(fl)
    # a working pixel finer than any photo's: full-size decodes (1200 x 900)
    views = S.load_views(F, range(len(F.paths)), 0.01, progress=lambda s: None)
    C = np.array([views[k].C for k in views])
    ref = list(views)[int(np.argmin(np.hypot(*(C[:, :2] - C[:, :2].mean(0)).T)))]
    srcs = S.pick_sources(views, ref, float(np.median(F.X[:, 2])))
    dmin, dmax = S.depth_range(F, views[ref])
    with open(path, "wb") as f:
        np.array([dmin, dmax], "<f8").tofile(f)
        np.array([1 + len(srcs)], "<i4").tofile(f)
        for k in [ref] + srcs:
            v = views[k]
            np.array([k, v.w, v.h], "<i4").tofile(f)
            np.array([v.fx, v.fy, v.cx, v.cy], "<f8").tofile(f)
            np.asarray(v.Rcw, "<f8").tofile(f)
            np.asarray(v.C, "<f8").tofile(f)
            np.ascontiguousarray(v.gray, "<i2").tofile(f)


def run(args):
    out = subprocess.run([str(exe)] + args, capture_output=True, text=True)
    if out.returncode:
        sys.exit(out.stderr)
    return json.loads(out.stdout)


def main():
    if not exe.exists():
        print("sorvil_bench is not built (run make build first)")
        return 1
    for name, args in [("plane", [])]:
        print(name, json.dumps(run(args)))
    with tempfile.TemporaryDirectory() as d:
        p = Path(d) / "views.bin"
        flight_views(p)
        print("flight", json.dumps(run(["--views", str(p)])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
