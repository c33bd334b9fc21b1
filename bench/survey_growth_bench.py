"""Cost growth with the block: seconds a photo of run_fennik, orthorectify and brasken.run on
the survey-size flights (the shared RTK flights of 5472 x 3648 photos, simflight seed 1), one
driver after the other on the same processors, and one table of them:

    taskset -c 12-14 .venv/bin/python bench/survey_growth_bench.py [--photos 20,60,200]
                     [--drivers fennik,ortho,mosaic] [--workers N] [--work DIR] [--cache DIR]

Each driver runs through its own bench, in a child process: `sfm_bench.py --only velmora
--keep --flight DIR` (run_fennik; its archive feeds the other two), `ortho_bench.py --survey
--photos N --res GSD --no-mem --no-resume --workers N` (orthorectify at the photos' own ground
resolution, on a fixed number of tile threads so that the count does not follow the free
memory) and `mosaic2d_bench.py --flight DIR --res-cm GSD` (brasken.run at the same cell). GSD
is the photos' ground resolution from the run's archive. The flights are generated into
--cache when missing (they take long: keep the folder); the benches' output goes to --work.
Every driver runs on every size before the next driver starts, so that each pair the ratio
compares ran close together. The table gives the run's seconds, the seconds a photo and, for
each driver, the seconds a photo at the largest size over those at 60 photos (or the next
smaller size when 60 is not run).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from sfm import flights  # noqa: E402
from sfm.harness import DEFAULT_CACHE  # noqa: E402

WIDTH, HEIGHT, SEED = 5472, 3648, 1
DRIVERS = {"fennik": "run_fennik", "ortho": "orthorectify", "mosaic": "brasken.run"}


def load() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def bench(args: list, log: Path) -> str:
    """Runs a bench script of this folder with this interpreter; its output, also kept in `log`."""
    r = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    log.write_text(r.stdout + r.stderr)
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({r.returncode}), see {log}:\n{r.stderr[-2000:]}")
    return r.stdout


def fennik(folder: Path, work: Path) -> tuple[float, Path]:
    """run_fennik's seconds on the flight and the archive it wrote."""
    out = work / f"sfm-{folder.name}"
    shutil.rmtree(out, ignore_errors=True)
    bench([HERE / "sfm_bench.py", "--only", "velmora", "--keep", "--flight", folder,
           "--out", out], work / f"fennik-{folder.name}.log")
    doc = json.loads(next(out.glob("sfm-*.json")).read_text())
    run_s = doc["flights"][0]["velmora"]["run_s"]
    arch = next(out.glob(f"sfm-work/*/{folder.name}/velmora/fennik.npz"))
    return run_s, arch


def photo_gsd(arch: Path) -> float:
    """The photos' ground resolution in metres, as ortho_bench.py prints it, to 0.1 mm."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import ortho_bench as B; "
            "from velmora.photo import lumarch as L; "
            "print(B.photo_gsd(L.load_fennik(sys.argv[2])))")
    # Run from a neutral folder: the source tree's velmora/ would shadow the installed package.
    r = subprocess.run([sys.executable, "-c", code, str(HERE), str(arch)], capture_output=True,
                       text=True, check=True, cwd="/")
    return round(float(r.stdout.strip()), 4)


def ortho(n: int, folder: Path, arch: Path, gsd: float, workers: int, work: Path) -> float:
    cache = work / "ortho"
    d = cache / f"{n}_{WIDTH}x{HEIGHT}"
    d.mkdir(parents=True, exist_ok=True)
    link = d / "flight"
    if link.is_symlink() or link.exists():
        link.unlink()
    link.symlink_to(folder)
    shutil.copyfile(arch, d / "fennik.npz")
    text = bench([HERE / "ortho_bench.py", "--survey", "--photos", n, "--res", repr(gsd),
                  "--no-mem", "--no-resume", "--workers", workers, "--cache", cache],
                 work / f"ortho-{folder.name}.log")
    return float(re.search(r"^orthorectify: ([0-9.]+) s", text, re.M).group(1))


def mosaic(folder: Path, gsd: float, work: Path) -> float:
    text = bench([HERE / "mosaic2d_bench.py", "--flight", folder, "--res-cm", repr(round(gsd * 100, 2)),
                  "--cache", work / "mosaic2d"], work / f"mosaic-{folder.name}.log")
    row = json.loads(next(s for s in reversed(text.splitlines()) if s.startswith("{")))
    return float(row["run_s"])


def table(rows: dict, sizes: list) -> str:
    base = 60 if 60 in sizes else (sorted(sizes)[-2] if len(sizes) > 1 else None)
    top = max(sizes)
    head = "| driver | " + " | ".join(f"{n} photos: s (s a photo)" for n in sizes)
    head += f" | {top} / {base} a photo |" if base and base != top else " |"
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for key, name in DRIVERS.items():
        if key not in rows:
            continue
        r = rows[key]
        cells = [f"{r[n]:.1f} ({r[n] / n:.2f})" if n in r else "-" for n in sizes]
        line = f"| {name} | " + " | ".join(cells)
        if base and base != top:
            ratio = (r[top] / top) / (r[base] / base) if top in r and base in r else None
            line += f" | {ratio:.2f} |" if ratio is not None else " | - |"
        else:
            line += " |"
        lines.append(line)
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--photos", default="20,60,200", help="flight sizes (default 20,60,200)")
    ap.add_argument("--drivers", default="fennik,ortho,mosaic",
                    help="comma-separated subset of fennik, ortho, mosaic (default all three)")
    ap.add_argument("--workers", type=int, default=None,
                    help="orthorectify's tile threads (default the processors this process may use)")
    ap.add_argument("--cache", default=str(DEFAULT_CACHE), help=f"the flights' folder (default {DEFAULT_CACHE})")
    ap.add_argument("--work", default=str(HERE / "out" / "survey-growth"),
                    help="the benches' output (default bench/out/survey-growth)")
    a = ap.parse_args(argv)
    sizes = sorted({int(v) for v in a.photos.split(",") if v.strip()})
    drivers = [d for d in a.drivers.split(",") if d.strip()]
    bad = [d for d in drivers if d not in DRIVERS]
    if bad or not drivers:
        ap.error(f"--drivers: expected a subset of {', '.join(DRIVERS)}, got {a.drivers!r}")
    if not sizes or min(sizes) < 3:
        ap.error("--photos: every flight needs at least 3 photos")
    cpus = len(os.sched_getaffinity(0))
    workers = a.workers or cpus
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    print(f"survey growth: {', '.join(DRIVERS[d] for d in drivers)} on {', '.join(map(str, sizes))} "
          f"photos of {WIDTH} x {HEIGHT}, {cpus} processors, orthorectify on {workers} tile threads",
          flush=True)
    folders = {}
    for n in sizes:
        folders[n], rec = flights.flight(Path(a.cache), n, WIDTH, HEIGHT, SEED, cpus)
        print(f"  {n} photos: {folders[n]}"
              + (" (cached)" if rec.get("cached") else f" (generated in {rec['generation_s']:.0f} s)"),
              flush=True)
    rows, archives, gsds = {}, {}, {}
    # run_fennik first on every size: the other drivers read its archive.
    for n in sizes:
        t0, l0 = time.strftime("%H:%M:%S", time.gmtime()), load()
        kept = sorted((work / f"sfm-{folders[n].name}").glob(f"sfm-work/*/{folders[n].name}/velmora/fennik.npz"))
        if "fennik" not in drivers and kept:
            archives[n] = kept[-1]  # an earlier run's: only its archive is wanted
        else:
            s, archives[n] = fennik(folders[n], work)
        gsds[n] = photo_gsd(archives[n])
        if "fennik" in drivers:
            rows.setdefault("fennik", {})[n] = s
            print(f"  run_fennik, {n} photos: {s:.1f} s ({t0} UTC, load {l0})", flush=True)
    for key in ("ortho", "mosaic"):
        if key not in drivers:
            continue
        for n in sizes:
            t0, l0 = time.strftime("%H:%M:%S", time.gmtime()), load()
            s = (ortho(n, folders[n], archives[n], gsds[n], workers, work) if key == "ortho"
                 else mosaic(folders[n], gsds[n], work))
            rows.setdefault(key, {})[n] = s
            print(f"  {DRIVERS[key]}, {n} photos at {gsds[n] * 100:.2f} cm: {s:.1f} s "
                  f"({t0} UTC, load {l0})", flush=True)
    print()
    print(table(rows, sizes))
    (work / "survey-growth.json").write_text(json.dumps(
        {"sizes": sizes, "gsd_m": gsds, "seconds": rows, "processors": cpus, "workers": workers},
        indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
