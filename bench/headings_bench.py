"""Recorded headings checked against the photos, on flights with combined faults of real
folders (a line half a turn off, single photos a quarter turn off, no lens data, no
calibration, plain GNSS; 4:3 and 16:9 frames; several seeds), in both modes:

- run_fennik: registered photos, centres against the truth after a similarity fit, rotation
  errors, the reprojection median, the headings it corrected against the faults simflight
  made, the photos of poor texture extracted again, and the time from the matches to the
  tracks (the check) as a share of matching;
- brasken.run (the 2D mode, relief 2 m, no buildings): the headings corrected, the mosaic's
  window offsets against the true orthophoto (median and p90 after the common shift), and
  the time of the check and the pairs measured again as a share of matching.

    .venv/bin/python bench/headings_bench.py                 # the whole table, 1600 x 1200 / 1600 x 900
    .venv/bin/python bench/headings_bench.py --quick         # two rows of 800 x 600
    .venv/bin/python bench/headings_bench.py --mode 2d --seeds 1,2,3
    .venv/bin/python bench/headings_bench.py --default 7 --vs ../before/.venv/bin/python
    .venv/bin/python bench/headings_bench.py --mode fennik --table focal --photos 24 --width 800

`--table focal` runs the flights whose recorded focal length is 10 % off (alone and with the
combined table's faults, flights.FOCAL_FAULTS) instead. run_fennik's rows also give the
focal length it ends at against the true one (and the recorded one's error), whether it
warned of the focal, the block's median centre offset from the recorded positions in their
sigmas and whether it warned of it, the centres' largest error without the fit (the block as
georeferenced) and the median height of its points above the true DSM; on blocks whose lens
is estimated, the lens terms reached beside simflight's and the bowl of the centres (after
the fit, the mean height error of the fifth farthest from the block's middle minus that of
the nearest fifth: a lens the adjustment's model cannot follow bends the block).

`--dist=K1,K2,P1,P2,K3` renders the flights with that lens instead of simflight's default
one (their own folders), e.g. the default lens without its third radial term:
`--dist=-0.112,0.0149,-0.00031,0.00018,0` (with the `=`: the value starts with a minus).

`--default N` times the check on simflight's default flight (20 photos of 1200 x 900, the
records right) instead: N runs of run_fennik, each a process of its own, the check's share
of matching per run and the median; `--vs PYTHON` runs another build's interpreter in turn
with this one (A B A B ...), so that both medians come from the same stretch of a shared
machine, and prints the shares side by side with the digests of both archives.

The peer tool's figures for the same flights come from bench/sfm_bench.py --faults combined
(--help there for the seeds and frames).
"""
import argparse
import hashlib
import json
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "tests" / "photo"))

sys.path.insert(0, str(HERE))
from sfm.flights import COMBINED_FAULTS as TABLE, COMBINED_LINES, FOCAL_FAULTS  # noqa: E402


def flight(td, name, opts, seed, width, height, photos, mode, dist=None):
    from _simflight import Flight
    sim = Path(sys.executable).parent / "simflight"
    folder = Path(td) / (f"{mode}-{name}-{seed}-{width}x{height}" + (f"-dist{dist}" if dist else ""))
    if dist:
        opts = opts + ["--dist", dist]
    if not folder.exists():
        extra = ["--relief", "2", "--buildings", "0", "--trees", "20"] if mode == "2d" else []
        if mode == "2d" and "--gnss" not in opts:
            extra += ["--gnss", "2"]
        # generated aside and moved in whole: a second bench on the same --work never reads
        # a flight half written
        part = Path(tempfile.mkdtemp(dir=td, prefix=folder.name + "."))
        subprocess.run([str(sim), "--out", str(part / "f"), "--photos", str(photos),
                        "--lines", str(COMBINED_LINES), "--width", str(width), "--height", str(height),
                        "--seed", str(seed)]
                       + extra + opts, check=True, capture_output=True)
        try:
            (part / "f").rename(folder)
        except OSError:
            pass  # the other bench's copy, the same flight, came first
        shutil.rmtree(part, ignore_errors=True)
    return Flight(folder)


def faults_of(fl):
    # a flight without faults records none
    return {Path(e["file"]).name for e in fl.truth["photos"]
            if e["recorded"].get("faults", {}).get("yaw", 0) != 0}


def marker():
    """A progress callable that notes when the candidate pairs, the matched pairs and the
    tracks are reported, and keeps every line."""
    marks, lines = {}, []
    t0 = time.monotonic()

    def progress(m):
        lines.append(m)
        for key, pat in (("pairs", "cap ung vien"), ("matched", "cap khop duoc"), ("tracks", "track (>=2")):
            if pat in m and key not in marks:
                marks[key] = time.monotonic() - t0
    return marks, lines, progress


def check_share(marks):
    """The time from the matched pairs to the tracks (the check) over the time of matching."""
    return (marks["tracks"] - marks["matched"]) / max(marks["matched"] - marks["pairs"], 1e-9)


def run_fennik(fl):
    from _simflight import similarity
    from velmora.photo import fennik
    marks, lines, progress = marker()

    row = {}
    try:
        rec = fennik.run_fennik([str(p) for p in fl.photos], progress=progress, seed=0)
    except RuntimeError as e:
        row["error"] = str(e)
        rec = None
    fixed = {Path(m.group(1)).name for m in
             (re.match(r"  Sua huong ban dau cua (.*): metadata", l) for l in lines) if m}
    wrong = faults_of(fl)
    row.update(corrected=len(fixed), right=len(fixed & wrong), missed=len(wrong - fixed),
               false=len(fixed - wrong))
    # photos of poor texture extracted again at the lower contrast threshold (0: none)
    again = [re.match(r"  Trich lai dac trung cua (\d+)/", l) for l in lines]
    row["extracted_again"] = sum(int(m.group(1)) for m in again if m)
    if {"pairs", "matched", "tracks"} <= marks.keys():
        row["check_share"] = check_share(marks)
    if rec is not None:
        from velmora.photo import fennik as f
        reg = np.asarray(rec["nobs"]) >= f.REG_MIN_OBS
        row["registered"] = f"{int(reg.sum())}/{len(reg)}"
        src = np.asarray(rec["C"])
        dst = []
        for p in rec["paths"]:
            e = fl.entry(Path(p).name)
            E, N, _ = e["C_utm"]
            dst.append([E - rec["origin"][0], N - rec["origin"][1], e["C"][2]])
        dst = np.asarray(dst)
        s, R, t = similarity(src, dst)
        off = src @ (s * R).T + t - dst
        d = np.linalg.norm(off, axis=1)
        row["centre_max_m"] = float(d.max())
        row["centre_rms_m"] = float(np.sqrt(np.mean(d ** 2)))
        rot = []
        for p, Rr in zip(rec["paths"], rec["R"]):
            dR = fl.R(Path(p).name).T @ Rr
            rot.append(np.degrees(np.arccos(np.clip((np.trace(dR) - 1) / 2, -1, 1))))
        row["rot_max_deg"] = float(np.max(rot))
        row["reproj_med_px"] = float(rec["err_med"])
        row.update(block_figures(fl, rec, src, dst, lines))
        if rec.get("k") is not None and np.any(np.asarray(rec["k"], float) != 0):
            row["lens_end"] = [round(float(v), 5) for v in rec["k"]]
            row["lens_true"] = [float(v) for v in fl.truth["camera"]["dist"]]
            r = np.linalg.norm(dst[:, :2] - dst[:, :2].mean(0), axis=1)
            fifths = np.array_split(np.argsort(r), 5)
            row["centre_bowl_m"] = float(off[fifths[-1], 2].mean() - off[fifths[0], 2].mean())
    return row


def block_figures(fl, rec, src, dst, lines):
    """What a similarity fit hides: the focal length reached against the true one (and the
    recorded one's error), the focal warning, the centres as georeferenced, and the points'
    median height above the true DSM."""
    fx = fl.K(0)[0, 0]
    cam = fl.truth["camera"]
    fe = fl.truth.get("faults", {}).get("focal_error")
    out = {"focal_end_pct": 100.0 * (float(np.median(rec["f"])) / fx - 1),
           "focal_warned": any("Canh bao: tieu cu sau giai chum" in l for l in lines)}
    if fe:
        out["focal_recorded_pct"] = 100.0 * (fe["recorded_fx"] / fx - 1)
    if fl.truth.get("faults", {}).get("no_calibration"):
        # the 35 mm equivalent is all that is recorded
        hh = max(cam["h"], 0.75 * cam["w"])
        out["focal_recorded_pct"] = 100.0 * (cam["focal_35mm"] * np.hypot(cam["w"], hh) / 43.27 / fx - 1)
    from velmora.photo import fennik
    if hasattr(fennik, "centre_agreement"):
        # the block's median centre offset from the records in their sigmas, and the warning
        out["centre_sigmas"] = float(fennik.centre_agreement(rec)[0])
        out["centres_warned"] = any("Canh bao: tam camera sau giai chum" in l for l in lines)
    out["centre_max_georef_m"] = float(np.linalg.norm(src - dst, axis=1).max())
    # how far the solve moved the centres from the recorded positions
    shift = np.r_[np.asarray(rec["origin"], float) - np.asarray(fl.truth["origin"], float), 0.0]
    got = [np.asarray(fl.entry(Path(p).name)["recorded"]["C"], float) for p in rec["paths"]]
    moved = np.linalg.norm(src + shift - np.asarray(got), axis=1)
    out["moved_from_recorded_med_m"] = float(np.median(moved))
    out["centre_dz_med_m"] = float(np.median(src[:, 2] - dst[:, 2]))
    X = np.asarray(rec["X"], float)
    if len(X):
        # the true DSM at the points, nearest cell
        x0, y1, Z, res = fl.true_dsm()
        P = X[:, :2] + np.asarray(rec["origin"], float) - np.asarray(fl.truth["origin"], float)
        i = np.floor((P[:, 0] - x0) / res).astype(int)
        j = np.floor((y1 - P[:, 1]) / res).astype(int)
        inside = (i >= 0) & (i < Z.shape[1]) & (j >= 0) & (j < Z.shape[0])
        if inside.any():
            out["points_dz_med_m"] = float(np.median(X[inside, 2] - Z[j[inside], i[inside]]))
    return out


def run_2d(fl, td):
    from test_brasken_run import offsets
    from velmora.photo import brasken
    out = Path(td) / "out" / (fl.dir.name + ".tif")
    out.parent.mkdir(parents=True, exist_ok=True)
    marks, lines = {}, []
    t0 = time.monotonic()

    def progress(p, m):
        lines.append(m)
        now = time.monotonic() - t0
        if m.startswith("Khop cap anh"):
            marks.setdefault("first", now)
            marks["last"] = now
        if m.endswith("cap anh khop duoc") and "done" not in marks:
            marks["done"] = now

    row = {}
    try:
        brasken.run([str(p) for p in fl.photos], out, progress=progress, seam=False, cog=False,
                    report=False)
    except RuntimeError as e:
        row["error"] = str(e)
        return row
    fixed = {m.group(1) for m in (re.match(r"  Sua huong (\S+): yaw ghi", l) for l in lines) if m}
    wrong = faults_of(fl)
    row.update(corrected=len(fixed), right=len(fixed & wrong), missed=len(wrong - fixed),
               false=len(fixed - wrong))
    if {"first", "last", "done"} <= marks.keys():
        row["check_share"] = (marks["done"] - marks["last"]) / max(marks["last"] - marks["first"], 1e-9)
    sh, cell = offsets(out, fl.dir / "ortho.tif")
    d = np.hypot(sh[:, 2] - np.median(sh[:, 2]), sh[:, 3] - np.median(sh[:, 3]))
    row.update(windows=len(sh), shift_med_m=float(np.median(d) * cell),
               p90_px=float(np.percentile(d, 90)))
    return row


def default_child(folder, archive):
    """One run_fennik on the flight in `folder` (the child of --default): prints the check's
    share of matching, the corrections and the archive's digest."""
    from _simflight import Flight
    from velmora.photo import fennik
    fl = Flight(Path(folder))
    marks, lines, progress = marker()
    rec = fennik.run_fennik([str(p) for p in fl.photos], progress=progress, seed=0)
    fennik.save_archive(rec, archive)
    print(json.dumps(dict(check_share=check_share(marks), match_s=marks["matched"] - marks["pairs"],
                          check_s=marks["tracks"] - marks["matched"],
                          corrected=sum("Sua huong" in l for l in lines),
                          sha256=hashlib.sha256(Path(archive).read_bytes()).hexdigest())))
    return 0


def default_runs(td, runs, other):
    from _simflight import generate
    folder = Path(td) / "default"
    if not (folder / "truth.json").exists():
        generate(folder, [])
    sides = [("this", sys.executable)] + ([("vs", other)] if other else [])
    got = {name: [] for name, _ in sides}
    for k in range(runs):
        for name, py in sides:
            out = subprocess.run([py, __file__, "--child-default", str(folder),
                                  str(Path(td) / f"default-{name}.npz")],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            got[name].append(r)
            print(json.dumps(dict(run=k, side=name, **r)), flush=True)
    summary = {}
    for name, rs in got.items():
        summary[name] = dict(median_share=float(np.median([r["check_share"] for r in rs])),
                             min_share=float(np.min([r["check_share"] for r in rs])),
                             max_share=float(np.max([r["check_share"] for r in rs])),
                             median_check_s=float(np.median([r["check_s"] for r in rs])),
                             median_match_s=float(np.median([r["match_s"] for r in rs])),
                             sha256=sorted({r["sha256"] for r in rs}))
    print(json.dumps(dict(default_flight=summary)), flush=True)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="headings_bench.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--mode", choices=("fennik", "2d", "both"), default="both")
    ap.add_argument("--seeds", default="1,2,3", help="simflight seeds (default 1,2,3)")
    ap.add_argument("--photos", type=int, default=30)
    ap.add_argument("--width", type=int, default=1600)
    ap.add_argument("--quick", action="store_true", help="two rows, one seed, 800 px wide")
    ap.add_argument("--table", choices=("combined", "focal"), default="combined",
                    help="the combined faults, or the focal length 10 %% off with them (default combined)")
    ap.add_argument("--flights", default=None, help="names of the table's rows, comma-separated (default all)")
    ap.add_argument("--work", default=None, help="folder for the flights (default a temporary one)")
    ap.add_argument("--dist", default=None, metavar="K1,K2,P1,P2,K3",
                    help="render the flights with this lens (simflight --dist) instead of the default")
    ap.add_argument("--default", type=int, default=0, metavar="N",
                    help="the check's share on simflight's default flight, N runs")
    ap.add_argument("--vs", default=None, metavar="PYTHON",
                    help="with --default: another build's interpreter, run in turn")
    ap.add_argument("--child-default", nargs=2, metavar=("FLIGHT", "ARCHIVE"), help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child_default:
        return default_child(*a.child_default)
    if a.default:
        with tempfile.TemporaryDirectory() as tmp:
            return default_runs(a.work or tmp, a.default, a.vs)
    seeds = [int(s) for s in a.seeds.split(",")]
    full = dict(TABLE) if a.table == "combined" else dict(FOCAL_FAULTS)
    table = dict(full)
    if a.quick:
        seeds, a.width, a.photos = seeds[:1], 800, 24
        table = {k: table[k] for k in list(table)[:2]}
    if a.flights:
        table = {k: full[k] for k in a.flights.split(",")}
    modes = ["fennik", "2d"] if a.mode == "both" else [a.mode]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        td = a.work or tmp
        for mode in modes:
            for name, opts in table.items():
                for seed in seeds:
                    for aspect, h in (("4:3", a.width * 3 // 4), ("16:9", a.width * 9 // 16)):
                        fl = flight(td, name, opts, seed, a.width, h, a.photos, mode, a.dist)
                        r = run_fennik(fl) if mode == "fennik" else run_2d(fl, td)
                        r = dict(mode=mode, flight=name, seed=seed, frame=aspect, **r)
                        rows.append(r)
                        print(json.dumps(r), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
