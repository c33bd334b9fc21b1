"""Feature extraction and pair matching throughput of fennik.

Generates a synthetic flight with simflight (or takes a folder of drone photographs),
then times extract_features and match_all and prints one JSON record:

    .venv/bin/python bench/fennik_match_bench.py --photos 60 --width 4000 --height 3000
    .venv/bin/python bench/fennik_match_bench.py --folder /data/flight --limit 60

Feature extraction and matching run on fennik's pools sized to the processors (three
workers at least). OpenCV's own thread count is reported too (set by
brasken.lower_priority, as the reconstruction driver does), since SIFT and OpenCV's
matchers use it inside each worker.

Then, on the same descriptors and pairs, the C++ benchmark bench/fennik_knn_bench (of the
build folder) times the engine's exact two-nearest-neighbour search against OpenCV's
brute-force and FLANN matchers, and the whole pair matching against the former one
(brute-force matcher on three workers), and reports the ratios ("knn", in the record).
"""
import argparse
import json
import os
from pathlib import Path
import shutil
import subprocess
import sys
import tempfile
import time


def side_by_side(feats, pairs, cv_threads, paths=None, nfeat=6000, side=2400):
    """Runs bench/fennik_knn_bench on these features; its record, or None when not built."""
    import numpy as np
    exe = Path(__file__).resolve().parent.parent / "build" / "release" / "bench" / "fennik_knn_bench"
    if not exe.exists():
        print("fennik_knn_bench is not built (run make build first)", file=sys.stderr)
        return None
    arrays = {"pairs": np.asarray(pairs, dtype=np.int64).reshape(-1, 2)}
    if paths:  # the feature variants are compared too
        arrays.update(paths=np.array(paths), nfeat=np.int64(nfeat), side=np.int64(side))
    for i, (p, d) in enumerate(feats):
        arrays[f"des{i}"] = np.zeros((0, 128), np.float32) if d is None else np.ascontiguousarray(d, np.float32)
        arrays[f"pts{i}"] = np.zeros((0, 2), np.float32) if p is None else np.ascontiguousarray(p, np.float32)
    with tempfile.TemporaryDirectory(prefix="fennik_knn_") as tmp:
        path = os.path.join(tmp, "flight.npz")
        np.savez(path, **arrays)
        r = subprocess.run([str(exe), path, str(cv_threads)], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--folder", help="photographs to use instead of a synthetic flight")
    ap.add_argument("--limit", type=int, default=0, help="use at most this many photographs")
    ap.add_argument("--photos", type=int, default=60)
    ap.add_argument("--width", type=int, default=4000)
    ap.add_argument("--height", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nfeat", type=int, default=6000)
    ap.add_argument("--side", type=int, default=2400)
    ap.add_argument("--neighbors", type=int, default=10)
    ap.add_argument("--keep", action="store_true", help="keep the generated flight")
    ap.add_argument("--variants", action="store_true",
                    help="also compare strongest-n and spread keypoints, SIFT and RootSIFT")
    a = ap.parse_args(argv)

    from velmora.photo import brasken, fennik

    tmp = None
    folder = a.folder
    if folder is None:
        exe = shutil.which("simflight", path=os.path.dirname(sys.executable)) or shutil.which("simflight")
        if exe is None:
            sys.exit("simflight is not installed; pass --folder with photographs")
        tmp = tempfile.mkdtemp(prefix="fennik_bench_")
        folder = tmp
        t0 = time.perf_counter()
        subprocess.run([exe, "--out", folder, "--photos", str(a.photos), "--width", str(a.width),
                        "--height", str(a.height), "--seed", str(a.seed)], check=True,
                       capture_output=True)
        print(f"flight generated in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    try:
        # simflight puts the photographs into an images/ folder beside its truth files.
        sub = os.path.join(folder, "images")
        files = brasken.list_images(sub if os.path.isdir(sub) else folder)
        if a.limit:
            files = files[:a.limit]
        metas = [m for m in (brasken.read_meta(f) for f in files) if m is not None]
        if len(metas) < 3:
            sys.exit(f"{len(metas)} photographs with drone metadata in {folder}")
        cams, _, _ = fennik.build_cams(metas)
        brasken.lower_priority()  # as the reconstruction driver does before these steps
        quiet = lambda text: None  # noqa: E731

        t0 = time.perf_counter()
        feats = fennik.extract_features(cams, nfeat=a.nfeat, side=a.side, progress=quiet)
        t_feat = time.perf_counter() - t0
        n_kp = sum(0 if p is None else len(p) for p, _ in feats)

        pairs = fennik.candidate_pairs(cams, a.neighbors)
        t0 = time.perf_counter()
        matches = fennik.match_all(feats, pairs, quiet)
        t_match = time.perf_counter() - t0
        tracks = fennik.build_tracks(matches, len(cams), feats)

        cv_threads = max(1, (os.cpu_count() or 2) // 2)  # as lower_priority sets it
        knn = side_by_side(feats, pairs, cv_threads, [str(c.path) for c in cams] if a.variants else None,
                           a.nfeat, a.side)
        print(json.dumps({
            "photos": len(cams), "size": [metas[0].w, metas[0].h], "nfeat": a.nfeat, "side": a.side,
            "feature_threads": max(3, os.cpu_count() or 1), "cpu_count": os.cpu_count(), "opencv_threads": cv_threads,
            "features_s": round(t_feat, 3), "images_per_s": round(len(cams) / t_feat, 3),
            "keypoints": n_kp, "keypoints_per_s": round(n_kp / t_feat, 1),
            "pairs": len(pairs), "matched_pairs": len(matches),
            "matching_s": round(t_match, 3), "pairs_per_s": round(len(pairs) / max(t_match, 1e-9), 3),
            "inliers": int(sum(len(v) for v in matches.values())), "tracks": len(tracks),
            "knn": knn,
        }))
    finally:
        if tmp and not a.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
