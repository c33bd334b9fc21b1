"""Whole 2D mosaic runs (brasken.run) on synthetic flights over flat ground: the stage
times from the run's metrics file, the output MP/s of the mosaic stage, the run's peak
RSS, the share of the run spent outside features, matching and tiles, and `spans`: the wall
and processor seconds (every thread) from each stage's first progress line to the next. Each run is a
child process, so its peak RSS is its own.

    .venv/bin/python bench/mosaic2d_bench.py             # 60 and 200 photos of 4000 x 3000, --ss 1
    .venv/bin/python bench/mosaic2d_bench.py --quick     # 12 photos of 800 x 600
    .venv/bin/python bench/mosaic2d_bench.py --survey    # 20, 60 and 200 photos of 5472 x 3648
    .venv/bin/python bench/mosaic2d_bench.py --before OTHER/.venv/bin/python
                                     # each flight also run by another build, side by side
    .venv/bin/python bench/mosaic2d_bench.py --flight DIR [--flight DIR ...] [--res-cm CM]
                                     # on given simflight folders (another bench's), at CM
    .venv/bin/python bench/mosaic2d_bench.py --faults [--seeds 1,2,3] [--width 800]
                                     # the heading check's combined-fault flights (2D)

The flights are kept in --cache (default /tmp/velmora-mosaic2d-bench), one folder a size,
so that a second run starts at brasken.run. The mosaic's cell is the run's own (twice the
photos' ground resolution) unless --res-cm gives one.

--faults runs the 2D flights of headings_bench.py's combined-fault table instead (24 photos
in 3 lines, relief 2 m, no buildings, 2 m GNSS unless the row has 3 m; 4:3 and 16:9 at
--width) and adds to each row the headings corrected against the faults simflight made and
the mosaic's window offsets against the true orthophoto after their median shift (median in
metres and pixels, p90 in pixels).
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

# Runs the code argv[1] with the arguments after it in a process of its own and prints its
# output, then [peak RSS KiB, wall s] of that process alone.
MEASURE = r"""
import json, resource, subprocess, sys, time
t0 = time.monotonic()
r = subprocess.run([sys.executable, "-c"] + sys.argv[1:], check=True, capture_output=True,
                   text=True)
print(r.stdout.strip())
print(json.dumps([resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, time.monotonic() - t0]))
"""

CHILD = r"""
import glob, json, sys, time
from velmora.photo import brasken
d, out = sys.argv[1], sys.argv[2]
res_cm = float(sys.argv[3]) if len(sys.argv) > 3 else None
t0 = time.monotonic()
marks = {"corrected": []}
def progress(p, m):
    if m.startswith("  Sua huong ") and ": yaw ghi" in m:
        marks["corrected"].append(m.split()[2].rstrip(":"))
    for key, prefix in (("features", "Tim diem dac trung"), ("matching", "Khop cap anh"),
                        ("adjust", "  Do thi khop: "), ("colour", "Can mau"),
                        ("seams", "Tim duong ghep"), ("tiles", "  Ve "),
                        ("finish", "Tối ưu GeoTIFF")):
        if m.startswith(prefix) and key not in marks:
            marks[key] = time.monotonic() - t0
            marks["cpu_" + key] = time.process_time()
brasken.run(sorted(glob.glob(d + "/images/*.JPG")), out, progress=progress, report=False,
            res_cm=res_cm)
marks["end"] = time.monotonic() - t0
marks["cpu_end"] = time.process_time()
print(json.dumps(marks))
"""


def flight(photos, width, height, td):
    sim = Path(sys.executable).parent / "simflight"
    folder = Path(td) / f"f{photos}_{width}x{height}"
    if not (folder / "truth.json").exists():
        part = folder.with_name(folder.name + ".part")
        subprocess.run(["rm", "-rf", str(part)], check=True)
        subprocess.run([str(sim), "--out", str(part), "--photos", str(photos), "--width",
                        str(width), "--height", str(height), "--ss", "1", "--relief", "0",
                        "--buildings", "0", "--trees", "0", "--tilt-sigma", "0", "--gnss", "2"],
                       check=True, capture_output=True)
        subprocess.run(["rm", "-rf", str(folder)], check=True)
        part.rename(folder)
    return folder


def one(photos, width, height, td, python=sys.executable, given=None, res_cm=None):
    folder = Path(given) if given else flight(photos, width, height, td)
    # A given folder is another bench's: the run writes beside the cache's own flights.
    out = (Path(td) / f"out-{folder.name}" if given else folder / "out") / "m.tif"
    if out.parent.exists():
        subprocess.run(["rm", "-rf", str(out.parent)], check=True)
    # The children's peak RSS is a maximum over all of them, so each run is measured by a
    # fresh process of the build under test that starts it.
    args = [str(folder), str(out)] + ([repr(res_cm)] if res_cm else [])
    r = subprocess.run([python, "-c", MEASURE, CHILD, *args], check=True,
                       capture_output=True, text=True, cwd=td)
    rows = r.stdout.strip().splitlines()
    peak, wall = json.loads(rows[-1])
    marks = json.loads(rows[-2])
    dev = json.loads((out.parent / "m_dev.json").read_text(encoding="utf-8"))
    stages = {s["name"]: s["seconds"] for s in dev["stages"]}
    bmap = next(row["value"] for row in dev["rows"] if row["label"] == "bản đồ")
    mp = bmap["W"] * bmap["H"] / 1e6
    feats = marks["matching"] - marks["features"]
    match = marks["tiles"] - marks["matching"]  # matching, adjustment, grid, colour, seams
    tiles = marks["finish"] - marks["tiles"]
    return {"python": python, "flight": str(folder), "mosaic": str(out), "corrected": marks["corrected"],
            "photos": photos, "width": width,
            "height": height, "res_cm": res_cm,
            "wall_s": round(wall, 2),
            "run_s": round(marks["end"], 2), "stages_s": stages, "mosaic_mp": round(mp, 2),
            "tiles_mp_per_s": round(mp / tiles, 2) if tiles > 0 else None,
            # processor seconds of the process (all its threads) from the tile phase's
            # first line to finishing, and of the whole run
            "tiles_cpu_s": round(marks["cpu_finish"] - marks["cpu_tiles"], 1),
            "run_cpu_s": round(marks["cpu_end"], 1),
            # wall and processor seconds from each mark to the next one the run reached
            "spans": spans(marks),
            "peak_rss_mb": round(peak / 1024, 1),
            "outside_features_matching_tiles": round(1 - (feats + match + tiles) / marks["end"], 3)}


def spans(marks):
    """[name, wall s, processor s] from each progress mark to the next one reached; the
    first measured tile renders before the tile phase's line, so it counts with the seams."""
    keys = [k for k in ("features", "matching", "adjust", "colour", "seams", "tiles", "finish")
            if k in marks] + ["end"]
    return [[a, round(marks[b] - marks[a], 2), round(marks["cpu_" + b] - marks["cpu_" + a], 1)]
            for a, b in zip(keys, keys[1:])]


def fault_rows(a, td):
    """The 2D rows of the heading check's combined-fault table, through one()."""
    here = Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    sys.path.insert(0, str(here.parent / "tests" / "photo"))
    import numpy as np
    from headings_bench import TABLE, faults_of, flight as fault_flight
    from test_brasken_run import offsets
    names = a.flights.split(",") if a.flights else list(TABLE)
    for name in names:
        for seed in (int(v) for v in a.seeds.split(",")):
            for frame, h in (("4:3", a.width * 3 // 4), ("16:9", a.width * 9 // 16)):
                fl = fault_flight(td, name, TABLE[name], seed, a.width, h, a.photos, "2d")
                row = one(a.photos, a.width, h, td, sys.executable, fl.dir, a.res_cm)
                wrong, fixed = faults_of(fl), set(row.pop("corrected"))
                sh, cell = offsets(row["mosaic"], fl.dir / "ortho.tif")
                d = np.hypot(sh[:, 2] - np.median(sh[:, 2]), sh[:, 3] - np.median(sh[:, 3]))
                row = dict(fault=name, seed=seed, frame=frame, corrected=len(fixed),
                           right=len(fixed & wrong), missed=len(wrong - fixed), false=len(fixed - wrong),
                           windows=len(sh), cell_m=cell, shift_med_m=float(np.median(d) * cell),
                           shift_med_px=float(np.median(d)), p90_px=float(np.percentile(d, 90)), **row)
                row["s_per_photo"] = round(row["run_s"] / a.photos, 3)
                print(json.dumps(row, ensure_ascii=False), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--survey", action="store_true")
    ap.add_argument("--cache", default="/tmp/velmora-mosaic2d-bench")
    ap.add_argument("--before", help="another build's Python: each flight is run by both")
    ap.add_argument("--sizes", help="photos,width,height[;...] instead of the defaults")
    ap.add_argument("--flight", action="append", default=[], metavar="DIR",
                    help="run on this simflight folder (images/ and truth.json) instead; repeatable")
    ap.add_argument("--res-cm", type=float, help="the mosaic's cell in cm (default the run's own)")
    ap.add_argument("--faults", action="store_true",
                    help="the heading check's combined-fault flights instead (headings_bench.py's 2D table)")
    ap.add_argument("--seeds", default="1", help="with --faults: simflight seeds (default 1)")
    ap.add_argument("--width", type=int, default=800, help="with --faults: photo width (default 800)")
    ap.add_argument("--photos", type=int, default=24, help="with --faults: photos a flight (default 24)")
    ap.add_argument("--flights", help="with --faults: the table's rows, comma-separated (default all)")
    a = ap.parse_args()
    if a.faults:
        td = Path(a.cache)
        td.mkdir(parents=True, exist_ok=True)
        return fault_rows(a, td)
    sizes = ([(12, 800, 600)] if a.quick else
             [(20, 5472, 3648), (60, 5472, 3648), (200, 5472, 3648)] if a.survey else
             [(60, 4000, 3000), (200, 4000, 3000)])
    if a.sizes:
        sizes = [tuple(int(v) for v in s.split(",")) for s in a.sizes.split(";")]
    td = Path(a.cache)
    td.mkdir(parents=True, exist_ok=True)
    plan = [(s, None) for s in sizes]
    if a.flight:
        plan = []
        for d in a.flight:
            cam = json.loads((Path(d) / "truth.json").read_text())["camera"]
            plan.append(((len(list((Path(d) / "images").glob("*.JPG"))), cam["w"], cam["h"]), d))
    for (photos, w, h), given in plan:
        for py in ([a.before] if a.before else []) + [sys.executable]:
            row = one(photos, w, h, td, py, given, a.res_cm)
            row["s_per_photo"] = round(row["run_s"] / photos, 3)
            print(json.dumps(row, ensure_ascii=False), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
