"""Digests of what the drivers write on a few synthetic flights, to show that a change
which must not alter outputs does not: run it before and after, then compare.

    python bench/output_digests.py --out after.json [--compare before.json] [--work DIR]

Flights are generated once into the work folder (simflight is deterministic) and the
reconstruction of each is kept there, so a second run only repeats the drivers.
"""
import argparse
import hashlib
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import _simflight  # noqa: E402

FLIGHTS = {
    "default": {},
    "gnss3-nodewarp": dict(gnss=3, no_dewarp=True),
    "movers6": dict(movers=6),
    "flat": dict(relief=0, buildings=0, trees=0, tilt_sigma=0, gnss=2, width=800, height=600),
}
# (name, keyword arguments of orthorectify)
ORTHO_RUNS = [
    ("rim-none", dict(rim="none")),
    ("rim-smooth", dict()),
    ("rim-crop-sparse", dict(rim="crop", dense=False)),
]
ORTHO_FLIGHTS = ["default", "gnss3-nodewarp", "movers6"]
MOSAIC_RUNS = [("crop-0", dict()), ("crop-2", dict(crop=2))]
MOSAIC_FLIGHTS = ["flat", "default"]
# Files whose text carries timings or paths: left out of the digests.
SKIP_SUFFIXES = (".html", "_dev.json", ".log")


def sha(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def digest_dir(d: Path) -> dict:
    out = {}
    for p in sorted(d.rglob("*")):
        if p.is_file() and not p.name.endswith(SKIP_SUFFIXES) and "_dang_xu_ly" not in str(p):
            out[str(p.relative_to(d))] = sha(p)
    return out


def flight(work: Path, name: str) -> _simflight.Flight:
    return _simflight.cached_flight(work / "flights", _simflight.flight_args(**FLIGHTS[name]))


def reconstruction(work: Path, name: str, fl) -> Path:
    from velmora.photo import fennik

    # One reconstruction per installed build, so that a change to the reconstruction shows too.
    build = hashlib.sha1(sys.executable.encode()).hexdigest()[:10]
    arch = work / "rec" / build / name / "fennik.npz"
    if not arch.exists():
        arch.parent.mkdir(parents=True, exist_ok=True)
        res = fennik.run_fennik([str(p) for p in fl.photos], progress=lambda s: None, seed=0)
        fennik.save_archive(res, str(arch))
    return arch


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--compare")
    ap.add_argument("--work", default="/work/digests")
    ap.add_argument("--only", help="comma-separated subset: ortho, mosaic")
    a = ap.parse_args(argv)
    from velmora.photo import brasken
    from velmora.photo import lumarch as L

    work = Path(a.work)
    runs = work / "runs"
    only = set(a.only.split(",")) if a.only else {"ortho", "mosaic"}
    result = {}
    if "ortho" in only:
        for fname in ORTHO_FLIGHTS:
            fl = flight(work, fname)
            arch = reconstruction(work, fname, fl)
            result[f"fennik/{fname}"] = sha(arch)
            F = L.load_fennik(str(arch))
            for rname, kw in ORTHO_RUNS:
                d = runs / f"ortho-{fname}-{rname}"
                shutil.rmtree(d, ignore_errors=True)
                d.mkdir(parents=True)
                t0 = time.time()
                L.orthorectify(F, str(d / "ortho.tif"), 0.1, progress=lambda s: None,
                               dsm_path=str(d / "dsm.tif"), seam_geojson=str(d / "seams.geojson"),
                               **kw)
                result[f"ortho/{fname}/{rname}"] = digest_dir(d)
                print(f"ortho {fname} {rname}: {time.time() - t0:.1f} s", flush=True)
    if "mosaic" in only:
        for fname in MOSAIC_FLIGHTS:
            fl = flight(work, fname)
            for rname, kw in MOSAIC_RUNS:
                d = runs / f"mosaic-{fname}-{rname}"
                shutil.rmtree(d, ignore_errors=True)
                d.mkdir(parents=True)
                t0 = time.time()
                brasken.run([str(p) for p in fl.photos], str(d / "mosaic.tif"),
                            progress=lambda p, m: None, **kw)
                result[f"mosaic/{fname}/{rname}"] = digest_dir(d)
                print(f"mosaic {fname} {rname}: {time.time() - t0:.1f} s", flush=True)
    Path(a.out).write_text(json.dumps(result, indent=1, sort_keys=True))
    if a.compare:
        base = json.loads(Path(a.compare).read_text())
        bad = []
        for key, val in result.items():
            if key not in base:
                continue
            if isinstance(val, dict):
                for f, h in val.items():
                    if base[key].get(f) != h:
                        bad.append(f"{key}/{f}")
                for f in base[key]:
                    if f not in val:
                        bad.append(f"{key}/{f} (missing)")
            elif base[key] != val:
                bad.append(key)
        if bad:
            print("DIFFERENT:\n  " + "\n  ".join(bad))
            return 1
        print(f"identical: {len(result)} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
