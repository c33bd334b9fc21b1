"""The scene profile (zandor.scene_profile) of hard drone flights against their plain twin:

    .venv/bin/python bench/zandor_bench.py [--photos N] [--width W --height H] [--only NAME ...]

Each flight is simflight's default block (seed 1) with one set of hard options, reconstructed
by run_fennik (seed 0) and loaded by lumarch.load_fennik; the plain twin is the same block
without them. Printed per flight: the profile's GSD, flying height, overlap, relief, share
outside the band and area, the GSD's relative difference from the twin (aim within 3 %) and
the overlap's difference (aim within 0.05), and the GSD of the true cameras over the true
DSM for scale. Flights are generated once under /tmp/velmora-zandor-bench and reused."""
import argparse
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import numpy as np

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from _reconstructed import reconstruct  # noqa: E402

CACHE = Path("/tmp/velmora-zandor-bench")

FLIGHTS = {
    "plain": {},
    "gnss3": dict(no_calibration=True, no_dewarp=True, gnss=3.0),
    "canopy-hard": dict(canopy_hard=True),
    "real-water": dict(real_water=True),
    "movers8": dict(movers=8),
}


def true_gsd(fl):
    """Median over the photos of the height above the true DSM below the camera over f."""
    C = np.array([fl.C(p) for p in fl.photos])
    f = np.array([fl.K(p)[0, 0] for p in fl.photos])
    x0, y1, D, res = fl.true_dsm()
    below = D[np.clip(((y1 - C[:, 1]) / res).astype(int), 0, D.shape[0] - 1),
              np.clip(((C[:, 0] - x0) / res).astype(int), 0, D.shape[1] - 1)]
    return float(np.median((C[:, 2] - below) / f))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--photos", type=int)
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--only", nargs="+", choices=list(FLIGHTS))
    a = ap.parse_args()
    from velmora.photo import zandor as Z

    names = ["plain"] + [n for n in (a.only or FLIGHTS) if n != "plain"]
    rows = {}
    for name in names:
        ns = SimpleNamespace(photos=a.photos, width=a.width, height=a.height, lines=None,
                             **FLIGHTS[name])
        work = CACHE / name
        work.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=work) as td:
            td = Path(td)
            (td / "flights").symlink_to(work)
            fl, F = reconstruct(td, ns)
            p = Z.scene_profile(F)
            p["true_gsd_m"] = true_gsd(fl)
        p["n_reg"] = len(F.C)
        rows[name] = p
    base = rows["plain"]
    print("flight | photos | GSD cm (true) | AGL m | overlap | relief m | outside band | area ha | "
          "GSD vs plain | overlap vs plain")
    for name, p in rows.items():
        dg = p["gsd_m"] / base["gsd_m"] - 1
        do = p.get("overlap", np.nan) - base.get("overlap", np.nan)
        print(f"{name} | {p['n_reg']}/{p['n_images']} | {100 * p['gsd_m']:.3f} ({100 * p['true_gsd_m']:.3f}) | "
              f"{p['agl_m']:.2f} | {p.get('overlap', np.nan):.3f} | {p['relief_m']:.2f} | "
              f"{100 * p.get('frac_outside_zr', np.nan):.2f} % | {p['area_ha']:.2f} | "
              f"{100 * dg:+.2f} % {'ok' if abs(dg) <= 0.03 else 'MISSED'} | "
              f"{do:+.3f} {'ok' if abs(do) <= 0.05 else 'MISSED'}")


if __name__ == "__main__":
    main()
