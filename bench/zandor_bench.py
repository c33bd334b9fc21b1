"""The scene profile (zandor.scene_profile) of hard drone flights against their plain twin:

    .venv/bin/python bench/zandor_bench.py [--photos N] [--width W --height H] [--only NAME ...]

Each flight is simflight's default block (seed 1) with one set of hard options, reconstructed
by run_fennik (seed 0) and loaded by lumarch.load_fennik; the plain twin is the same block
without them. Printed per flight: the profile's GSD, flying height, overlap, relief, share
outside the band and area, the GSD's relative difference from the twin (aim within 3 %) and
the overlap's difference (aim within 0.05), and the GSD of the true cameras over the true
DSM for scale.

A second table holds every flight against its truth: GSD against the true one (aims: within
2 % on flat ground, `relief0`; within 10 % on the default block), the spacing to the nearest
camera against the nominal forward spacing (aim within 3 %), the relief
against the true DSM's 99th minus 1st height percentile over the photographed cells (aim
within 15 %), and the warnings `zandor.notes` gives: the default block (about 10 cm/px) and
`hfov15` (about 1.8 cm/px) warn about the ground resolution, `trees4x` (four times the
default block's trees) about the band, `alt50` (about 6 cm/px) is the quiet flight; when its
roofs or trees pass 1 % outside the band, `alt50-trees0` is the same flight without trees.
Flights are generated once under /tmp/velmora-zandor-bench and reused."""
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
    # flights for the checks against the truth and for the warnings (options as simflight
    # takes them; "trees" 4 is four times the plain block's trees)
    "relief0": dict(extra=dict(relief=0)),
    "hfov15": dict(extra=dict(hfov=15)),
    "alt50": dict(extra=dict(altitude=50)),
    "alt50-trees0": dict(extra=dict(altitude=50, trees=0)),
    "trees4x": dict(extra=dict(trees=4)),
}
TWINNED = ("gnss3", "canopy-hard", "real-water", "movers8")


def true_figures(fl):
    """(nominal forward spacing, true relief over the photographed cells): the spacing
    simflight plans, (1 - forward overlap 0.8) x flying height over take-off x image height
    / focal length, and the 99th minus 1st percentile of the true DSM over the cells some
    photo sees."""
    C = np.array([fl.C(p) for p in fl.photos])
    K = fl.K(fl.photos[0])
    w, h = fl.truth["camera"]["w"], fl.truth["camera"]["h"]
    spacing = 0.2 * float(np.median(C[:, 2])) * h / K[1, 1]
    x0, y1, D, res = fl.true_dsm()
    rows, cols = np.mgrid[0:D.shape[0]:2, 0:D.shape[1]:2]
    X = np.column_stack([x0 + (cols.ravel() + 0.5) * res, y1 - (rows.ravel() + 0.5) * res,
                         D[rows, cols].ravel()])
    ok = np.isfinite(X[:, 2]) & (X[:, 2] > -1000)
    seen = np.zeros(len(X), bool)
    for p in fl.photos:
        uv = fl.project(p, X)
        with np.errstate(invalid="ignore"):
            seen |= (uv[:, 0] >= 0) & (uv[:, 0] < w) & (uv[:, 1] >= 0) & (uv[:, 1] < h)
    z = X[seen & ok, 2]
    return spacing, float(np.percentile(z, 99) - np.percentile(z, 1))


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
        opts = dict(FLIGHTS[name])
        extra = dict(opts.pop("extra", {}))
        if extra.get("trees") == 4:
            extra["trees"] = 4 * rows["plain"]["n_trees"]
        ns = SimpleNamespace(photos=a.photos, width=a.width, height=a.height, lines=None,
                             extra=extra, **opts)
        work = CACHE / name
        work.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=work) as td:
            td = Path(td)
            (td / "flights").symlink_to(work)
            fl, F = reconstruct(td, ns)
            p = Z.scene_profile(F)
            p["true_gsd_m"] = true_gsd(fl)
            p["spacing_m"], p["true_relief_m"] = true_figures(fl)
            p["n_trees"] = len(fl.truth.get("trees", []))
            p["notes"] = Z.notes(p)[1:]
        p["n_reg"] = len(F.C)
        rows[name] = p
    base = rows["plain"]
    print("flight | photos | GSD cm (true) | AGL m | overlap | relief m | outside band | area ha | "
          "GSD vs plain | overlap vs plain")
    for name, p in rows.items():
        if name != "plain" and name not in TWINNED:
            continue
        dg = p["gsd_m"] / base["gsd_m"] - 1
        do = p.get("overlap", np.nan) - base.get("overlap", np.nan)
        print(f"{name} | {p['n_reg']}/{p['n_images']} | {100 * p['gsd_m']:.3f} ({100 * p['true_gsd_m']:.3f}) | "
              f"{p['agl_m']:.2f} | {p.get('overlap', np.nan):.3f} | {p['relief_m']:.2f} | "
              f"{100 * p.get('frac_outside_zr', np.nan):.2f} % | {p['area_ha']:.2f} | "
              f"{100 * dg:+.2f} % {'ok' if abs(dg) <= 0.03 else 'MISSED'} | "
              f"{do:+.3f} {'ok' if abs(do) <= 0.05 else 'MISSED'}")
    print()
    print("flight | trees | GSD vs true | baseline m (nominal) | relief m (true) | outside band | warnings")
    for name, p in rows.items():
        dg = p["gsd_m"] / p["true_gsd_m"] - 1
        db = p.get("baseline_m", np.nan) / p["spacing_m"] - 1
        dr = p["relief_m"] / p["true_relief_m"] - 1
        warn = "; ".join(s.split(":")[0] + ": " + s.split(":")[1][:40].strip() for s in p["notes"]) or "none"
        print(f"{name} | {p['n_trees']} | {100 * dg:+.2f} % | {p.get('baseline_m', np.nan):.2f} "
              f"({p['spacing_m']:.2f}, {100 * db:+.2f} %) | {p['relief_m']:.2f} ({p['true_relief_m']:.2f}, "
              f"{100 * dr:+.1f} %) | {100 * p.get('frac_outside_zr', np.nan):.2f} % | {warn}")


if __name__ == "__main__":
    main()
