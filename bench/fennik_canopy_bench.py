"""Features and matching on forest canopy: the whole reconstruction per feature variant.

Generates a simflight flight with --canopy (forest patches whose crown texture moves
between the photos; with --hard, --canopy-hard: a forest whose strongest detail changes
in every photo) and the same flight without it, then runs run_fennik on each with
the feature variants side by side in one run:

    strongest_sift      the detector's strongest keypoints, SIFT descriptors (today's)
    strongest_rootsift  the same keypoints, RootSIFT descriptors for matching
    spread_sift         keypoints spread over the image and the octaves, SIFT
    spread_rootsift     spread keypoints, RootSIFT
    *_guided            the same, and rejected neighbour pairs matched again near the
                        epipolar lines the recorded cameras predict

run_fennik itself then matches the neighbour pairs still rejected with its guided pass:
the pair figures are those of the variant's own matching, the registered photos and the
errors those of the whole run. One JSON record per flight: per variant the registered
photos, accepted candidate pairs, inliers per accepted pair (median over all, over the
pairs whose two photos look down on a canopy area, "canopy pairs", over the neighbour
pairs and over the neighbour pairs over the forest), camera centres against the truth
(horizontal and vertical median, m) and the reprojection error (median, RMS, px).

    .venv/bin/python bench/fennik_canopy_bench.py --quick
    .venv/bin/python bench/fennik_canopy_bench.py --hard --photos 12 --width 800 --height 600 --nfeat 800
    .venv/bin/python bench/fennik_canopy_bench.py --photos 40 --width 2000 --height 1500
"""
import argparse
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

VARIANTS = {
    "strongest_sift": dict(spread=False, root_sift=False),
    "strongest_rootsift": dict(spread=False, root_sift=True),
    "spread_sift": dict(spread=True, root_sift=False),
    "spread_rootsift": dict(spread=True, root_sift=True),
    "strongest_sift_guided": dict(spread=False, root_sift=False, guided=True),
    "spread_rootsift_guided": dict(spread=True, root_sift=True, guided=True),
}


def in_areas(xy, areas):
    return any(a["xmin"] <= xy[0] <= a["xmax"] and a["ymin"] <= xy[1] <= a["ymax"] for a in areas)


def run_variant(fennik, photos, truth, flight, spread, root_sift, guided=False, nfeat=None):
    """run_fennik with these feature choices (and `nfeat` keypoints per photograph when
    given); the figures of the run."""
    got = {}
    orig_feat, orig_match = fennik.extract_features, fennik.match_all

    def extract(*a, **k):
        if nfeat:
            k["nfeat"] = nfeat
        k["spread"] = spread
        got["cams"] = a[0] if a else k["cams"]
        return orig_feat(*a, **k)

    def match(*a, **k):
        k["root_sift"] = root_sift
        m = orig_match(*a, **k)
        if guided:
            feats, pairs = a[0], a[1]
            m = fennik.guided_matches(got["cams"], feats, pairs, m, root_sift=root_sift)
        got["matches"] = m
        return m

    fennik.extract_features = functools.wraps(orig_feat)(extract)
    fennik.match_all = functools.wraps(orig_match)(match)
    t0 = time.perf_counter()
    try:
        rec = fennik.run_fennik(files=photos, progress=lambda text: None)
    except RuntimeError as e:  # the reconstruction gave up
        rec = None
        err = str(e)
    finally:
        fennik.extract_features, fennik.match_all = orig_feat, orig_match
    secs = time.perf_counter() - t0

    # Canopy pairs: both photos' nadir points (the true centre's x, y) over one area.
    # Neighbour pairs: centres closer than 1.5 times the flight's smallest spacing.
    areas = (truth.get("faults") or {}).get("canopy", {}).get("areas", [])
    over = [in_areas(p["C"][:2], areas) for p in truth["photos"]]
    C = np.array([p["C"] for p in truth["photos"]], float)
    dist = np.linalg.norm(C[:, None] - C[None], axis=2)
    step = dist[np.triu_indices(len(C), 1)].min() if len(C) > 1 else 0.0
    neighbour = {(i, j) for i in range(len(C)) for j in range(i + 1, len(C)) if dist[i, j] < 1.5 * step}
    matches = got.get("matches", {})
    inl = [len(v) for v in matches.values()]
    inl_canopy = [len(v) for (i, j), v in matches.items() if over[i] and over[j]]
    inl_nb = [len(v) for pr, v in matches.items() if tuple(pr) in neighbour]
    forest_nb = [pr for pr in neighbour if over[pr[0]] and over[pr[1]]]
    inl_fnb = [len(matches[pr]) for pr in forest_nb if pr in matches]
    med = lambda v: float(np.median(v)) if v else 0.0
    out = {
        "seconds": round(secs, 1),
        "accepted_pairs": len(inl),
        "median_inliers": med(inl),
        "canopy_pairs": len(inl_canopy),
        "median_inliers_canopy": med(inl_canopy),
        "neighbour_pairs_accepted": f"{len(inl_nb)}/{len(neighbour)}",
        "median_inliers_neighbour": med(inl_nb),
        "forest_neighbour_accepted": f"{len(inl_fnb)}/{len(forest_nb)}",
        "median_inliers_forest_neighbour": med(inl_fnb),
    }
    if rec is None:
        out.update(registered=0, error=err)
        return out
    by_file = {str(flight / p["file"]): p for p in truth["photos"]}
    d = []
    for name, C in zip(rec["paths"], rec["C"]):
        t = by_file.get(str(name))
        if t is not None:
            d.append([C[0] + rec["origin"][0] - t["C_utm"][0], C[1] + rec["origin"][1] - t["C_utm"][1],
                      C[2] - t["C"][2]])
    d = np.asarray(d).reshape(-1, 3)
    out.update(
        registered=len(rec["paths"]),
        horizontal_median_m=round(float(np.median(np.hypot(d[:, 0], d[:, 1]))), 4) if len(d) else None,
        vertical_median_m=round(float(np.median(np.abs(d[:, 2]))), 4) if len(d) else None,
        reproj_median_px=round(float(rec["err_med"]), 4),
        reproj_rms_px=round(float(rec["err_rms"]), 4),
    )
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="small flights (12 photos of 1200 by 900, 1500 keypoints each)")
    ap.add_argument("--photos", type=int, default=20)
    ap.add_argument("--width", type=int, default=1200)
    ap.add_argument("--height", type=int, default=900)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nfeat", type=int, default=0,
                    help="keypoints per photograph (0: run_fennik's); on small photos a lower cap "
                         "makes the keypoint choice matter as it does on full-size ones")
    ap.add_argument("--canopy-wind", type=float, default=0.3)
    ap.add_argument("--hard", action="store_true",
                    help="the forest as real canopy photographs (simflight --canopy-hard): glints "
                         "and gaps anew in every photo over a weaker stable crown structure")
    ap.add_argument("--variants", default=",".join(VARIANTS), help="comma-separated, of " + ", ".join(VARIANTS))
    ap.add_argument("--keep", help="generate the flights into this folder and keep them")
    a = ap.parse_args(argv)
    if a.quick:
        a.photos, a.width, a.height = 12, 1200, 900
        a.nfeat = a.nfeat or 1500
    names = [v for v in a.variants.split(",") if v]
    for v in names:
        if v not in VARIANTS:
            sys.exit(f"unknown variant {v!r}")

    import velmora.photo.fennik as fennik
    import velmora.photo.brasken as brasken

    exe = shutil.which("simflight", path=os.path.dirname(sys.executable)) or shutil.which("simflight")
    if exe is None:
        sys.exit("simflight is not installed (make build)")
    root = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="fennik_canopy_"))
    try:
        forest = ["--canopy-hard"] if a.hard else ["--canopy"]
        for label, extra in (("canopy_hard" if a.hard else "canopy",
                              [*forest, "--canopy-wind", str(a.canopy_wind)]), ("default", [])):
            flight = root / label
            if not (flight / "truth.json").exists():
                subprocess.run([exe, "--out", str(flight), "--photos", str(a.photos), "--width", str(a.width),
                                "--height", str(a.height), "--seed", str(a.seed), *extra], check=True,
                               capture_output=True)
            truth = json.loads((flight / "truth.json").read_text(encoding="utf-8"))
            photos = brasken.list_images(flight / "images")
            rec = {"flight": label, "photos": len(photos), "size": [a.width, a.height], "nfeat": a.nfeat or None}
            for v in names:
                rec[v] = run_variant(fennik, photos, truth, flight, **VARIANTS[v], nfeat=a.nfeat)
            print(json.dumps(rec), flush=True)
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
