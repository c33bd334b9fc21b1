"""The object-mode reconstruction on simflight's object scene (20, 40 and 80 photos of 1200 by
900 all round one object): stage times from the progress lines (features, all-pairs matching,
the incremental loop, the share of the bundle adjustments), peak memory, registered photos and
the centre and rotation errors after a similarity fit to the truth, beside COLMAP (Debian's
3.8, CPU: exhaustive matcher, one shared camera, same photos, threads and feature cap) as
ratios, one run each. Also the conversion of HEIC photos beside a bare libheif decode and JPEG
encode.

    python bench/object_sfm_bench.py [--photos 20,40,80] [--threads 8] [--out object_sfm.json]

With --sets the harder flights of 40 photos instead (no peer): the EXIF without a focal
length, two rings of 24 at 30 degrees, portrait shots stored rotated, a low-texture object
under changing exposure and a mix of PNG, TIFF and HEIC photos converted first; each with the
figures of the main flight (registered photos, centre RMS as a share of the median camera
distance, median rotation error, focal length and k1 against the truth, median reprojection
error, and the object frame's origin and up axis against the true cameras').

    python bench/object_sfm_bench.py --sets [main,exif-none,...] [--out object_sfm_sets.json]

--heic-only runs the HEIC conversion alone (bench/heic_bare_bench.cpp is its bare side).
"""
from __future__ import annotations

import argparse
import json
import resource
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
import _simflight  # noqa: E402
from sfm import metrics, peer, proc  # noqa: E402

RINGS = {20: "15:8,35:8,60:4", 40: "15:16,35:16,60:8", 80: "15:32,35:32,60:16"}


def timed_run(files):
    from velmora.dense import tolvane
    marks = []
    t0 = time.perf_counter()

    def progress(line):
        marks.append((time.perf_counter() - t0, line))

    r = tolvane.reconstruct(files, progress)
    total = time.perf_counter() - t0

    last_feat = max((t for t, l in marks if l.startswith("  đặc trưng ")), default=0.0)
    t_match = next(t for t, l in marks if l.endswith(" cặp khớp được"))
    t_loop0 = next(t for t, l in marks if l.startswith("Tam giác hóa ban đầu: "))
    # an adjustment runs from the line before its own "  BA: " line
    ba = 0.0
    for k, (t, l) in enumerate(marks):
        if l.startswith("  BA: ") and k > 0:
            ba += t - marks[k - 1][0]
    return r, {
        "total_s": total,
        "features_s": last_feat,
        "matching_s": t_match - last_feat,
        "incremental_s": total - t_loop0,
        "bundle_share": ba / max(total - t_loop0, 1e-9),
    }


def errors(r, truth_photos):
    reg = r["reg"]
    Rt = np.array([e["R"] for e in truth_photos])[reg]
    Ct = np.array([e["C"] for e in truth_photos])[reg]
    out = metrics.pose_errors(r["C"][reg], r["Rwc"][reg], Ct, Rt)
    p = np.median(np.linalg.norm(Ct - Ct.mean(0), axis=1))
    out["centre_rms_pct"] = 100 * out.get("centre_err_rms_m", np.nan) / p
    return out


# the harder flights of 40 photos, each beside the main one
SETS = {
    "main": [],
    "exif-none": ["--object-exif", "none"],
    "rings-30x24": ["--object-rings", "30:24"],
    "rotate": ["--object-rotate"],
    "texture-low": ["--object-texture", "low", "--exposure-sigma", "0.2"],
    "formats": ["--object-formats", "png,tif,heic"],
}


def frame_errors(r, fl):
    """The checks of the main flight: centre RMS and rotations after the similarity fit (as
    in tests/dense/test_tolvane_reconstruct.py), f and k1 against the truth, the median
    reprojection error, and the object frame's origin (share of UNIT_DIST) and up axis."""
    from velmora.dense import tolvane
    ph = fl.object["photos"]
    Rt = np.array([e["R"] for e in ph])
    Ct = np.array([e["C"] for e in ph])
    reg = r["reg"]
    s, Rs, ts = _simflight.similarity(r["C"][reg], Ct[reg])
    fit = s * r["C"][reg] @ Rs.T + ts
    p_true = _simflight.axis_point(Rt[reg], Ct[reg])
    dist = np.median(np.linalg.norm(Ct[reg] - p_true, axis=1))
    rms = np.sqrt(np.mean(np.sum((fit - Ct[reg]) ** 2, axis=1)))
    rot = [np.degrees(np.arccos(np.clip((np.trace((Rs @ r["Rwc"][i]).T @ Rt[i]) - 1) / 2,
                                        -1, 1))) for i in reg]
    Kt = np.array(ph[0]["K"])
    # a portrait shot stored rotated: the truth's K is that of the stored pixels too
    out = {"registered": len(reg), "photos": len(ph),
           "centre_rms_pct": 100 * rms / dist, "rot_median_deg": float(np.median(rot)),
           "f": r["f"], "f_true": Kt[0, 0], "f_err_pct": 100 * (r["f"] / Kt[0, 0] - 1),
           "k1": float(r["k"][0]), "k1_true": ph[0]["dist"][0],
           "k1_err": float(r["k"][0] - ph[0]["dist"][0]),
           "reproj_median_px": float(np.median(r["err"]))}
    Rn, Cn, Xn, sc = tolvane.normalize_frame(r)
    s2, Rs2, ts2 = _simflight.similarity(Cn[reg], Ct[reg])
    out["origin_pct_unit"] = 100 * np.linalg.norm(ts2 - p_true) / dist
    out["up_deg"] = float(np.degrees(np.arccos(np.clip(Rs2[:, 2] @ [0, 0, 1.0], -1, 1))))
    return out


def run_sets(names, work, size):
    from velmora.dense import tolvane
    from velmora.geodata import vobrin
    w, h = size
    res = {}
    for name in names:
        fl = _simflight.cached_flight(work / "flights", [
            "--photos", "0", "--object", "--width", str(w), "--height", str(h),
            *(SETS[name] if "--object-rings" in SETS[name]
              else ["--object-rings", RINGS[40], *SETS[name]])])
        files = [str(p) for p in fl.object_photos]
        t0 = time.perf_counter()
        if name == "formats":
            files = vobrin.convert_all(files, str(work / "converted"), lambda s: None)
        lines = []
        try:
            r = tolvane.reconstruct(files, lines.append)
        except RuntimeError as e:
            res[name] = {"error": str(e)}
            print(name, json.dumps(res[name], ensure_ascii=False), flush=True)
            continue
        entry = {"total_s": time.perf_counter() - t0, **frame_errors(r, fl),
                 "focal_source": r["info"][0][3]}
        entry["unregistered_line"] = next((l for l in lines if l.startswith(
            "  Không đăng ký được ")), None)
        if name == "formats" and "main" in res and "f" in res["main"]:
            entry["f_vs_jpeg_pct"] = 100 * (r["f"] / res["main"]["f"] - 1)
        res[name] = entry
        print(name, json.dumps(entry, default=float, ensure_ascii=False), flush=True)
    return res


def colmap_side(fl, work, threads):
    """COLMAP on the same photos: the peer expects them as <dir>/images/*.JPG."""
    d = work / "colmap_in"
    (d / "images").mkdir(parents=True, exist_ok=True)
    for p in fl.object_photos:
        link = d / "images" / (p.stem + ".JPG")
        if not link.exists():
            link.symlink_to(p)
    truth = {"camera": fl.object["camera"]}
    opts = SimpleNamespace(peer_camera="exif", peer_matcher="exhaustive", peer_neighbors=20,
                           peer_max_distance=100, peer_max_image_size=2400,
                           peer_max_features=8000, timeout=3600)
    res = peer.run(d, truth, work / "colmap", proc.cpu_set(threads), opts)
    if "model" not in res:
        return res
    m = res.pop("model")
    names = [Path(n).stem for n in m["names"]]
    stems = [p.stem for p in fl.object_photos]
    idx = [stems.index(n) for n in names]
    ph = fl.object["photos"]
    Rt = np.array([ph[i]["R"] for i in idx])
    Ct = np.array([ph[i]["C"] for i in idx])
    res["registered"] = len(idx)
    res["errors"] = metrics.pose_errors(m["C"], m["R"], Ct, Rt)
    res["total_s"] = sum(s["wall_s"] for s in res["stages"].values())
    return res


def heic_side(work):
    """convert_all per HEIC photo beside libheif's own decode and a JPEG encode
    (bench/heic_bare_bench.cpp, from the build folder)."""
    import shutil
    import subprocess
    from velmora.geodata import vobrin
    fl = _simflight.cached_flight(work / "flights", [
        "--photos", "0", "--object", "--object-formats", "heic", "--object-format-every", "1",
        "--object-rings", "35:8"])
    files = [str(p) for p in fl.object_photos]
    out = {"photos": len(files)}
    for name in ("heic_out", "heic_bare"):
        shutil.rmtree(work / name, ignore_errors=True)  # a conversion found is reused
        (work / name).mkdir(parents=True)
    exe = HERE.parent / "build" / "release" / "bench" / "heic_bare_bench"
    # one untimed pass first, so that both sides find the files in the page cache
    vobrin.convert_all(files, str(work / "heic_bare"), lambda s: None)
    shutil.rmtree(work / "heic_bare")
    (work / "heic_bare").mkdir()
    t0 = time.perf_counter()
    vobrin.convert_all(files, str(work / "heic_out"), lambda s: None)
    out["convert_all_s_per_photo"] = (time.perf_counter() - t0) / len(files)
    if not exe.exists():
        out["bare"] = f"{exe} is not built (make build)"
        return out
    r = subprocess.run([str(exe), str(work / "heic_bare"), *files], check=True,
                       capture_output=True, text=True)
    out["bare_s_per_photo"] = float(r.stdout.split()[-1])
    out["ratio"] = out["convert_all_s_per_photo"] / out["bare_s_per_photo"]
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--photos", default="20,40,80")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--out", default="object_sfm.json")
    ap.add_argument("--work", default=None)
    ap.add_argument("--sets", nargs="?", const=",".join(SETS), default=None)
    ap.add_argument("--size", default="1200x900")
    ap.add_argument("--heic-only", action="store_true")
    a = ap.parse_args(argv)
    work = Path(a.work or tempfile.mkdtemp(prefix="object_sfm_"))
    if a.sets:
        size = tuple(int(v) for v in a.size.split("x"))
        names = a.sets.split(",")
        if "formats" in names and "main" not in names:
            names.insert(0, "main")  # its focal length is the one the mixed formats must give
        report = {"size": list(size), "sets": run_sets(names, work, size)}
        Path(a.out).write_text(json.dumps(report, indent=1, default=float, ensure_ascii=False))
        return
    if a.heic_only:
        print(json.dumps(heic_side(work)), flush=True)
        return
    report = {"runs": []}
    for n in [int(v) for v in a.photos.split(",")]:
        fl = _simflight.cached_flight(work / "flights", ["--photos", "0", "--object",
                                                         "--object-rings", RINGS[n]])
        files = [str(p) for p in fl.object_photos]
        r, times = timed_run(files)
        entry = {"photos": n, "registered": len(r["reg"]), **times,
                 "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                 "f": r["f"], "f_true": fl.object["camera"]["K"][0][0],
                 "errors": errors(r, fl.object["photos"])}
        if not a.no_peer:
            c = colmap_side(fl, work / f"peer{n}", a.threads)
            entry["colmap"] = c
            if "errors" in c:
                entry["ratio_total_time"] = times["total_s"] / c["total_s"]
                entry["ratio_centre_rms"] = (entry["errors"]["centre_err_rms_m"]
                                             / c["errors"]["centre_err_rms_m"])
        report["runs"].append(entry)
        print(json.dumps(entry, default=float), flush=True)
    report["heic"] = heic_side(work)
    Path(a.out).write_text(json.dumps(report, indent=1, default=float))


if __name__ == "__main__":
    main()
