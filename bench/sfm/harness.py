"""Structure-from-motion benchmark: velmora's run_fennik against COLMAP on synthetic flights.

    .venv/bin/python bench/sfm_bench.py [--photos 20,60,150] [--width 4000 --height 3000]
                                        [--quick] [--threads N] [options]

For each flight (made by simflight, cached under /tmp/velmora-sfm-flights) both tools run on the same
photos, pinned to the same CPUs at the same priority, each in processes of its own:
  velmora  run_fennik, its stages timed from its progress lines;
  COLMAP   feature_extractor, a matcher (exhaustive up to 60 photos, spatial by GPS above) and
           mapper, CPU only and headless, its model read back from the text format.
Stages: features (velmora: metadata, cameras, features and candidate pairs), matching, and
reconstruction (velmora: tracks and the whole solve; COLMAP: mapper). Peak memory is the maximum
resident set: of each COLMAP program, and of velmora's process as reached by each stage's end.
Reprojection errors are per observation of the final model. Both models are aligned to the true
camera centres by a similarity fit (Umeyama) before the centre error is measured; velmora's
centres are also compared without a fit, as they are georeferenced. The table prints both tools side by side with the ratio velmora/COLMAP; all figures
go to bench/out/sfm-<timestamp>.json. --faults adds the smallest flight again with faults of real
consumer-drone folders (recorded headings off, no lens data, no calibration; FAULTS below), alone
and in combination; `--faults combined` runs the combined table of the heading check
(flights.COMBINED_FAULTS, three lines), over --fault-seeds and --fault-frames, and ends with one
table of every fault row, both tools side by side:

    .venv/bin/python bench/sfm_bench.py --photos 24 --width 800 --faults combined --faults-only \
        --fault-seeds 1,2,3 --fault-frames 4:3,16:9 --threads 2
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from . import flights, metrics, peer, proc, velmora_side

HERE = Path(__file__).resolve().parent
BENCH = HERE.parent
# Flights of 4000x3000 photos take minutes to generate: one cache for every checkout.
DEFAULT_CACHE = Path(tempfile.gettempdir()) / "velmora-sfm-flights"
SPEED_TARGET = 10.0  # run_fennik at least this many times faster than the peer

# The faults of real consumer-drone folders, as simflight options: a flight line whose recorded
# heading is 180 degrees off, three photos 90 degrees off, a calibrated focal length without lens
# data, no calibration at all; the last two with plain 3 m GNSS.
FAULTS = {
    "yaw-line": ["--yaw-error", "2:180"],
    "yaw-outliers": ["--attitude-outliers", "3:90"],
    "no-dewarp": ["--no-dewarp", "--gnss", "3"],
    "no-calibration": ["--no-calibration", "--gnss", "3"],
    # the same faults together, as real folders have them
    "yaw-line+no-dewarp": ["--yaw-error", "2:180", "--no-dewarp", "--gnss", "3"],
    "yaw-first-line+no-calibration": ["--yaw-error", "1:180", "--no-calibration", "--gnss", "3"],
    "yaw-outliers+no-dewarp": ["--attitude-outliers", "3:90", "--no-dewarp", "--gnss", "3"],
}
# The heading check's combined table, flown in flights.COMBINED_LINES lines.
COMBINED = list(flights.COMBINED_FAULTS)
FAULTS.update({name: ["--lines", str(flights.COMBINED_LINES), *opts]
               for name, opts in flights.COMBINED_FAULTS.items()})
# The recorded focal length 10 % off (flights.FOCAL_FAULTS; the twins already named above
# keep their names).
FOCAL = list(flights.FOCAL_FAULTS)
FAULTS.update({name: ["--lines", str(flights.COMBINED_LINES), *opts]
               for name, opts in flights.FOCAL_FAULTS.items() if name not in FAULTS})
# Where the photos carry no lens data, or a wrong focal length, the peer is not handed the true
# camera either: it starts, as velmora does, from the EXIF focal length.
PEER_FROM_EXIF = {name for name, opts in FAULTS.items()
                  if "--no-dewarp" in opts or "--no-calibration" in opts or "--focal-error" in opts}
# Frame shapes of the fault flights: height over width.
FRAMES = {"4:3": (3, 4), "16:9": (9, 16)}


def parse_args(argv):
    ap = argparse.ArgumentParser(prog="sfm_bench.py", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--photos", default="20,60,150", help="flight sizes, comma-separated (default 20,60,150)")
    ap.add_argument("--width", type=int, default=4000, help="photo width in pixels (default 4000)")
    ap.add_argument("--height", type=int, default=3000, help="photo height in pixels (default 3000)")
    ap.add_argument("--survey", action="store_true",
                    help="flights of 20, 60 and 200 photos of 5472x3648, the common 20 MP survey frame")
    ap.add_argument("--gnss", type=float, default=None, metavar="SIGMA_M",
                    help="plain GNSS positions of this standard deviation (default RTK)")
    ap.add_argument("--quick", action="store_true",
                    help="one flight of 12 photos of 1200x900, to check the harness itself")
    ap.add_argument("--threads", type=int, default=0,
                    help="CPUs for every tool (both pinned to the same ones); 0: all this process may use")
    ap.add_argument("--flight-seed", type=int, default=1, help="simflight's seed (default 1)")
    ap.add_argument("--seed", type=int, default=0, help="run_fennik's seed (default 0)")
    ap.add_argument("--max-points", type=int, default=None, help="run_fennik's track budget (default its own)")
    ap.add_argument("--only", choices=("velmora", "peer"), help="run one side only")
    ap.add_argument("--peer-camera", choices=("truth", "opencv"), default="truth",
                    help="COLMAP's camera: the true one as FULL_OPENCV (velmora reads the same from the "
                         "photos' lens data), or OPENCV from EXIF (default truth)")
    ap.add_argument("--peer-matcher", choices=("auto", "exhaustive", "spatial", "sequential"), default="auto",
                    help="COLMAP's matcher; auto: exhaustive up to 60 photos, spatial above (default auto)")
    ap.add_argument("--peer-neighbors", type=int, default=50,
                    help="spatial matcher's neighbours (sequential: overlap) (default 50, COLMAP's own)")
    ap.add_argument("--peer-max-distance", type=float, default=100.0,
                    help="spatial matcher's largest distance in metres (default 100, COLMAP's own)")
    ap.add_argument("--peer-max-image-size", type=int, default=2400,
                    help="COLMAP's SIFT image side (default 2400, the side velmora extracts at)")
    ap.add_argument("--peer-max-features", type=int, default=6000,
                    help="COLMAP's SIFT features per photo (default 6000, velmora's number)")
    ap.add_argument("--timeout", type=float, default=0, help="seconds allowed for each tool step, 0: no limit")
    ap.add_argument("--out", default=str(BENCH / "out"), help="folder of the JSON (default bench/out)")
    ap.add_argument("--cache", default=None,
                    help=f"folder of the generated flights (default {DEFAULT_CACHE}, kept between runs)")
    ap.add_argument("--flight", action="append", default=[], metavar="DIR",
                    help="run on this simflight folder (with images/ and truth.json) instead of generating; "
                         "may be given more than once")
    ap.add_argument("--keep", action="store_true", help="keep the working folders (databases, models, logs)")
    ap.add_argument("--faults", default="",
                    help="also run the flights of the smallest size with these faults of real folders, "
                         f"comma-separated ({', '.join(FAULTS)}), all of them, combined (the heading "
                         f"check's table) or focal (the focal length recorded 10 %% off, with twins)")
    ap.add_argument("--fault-seeds", default=None,
                    help="simflight seeds of the fault flights, comma-separated (default --flight-seed)")
    ap.add_argument("--fault-frames", default=None,
                    help=f"frame shapes of the fault flights at --width, comma-separated ({', '.join(FRAMES)}; "
                         "default --width x --height)")
    ap.add_argument("--faults-only", action="store_true", help="only the fault flights, not the plain ones")
    a = ap.parse_args(argv)
    if a.quick:
        a.photos, a.width, a.height = "12", 1200, 900
    elif a.survey:
        a.photos, a.width, a.height = "20,60,200", 5472, 3648
    try:
        a.sizes = [int(v) for v in a.photos.split(",") if v.strip()]
    except ValueError:
        ap.error(f"--photos: expected comma-separated integers, got {a.photos!r}")
    if not a.sizes or min(a.sizes) < 3:
        ap.error("--photos: every flight needs at least 3 photos")
    if a.width < 64 or a.height < 64:
        ap.error("--width/--height: at least 64 pixels")
    for d in a.flight:
        if not (Path(d) / "truth.json").is_file() or not (Path(d) / "images").is_dir():
            ap.error(f"--flight {d}: not a simflight folder (images/ and truth.json)")
    a.timeout = a.timeout if a.timeout > 0 else None
    names = [v.strip() for v in a.faults.split(",") if v.strip()]
    a.fault_list = []
    for name in names:
        for f in (list(FAULTS) if name == "all" else COMBINED if name == "combined"
                  else FOCAL if name == "focal" else [name]):
            if f not in FAULTS:
                ap.error(f"--faults: unknown fault {f!r} (known: {', '.join(FAULTS)}, all, combined, focal)")
            if f not in a.fault_list:
                a.fault_list.append(f)
    try:
        a.fault_seeds = ([int(v) for v in a.fault_seeds.split(",") if v.strip()] if a.fault_seeds
                         else [a.flight_seed])
    except ValueError:
        ap.error(f"--fault-seeds: expected comma-separated integers, got {a.fault_seeds!r}")
    frames = [v.strip() for v in (a.fault_frames or "").split(",") if v.strip()]
    for fr in frames:
        if fr not in FRAMES:
            ap.error(f"--fault-frames: unknown frame {fr!r} (known: {', '.join(FRAMES)})")
    a.fault_sizes = ([(fr, a.width, a.width * FRAMES[fr][0] // FRAMES[fr][1]) for fr in frames]
                     or [(f"{a.width}x{a.height}", a.width, a.height)])
    if a.faults_only and not a.fault_list:
        ap.error("--faults-only: no --faults given")
    return a


def given_flight(folder: Path) -> tuple[Path, dict]:
    rec_p = folder / "bench-flight.json"
    rec = json.loads(rec_p.read_text()) if rec_p.exists() else {}
    return folder, rec | {"cached": True, "given": True}


# ---- accuracy of one side against the truth

def evaluate(side: dict, truth: dict) -> dict:
    model = side.get("model")
    entries = [e for e in truth["photos"] if e["file"].startswith("images/")]
    by_name = {Path(e["file"]).name: e for e in entries}
    ev: dict = {"photos": len(entries)}
    if model is None:
        ev["registered"] = 0
        return ev
    if side["tool"] == peer.NAME:
        names = list(model["names"])
        reg = np.ones(len(names), bool)
    else:
        names = [Path(p).name for p in model["paths"]]
        nobs = model.get("nobs", np.zeros(len(names), np.int64))
        reg = np.asarray(nobs) >= side.get("reg_min_obs", 30)
        ev["cameras_returned"] = len(names)
    known = np.array([n in by_name for n in names], bool)
    sel = np.flatnonzero(reg & known)
    ev["registered"] = int(len(sel))
    C = np.asarray(model["C"], float)[sel]
    R = np.asarray(model["R"], float)[sel]
    Ct = np.array([by_name[names[i]]["C"] for i in sel], float).reshape(-1, 3)
    Rt = np.array([by_name[names[i]]["R"] for i in sel], float).reshape(-1, 3, 3)
    ev.update(metrics.pose_errors(C, R, Ct, Rt))
    if side["tool"] == velmora_side.NAME and "origin" in model:
        # velmora's frame: ENU about the photos' mean position, heights above the take-off,
        # like the truth's but about another origin.
        shift = np.r_[np.asarray(model["origin"], float) - np.asarray(truth["origin"], float), 0.0]
        ev.update(metrics.abs_errors(C + shift, Ct))
    ev.update(metrics.reproj_stats(model.get("err", np.zeros(0))))
    if side["tool"] == velmora_side.NAME:
        # The run's own figures over the observations of its last adjustment.
        for key, fig in (("err_med", "reproj_median_px"), ("err_rms", "reproj_rms_px")):
            if key in side:
                ev[fig] = float(side[key])
    ev["n_points"] = int(model["n_points"]) if "n_points" in model else int(side.get("n_points", 0))
    return ev


def heading_figures(side: dict, truth: dict) -> dict:
    """The headings velmora corrected against those simflight recorded wrong: right, missed and
    false corrections; and the time from the matches to the tracks (the check) over matching."""
    if side["tool"] != velmora_side.NAME or "headings_corrected" not in side:
        return {}
    wrong = {Path(e["file"]).name for e in truth["photos"]
             if e.get("recorded", {}).get("faults", {}).get("yaw", 0) != 0}
    fixed = set(side["headings_corrected"])
    out = {"headings": f"{len(fixed & wrong)}/{len(wrong)}" + (f" +{len(fixed - wrong)} false" if fixed - wrong else ""),
           "headings_right": len(fixed & wrong), "headings_missed": len(wrong - fixed),
           "headings_false": len(fixed - wrong), "extracted_again": side.get("extracted_again", 0)}
    # the centres against the recorded positions: the figure and whether the run warned
    for key in ("centre_sigmas", "centres_warned"):
        if key in side:
            out[key] = side[key]
    st = side.get("stages") or {}
    rec, match = st.get("reconstruction") or {}, st.get("matching") or {}
    if "tracks_s" in rec and match.get("wall_s"):
        out["check_share"] = rec["tracks_s"] / match["wall_s"]
    return out


def side_figures(side: dict) -> dict:
    """Time (s) and peak memory (MiB) per stage and in total."""
    fig: dict = {}
    if side["tool"] == peer.NAME:
        st = side.get("stages", {})
        for name in ("features", "matching", "reconstruction"):
            if name in st:
                fig[name + "_s"] = st[name]["wall_s"]
                fig[name + "_mib"] = st[name]["maxrss_mib"]
        if len(st) == 3 and "error" not in side:
            fig["total_s"] = sum(s["wall_s"] for s in st.values())
            fig["peak_mib"] = max(s["maxrss_mib"] for s in st.values())
    else:
        st = side.get("stages") or {}
        for name in ("features", "matching", "reconstruction"):
            if st.get(name):
                fig[name + "_s"] = st[name]["wall_s"]
                if "peak_so_far_mib" in st[name]:
                    fig[name + "_mib"] = st[name]["peak_so_far_mib"]
        if "run_s" in side and "error" not in side:
            fig["total_s"] = side["run_s"]
            fig["peak_mib"] = side["process"]["maxrss_mib"]
            fig["reconstruction_mib"] = side["process"]["maxrss_mib"]
    return fig


# ---- the table

ROWS = [
    # key, label, format, ratio shown
    ("features_s", "features: wall time s", "{:.1f}", True),
    ("matching_s", "matching: wall time s", "{:.1f}", True),
    ("reconstruction_s", "reconstruction: wall time s", "{:.1f}", True),
    ("total_s", "total: wall time s", "{:.1f}", True),
    # velmora's stages share one process: its figure is the peak reached so far, so only the
    # first stage and the total compare with the peer's programs one to one.
    ("features_mib", "features: peak memory MiB", "{:.0f}", True),
    ("matching_mib", "matching: peak memory MiB (velmora: so far)", "{:.0f}", False),
    ("reconstruction_mib", "reconstruction: peak memory MiB (velmora: so far)", "{:.0f}", False),
    ("peak_mib", "total: peak memory MiB", "{:.0f}", True),
    ("pairs", "pairs verified/tried", "{}", False),
    ("registered_of", "registered photos", "{}", False),
    ("n_points", "3D points", "{}", True),
    ("reproj_mean_px", "reprojection error mean px", "{:.3f}", True),
    ("reproj_median_px", "reprojection error median px", "{:.3f}", True),
    ("reproj_rms_px", "reprojection error rms px", "{:.3f}", True),
    ("centre_err_median_m", "centre error median m (similarity fit)", "{:.4f}", True),
    ("centre_err_max_m", "centre error max m (similarity fit)", "{:.4f}", True),
    ("rot_err_median_deg", "rotation error median deg (fit)", "{:.4f}", True),
    ("rot_err_max_deg", "rotation error max deg (fit)", "{:.4f}", True),
    ("headings", "headings corrected right/wrong in the records", "{}", False),
    ("check_share", "matches to tracks (heading check) / matching", "{:.3f}", False),
    ("abs_centre_err_median_m", "centre error median m (no fit)", "{:.4f}", False),
    ("abs_centre_err_max_m", "centre error max m (no fit)", "{:.4f}", False),
]


def _cell(v, fmt):
    if v is None:
        return "-"
    try:
        return fmt.format(v)
    except (ValueError, TypeError):
        return str(v)


def table(rec: dict) -> str:
    v, p = rec["velmora"]["figures"], rec["peer"]["figures"]
    w = max(len(r[1]) for r in ROWS) + 2
    lines = [f"{'':<{w}}{'velmora':>12}{'COLMAP':>12}{'velmora/COLMAP':>16}"]
    for key, label, fmt, ratio in ROWS:
        a, b = v.get(key), p.get(key)
        if a is None and b is None:
            continue
        r = ""
        if ratio and isinstance(a, (int, float)) and isinstance(b, (int, float)) and b:
            r = f"{a / b:.2f}"
        lines.append(f"{label:<{w}}{_cell(a, fmt):>12}{_cell(b, fmt):>12}{r:>16}")
    return "\n".join(lines)


def verdict(rec: dict) -> list[str]:
    v, p = rec["velmora"]["figures"], rec["peer"]["figures"]
    out = []
    if v.get("total_s") and p.get("total_s"):
        speed = p["total_s"] / v["total_s"]
        out.append(f"speed: COLMAP time / velmora time = {speed:.2f} (target at least {SPEED_TARGET:g}): "
                   + ("met" if speed >= SPEED_TARGET else "NOT met"))
    # Equal within 5 % and a small absolute step (1 mm, 0.01 px): below that the figures are noise.
    for key, label, tol in (("registered", "registered photos", None),
                            ("centre_err_median_m", "centre error median after fit (m)", (1.05, 0.001)),
                            ("reproj_median_px", "reprojection error median (px)", (1.05, 0.01))):
        a, b = v.get(key), p.get(key)
        if a is None or b is None:
            continue
        ok = a >= b if tol is None else a <= b * tol[0] + tol[1]
        out.append(f"accuracy, {label}: velmora {a:.4g}, COLMAP {b:.4g}: " + ("equal or better" if ok else "WORSE"))
    return out


FAULT_COLUMNS = [
    # key, heading, format
    ("registered_of", "registered", "{}"),
    ("centre_err_max_m", "centre max m", "{:.3f}"),
    ("centre_err_median_m", "centre median m", "{:.3f}"),
    ("rot_err_max_deg", "rotation max deg", "{:.2f}"),
    ("reproj_median_px", "reprojection median px", "{:.3f}"),
    ("total_s", "time s", "{:.0f}"),
]


def fault_table(rows: list) -> str:
    """One markdown line per fault flight: velmora's figures beside COLMAP's, then velmora's
    headings, the check's share of matching and the block's median centre offset from the
    recorded positions in their sigmas (with "warned" when the run said so). A tool that
    failed or was stopped shows "failed" in place of its figures."""
    head = ["fault", "seed", "frame"] + [h for _, h, _ in FAULT_COLUMNS] + ["headings", "check / matching",
                                                                            "centres / records sigma"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        v, p = ({} if "error" in r.get(k, {}) else r.get(k, {}).get("figures", {})
                for k in ("velmora", "peer"))
        cells = [r["fault"], str(r.get("seed", "")), r.get("frame") or f"{r['width']}x{r['height']}"]
        shown = [("failed" if "error" in r.get(k, {}) else None) for k in ("velmora", "peer")]
        for key, _, fmt in FAULT_COLUMNS:
            a, b = (s or _cell(f.get(key), fmt) for s, f in zip(shown, (v, p)))
            cells.append(f"{a} / {b}")
        cells.append(str(v.get("headings", "-")))
        cells.append(_cell(v.get("check_share"), "{:.1%}"))
        cells.append(_cell(v.get("centre_sigmas"), "{:.2f}") + (" warned" if v.get("centres_warned") else ""))
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


# ---- the run

def write_json(path: Path, doc: dict):
    tmp = path.with_name(path.name + ".part")
    tmp.write_text(json.dumps(doc, indent=1, default=_plain) + "\n")
    os.replace(tmp, path)


def _plain(o):
    if isinstance(o, np.generic):
        return o.item()
    if isinstance(o, np.ndarray):
        return o.tolist()
    if isinstance(o, Path):
        return str(o)
    raise TypeError(type(o).__name__)


def strip_models(side: dict) -> dict:
    return {k: v for k, v in side.items() if k not in ("model",)}


def main(argv=None) -> int:
    a = parse_args(sys.argv[1:] if argv is None else argv)
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    cache = Path(a.cache) if a.cache else DEFAULT_CACHE
    stamp = dt.datetime.now(dt.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    json_path = out / f"sfm-{stamp}.json"
    work_root = out / "sfm-work" / stamp
    cpus = proc.cpu_set(a.threads)
    exe = peer.colmap_exe()
    doc = {
        "benchmark": "sfm",
        "created": stamp,
        "machine": {"cpus_available": len(os.sched_getaffinity(0)), "cpus_used": cpus,
                    "threads": len(cpus), "nice": proc.NICE, "platform": platform.platform(),
                    "python": platform.python_version()},
        "peer": {"tool": peer.NAME, "version": peer.colmap_version(exe) if exe else None},
        "options": {k: v for k, v in vars(a).items() if k != "sizes"},
        "flights": [],
    }
    print(f"SfM benchmark: velmora run_fennik against {peer.NAME} "
          f"({doc['peer']['version'] or 'not installed'}), {len(cpus)} threads on CPUs {cpus}, nice {proc.NICE}")
    if a.flight:
        plan = [(None, Path(d).resolve(), "", None, None, None, "") for d in a.flight]
        print(f"flights: {', '.join(str(p[1]) for p in plan)}; figures to {json_path}")
    else:
        plain = [] if a.faults_only else [(n, None, "") for n in a.sizes]
        plan = [(n, None, "", a.flight_seed, a.width, a.height, "") for n, _, _ in plain]
        plan += [(min(a.sizes), None, f, seed, w, h, frame) for seed in a.fault_seeds
                 for f in a.fault_list for frame, w, h in a.fault_sizes]
        print(f"flights: " + (f"{', '.join(str(n) for n in a.sizes)} photos of {a.width}x{a.height}, "
                              if plain else "")
              + (f"{min(a.sizes)} photos with the faults {', '.join(a.fault_list)}, seeds "
                 f"{', '.join(map(str, a.fault_seeds))}, frames {', '.join(f for f, _, _ in a.fault_sizes)}"
                 if a.fault_list else "")
              + f"; figures to {json_path}")
    velmora_built = True
    failed = False
    t_all = time.perf_counter()
    for n, given, fault, seed, width, height, frame in plan:
        if given is None:
            print(f"\n== flight of {n} photos, {width}x{height}, seed {seed}"
                  + (f", fault {fault}: {' '.join(FAULTS[fault])}" if fault else ""), flush=True)
            gnss = ["--gnss", f"{a.gnss:g}"] if a.gnss and not fault else []
            folder, frec = flights.flight(cache, n, width, height, seed, len(cpus),
                                          extra=FAULTS.get(fault, gnss),
                                          tag=fault or (f"gnss{a.gnss:g}" if gnss else ""))
        else:
            folder, frec = given_flight(given)
        truth = json.loads((folder / "truth.json").read_text())
        n = sum(1 for e in truth["photos"] if e["file"].startswith("images/"))
        w, h = truth["camera"]["w"], truth["camera"]["h"]
        if given is not None:
            print(f"\n== flight of {n} photos, {w}x{h}", flush=True)
        print(f"  {folder}" + (" (cached)" if frec.get("cached") else f" (generated in {frec['generation_s']:.1f} s)"))
        work = work_root / folder.name
        rec = {"photos": n, "width": w, "height": h, "flight": str(folder), "flight_record": frec,
               "fault": fault or None, "seed": seed, "frame": frame or None}
        sides = {}
        if a.only != "peer" and velmora_built:
            print("  velmora: run_fennik ...", flush=True)
            sides["velmora"] = velmora_side.run(folder, work / "velmora", cpus, a)
            if "not_built" in sides["velmora"]:
                if sides["velmora"].get("partial"):
                    # Some steps are built: keep timing those on the larger flights too.
                    print(f"  velmora side is not fully built yet: {sides['velmora']['not_built']}; "
                          f"its stages up to there are timed")
                else:
                    velmora_built = False
                    print(f"  velmora side is not built yet: {sides['velmora']['not_built']}; "
                          f"running the peer side only, to prove the harness")
        if a.only != "velmora":
            print(f"  {peer.NAME}: feature_extractor, matcher, mapper ...", flush=True)
            popts = (argparse.Namespace(**{**vars(a), "peer_camera": "opencv"})
                     if fault in PEER_FROM_EXIF else a)
            sides["peer"] = peer.run(folder, truth, work / "colmap", cpus, popts)
        for key in ("velmora", "peer"):
            side = sides.get(key, {"tool": velmora_side.NAME if key == "velmora" else peer.NAME, "skipped": True})
            if "error" in side:
                failed = True
                print(f"  {side['tool']} failed: {side['error']}")
            ran = not side.get("skipped") and "not_built" not in side
            fig = side_figures(side) if ran or side.get("partial") else {}
            ev = evaluate(side, truth) if ran else {}
            if "pairs_tried" in side:
                fig["pairs"] = f"{side.get('pairs_verified', '?')}/{side['pairs_tried']}"
            for k in ("registered", "n_points", "reproj_mean_px", "reproj_median_px", "reproj_rms_px",
                      "centre_err_median_m", "centre_err_rms_m", "centre_err_max_m", "rot_err_median_deg",
                      "rot_err_max_deg", "abs_centre_err_median_m", "abs_centre_err_max_m"):
                if k in ev:
                    fig[k] = ev[k]
            if ran:
                fig.update(heading_figures(side, truth))
            if "registered" in fig:
                fig["registered_of"] = f"{ev['registered']}/{ev['photos']}"
            rec[key] = strip_models(side) | {"figures": fig, "accuracy": ev}
        if "peer" in sides:
            print(f"  {peer.NAME}: camera {sides['peer'].get('camera', '?')}, matcher {sides['peer'].get('matcher', '?')}")
        print()
        print(table(rec))
        for line in verdict(rec):
            print(line)
        rec["verdict"] = verdict(rec)
        doc["flights"].append(rec)
        doc["total_s"] = time.perf_counter() - t_all
        write_json(json_path, doc)
    rows = [f for f in doc["flights"] if f.get("fault")]
    if rows:
        print("\nfault flights, velmora / COLMAP:\n")
        print(fault_table(rows))
    if not a.keep and not failed:
        shutil.rmtree(work_root, ignore_errors=True)
        try:
            work_root.parent.rmdir()
        except OSError:
            pass
    elif failed:
        print(f"\nworking folders kept for the failures: {work_root}")
    if not velmora_built:
        print("\nvelmora side: run_fennik is not built yet; only the peer's figures were measured")
    elif any(f.get("velmora", {}).get("partial") for f in doc["flights"]):
        print("\nvelmora side: run_fennik is not fully built yet; only its first stages were measured")
    print(f"\nbenchmark took {time.perf_counter() - t_all:.0f} s; figures in {json_path}")
    return 1 if failed else 0
